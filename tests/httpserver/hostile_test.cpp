// The server against hostile clients: heads that readers could frame in two
// ways, pipelining clients that must learn when to send again, and clients
// that try to take the memory budget or the connection slots from others.
#include "httpserver/FileSharing.hpp"
#include "httpserver/HttpServer.hpp"
#include "httpserver/WebSocket.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

using namespace httpserver;
using testsupport::Client;
using testsupport::LoopbackServer;

namespace {

HttpResponse text(std::string s) { return HttpResponse::ok(HttpResponseBody::text(std::move(s))); }

std::string statusOf(const std::string& response) { return response.substr(0, 12); }

} // namespace

// Every malformed head is answered with its status and "Connection: close",
// then the connection ends; nothing of it reaches a handler, and no body is
// ever read as a request of its own.
TEST(HostileHeads, MalformedHeadsAreAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  const Case cases[] = {
      {"space before the colon hides Content-Length",
       "POST /echo HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length : " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"space before the colon hides Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"tab before the colon", "GET /echo HTTP/1.1\r\nHost\t: a\r\n\r\n", "HTTP/1.1 400"},
      {"NUL inside Content-Length", std::string("POST /echo HTTP/1.1\r\nContent-Length: 1\0" "2\r\n\r\n", 44) +
                                        std::string(12, 'x'),
       "HTTP/1.1 400"},
      {"bare CR joins two lines", "GET /echo HTTP/1.1\r\nX-A: 1\rContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400"},
      {"control byte in a value", "GET /echo HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", "HTTP/1.1 400"},
      {"DEL in a value", "GET /echo HTTP/1.1\r\nX-A: a\x7fz\r\n\r\n", "HTTP/1.1 400"},
      {"obs-fold", "GET /echo HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", "HTTP/1.1 400"},
      {"name that is no token", "GET /echo HTTP/1.1\r\nX[A]: 1\r\n\r\n", "HTTP/1.1 400"},
      {"line without a colon", "GET /echo HTTP/1.1\r\nJustAWord\r\n\r\n", "HTTP/1.1 400"},
      {"request line of two pieces", "GET /echo\r\n\r\n", "HTTP/1.1 400"},
      {"request line of four pieces", "GET /echo HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400"},
      {"double space in the request line", "GET  /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"no version", "GET /echo foo\r\n\r\n", "HTTP/1.1 400"},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n", 13), "HTTP/1.1 400"},
      {"negative Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {"signed Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", "HTTP/1.1 400"},
      {"two Content-Length values", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400"},
      {"HTTP/9.9", "GET /echo HTTP/9.9\r\n\r\n", "HTTP/1.1 505"},
      {"HTTP/2.0", "GET /echo HTTP/2.0\r\n\r\n", "HTTP/1.1 505"},
      {"chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
  };
  LoopbackServer loopback;
  std::atomic<int> handled{0}, smuggledRequests{0};
  loopback.server.POST["/echo"] = [&](HttpRequest& r) {
    ++handled;
    return text(std::string(r.body.begin(), r.body.end()));
  };
  loopback.server.GET["/echo"] = [&](HttpRequest&) {
    ++handled;
    return text("echo");
  };
  loopback.server.GET["/smuggled"] = [&](HttpRequest&) {
    ++smuggledRequests;
    return text("smuggled");
  };
  loopback.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(loopback.port);
    client.send(c.bytes);
    const auto answer = client.receiveUntilClosed();
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second response: " << answer;
  }
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(smuggledRequests.load(), 0);

  // Well-formed neighbours of the cases above are served.
  Client good(loopback.port);
  good.send("POST /echo HTTP/1.1\r\nConnection: keep-alive\r\nX-Tab:\tva\tlue\t\r\nX-Empty:\r\nContent-Length: 3\r\n\r\n"
            "abc\r\nGET /echo HTTP/1.0\r\n\r\n");
  const auto answers = good.receiveUntilClosed();
  EXPECT_EQ(statusOf(answers), "HTTP/1.1 200");
  EXPECT_NE(answers.find("\r\n\r\nabcHTTP/1.1 200 OK\r\n"), std::string::npos) << answers;
  EXPECT_EQ(handled.load(), 2);
}

// A response after which the server closes says so; a client that pipelined
// several requests then knows that the others must be sent again.
TEST(HostileHeads, ResponsesBeforeAClosingConnectionSayConnectionClose) {
  const auto folder = std::filesystem::temp_directory_path() / ("corvane-hostile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "f.txt") << "file content";
  LoopbackServer loopback;
  loopback.server.GET["/text"] = [](HttpRequest&) { return text("short"); };
  loopback.server.GET["/file"] = shareFile((folder / "f.txt").string());
  loopback.server.GET["/stream"] = [](HttpRequest&) {
    return HttpResponse::raw(200, "OK", std::map<std::string, std::string>{{"Connection", "keep-alive"}},
                             [](HttpResponseBodyWriter& w) { w.writeData("streamed"); });
  };
  loopback.start();
  struct Case {
    const char* name;
    std::string request;
    bool closes;
  };
  const Case cases[] = {
      {"no keep-alive asked", "GET /text HTTP/1.1\r\n\r\n", true},
      {"keep-alive asked", "GET /text HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
      {"file", "GET /file HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true},
      {"length unknown (the handler's own Connection field gives way)",
       "GET /stream HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(loopback.port);
    // Three pipelined requests; a closing answer covers only the first.
    client.send(c.request + c.request + c.request);
    const auto head = client.receiveHead();
    EXPECT_EQ(statusOf(head), "HTTP/1.1 200");
    if (c.closes) {
      EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
      const auto rest = client.receiveUntilClosed();
      EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
    } else {
      EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("close"), std::string::npos) << head;
    }
  }
  std::filesystem::remove_all(folder);
}

namespace {

std::string maskedFrame(uint8_t first, const std::string& payload) {
  std::string frame(1, static_cast<char>(first));
  frame.push_back(static_cast<char>(0x80 | payload.size()));  // payloads under 126 bytes
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return frame;
}

} // namespace

// Thirty-two connections that announce bodies that together are the whole
// default budget of 256 MiB, and send one byte each, take almost nothing from the
// budget: other clients' small bodies and WebSocket messages are served.
TEST(HostileMemory, AnnouncedBodiesDoNotTakeTheBudgetFromOthers) {
  LoopbackServer loopback;
  loopback.server.POST["/upload"] = [](HttpRequest& r) { return text(std::to_string(r.body.size())); };
  WebSocketCallbacks callbacks;
  callbacks.binary = [](const WebSocketSessionPtr& s, const std::vector<uint8_t>& b) { s->writeBinary(b); };
  loopback.server.GET["/ws"] = websocket(std::move(callbacks));
  loopback.start();
  const uint64_t budget = loopback.server.limits().memoryBudgetBytes;
  const size_t hogs = 32;
  const uint64_t announced = budget / hogs;  // together the whole budget
  ASSERT_LE(announced, loopback.server.limits().request.maxBodyBytes);
  std::vector<std::unique_ptr<Client>> open;
  for (size_t i = 0; i < hogs; ++i) {
    open.push_back(std::make_unique<Client>(loopback.port));
    open.back()->send("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\nx");
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return loopback.server.openConnectionCount() == hogs; },
                                   std::chrono::seconds(20)));
  ASSERT_TRUE(testsupport::waitFor([&] { return loopback.server.memoryInUse() >= hogs; }, std::chrono::seconds(20)));

  Client small(loopback.port);
  small.send("POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  const auto answer = small.receiveUntilClosed();
  EXPECT_EQ(statusOf(answer), "HTTP/1.1 200") << answer;
  EXPECT_EQ(answer.substr(answer.size() - 1), "3");

  Client ws(loopback.port);
  ws.send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(statusOf(ws.receiveHead()), "HTTP/1.1 101");
  ws.send(maskedFrame(0x82, "hi"));
  EXPECT_EQ(ws.receive(4), std::string("\x82\x02hi", 4)) << "the message was not echoed";
  ws.send(maskedFrame(0x88, ""));
}

// Connections that send their bodies slower than the minimum rate hold every
// request slot: once slots are scarce, the slowest of them makes room, and
// newcomers are served instead of answered 503.
TEST(HostileLockOut, SlowBodiesMakeRoomForNewcomers) {
  LoopbackServer loopback;
  ServerLimits limits;
  limits.maxConnections = 8;
  // Every body that has not arrived whole is slower than this.
  limits.request.minBytesPerSecond = 1'000'000'000;
  limits.request.minRateGrace = std::chrono::milliseconds(0);
  loopback.server.setLimits(limits);
  loopback.server.GET["/"] = [](HttpRequest&) { return text("served"); };
  loopback.server.POST["/upload"] = [](HttpRequest& r) { return text(std::to_string(r.body.size())); };
  loopback.start();
  std::vector<std::unique_ptr<Client>> slow;
  for (size_t i = 0; i < limits.maxConnections; ++i) {
    slow.push_back(std::make_unique<Client>(loopback.port));
    slow.back()->send("POST /upload HTTP/1.1\r\nContent-Length: 1000\r\n\r\nx");
    // Each body has taken its first share once it is being read.
    ASSERT_TRUE(testsupport::waitFor([&] { return loopback.server.memoryInUse() == (i + 1) * 1000; },
                                     std::chrono::seconds(20)));
  }
  for (int round = 0; round < 3; ++round) {
    Client newcomer(loopback.port);
    newcomer.send("GET / HTTP/1.1\r\n\r\n");
    const auto answer = newcomer.receiveUntilClosed();
    EXPECT_NE(answer.find("served"), std::string::npos) << round << ": " << answer;
  }
  // The ones that made room were closed (one for the first newcomer; the
  // later ones may find the slot of the one before still taken); the others
  // are still served when they finish.
  size_t closed = 0;
  for (auto& client : slow) {
    try {
      client->send(std::string(999, 'x'));
      const auto answer = client->receiveUntilClosed();
      if (answer.find("\r\n\r\n1000") == std::string::npos) ++closed;
    } catch (const std::exception&) {
      ++closed;
    }
  }
  EXPECT_GE(closed, 1u);
  EXPECT_LE(closed, 3u) << "more slow bodies were ended than newcomers came";
}

// WebSocket sessions have places of their own: idle sessions never take the
// request slots, and an upgrade beyond the sessions' places is answered 503.
TEST(HostileLockOut, IdleWebSocketSessionsDoNotTakeRequestSlots) {
  LoopbackServer loopback;
  ServerLimits limits;
  limits.maxConnections = 2;
  limits.maxWebSocketSessions = 2;
  loopback.server.setLimits(limits);
  loopback.server.GET["/"] = [](HttpRequest&) { return text("served"); };
  WebSocketCallbacks callbacks;
  callbacks.binary = [](const WebSocketSessionPtr& s, const std::vector<uint8_t>& b) { s->writeBinary(b); };
  loopback.server.GET["/ws"] = websocket(std::move(callbacks));
  loopback.start();
  const std::string upgrade = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::vector<std::unique_ptr<Client>> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.push_back(std::make_unique<Client>(loopback.port));
    sessions.back()->send(upgrade);
    EXPECT_EQ(statusOf(sessions.back()->receiveHead()), "HTTP/1.1 101");
  }
  Client refused(loopback.port);
  refused.send(upgrade);
  const auto answer = refused.receiveUntilClosed();
  EXPECT_EQ(statusOf(answer), "HTTP/1.1 503") << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  for (int round = 0; round < 3; ++round) {
    Client newcomer(loopback.port);
    newcomer.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(newcomer.receiveUntilClosed().find("served"), std::string::npos) << round;
  }
  // The sessions are still there and answer.
  for (auto& session : sessions) {
    session->send(maskedFrame(0x82, "hi"));
    EXPECT_EQ(session->receive(4), std::string("\x82\x02hi", 4));
  }
  EXPECT_EQ(loopback.server.webSocketSessionCount(), 2u);
  // A session that ends gives its place back, also when its client just goes away.
  sessions.front()->send(maskedFrame(0x88, ""));
  EXPECT_EQ(sessions.front()->receive(4), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_TRUE(sessions.front()->closedByServer());
  sessions.clear();
  ASSERT_TRUE(testsupport::waitFor([&] { return loopback.server.webSocketSessionCount() == 0; },
                                   std::chrono::seconds(20)));
  for (int i = 0; i < 2; ++i) {
    sessions.push_back(std::make_unique<Client>(loopback.port));
    sessions.back()->send(upgrade);
    EXPECT_EQ(statusOf(sessions.back()->receiveHead()), "HTTP/1.1 101") << i;
  }
}

TEST(HostileLockOut, ConnectionLimitsAreSizedFromTheMachine) {
  struct Case {
    MachineResources machine;
    size_t requests, sessions;
  };
  const uint64_t plenty = 64ull << 30;
  const Case cases[] = {
      // Descriptors bound: 1,024 leave 896 (an eighth reserved).
      {{1024, 0, plenty}, 598, 298},
      {{20000, 0, plenty}, 11667, 5833},
      // At least 64 descriptors stay free.
      {{256, 0, plenty}, 128, 64},
      // Threads bound: half of them.
      {{1u << 20, 3000, plenty}, 1000, 500},
      // Memory bound: a quarter of it at 256 KiB per connection.
      {{1u << 20, 0, 1ull << 30}, 683, 341},
      // Nothing known: a large but finite number.
      {{0, 0, 0}, 699051, 349525},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.machine.openFiles << " files, " << c.machine.threads << " threads, "
                                    << c.machine.memoryBytes << " bytes");
    const auto limits = connectionLimitsFor(c.machine);
    EXPECT_EQ(limits.requests, c.requests);
    EXPECT_EQ(limits.webSocketSessions, c.sessions);
  }
  // A server left at 0 sizes itself when it starts.
  LoopbackServer loopback;
  loopback.start();
  const auto sized = connectionLimitsFor(MachineResources::current());
  EXPECT_EQ(loopback.server.limits().maxConnections, sized.requests);
  EXPECT_EQ(loopback.server.limits().maxWebSocketSessions, sized.webSocketSessions);
}
