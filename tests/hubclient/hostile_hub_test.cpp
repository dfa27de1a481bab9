// The hub client against hostile hubs, one misbehaviour at a time: a
// negotiate that redirects for ever, trickles its reply or sends a huge one,
// a huge long-polling reply, and a handshake that fails, never comes or is
// cut off. Every start ends in a failure to open with an error that names
// what happened, a stop returns at once, and no reply costs the client more
// than a bounded amount of memory, however large it is.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "allocation_counter.h"
#include "hostile_hub.h"
#include "hub_test_support.h"

namespace hubclient::testing {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kHuge = 64u << 20;
// What one hostile reply may cost the client at most (the reply limit is 1 MiB).
constexpr std::int64_t kMemoryBound = 8 << 20;

// Runs `stop` on a thread of its own, so a stop that does not return fails
// the test instead of hanging it.
class StopInBackground {
 public:
  explicit StopInBackground(std::function<void()> stop)
      : thread_([this, stop = std::move(stop)] {
          stop();
          returned_ = true;
        }) {}
  ~StopInBackground() { thread_.join(); }
  bool returned() const { return returned_.load(); }
  bool waitReturned() const { return waitUntil([&] { return returned(); }); }

 private:
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

HubConnectionBuilder hostileBuilder(const std::string& url, const std::shared_ptr<RecordingLogger>& logger,
                                    double requestTimeout) {
  HubConnectionBuilder builder(url);
  builder.withLogging(logger).withHttpConnectionOptions(
      [requestTimeout](HttpConnectionOptions& options) { options.requestTimeout = requestTimeout; });
  return builder;
}

bool isURLError(const platform::OptionalError& error, long code) {
  return error && error->is(platform::kURLErrorDomain, code);
}

// --- negotiate ---

struct NegotiateCase {
  const char* name;
  std::function<void(HostileHub&)> misbehave;
  std::function<void(const platform::OptionalError&, const HostileHub&)> check;
};

TEST(HostileNegotiate, EachMisbehaviourFailsTheOpenWithAClearErrorInBoundedMemory) {
  const std::vector<NegotiateCase> cases = {
      {"redirects to itself for ever", [](HostileHub& hub) { hub.redirectNegotiateToSelf(); },
       [](const platform::OptionalError& error, const HostileHub& hub) {
         auto hubError = HubError::fromError(*error);
         ASSERT_TRUE(hubError.has_value()) << describeError(*error);
         ASSERT_TRUE(hubError->is<HubError::InvalidNegotiationResponse>()) << hubError->description();
         EXPECT_NE(hubError->get<HubError::InvalidNegotiationResponse>()->message.find("redirection limit"), std::string::npos);
         EXPECT_EQ(hub.negotiates(), static_cast<std::size_t>(kMaxNegotiateRedirects) + 1);
       }},
      {"trickles its reply", [](HostileHub& hub) { hub.trickleNegotiate(10ms); },
       [](const platform::OptionalError& error, const HostileHub&) {
         EXPECT_TRUE(isURLError(error, platform::url_error::kTimedOut)) << describeError(*error);
       }},
      {"sends a huge reply with its length", [](HostileHub& hub) { hub.hugeNegotiate(HostileHub::filler(kHuge), true); },
       [](const platform::OptionalError& error, const HostileHub&) {
         EXPECT_TRUE(isURLError(error, platform::url_error::kDataLengthExceedsMaximum)) << describeError(*error);
       }},
      {"sends a huge reply without a length", [](HostileHub& hub) { hub.hugeNegotiate(HostileHub::filler(kHuge), false); },
       [](const platform::OptionalError& error, const HostileHub&) {
         EXPECT_TRUE(isURLError(error, platform::url_error::kDataLengthExceedsMaximum)) << describeError(*error);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileHub hub;
    c.misbehave(hub);
    auto logger = std::make_shared<RecordingLogger>();
    Client client(hostileBuilder(hub.url(), logger, 2.0).build());
    const auto before = allocations::live();
    allocations::resetPeak();
    client.connection->start();
    ASSERT_TRUE(client.delegate->waitFor("failToOpen", 1, 60s));
    EXPECT_LT(allocations::peak() - before, kMemoryBound);
    c.check(client.delegate->lastError("failToOpen"), hub);
    // The failed start has ended: a stop returns at once, with nothing more to report.
    client.connection->stop();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(client.delegate->names(), (std::vector<std::string>{"failToOpen"}));
  }
}

TEST(HostileNegotiate, AStopEndsTheNegotiateUnderWayAtOnce) {
  struct Case {
    const char* name;
    std::function<void(HostileHub&)> misbehave;
    std::size_t negotiatesBeforeStop;
  };
  const std::vector<Case> cases = {
      {"redirects, then holds its reply", [](HostileHub& hub) { hub.redirectNegotiateToSelf(2); }, 3},
      {"trickles its reply", [](HostileHub& hub) { hub.trickleNegotiate(10ms); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = std::make_unique<HostileHub>();
    c.misbehave(*hub);
    auto logger = std::make_shared<RecordingLogger>();
    // Nothing but the stop ends the negotiate within the test.
    Client client(hostileBuilder(hub->url(), logger, 600.0).build());
    client.connection->start();
    ASSERT_TRUE(waitUntil([&] { return hub->negotiates() == c.negotiatesBeforeStop; }));
    {
      StopInBackground stopper([&] { client.connection->stop(); });
      const bool returned = stopper.waitReturned();
      EXPECT_TRUE(returned) << "stop() waited for the hub";
      if (!returned) hub.reset();  // ends the negotiate, so the stop can return
    }
    ASSERT_TRUE(client.delegate->waitFor("close"));
    EXPECT_EQ(client.delegate->names(), (std::vector<std::string>{"close"}));
    EXPECT_FALSE(client.delegate->lastError("close").has_value());
    if (hub) {
      EXPECT_EQ(hub->negotiates(), c.negotiatesBeforeStop);
    }
  }
}

// An HTTP client that cannot cancel; the test answers its POSTs by hand.
class HandAnsweredClient : public HttpClientProtocol {
 public:
  void get(const std::string&, Completion done) override { done(std::nullopt, HubError::invalidState().toError()); }
  void del(const std::string&, Completion done) override { done(std::nullopt, HubError::invalidState().toError()); }
  void post(const std::string&, const std::optional<Data>&, Completion done) override {
    std::lock_guard lock(mu_);
    ++posts_;
    pending_ = std::move(done);
  }
  int posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // Answers the POST under way, if any.
  void answer(const std::optional<HttpResponse>& response, const platform::OptionalError& error) {
    Completion done;
    {
      std::lock_guard lock(mu_);
      done = std::move(pending_);
      pending_ = nullptr;
    }
    if (done) done(response, error);
  }

 private:
  mutable std::mutex mu_;
  int posts_ = 0;     // guarded by mu_
  Completion pending_;  // guarded by mu_
};

// What a delegate was told, in order, with the errors that came with it.
class EventLog {
 public:
  std::vector<std::pair<std::string, platform::OptionalError>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 protected:
  void add(std::string name, platform::OptionalError error) {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::move(name), std::move(error));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, platform::OptionalError>> events_;  // guarded by mu_
};

class ConnectionEventLog : public ConnectionDelegate, public EventLog {
 public:
  void connectionDidOpen(const ConnectionPtr&) override { add("open", std::nullopt); }
  void connectionDidFailToOpen(const platform::Error& error) override { add("failToOpen", error); }
  void connectionDidReceiveData(const ConnectionPtr&, const Data&) override { add("data", std::nullopt); }
  void connectionDidClose(const platform::OptionalError& error) override { add("close", error); }
};

TEST(HostileNegotiate, ARedirectThatArrivesAfterAStopIsNotFollowed) {
  auto client = std::make_shared<HandAnsweredClient>();
  auto options = std::make_shared<HttpConnectionOptions>();
  options->httpClientFactory = [client](const HttpConnectionOptionsPtr&) { return client; };
  auto connection = std::make_shared<HttpConnection>("http://127.0.0.1:9/hub", options, std::make_shared<NullLogger>());
  auto events = std::make_shared<ConnectionEventLog>();
  connection->setDelegate(events);
  connection->start();
  ASSERT_EQ(client->posts(), 1);
  {
    // This client cannot cancel, so the stop waits for the reply.
    StopInBackground stopper([&] { connection->stop(std::nullopt); });
    ASSERT_TRUE(waitUntil([&] { return connection->state() == HttpConnection::State::stopped; }));
    client->answer(HttpResponse(200, Json{{"url", "http://127.0.0.1:9/hub"}, {"accessToken", "t"}}.dump()), std::nullopt);
    EXPECT_EQ(client->posts(), 1) << "the redirect was followed after the stop";
    if (!stopper.waitReturned()) client->answer(std::nullopt, HubError::invalidState().toError());
  }
  ASSERT_TRUE(waitUntil([&] { return events->events().size() == 2; }));
  ASSERT_EQ(events->events()[0].first, "failToOpen");
  EXPECT_EQ(HubError::fromError(*events->events()[0].second), HubError::connectionIsBeingClosed());
  EXPECT_EQ(events->events()[1].first, "close");
}

// --- long polling ---

class TransportEventLog : public TransportDelegate, public EventLog {
 public:
  void transportDidOpen() override { add("open", std::nullopt); }
  void transportDidReceiveData(const Data&) override { add("data", std::nullopt); }
  void transportDidClose(const platform::OptionalError& error) override { add("close", error); }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& event : events()) n += event.first == name;
    return n;
  }
  platform::OptionalError closeError() const {
    for (const auto& event : events()) {
      if (event.first == "close") return event.second;
    }
    return std::nullopt;
  }
};

TEST(HostileLongPolling, AHugePollReplyClosesTheTransportWithAClearErrorInBoundedMemory) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with its length" : "without a length");
    HostileHub hub;
    hub.hugePoll(HostileHub::filler(kHuge), announced);
    auto transport = std::make_shared<LongPollingTransport>(std::make_shared<NullLogger>());
    auto events = std::make_shared<TransportEventLog>();
    transport->setDelegate(events);
    const auto before = allocations::live();
    allocations::resetPeak();
    transport->start(hub.url() + "?id=t", std::make_shared<HttpConnectionOptions>());
    ASSERT_TRUE(waitUntil([&] { return events->count("close") == 1; }, 60s));
    EXPECT_LT(allocations::peak() - before, kMemoryBound);
    EXPECT_EQ(events->count("open"), 1);
    EXPECT_EQ(events->count("data"), 0);  // nothing of the reply is handed on
    EXPECT_TRUE(isURLError(events->closeError(), platform::url_error::kDataLengthExceedsMaximum))
        << (events->closeError() ? describeError(*events->closeError()) : "no error");
    EXPECT_EQ(hub.deletes(), 1u);
  }
}

// --- handshake ---

struct HandshakeCase {
  const char* name;
  std::function<void(TestHub&)> misbehave;      // before the start
  std::function<void(TestHub&)> afterRequest;   // once the handshake request is in
  std::function<void(const platform::OptionalError&)> check;
  bool clientCloses;  // the client ends the socket (else the hub did)
};

TEST(HostileHandshake, EachMisbehaviourFailsTheOpenOnceAndClosesTheConnection) {
  const auto nothing = [](TestHub&) {};
  const std::vector<HandshakeCase> cases = {
      {"answers with an error",
       [](TestHub& hub) { hub.setHandshakeReply(std::string(R"({"error":"go away"})") + '\x1e'); }, nothing,
       [](const platform::OptionalError& error) { EXPECT_EQ(HubError::fromError(*error), HubError::handshakeError("go away")); },
       true},
      {"never answers", [](TestHub& hub) { hub.setHandshakeDelay(std::chrono::hours(1)); }, nothing,
       [](const platform::OptionalError& error) {
         auto hubError = HubError::fromError(*error);
         ASSERT_TRUE(hubError.has_value()) << describeError(*error);
         EXPECT_TRUE(hubError->is<HubError::HandshakeError>()) << hubError->description();
       },
       true},
      {"cuts the connection before answering", [](TestHub& hub) { hub.setHandshakeDelay(std::chrono::hours(1)); },
       [](TestHub& hub) { hub.killConnectionsAwaitingHandshake(); },
       [](const platform::OptionalError& error) { EXPECT_TRUE(error.has_value()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub hub;
    c.misbehave(hub);
    auto logger = std::make_shared<RecordingLogger>();
    auto builder = builderFor(hub, Route::webSocketsDirect, logger);
    builder.withHubConnectionOptions([](HubConnectionOptions& options) { options.handshakeTimeout = 2.0; });
    Client client(builder.build());
    client.connection->start();
    ASSERT_TRUE(waitUntil([&] { return hub.handshakeRequests().size() == 1; }));
    c.afterRequest(hub);
    ASSERT_TRUE(client.delegate->waitFor("failToOpen"));
    c.check(client.delegate->lastError("failToOpen"));
    // The socket is closed without the owner's stop ...
    if (c.clientCloses) {
      EXPECT_TRUE(waitUntil([&] { return hub.closeFramesReceived() == 1; }));
    }
    // ... and its close is not reported after the failure to open.
    ASSERT_TRUE(waitUntil([&] { return logger->has(LogLevel::info, "HubConnection closing with error: "); }));
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(client.delegate->names(), (std::vector<std::string>{"failToOpen"}));
    // A later start opens as usual.
    hub.setHandshakeDelay(0ms);
    hub.setHandshakeReply(std::string("{}") + '\x1e');
    ASSERT_TRUE(client.startAndWaitOpen());
  }
}

// A connection lost while its handshake was awaited is retried; the lost
// connection's handshake deadline does not end the retry.
TEST(HostileHandshake, TheDeadlineOfALostConnectionsHandshakeDoesNotEndTheReconnect) {
  TestHub hub;
  hub.setHandshakeDelay(std::chrono::hours(1));
  auto logger = std::make_shared<RecordingLogger>();
  auto builder = builderFor(hub, Route::webSocketsDirect, logger);
  builder.withHubConnectionOptions([](HubConnectionOptions& options) { options.handshakeTimeout = 0.3; })
      .withAutoReconnect(std::make_shared<DefaultReconnectPolicy>(std::vector<std::chrono::nanoseconds>{1s}));
  Client client(builder.build());
  client.connection->start();
  ASSERT_TRUE(waitUntil([&] { return hub.handshakeRequests().size() == 1; }));
  hub.setHandshakeDelay(0ms);
  hub.killConnectionsAwaitingHandshake();
  ASSERT_TRUE(client.delegate->waitFor("reconnect"));
  EXPECT_EQ(client.delegate->names(), (std::vector<std::string>{"willReconnect", "reconnect"}));
}

}  // namespace
}  // namespace hubclient::testing
