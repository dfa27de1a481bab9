#!/usr/bin/env python3
"""Driver of bench/httpserver-hostile.

probe PORT SECONDS: a well-behaved client. Fresh connection per request,
"GET /index.html", read to the end; prints one JSON line with the number of
requests, errors and latency percentiles (ms).

attack PORT KIND COUNT: holds COUNT hostile connections of one KIND (idle,
slow-head, slow-body, ws-idle) until its standard input closes, opening new
ones as the server closes them. Prints "ready N" once N are open (the
slow ones have sent their first bytes, the sessions got their 101).
"""
import asyncio
import base64
import json
import os
import socket
import sys
import time


def probe(port, seconds, expected_length):
    latencies, errors, reasons = [], 0, {}
    request = b"GET /index.html HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                chunks = []
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    chunks.append(data)
            answer = b"".join(chunks)
            head, _, body = answer.partition(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 200") or len(body) != expected_length:
                raise RuntimeError(head.split(b"\r\n")[0].decode(errors="replace") or "empty answer")
            latencies.append((time.perf_counter() - start) * 1000)
        except Exception as error:  # every failure counts; the kind is reported
            errors += 1
            key = type(error).__name__ + ": " + str(error)[:60]
            reasons[key] = reasons.get(key, 0) + 1
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float("nan")
    total = len(latencies) + errors
    print(json.dumps({"requests": total, "errors": errors, "error_rate": errors / total if total else 1.0,
                      "p50": pick(0.50), "p99": pick(0.99), "reasons": reasons}))


async def hold(port, kind, ready, stop):
    """One hostile connection at a time, reopened whenever the server ends it."""
    first = True
    while not stop.is_set():
        writer = None
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 16)
            if kind == "slow-head":
                writer.write(b"GET /index.html HTTP/1.1\r\nHost: bench\r\nX-Slow: ")
            elif kind == "slow-body":
                writer.write(b"POST /index.html HTTP/1.1\r\nHost: bench\r\nContent-Length: 1000000\r\n\r\nx")
            elif kind == "ws-idle":
                key = base64.b64encode(os.urandom(16))
                writer.write(b"GET /ws/echo HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + b"\r\n\r\n")
            await writer.drain()
            if kind == "ws-idle":
                head = await reader.readuntil(b"\r\n\r\n")
                if not head.startswith(b"HTTP/1.1 101"):
                    raise RuntimeError("upgrade refused: " + head.split(b"\r\n")[0].decode())
            if first:
                first = False
                ready()
            # One byte every 5 s for the slow kinds; nothing for the others.
            while not stop.is_set():
                try:
                    data = await asyncio.wait_for(reader.read(4096), 5)
                    if not data:
                        break  # the server ended it: open another
                except asyncio.TimeoutError:
                    if kind in ("slow-head", "slow-body"):
                        writer.write(b"a")
                        await writer.drain()
        except (OSError, asyncio.IncompleteReadError, RuntimeError):
            await asyncio.sleep(0.2)
        finally:
            if writer is not None:
                writer.close()


async def attack(port, kind, count):
    stop = asyncio.Event()
    opened = 0

    def ready():
        nonlocal opened
        opened += 1
        if opened == count:
            print("ready", count, flush=True)

    tasks = []
    for _ in range(count):
        tasks.append(asyncio.create_task(hold(port, kind, ready, stop)))
        await asyncio.sleep(0.0005)  # within the listen backlog
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    stop.set()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


if __name__ == "__main__":
    if sys.argv[1] == "probe":
        probe(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
    else:
        asyncio.run(attack(int(sys.argv[2]), sys.argv[3], int(sys.argv[4])))
