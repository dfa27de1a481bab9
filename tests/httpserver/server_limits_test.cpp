// The server against clients that hold it up: releasing it while requests
// run, bodies announced but not sent, clients that trickle their bytes, and
// the HTTP details curl and browsers rely on (HEAD, Expect: 100-continue).
#include "httpserver/HttpServer.hpp"
#include "httpserver/SampleServer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <malloc.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace httpserver;
using testsupport::Client;
using testsupport::LoopbackServer;

namespace {

HttpResponse text(std::string s) { return HttpResponse::ok(HttpResponseBody::text(std::move(s))); }

// A gate that handlers wait at until the test opens it.
class Gate {
public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return open_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits with a deadline generous enough for a loaded machine.
template <class Condition>
bool eventually(Condition condition) {
  return testsupport::waitFor(condition, std::chrono::seconds(20));
}

uint16_t startOnLoopback(HttpServer& server) {
  server.listenAddressIPv4 = "127.0.0.1";
  server.start(0, true);
  return server.port();
}

// Bytes the process's heap holds (glibc's own accounting).
size_t heapInUse() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

} // namespace

// The last owner lets go of the server inside a handler, while another
// handler still runs: the server stops, waits for that other connection and
// only then goes away; the connection that released it never touches it
// again (AddressSanitizer reports any use after free here).
TEST(ServerRelease, LastOwnerInsideAHandlerWaitsForTheOtherConnections) {
  Gate holdReleased, busyGate;
  std::promise<void> holdEntered, busyEntered, destroyed;
  std::atomic<bool> busyReturned{false};
  bool busyReturnedAtDestruction = false;
  std::shared_ptr<HttpServer> server(new HttpServer, [&](HttpServer* p) {
    delete p;
    busyReturnedAtDestruction = busyReturned.load();
    destroyed.set_value();
  });
  std::weak_ptr<HttpServer> weak = server;
  server->GET["/hold"] = [weak, &holdEntered, &holdReleased](HttpRequest&) {
    const auto strong = weak.lock();
    holdEntered.set_value();
    holdReleased.wait();
    return text("held");
  };  // `strong` is the last owner when the handler returns
  server->GET["/busy"] = [&](HttpRequest&) {
    busyEntered.set_value();
    busyGate.wait();
    busyReturned = true;
    return text("busy");
  };
  const uint16_t port = startOnLoopback(*server);
  Client hold(port), busy(port), waiting(port);
  hold.send("GET /hold HTTP/1.1\r\n\r\n");
  busy.send("GET /busy HTTP/1.1\r\n\r\n");
  waiting.send("GET /busy HTTP/1.1\r\nX-Unfinished: ");
  ASSERT_EQ(holdEntered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(busyEntered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  server.reset();
  holdReleased.open();
  // Destruction has begun once the server closes the other connections.
  EXPECT_TRUE(busy.closedByServer());
  EXPECT_TRUE(waiting.closedByServer());
  // The busy handler still runs, so the server must still be there.
  auto destruction = destroyed.get_future();
  EXPECT_EQ(destruction.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the server went away while a handler still ran";
  busyGate.open();
  ASSERT_EQ(destruction.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(busyReturnedAtDestruction) << "the server went away while a handler still ran";
  hold.receiveUntilClosed();
}

// The same race as the sample server sees it on SIGTERM: clients keep
// requesting "/" (whose handler holds the server only while it renders the
// route index) while the owner stops and lets go.
TEST(ServerRelease, StopAndReleaseWhileClientsRequestTheRouteIndex) {
  for (int round = 0; round < 10; ++round) {
    auto server = makeSampleServer(std::filesystem::temp_directory_path().string());
    const uint16_t port = startOnLoopback(*server);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([port, &answered] {
        try {
          for (;;) {
            Client client(port);
            client.send("GET / HTTP/1.1\r\n\r\n");
            if (client.receiveUntilClosed().rfind("HTTP/1.1 200", 0) == 0) ++answered;
          }
        } catch (const std::exception&) {
          // The server has gone.
        }
      });
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return answered.load() >= 8; }, std::chrono::seconds(20)));
    server->stop();
    server.reset();
    for (auto& client : clients) client.join();
  }
}

TEST(ServerStop, WaitsForRunningHandlers) {
  LoopbackServer loopback;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  loopback.server.GET["/slow"] = [&](HttpRequest&) {
    entered.set_value();
    testsupport::waitFor([&] { return !loopback.server.isRunning(); }, std::chrono::seconds(20));
    // Work that goes on after the server was told to stop.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    finished = true;
    return text("late");
  };
  loopback.start();
  Client client(loopback.port);
  client.send("GET /slow HTTP/1.1\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  loopback.server.stop();
  EXPECT_TRUE(finished.load()) << "stop() returned while a handler still ran";
  EXPECT_EQ(loopback.server.openConnectionCount(), 0u);
}

// Bodies take their share of the server's memory budget as their bytes
// arrive: one that does not fit beside those being held is answered 413, one
// larger than the whole budget at once, and shares come back when the request
// is done.
TEST(ServerMemory, BodiesBeyondTheBudgetAreRefusedAndSharesComeBack) {
  LoopbackServer loopback;
  ServerLimits limits;
  limits.memoryBudgetBytes = 1024 * 1024;
  loopback.server.setLimits(limits);
  Gate gate;
  loopback.server.POST["/upload"] = [](HttpRequest& r) { return text(std::to_string(r.body.size())); };
  loopback.server.POST["/hold"] = [&gate](HttpRequest& r) {
    gate.wait();
    return text(std::to_string(r.body.size()));
  };
  loopback.start();

  Client first(loopback.port);
  first.send("POST /hold HTTP/1.1\r\nContent-Length: 800000\r\n\r\n" + std::string(800000, 'x'));
  ASSERT_TRUE(eventually([&] { return loopback.server.memoryInUse() == 800000; }));
  // A second body does not fit beside the first.
  Client second(loopback.port);
  second.send("POST /upload HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'y'));
  EXPECT_EQ(second.receiveUntilClosed().substr(0, 12), "HTTP/1.1 413");
  // Nor does one larger than the whole budget, refused before it is sent.
  Client huge(loopback.port);
  huge.send("POST /upload HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(huge.receiveUntilClosed().substr(0, 12), "HTTP/1.1 413");

  gate.open();
  EXPECT_NE(first.receiveUntilClosed().find("\r\n\r\n800000"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return loopback.server.memoryInUse() == 0; }));
  Client third(loopback.port);
  third.send("POST /upload HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'y'));
  EXPECT_NE(third.receiveUntilClosed().find("\r\n\r\n300000"), std::string::npos);
}

// Announcing a body costs the client nothing but its budget share: the
// server's heap grows with the bytes that arrive, not with the announcement.
TEST(ServerMemory, AnnouncedBodiesAreNotAllocatedBeforeTheyArrive) {
  LoopbackServer loopback;
  loopback.server.POST["/upload"] = [](HttpRequest& r) { return text(std::to_string(r.body.size())); };
  loopback.start();
  constexpr size_t clients = 16, announced = 8 * 1024 * 1024;
  const size_t before = heapInUse();
  std::vector<std::unique_ptr<Client>> open;
  for (size_t i = 0; i < clients; ++i) {
    open.push_back(std::make_unique<Client>(loopback.port));
    open.back()->send("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\nx");
  }
  // Each has its first step of 16 KiB, however much it announced.
  ASSERT_TRUE(eventually([&] { return loopback.server.memoryInUse() == clients * 16 * 1024; }));
  // 128 MiB announced; the heap may grow by the read buffers, not by that.
  EXPECT_FALSE(testsupport::waitFor([&] { return heapInUse() > before + 32 * 1024 * 1024; },
                                    std::chrono::milliseconds(500)))
      << "heap grew by " << (heapInUse() - before) / 1024 / 1024 << " MiB";
  open.front()->send(std::string(announced - 1, 'x'));
  EXPECT_NE(open.front()->receiveUntilClosed().find("\r\n\r\n" + std::to_string(announced)), std::string::npos);
}

// Deadlines span the whole head and the whole body: a client that trickles
// one byte at a time is answered 408 and closed once they pass, although no
// single read waits long.
TEST(ServerDeadlines, TricklingClientsMeetTheHeadAndBodyDeadlines) {
  struct Case {
    const char* name;
    std::string start;
    bool trickle;
    std::string answer;  // its first bytes
  };
  const Case cases[] = {
      {"head", "GET / HTTP/1.1\r\nX-Trickle: ", true, "HTTP/1.1 408"},
      {"body", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", true, "HTTP/1.1 408"},
      // A connection that never began a request is closed without an answer.
      {"idle", "", false, ""},
  };
  LoopbackServer loopback;
  ServerLimits limits;
  limits.idleTimeout = std::chrono::seconds(30);
  limits.request.headTimeout = std::chrono::milliseconds(400);
  limits.request.bodyTimeout = std::chrono::milliseconds(400);
  loopback.server.setLimits(limits);
  loopback.server["/"] = [](HttpRequest&) { return text("served"); };
  loopback.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(loopback.port);
    client.send(c.start);
    // One byte every 50 ms: no read ever waits long, but the whole never ends.
    std::string answer;
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed && std::chrono::steady_clock::now() < end) {
      try {
        if (c.trickle && answer.empty()) client.send("a");
      } catch (const std::exception&) {
      }
      pollfd p{client.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buffer[512];
        const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) closed = true;
        else answer.append(buffer, static_cast<size_t>(n));
      }
    }
    EXPECT_TRUE(closed) << "the client held its connection for 10 s";
    EXPECT_EQ(answer.substr(0, 12), c.answer);
  }
  // A client that keeps pace is served.
  Client prompt(loopback.port);
  prompt.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(prompt.receiveUntilClosed().find("served"), std::string::npos);
}

// At the connection limit, the connection that has waited longest for its
// request makes room for a newcomer; only when every connection is busy with
// a handler is the newcomer refused.
TEST(ServerDeadlines, SlowClientsAtTheLimitMakeRoomForNewcomers) {
  LoopbackServer loopback;
  ServerLimits limits;
  limits.maxConnections = 8;
  // Bodies within their grace keep their place, however slow.
  limits.request.minRateGrace = std::chrono::minutes(10);
  loopback.server.setLimits(limits);
  Gate gate;
  std::atomic<int> busy{0};
  loopback.server.GET["/"] = [](HttpRequest&) { return text("served"); };
  loopback.server.POST["/upload"] = [](HttpRequest& r) { return text(std::to_string(r.body.size())); };
  loopback.server.GET["/busy"] = [&](HttpRequest&) {
    ++busy;
    gate.wait();
    return text("done");
  };
  loopback.start();

  // The oldest connection reads a body: it is never the one pushed out.
  Client upload(loopback.port);
  upload.send("POST /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\nx");
  ASSERT_TRUE(eventually([&] { return loopback.server.memoryInUse() == 100; }));
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Client>(loopback.port));
    slow.back()->send("GET / HTTP/1.1\r\nX-Slow: ");
    ASSERT_TRUE(eventually([&] { return loopback.server.openConnectionCount() == size_t(std::min(i + 2, 7)); }));
  }
  // Slow connections never held more than three quarters of the slots: the
  // oldest ones made room as the later ones came.
  EXPECT_TRUE(slow[0]->closedByServer());
  EXPECT_TRUE(slow[1]->closedByServer());
  for (int round = 0; round < 3; ++round) {
    Client newcomer(loopback.port);
    newcomer.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(newcomer.receiveUntilClosed().find("served"), std::string::npos) << round;
  }
  upload.send(std::string(99, 'x'));
  EXPECT_NE(upload.receiveUntilClosed().find("\r\n\r\n100"), std::string::npos);

  // Busy connections are never pushed out; with every slot busy, 503.
  std::vector<std::unique_ptr<Client>> busyClients;
  for (int i = 0; i < 8; ++i) {
    busyClients.push_back(std::make_unique<Client>(loopback.port));
    busyClients.back()->send("GET /busy HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return busy.load() == i + 1; })) << i;
  }
  Client refused(loopback.port);
  EXPECT_EQ(refused.receiveUntilClosed().substr(0, 12), "HTTP/1.1 503");
  gate.open();
  for (auto& client : busyClients) EXPECT_NE(client->receiveUntilClosed().find("done"), std::string::npos);
}

TEST(ServerHttp, HeadGetsTheHeadAloneAndTheConnectionStaysInStep) {
  LoopbackServer loopback;
  loopback.server.GET["/page"] = [](HttpRequest&) { return text("hello"); };
  loopback.server.HEAD["/page"] = [](HttpRequest&) { return text("hello"); };
  loopback.start();
  Client client(loopback.port);
  client.send("HEAD /page HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /page HTTP/1.1\r\n\r\n");
  const auto head = client.receiveHead();
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  // The next bytes are the second response, not a body of the first.
  const auto rest = client.receiveUntilClosed();
  EXPECT_EQ(rest.substr(0, 15), "HTTP/1.1 200 OK") << rest;
  EXPECT_EQ(rest.substr(rest.size() - 5), "hello");
}

TEST(ServerHttp, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  LoopbackServer loopback;
  ServerLimits limits;
  limits.request.maxBodyBytes = 1000;
  loopback.server.setLimits(limits);
  loopback.server.POST["/upload"] = [](HttpRequest& r) {
    return text(std::string(r.body.begin(), r.body.end()));
  };
  loopback.start();
  Client client(loopback.port);
  client.send("POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.receive(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abcde");
  const auto answer = client.receiveUntilClosed();
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.substr(answer.size() - 5), "abcde");

  // A body that will be refused gets no invitation.
  Client large(loopback.port);
  large.send("POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(large.receiveUntilClosed().substr(0, 12), "HTTP/1.1 413");

  // curl waits for the invitation before it sends a body over 1 KiB; told to
  // wait longer than it may run, it fails unless the invitation comes.
  limits.request.maxBodyBytes = 1 << 20;
  LoopbackServer curlServer;
  curlServer.server.setLimits(limits);
  curlServer.server.POST["/upload"] = [](HttpRequest& r) { return text(std::to_string(r.body.size())); };
  curlServer.start();
  const auto result = testsupport::run({"curl", "-sS", "--max-time", "20", "--expect100-timeout", "60",
                                        "--data-binary", std::string(4096, 'z'), curlServer.url("/upload")},
                                       std::chrono::seconds(40));
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output, "4096");
}
