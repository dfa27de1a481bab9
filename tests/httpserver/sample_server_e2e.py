#!/usr/bin/env python3
"""End-to-end run of corvane-sample-server with real clients.

Starts the sample server on 127.0.0.1 with a port the system picks, asks every
route with curl, talks to the WebSocket echo with a plain client, then drives
headless Chromium over the DevTools protocol: it loads /, /demo, /login,
/test/a/b and a directory listing, submits the login form and runs the
WebSocket echo from page script. Screenshots go to the artefacts directory.

Exits 77 (skipped) when chromium or curl is missing. Standard library only.
"""

import argparse
import base64
import hashlib
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SKIP = 77
DEADLINE = 20.0  # seconds for any single wait


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---- A small WebSocket client (RFC 6455), enough for the echo and DevTools ----

class WebSocket:
    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, host, port, path, timeout=DEADLINE):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += self._exact(1)
        lines = head.decode("latin-1").split("\r\n")
        check(lines[0].startswith("HTTP/1.1 101"), f"upgrade refused: {lines[0]}")
        accept = base64.b64encode(hashlib.sha1((key + self.GUID).encode()).digest()).decode()
        fields = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        check(fields.get("sec-websocket-accept") == accept, "wrong Sec-WebSocket-Accept")

    def _exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Failure("WebSocket closed by the peer")
            data += chunk
        return bytes(data)

    def send(self, payload, opcode=0x1):
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def receive(self):
        """One whole message: (opcode, payload bytes)."""
        message, first_opcode = b"", None
        while True:
            b0, b1 = self._exact(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._exact(8))[0]
            mask = self._exact(4) if b1 & 0x80 else None
            payload = self._exact(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x9:
                self.send(payload, 0xA)
                continue
            if opcode == 0x8:
                raise Failure("WebSocket closed by the peer")
            if opcode == 0xA:
                continue
            if first_opcode is None:
                first_opcode = opcode
            message += payload
            if b0 & 0x80:
                return first_opcode, message

    def close(self):
        try:
            self.send(struct.pack("!H", 1000), 0x8)
        except OSError:
            pass
        self.sock.close()


# ---- The sample server ----

class SampleServer:
    def __init__(self, binary, public_dir):
        self.lines = queue.Queue()
        self.output = []
        self.process = subprocess.Popen([binary, "--port", "0", "--public", public_dir],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._drain, daemon=True).start()
        end = time.monotonic() + DEADLINE
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                raise Failure("the sample server did not report that it listens")
            if line is None:
                raise Failure("the sample server ended: " + "".join(self.output))
            if line.startswith("Listening on "):
                self.base = line.split(" ", 2)[2].strip().rstrip("/")
                break
        parsed = urllib.parse.urlparse(self.base)
        self.host, self.port = parsed.hostname, parsed.port
        check(self.host == "127.0.0.1", f"listens on {self.host}, not loopback")

    def _drain(self):
        for line in self.process.stdout:
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def url(self, path):
        return self.base + path

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise Failure("the sample server did not stop on SIGTERM")
        return self.process.returncode


def curl(url, *args):
    result = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", *args, url],
                            capture_output=True, timeout=30)
    check(result.returncode == 0, f"curl {url} failed: {result.stderr.decode(errors='replace')}")
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    return status, headers, body.decode("utf-8", errors="replace")


def html_body(inner):
    return '<html><meta charset="UTF-8"><body>' + inner + "</body></html>"


def listing_path(directory):
    return "/files/" + urllib.parse.quote(directory.lstrip("/"), safe="")


def check_routes_with_curl(server, public_dir):
    expect = []

    def route(path, status, *args, body=None, contains=None, header=None):
        got_status, headers, got_body = curl(server.url(path), *args)
        check(got_status == status, f"{path}: status {got_status}, wanted {status}")
        if body is not None:
            check(got_body == body, f"{path}: body {got_body[:200]!r}")
        for piece in contains or []:
            check(piece in got_body, f"{path}: {piece!r} missing from {got_body[:300]!r}")
        if header:
            name, value = header
            check(headers.get(name.lower()) == value, f"{path}: header {name} is {headers.get(name.lower())!r}")
        expect.append(path)

    upload = os.path.join(public_dir, "upload.bin")
    with open(upload, "wb") as f:
        f.write(b"\x00\x01binary")
    route("/public/hello.txt", 200, body="hello from public", header=("Content-Type", "text/plain"))
    route("/public/..%2F..%2Fetc%2Fpasswd", 404)
    route(listing_path(public_dir), 200, header=("Content-Type", "text/html"),
          contains=['<a href="' + listing_path(public_dir) + '/hello.txt">hello.txt</a>'])
    route(listing_path(public_dir) + "%2F..%2F..", 404)
    route("/", 200, contains=['<li><a href="/websocket-echo">/websocket-echo</a></li>', '<li><a href=""></a></li>'])
    route("/magic", 200, body=html_body("You asked for /magic"))
    route("/test/a/b?x=1", 200, "-H", "X-Evil: <b>",
          contains=["<h3>Url: /test/a/b</h3>", "<tr><td>x</td><td>1</td></tr>", "<td>&lt;b&gt;</td>"])
    route("/upload", 200, contains=['<form action="/upload" method="POST" enctype="multipart/form-data">'])
    route("/upload", 200, "-F", f"my_file1=@{upload}", "-F", "field=plain",
          body=html_body("Name: my_file1 File name: upload.bin Size: 8<br>"))
    route("/login", 200, contains=['<a href="/login"><button type="submit">Login</button></a></fieldset>'])
    route("/login", 200, "--data", "email=a%40b.c&password=%3Cp%3E",
          body=html_body("email = a@b.c<br>password = &lt;p&gt;"))
    route("/demo", 200, contains=["<center><h2>"])
    route("/raw", 200, body="test", header=("XXX-Custom-Header", "value"))
    route("/redirect/permanently", 301, header=("Location", "https://www.example.com/"))
    route("/redirect/temporarily", 307, header=("Location", "https://www.example.com/"))
    route("/long", 200, contains=[html_body("(0),->(1),->")[:46], "(999),-></body></html>"])
    route("/wildcard/a/test/b/c", 200, body=html_body("/wildcard/a/test/b/c"))
    route("/stream", 200, body="".join(f"[chunk {i}]" for i in range(101)))
    route("/websocket-echo", 400)  # a plain request is no upgrade
    route("/no/such/route", 301, header=("Location", "https://www.example.com/"))
    return expect


def check_websocket_echo(server):
    ws = WebSocket(server.host, server.port, "/websocket-echo")
    try:
        ws.send("hello echo")
        check(ws.receive() == (0x1, b"hello echo"), "text echo")
        ws.send(bytes(range(256)) * 300, 0x2)
        check(ws.receive() == (0x2, bytes(range(256)) * 300), "binary echo")
    finally:
        ws.close()


# ---- Headless Chromium over the DevTools protocol ----

class Browser:
    def __init__(self, chromium, artifacts):
        self.artifacts = artifacts
        self.profile = tempfile.mkdtemp(prefix="corvane-chromium-")
        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", f"--user-data-dir={self.profile}", "--remote-debugging-port=0",
             # Only the local server may be reached: every other name fails to resolve.
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             "--window-size=1024,768", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        end = time.monotonic() + DEADLINE
        while not (os.path.exists(port_file) and open(port_file).read().count("\n") >= 1):
            check(self.process.poll() is None, "chromium ended at start")
            check(time.monotonic() < end, "chromium did not open its DevTools port")
            time.sleep(0.05)
        port = int(open(port_file).read().split("\n")[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=DEADLINE) as reply:
            pages = [t for t in json.load(reply) if t["type"] == "page"]
        check(pages, "chromium has no page")
        path = urllib.parse.urlparse(pages[0]["webSocketDebuggerUrl"]).path
        self.ws = WebSocket("127.0.0.1", port, path)
        self.next_id = 0
        self.events = []
        self.call("Page.enable")
        self.call("Runtime.enable")

    def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        self.ws.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.receive()[1])
            if message.get("id") == mine:
                check("error" not in message, f"{method}: {message.get('error')}")
                return message["result"]
            if "method" in message:
                self.events.append(message)

    def wait_event(self, method):
        for i, event in enumerate(self.events):
            if event["method"] == method:
                return self.events.pop(i)
        while True:
            message = json.loads(self.ws.receive()[1])
            if message.get("method") == method:
                return message
            if "method" in message:
                self.events.append(message)

    def load(self, url, action=None):
        """Navigates (or runs `action`, which navigates) and waits for the load event."""
        self.events = [e for e in self.events if e["method"] != "Page.loadEventFired"]
        if action:
            action()
        else:
            result = self.call("Page.navigate", url=url)
            check("errorText" not in result, f"{url}: {result.get('errorText')}")
        self.wait_event("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True,
                           timeout=int(DEADLINE * 1000))
        check("exceptionDetails" not in result, f"script failed: {result.get('exceptionDetails')}")
        return result["result"].get("value")

    def screenshot(self, name):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        path = os.path.join(self.artifacts, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        self.process.terminate()
        try:
            self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def check_in_chromium(browser, server, public_dir):
    browser.load(server.url("/"))
    links = browser.evaluate("[...document.querySelectorAll('li > a')].map(a => a.getAttribute('href'))")
    check(len(links) == 17 and "/demo" in links and "" in links, f"route index links: {links}")
    browser.screenshot("route-index")

    browser.load(server.url("/demo"))
    check(browser.evaluate("document.querySelector('center > h2').textContent") != "", "demo greeting")
    check(browser.evaluate("document.querySelectorAll('body > center > img').length") == 1, "demo image")
    browser.screenshot("demo")
    echoed = browser.evaluate("""new Promise((resolve, reject) => {
        const ws = new WebSocket('ws://' + location.host + '/websocket-echo');
        ws.binaryType = 'arraybuffer';
        const got = [];
        ws.onopen = () => { ws.send('echo from page'); ws.send(new Uint8Array([1, 2, 3])); };
        ws.onmessage = (e) => {
          got.push(typeof e.data === 'string' ? e.data : Array.from(new Uint8Array(e.data)).join(','));
          if (got.length === 2) { ws.close(); resolve(got); }
        };
        ws.onerror = () => reject(new Error('WebSocket failed'));
        setTimeout(() => reject(new Error('no echo')), 10000);
    })""")
    check(echoed == ["echo from page", "1,2,3"], f"page WebSocket echo: {echoed}")

    browser.load(server.url("/test/a/b?x=1"))
    headings = browser.evaluate("[...document.querySelectorAll('h3')].map(h => h.textContent)")
    check(headings[:3] == ["Address: 127.0.0.1", "Url: /test/a/b", "Method: GET"], f"headings: {headings}")
    check(browser.evaluate("document.querySelectorAll('table')[2].rows[1].cells[1].textContent") == "b",
          "route parameter cell")
    browser.screenshot("request-info")

    listing = listing_path(public_dir)
    browser.load(server.url(listing))
    names = browser.evaluate("[...document.querySelectorAll('td > a')].map(a => a.textContent)")
    check(names == sorted(names, key=str.lower) and "hello.txt" in names and "B-upper.txt" in names,
          f"listing: {names}")
    browser.screenshot("directory-listing")

    browser.load(server.url("/login"))
    check(browser.evaluate("document.querySelector('fieldset').lastElementChild.outerHTML")
          == '<a href="/login"><button type="submit">Login</button></a>', "submit link")
    browser.screenshot("login")
    browser.load(None, action=lambda: browser.evaluate("""(() => {
        document.querySelector('input[name=email]').value = 'user@example.com';
        document.querySelector('input[name=password]').value = 'p<w>';
        document.querySelector('button').click();
        return true;
    })()"""))
    answer = browser.evaluate("document.body.innerHTML")
    check(answer == "email = user@example.com<br>password = p&lt;w&gt;", f"login answer: {answer!r}")
    browser.screenshot("login-submitted")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--artifacts", required=True)
    options = parser.parse_args()
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium or not shutil.which("curl"):
        print("SKIP: chromium or curl is not installed")
        return SKIP
    os.makedirs(options.artifacts, exist_ok=True)

    public_dir = tempfile.mkdtemp(prefix="corvane-public-")
    for name, text in [("hello.txt", "hello from public"), ("B-upper.txt", "B"), ("a-lower.txt", "a")]:
        with open(os.path.join(public_dir, name), "w") as f:
            f.write(text)
    server = browser = None
    try:
        server = SampleServer(options.server, public_dir)
        routes = check_routes_with_curl(server, public_dir)
        print(f"curl: {len(routes)} requests answered as expected")
        check_websocket_echo(server)
        print("websocket: echo of text and binary messages")
        browser = Browser(chromium, options.artifacts)
        check_in_chromium(browser, server, public_dir)
        print(f"chromium: pages, login form and page WebSocket echo; screenshots in {options.artifacts}")
        browser.close()
        browser = None
        check(server.stop() == 0, "the sample server did not exit cleanly")
        check(any(l.startswith("Middleware: 127.0.0.1 -> POST -> /login") for l in server.output),
              "middleware lines missing")
    except Failure as failure:
        print(f"FAILED: {failure}")
        if server:
            print("server output:\n" + "".join(server.output[-40:]))
        return 1
    finally:
        if browser:
            browser.close()
        if server:
            server.stop()
        shutil.rmtree(public_dir, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
