/*
 * Starts the sample server over a fresh temporary public directory on a loopback port the kernel
 * picks, then checks its routes end to end through curl and raw socket clients. SetUp builds the
 * directory, holding a five-byte hello.txt, before the server that serves it. Each test reads
 * replies through curl(), which keeps the status line and headers, or body(), which keeps only
 * what follows the first blank line. Expected pages are either rendered directly by the html page
 * functions or built with htmlBody. TearDown lets go of the server before it deletes the
 * directory.
 */
#include "httpserver/SampleServer.hpp"
#include "httpserver/html/SamplePages.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

using namespace httpserver;
using testsupport::run;
namespace fs = std::filesystem;

namespace {

class SampleServerTest : public ::testing::Test {
protected:
  fs::path publicDir;
  std::shared_ptr<HttpServer> server;
  uint16_t port = 0;

  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/corvane-sample-XXXXXX";
    publicDir = ::mkdtemp(pattern);
    std::ofstream(publicDir / "hello.txt") << "hello";
    server = makeSampleServer(publicDir.string());
    server->listenAddressIPv4 = "127.0.0.1";
    // Port 0 lets the kernel choose a free port, which is read back with port() only after start,
    // so url() always targets this run's server.
    server->start(0, true);
    port = server->port();
  }
  void TearDown() override {
    // Dropped before the directory is removed, because the server serves files from publicDir.
    server.reset();
    fs::remove_all(publicDir);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Response head and body of one request.
  testsupport::CommandResult curl(const std::string& path, std::vector<std::string> extra = {}) {
    // -i puts the status line and headers in the output, and --max-time 10 turns a hung request
    // into a failure instead of a stalled test.
    std::vector<std::string> args{"curl", "-sS", "-i", "--max-time", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return run(args);
  }
  std::string body(const std::string& path, std::vector<std::string> extra = {}) {
    const auto result = curl(path, std::move(extra));
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    // The head ends at the first CRLF CRLF; with none, as when curl failed, the body is empty and
    // the exit-code expectation above reports why.
    const auto split = result.output.find("\r\n\r\n");
    return split == std::string::npos ? "" : result.output.substr(split + 4);
  }
};

// Matches the page skeleton the form, wildcard and magic handlers answer with, so expectations
// spell out only the part that varies.
std::string htmlBody(const std::string& inner) { return "<html><meta charset=\"UTF-8\"><body>" + inner + "</body></html>"; }

} // namespace

TEST_F(SampleServerTest, RouteIndexListsEveryRoute) {
  const std::string page = body("/");
  std::vector<std::string> listed;
  // Each route is listed as a link whose href equals its text; both are captured so the loop
  // checks they agree.
  const std::regex item("<li><a href=\"([^\"]*)\">([^<]*)</a></li>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), item); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    listed.push_back((*it)[1]);
  }
  // Sorting both sides makes the comparison ignore order but keep duplicates, so "/upload" and
  // "/login", which answer both GET and POST, must each appear twice.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected{"", "/public/:path", "/files/:path", "/magic", "/test/:param1/:param2", "/demo",
                                    "/raw", "/redirect/permanently", "/redirect/temporarily", "/long",
                                    "/wildcard/*/test/*/:param", "/stream", "/websocket-echo", "/upload", "/upload",
                                    "/login", "/login"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // rfind with position 0 only matches at the start, so this checks a prefix.
  EXPECT_EQ(page.rfind("<!DOCTYPE html><html><body><ul>", 0), 0u) << page;
}

TEST_F(SampleServerTest, FixedPagesAnswerAnyMethodAlike) {
  // An empty request is enough to render the expected pages; the requests below then show that
  // method, query and headers change nothing.
  HttpRequest none;
  const std::string demo = testsupport::bodyText(html::serveDemoPage(none));
  EXPECT_EQ(body("/demo"), demo);
  EXPECT_EQ(body("/demo?x=1", {"-X", "POST", "-H", "X-A: b"}), demo);
  const auto login = curl("/login");
  EXPECT_NE(login.output.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_EQ(body("/login"), testsupport::bodyText(html::serveLoginPage(none)));
  EXPECT_EQ(body("/upload"), testsupport::bodyText(html::uploadPageHandler()(none)));
}

TEST_F(SampleServerTest, RequestInformationEscapesWhatTheClientSent) {
  // %3C, %3E and %22 percent-encode <, > and ". The Url line and the query table keep them
  // encoded. The route parameter :param2 is decoded to t<w>o and then escaped, and so is the
  // header value.
  const std::string page = body("/test/one/t%3Cw%3Eo?x=1&%3Cq%3E=%22v%22", {"-H", "X-Evil: <script>alert(1)</script>"});
  EXPECT_EQ(page.rfind("<!DOCTYPE html><html><body><h3>Address: 127.0.0.1</h3><h3>Url: /test/one/t%3Cw%3Eo</h3>"
                       "<h3>Method: GET</h3><h3>Query:</h3><table><tr><td>x</td><td>1</td></tr>"
                       "<tr><td>%3Cq%3E</td><td>%22v%22</td></tr></table>",
                       0),
            0u)
      << page;
  EXPECT_NE(page.find("<tr><td>x-evil</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>:param2</td><td>t&lt;w&gt;o</td></tr></table></body></html>"), std::string::npos)
      << page;
  // No raw <script> anywhere means every string the client sent went through escaping.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST_F(SampleServerTest, FormsAreEchoedEscaped) {
  // --data sends a urlencoded form: %40 decodes to @, and %3Cb%3E decodes to <b>, which is escaped
  // again on output.
  EXPECT_EQ(body("/login", {"--data", "email=a%40b.c&password=%3Cb%3E"}),
            htmlBody("email = a@b.c<br>password = &lt;b&gt;"));
  EXPECT_EQ(body("/login", {"-X", "POST"}), htmlBody(""));
  // Only file parts are echoed, so plain=value does not appear. The filename=<x>.txt override is
  // escaped, and Size 5 is the length of hello.txt.
  EXPECT_EQ(body("/upload", {"-F", "my_file1=@" + (publicDir / "hello.txt").string(), "-F", "plain=value", "-F",
                              "my_file2=@" + (publicDir / "hello.txt").string() + ";filename=<x>.txt"}),
            htmlBody("Name: my_file1 File name: hello.txt Size: 5<br>Name: my_file2 File name: &lt;x&gt;.txt Size: 5<br>"));
}

TEST_F(SampleServerTest, RawLongStreamRedirectsAndWildcards) {
  const auto raw = curl("/raw");
  EXPECT_NE(raw.output.find("XXX-Custom-Header: value\r\n"), std::string::npos);
  EXPECT_EQ(body("/raw"), "test");

  const std::string longBody = body("/long");
  // The first 34 characters of htmlBody("") are the skeleton up to and including <body>: 6 for
  // <html>, 22 for the meta tag and 6 for <body>.
  const std::string longStart = htmlBody("").substr(0, 34) + "(0),->(1),->";
  const std::string longEnd = "(998),->(999),-></body></html>";
  EXPECT_EQ(longBody.rfind(longStart, 0), 0u) << longBody.substr(0, 80);
  EXPECT_EQ(longBody.substr(longBody.size() - longEnd.size()), longEnd);

  const std::string stream = body("/stream");
  // Each chunk holds one '[', so 101 of them ending with [chunk 100] means chunks numbered 0 to
  // 100.
  const auto chunks = std::count(stream.begin(), stream.end(), '[');
  EXPECT_EQ(chunks, 101);
  EXPECT_EQ(stream.substr(stream.size() - 11), "[chunk 100]");

  for (const auto& [path, status] : std::vector<std::pair<std::string, std::string>>{
           {"/redirect/permanently", "301"}, {"/redirect/temporarily", "307"}, {"/no/such/route", "301"}}) {
    const auto result = curl(path);
    EXPECT_EQ(result.output.rfind("HTTP/1.1 " + status, 0), 0u) << path << result.output;
    EXPECT_NE(result.output.find(std::string("Location: ") + sampleRedirectTarget + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(body("/wildcard/a/test/b/c"), htmlBody("/wildcard/a/test/b/c"));
  // The query is not echoed, so <x> never reaches the page.
  EXPECT_EQ(body("/magic?<x>"), htmlBody("You asked for /magic"));
}

TEST_F(SampleServerTest, PublicFilesAndDirectoryListingStayInside) {
  EXPECT_EQ(body("/public/hello.txt"), "hello");
  // Encoded ".." segments must not leave publicDir; the answer is 404, not the file.
  EXPECT_EQ(curl("/public/..%2F..%2Fetc%2Fpasswd").output.rfind("HTTP/1.1 404", 0), 0u);
  // The /files browser is rooted at "/", so the leading slash is dropped. Every other slash
  // becomes %2F so that the whole path fills one :path parameter; for example, tmp/abc becomes
  // tmp%2Fabc.
  const std::string relative = publicDir.string().substr(1);  // below the browser's root "/"
  std::string encoded;
  for (char c : relative) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  EXPECT_NE(body("/files/" + encoded).find("<tr><td><a href=\"/files/" + encoded + "/hello.txt\">hello.txt</a></td></tr>"),
            std::string::npos);
  EXPECT_EQ(curl("/files/" + encoded + "%2F..%2F..%2Fetc").output.rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(SampleServerTest, ServerIsFreedWithItsRoutes) {
  // The weak pointer expires on reset, so neither the routes nor the connection threads keep their
  // own strong reference to the server.
  std::weak_ptr<HttpServer> watch = server;
  EXPECT_FALSE(body("/").empty());
  server.reset();
  EXPECT_TRUE(watch.expired());
}

// Pages rendered at once on the server's connection threads each carry their
// own request.
TEST_F(SampleServerTest, ConcurrentRequestsGetTheirOwnPages) {
  constexpr int clients = 8;
  constexpr int requestsPerClient = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < requestsPerClient; ++i) {
        // Each request carries distinct parameters, so a page rendered with another request's
        // values is caught.
        const std::string a = "c" + std::to_string(c), b = "r" + std::to_string(i);
        try {
          testsupport::Client client(port);
          client.send("GET /test/" + a + "/" + b + " HTTP/1.1\r\nHost: x\r\n\r\n");
          const std::string reply = client.receiveUntilClosed();
          const std::string tail = "<h3>Route params:</h3><table><tr><td>:param1</td><td>" + a +
                                   "</td></tr><tr><td>:param2</td><td>" + b + "</td></tr></table></body></html>";
          // A reply counts as right only if it names its own Url and ends with its own parameter
          // table. An exception from the client counts as wrong too.
          if (reply.find("<h3>Url: /test/" + a + "/" + b + "</h3>") == std::string::npos ||
              reply.size() < tail.size() || reply.substr(reply.size() - tail.size()) != tail)
            ++wrong;
        } catch (const std::exception&) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}
