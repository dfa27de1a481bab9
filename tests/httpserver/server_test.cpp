/*
 * Checks HttpServer end to end on a loopback port, using curl and raw socket clients. The tests
 * cover routing with parameters, query and headers, keep-alive and pipelining, form parsing,
 * middleware order and the not-found handler, refusal of malformed or oversized requests, header
 * line breaks, failing handlers and body writers, start/stop state, the connection cap with idle
 * timeout, and accepting when descriptors run out. Most tests register handlers and set limits on
 * the fixture's server before loopback.start(), then compare status lines, headers or bodies.
 */
#include "httpserver/HttpServer.hpp"

#include <nlohmann/json.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace httpserver;
using testsupport::Client;
using testsupport::LoopbackServer;
using testsupport::run;

namespace {

// Wraps a string in a 200 response with a text body.
HttpResponse text(std::string s) { return HttpResponse::ok(HttpResponseBody::text(std::move(s))); }

class ServerTest : public ::testing::Test {
protected:
  LoopbackServer loopback;
  // Refers to the loopback's own server, so tests register routes on it directly.
  HttpServer& server = loopback.server;

  testsupport::CommandResult curl(std::vector<std::string> args) {
    // The defaults go in front, so a test's own arguments follow them and the URL it appends stays
    // last.
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "10"});
    return run(args);
  }
};

} // namespace

TEST_F(ServerTest, RouteWithParametersQueryAndHeadersThroughCurl) {
  server.GET["/hello/:name"] = [](HttpRequest& r) {
    std::string query;
    // A query key without "=", like b here, has an empty value and prints as "b=".
    for (const auto& [k, v] : r.queryParams) query += k + "=" + v + ";";
    return text(r.method + " " + r.params[":name"] + " " + query + " " + r.headers["x-test"] + " " +
                r.address.value_or("?"));
  };
  loopback.start();
  // %20 decodes to a space in :name, and the handler finds the header sent as X-Test under its
  // lowercase name x-test.
  const auto result = curl({"-i", "-H", "X-Test: yes", loopback.url("/hello/w%20orld?a=1&b")});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(result.output.find("Server: Quorvel Unspecified\r\n"), std::string::npos);
  EXPECT_NE(result.output.find("Content-Length: 32\r\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\r\n\r\nGET w orld a=1;b=; yes 127.0.0.1"), std::string::npos) << result.output;
}

TEST_F(ServerTest, KeepAliveReusesTheConnectionAndUnknownLengthCloses) {
  server.GET["/a"] = [](HttpRequest&) { return text("a"); };
  server.GET["/stream"] = [](HttpRequest&) {
    // The body comes from a writer callback, so its length is not known when the head is sent.
    return HttpResponse::raw(200, "OK", std::nullopt, [](HttpResponseBodyWriter& w) { w.writeData("streamed"); });
  };
  loopback.start();
  // curl sends no Connection header by itself: ask for keep-alive.
  const auto reused = curl({"-v", "-H", "Connection: keep-alive", loopback.url("/a"), loopback.url("/a")});
  ASSERT_EQ(reused.exitCode, 0) << reused.errors;
  EXPECT_EQ(reused.output, "aa");
  EXPECT_NE(reused.errors.find("Re-using existing connection"), std::string::npos) << reused.errors;

  // Without keep-alive the server closes after the response.
  Client plain(loopback.port);
  plain.send("GET /a HTTP/1.1\r\n\r\n");
  const auto head = plain.receiveHead();
  // When no keep-alive is asked for, the reply does not offer it, and the server closes after the
  // one-byte body.
  EXPECT_EQ(head.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(plain.receive(1), "a");
  EXPECT_TRUE(plain.closedByServer());

  // Keep-alive asked, body of unknown length: no Content-Length, closed after it.
  Client streaming(loopback.port);
  streaming.send("GET /stream HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  const auto all = streaming.receiveUntilClosed();
  // With no length to announce, closing the connection marks the end of the body, so keep-alive is
  // refused even though it was asked for.
  EXPECT_EQ(all.find("Content-Length"), std::string::npos);
  EXPECT_EQ(all.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 8), "streamed");

  // Keep-alive with pipelined requests on one raw connection.
  Client pipelined(loopback.port);
  // The second request pads its Connection value with spaces; it is still answered with
  // keep-alive.
  pipelined.send("GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /a HTTP/1.1\r\nConnection:  keep-alive \r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(pipelined.receiveHead().find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ(pipelined.receive(1), "a");
  }
  pipelined.send("GET /a HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
  pipelined.receiveHead();
  pipelined.receive(1);
  EXPECT_TRUE(pipelined.closedByServer());
}

TEST_F(ServerTest, FormsThroughCurl) {
  server.POST["/form"] = [](HttpRequest& r) {
    nlohmann::json out = nlohmann::json::array();
    // + decodes to a space and %C3%A9 to the UTF-8 bytes of é.
    for (const auto& [k, v] : r.urlEncodedFormFields()) out.push_back({k, v});
    // A part without a name or file name shows "-" in its place.
    for (const auto& part : r.multipartFormParts())
      out.push_back({part.name().value_or("-"), part.filename().value_or("-"), std::string(part.body.begin(), part.body.end())});
    return HttpResponse::ok(HttpResponseBody::json(out));
  };
  loopback.start();
  const auto encoded = curl({"--data", "a=1+2&b=%C3%A9", loopback.url("/form")});
  ASSERT_EQ(encoded.exitCode, 0) << encoded.errors;
  EXPECT_EQ(nlohmann::json::parse(encoded.output), nlohmann::json::parse(R"([["a","1 2"],["b","é"]])"));

  char path[] = "/tmp/httpserver-upload-XXXXXX";
  const int fd = ::mkstemp(path);
  // CR LF, a lone LF and control bytes check that a multipart body comes back byte for byte.
  const std::string contents = "line one\r\nline two\n\x01\x02 end";
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
  const auto multipart = curl({"-F", "field=value", "-F", std::string("upload=@") + path + ";filename=up.bin",
                               loopback.url("/form")});
  ::unlink(path);
  ASSERT_EQ(multipart.exitCode, 0) << multipart.errors;
  const auto parsed = nlohmann::json::parse(multipart.output);
  // A multipart post yields no urlencoded fields, so only the two parts appear, and field has no
  // file name.
  ASSERT_EQ(parsed.size(), 2u) << multipart.output;
  EXPECT_EQ(parsed[0], nlohmann::json::parse(R"(["field","-","value"])"));
  EXPECT_EQ(parsed[1][0], "upload");
  EXPECT_EQ(parsed[1][1], "up.bin");
  EXPECT_EQ(parsed[1][2], contents);
}

TEST_F(ServerTest, DispatchOrderMiddlewareRoutesAndNotFound) {
  std::atomic<int> secondMiddleware{0}, routeCalls{0};
  std::map<std::string, std::string> paramsSeen{{"x", "y"}};
  server.GET["/guarded/:id"] = [&](HttpRequest&) {
    ++routeCalls;
    return text("route");
  };
  server.get["/lower"] = [](HttpRequest& r) { return text("lower " + r.method); };
  // Registered for every method; the POST route added next answers POST instead.
  server["/all"] = [](HttpRequest& r) { return text("all " + r.method); };
  server.POST["/all"] = [](HttpRequest&) { return text("post wins"); };
  EXPECT_FALSE(static_cast<RouteHandler>(server["/all"]));
  // Middleware runs in the order it was added. The first one to return a response ends dispatch,
  // so neither the second middleware nor the route runs, as the zero counters show.
  server.addMiddleware([](HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.path.rfind("/guarded", 0) == 0) return HttpResponse::forbidden();
    return std::nullopt;
  });
  server.addMiddleware([&](HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.path.rfind("/guarded", 0) == 0) ++secondMiddleware;
    return std::nullopt;
  });
  loopback.start();
  const auto status = [&](const std::vector<std::string>& extra, const std::string& path) {
    std::vector<std::string> args{"-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(loopback.url(path));
    return curl(args).output;
  };
  EXPECT_EQ(status({}, "/guarded/1"), "403");
  EXPECT_EQ(secondMiddleware, 0);
  EXPECT_EQ(routeCalls, 0);
  // The lowercase get map registers a GET route as well.
  EXPECT_EQ(curl({loopback.url("/lower")}).output, "lower GET");
  EXPECT_EQ(curl({"-X", "DELETE", loopback.url("/all")}).output, "all DELETE");
  EXPECT_EQ(curl({"-X", "POST", loopback.url("/all")}).output, "post wins");
  EXPECT_EQ(status({}, "/missing"), "404");
  // Replacing the not-found handler after start takes effect for the next request.
  server.setNotFoundHandler([](HttpRequest& r) { return HttpResponse::raw(410, "Gone " + r.path); });
  EXPECT_EQ(status({}, "/missing"), "410");
}

// Each keep-alive case ends with a complete GET /secret. If the refused request's bytes were read
// as a finished request, that GET would be dispatched next, so secretCalls staying 0 shows they
// never were.
TEST_F(ServerTest, RefusedRequestsAreAnsweredAndTheirBytesNeverBecomeARequest) {
  std::atomic<int> secretCalls{0};
  server.POST["/"] = [](HttpRequest& r) { return text(std::to_string(r.body.size())); };
  server.GET["/secret"] = [&](HttpRequest&) {
    ++secretCalls;
    return text("secret");
  };
  ServerLimits limits;
  limits.request.maxHeaderBytes = 1024;
  limits.request.maxBodyBytes = 100;
  server.setLimits(limits);
  loopback.start();
  const std::string smuggled = "GET /secret HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  // The cases are: a non-numeric length (400), two lengths (400), a length with chunked (400),
  // chunked alone (501), 101 bytes against a limit of 100 (413), a 2000-byte header against 1024
  // (431), and a 10000-byte target (414).
  const std::pair<std::string, std::string> cases[] = {
      {"POST / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3x\r\n\r\n" + smuggled, "400"},
      {"POST / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\nContent-Length: 48\r\n\r\n" + smuggled, "400"},
      {"POST / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 48\r\nTransfer-Encoding: chunked\r\n\r\n" +
           smuggled, "400"},
      {"POST / HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, "501"},
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'), "413"},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'x') + "\r\n\r\n", "431"},
      {"GET /" + std::string(10000, 'x') + " HTTP/1.1\r\n\r\n", "414"},
  };
  for (const auto& [request, code] : cases) {
    SCOPED_TRACE(request.substr(0, 80));
    Client client(loopback.port);
    client.send(request);
    const auto answer = client.receiveUntilClosed();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + code);
    EXPECT_EQ(answer.find("secret"), std::string::npos);
  }
  EXPECT_EQ(secretCalls, 0);
}

TEST_F(ServerTest, LineBreaksInResponseHeadersAreNeverWritten) {
  server.GET["/forge"] = [](HttpRequest&) {
    // A header value holding CR LF gets a 500 instead of being written.
    return HttpResponse::raw(200, "OK", std::map<std::string, std::string>{{"X-Name", "a\r\nSet-Cookie: evil=1"}});
  };
  // Route parameters are percent-decoded, so they may hold line breaks.
  server.GET["/go/:to"] = [](HttpRequest& r) { return HttpResponse::movedTemporarily(r.params[":to"]); };
  // Query values keep their percent escapes, so %0d%0a stays literal text in the Location.
  server.GET["/location"] = [](HttpRequest& r) { return HttpResponse::movedTemporarily(r.queryParams.at(0).second); };
  loopback.start();
  // The route parameter decodes to CR LF inside the Location, which also gets a 500.
  for (const std::string request : {"GET /forge HTTP/1.1\r\n\r\n", "GET /go/x%0d%0aSet-Cookie:%20evil=1 HTTP/1.1\r\n\r\n"}) {
    Client client(loopback.port);
    client.send(request);
    const auto answer = client.receiveUntilClosed();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 500") << answer;
    EXPECT_EQ(answer.find("evil"), std::string::npos);
  }
  // Percent escapes stay escaped in the target, so that location is harmless.
  Client client(loopback.port);
  client.send("GET /location?to=/x%0d%0a HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.receiveUntilClosed().find("Location: /x%0d%0a\r\n"), std::string::npos);
}

TEST_F(ServerTest, HandlerExceptionBecomes500AndBodyWriterFailureIsReported) {
  // A throw before anything is sent becomes a 500, and the connection is closed even though
  // keep-alive was asked for.
  server.GET["/throw"] = [](HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); };
  server.GET["/partial"] = [](HttpRequest&) {
    // The head and part of the body are already out when the writer fails, so the client keeps the
    // 200 and the partial bytes and then sees the close.
    return HttpResponse::raw(200, "OK", std::nullopt, [](HttpResponseBodyWriter& w) {
      w.writeData("partial");
      throw SocketError(SocketError::Kind::writeFailed, "gone");
    });
  };
  loopback.start();
  Client client(loopback.port);
  client.send("GET /throw HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(client.receiveUntilClosed().substr(0, 12), "HTTP/1.1 500");

  Client partial(loopback.port);
  partial.send("GET /partial HTTP/1.1\r\n\r\n");
  const auto answer = partial.receiveUntilClosed();
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.substr(answer.size() - 7), "partial");
}

TEST_F(ServerTest, LifecycleStartStopAndPort) {
  EXPECT_EQ(server.state(), HttpServerIO::HttpServerIOState::stopped);
  try {
    // Before start there is no bound socket, so port() throws with getSockNameFailed.
    server.port();
    FAIL() << "port() before start succeeded";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::getSockNameFailed);
  }
  server.GET["/"] = [](HttpRequest&) { return text("up"); };
  loopback.start();
  EXPECT_TRUE(server.isRunning());
  EXPECT_TRUE(server.isIPv4());
  const auto port = loopback.port;
  // Starting a running server changes nothing, and the port stays the same.
  server.start(0, true);  // running: no effect
  EXPECT_EQ(server.port(), port);

  // A second server on the same port fails and stays in `starting`.
  HttpServer other;
  other.listenAddressIPv4 = "127.0.0.1";
  // A failed bind throws and leaves the server in starting; stop() does not move it from there,
  // and a later start on port 0 succeeds.
  EXPECT_THROW(other.start(port, true), SocketError);
  EXPECT_EQ(other.state(), HttpServerIO::HttpServerIOState::starting);
  EXPECT_FALSE(other.isRunning());
  other.stop();
  EXPECT_EQ(other.state(), HttpServerIO::HttpServerIOState::starting);
  other.start(0, true);
  EXPECT_TRUE(other.isRunning());

  // stop() closes every open connection and the listening socket.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    // No blank line follows, so each request stays unfinished and its connection stays open.
    clients.back()->send("GET / HTTP/1.1\r\n");  // an unfinished request
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return server.openConnectionCount() == 3; }));
  server.stop();
  EXPECT_EQ(server.state(), HttpServerIO::HttpServerIOState::stopped);
  EXPECT_EQ(server.openConnectionCount(), 0u);
  for (auto& client : clients) EXPECT_TRUE(client->closedByServer());
  // Connecting fails because stop() also closed the listening socket.
  EXPECT_THROW(Client{port}, std::runtime_error);

  // And it starts again.
  loopback.start();
  EXPECT_EQ(curl({loopback.url("/")}).output, "up");
}

TEST_F(ServerTest, ConnectionCapAndIdleTimeout) {
  ServerLimits limits;
  limits.maxConnections = 2;
  // Two slots, and a connection with no request for 300 ms is closed.
  limits.idleTimeout = std::chrono::milliseconds(300);
  server.setLimits(limits);
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  server.GET["/"] = [](HttpRequest&) { return text("ok"); };
  server.GET["/busy"] = [&](HttpRequest&) {
    ++entered;
    testsupport::waitFor([&] { return release.load(); }, std::chrono::seconds(20));
    return text("done");
  };
  loopback.start();
  Client first(loopback.port), second(loopback.port);
  first.send("GET /busy HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  second.send("GET /busy HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(testsupport::waitFor([&] { return entered.load() == 2; }));
  // Both connections are busy: a third is refused.
  Client third(loopback.port);
  // Both slots are held by running handlers, so the third connection is answered 503 and closed.
  EXPECT_EQ(third.receiveUntilClosed().substr(0, 12), "HTTP/1.1 503");
  release = true;
  for (const Client* client : {&first, &second}) {
    EXPECT_NE(client->receiveHead().find("200 OK"), std::string::npos);
    EXPECT_EQ(client->receive(4), "done");
  }
  // Idle connections are closed by the server.
  EXPECT_TRUE(first.closedByServer());
  EXPECT_TRUE(second.closedByServer());
  ASSERT_TRUE(testsupport::waitFor([&] { return server.openConnectionCount() == 0; }));
  Client fourth(loopback.port);
  fourth.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(fourth.receiveUntilClosed().find("\r\n\r\nok"), std::string::npos);
}

TEST_F(ServerTest, AcceptLoopSurvivesRunningOutOfDescriptors) {
#ifdef CORVANE_SANITIZE_UNDEFINED
  GTEST_SKIP() << "the undefined-behaviour sanitizer checks a type it meets for the first time "
                  "through a pipe of its own, which a process out of descriptors cannot open";
#endif
  server.GET["/"] = [](HttpRequest&) { return text("served"); };
  loopback.start();
  // Sockets for the clients exist before the limit drops; connecting needs no
  // new descriptor, accepting does.
  constexpr int clientCount = 4;
  std::vector<int> fds;
  for (int i = 0; i < clientCount; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int highest = 0;
  // Finds the highest open descriptor below 4096.
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  // Fill the gaps below the highest descriptor, so the limit leaves exactly one free.
  std::vector<int> fillers;
  for (int fd = 0; fd < highest; ++fd)
    if (::fcntl(fd, F_GETFD) == -1) fillers.push_back(::fcntl(highest, F_DUPFD_CLOEXEC, fd));
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  // With descriptors 0 to highest all open, a limit of highest + 2 leaves only highest + 1 free;
  // if highest is 20, the limit is 22 and only 21 is free.
  tight.rlim_cur = static_cast<rlim_t>(highest + 2);  // room for one accepted socket
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(loopback.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::string> answers(clientCount);
  // Connecting needs no new descriptor on the server side: the kernel completes the handshake into
  // the listen backlog before the server accepts.
  for (int fd : fds) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // 18 is the request's length. With no keep-alive, the server closes after each answer, which
  // frees its one descriptor for the next accept.
  for (int fd : fds) ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  for (int i = 0; i < clientCount; ++i) {
    // A 10-second receive timeout makes a client the server never accepted fail instead of block.
    timeval tv{10, 0};
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[512];
    ssize_t n;
    while ((n = ::recv(fds[i], buffer, sizeof buffer, 0)) > 0) answers[i].append(buffer, static_cast<size_t>(n));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : fds) ::close(fd);
  for (int fd : fillers) ::close(fd);
  for (const auto& answer : answers) EXPECT_NE(answer.find("\r\n\r\nserved"), std::string::npos) << answer;
  // Having run out of descriptors while accepting, the server still runs and has answered all four
  // clients.
  EXPECT_TRUE(server.isRunning());
}
