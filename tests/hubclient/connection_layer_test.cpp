// The layers under the hub connection, each against the loopback hub: the
// HTTP client, the transport factory, the two transports and the HTTP
// connection with its negotiation.
#include <gtest/gtest.h>

#include <atomic>

#include "hub_test_support.h"

namespace hubclient::testing {
namespace {

using Json = nlohmann::json;

// --- HTTP client ---

struct HttpOutcome {
  // Filled for any status the server sends, error statuses included; left empty when the request
  // itself fails.
  std::optional<HttpResponse> response;
  platform::OptionalError error;
};

// Starts the request, then blocks until its completion has run, which may happen on another
// thread, hence the mutex. If waitUntil gives up, the failed EXPECT is recorded and an empty
// outcome is returned.
HttpOutcome await(const std::function<void(HttpClientProtocol::Completion)>& request) {
  std::mutex mu;
  std::optional<HttpOutcome> outcome;
  request([&](const std::optional<HttpResponse>& response, const platform::OptionalError& error) {
    std::lock_guard lock(mu);
    outcome = HttpOutcome{response, error};
  });
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return outcome.has_value();
  }));
  std::lock_guard lock(mu);
  return outcome.value_or(HttpOutcome{});
}

// The scripted 500 still arrives as a response with no error. The token from accessTokenProvider
// replaces the Authorization header set in options ("Basic replaced" becomes "Bearer abc"), while
// the other option headers are sent as given.
TEST(DefaultHttpClient, SendsOptionHeadersAndTheBearerTokenAndReportsAnyStatusAsAResponse) {
  TestHub hub;
  hub.scriptNegotiate({500, "server trouble"});
  auto options = std::make_shared<HttpConnectionOptions>();
  options->headers["X-Test"] = "1";
  options->headers["Authorization"] = "Basic replaced";
  options->accessTokenProvider = [] { return std::optional<std::string>("abc"); };
  DefaultHttpClient client(options);
  auto outcome = await([&](auto done) { client.post(hub.url() + "/negotiate", std::nullopt, done); });
  ASSERT_FALSE(outcome.error.has_value());
  ASSERT_TRUE(outcome.response.has_value());
  EXPECT_EQ(outcome.response->statusCode, 500);
  EXPECT_EQ(outcome.response->contents, "server trouble");
  auto requests = hub.requests("POST");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Test"), "1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer abc");
}

// No accessTokenProvider is set, so the caller's header is sent unchanged. The hub answers a
// DELETE for an unknown id with 404, and that arrives as a response.
TEST(DefaultHttpClient, WithoutATokenTheCallersAuthorizationStays) {
  TestHub hub;
  auto options = std::make_shared<HttpConnectionOptions>();
  options->headers["Authorization"] = "Basic mine";
  DefaultHttpClient client(options);
  auto outcome = await([&](auto done) { client.del(hub.url() + "?id=nobody", done); });
  ASSERT_TRUE(outcome.response.has_value());
  EXPECT_EQ(outcome.response->statusCode, 404);
  EXPECT_EQ(hub.requests("DELETE").at(0).header("Authorization"), "Basic mine");
}

// The negotiate reply is held back 3s, which is longer than the request time-out, so the
// completion carries only the time-out error.
TEST(DefaultHttpClient, ATimeOutIsTheUrlTimeOutErrorWithoutAResponse) {
  TestHub hub;
  hub.scriptNegotiate({200, "{}", 3s});
  auto options = std::make_shared<HttpConnectionOptions>();
  options->requestTimeout = 0.2;
  DefaultHttpClient client(options);
  auto outcome = await([&](auto done) { client.post(hub.url() + "/negotiate", std::nullopt, done); });
  EXPECT_FALSE(outcome.response.has_value());
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_TRUE(outcome.error->is(platform::kURLErrorDomain, platform::url_error::kTimedOut)) << describeError(*outcome.error);
}

TEST(UrlForLog, MasksConnectionAndAccessTokens) {
  // Only the values of id and access_token are masked. siteId and the "_" timestamp stay visible.
  EXPECT_EQ(urlForLog("http://h/hub?siteId=7&id=secret&_=12"), "http://h/hub?siteId=7&id=***&_=12");
  EXPECT_EQ(urlForLog("https://h/hub?access_token=t"), "https://h/hub?access_token=***");
  // A URL without a query comes back unchanged.
  EXPECT_EQ(urlForLog("http://h/hub"), "http://h/hub");
}

TEST(WebSocketUrl, MapsHttpSchemesAndKeepsTheRest) {
  // https maps to wss and http to ws. Host, port, path and query are kept, and a ws URL passes
  // through as it is.
  EXPECT_EQ(webSocketURL("https://h.example/hub?siteId=7"), "wss://h.example/hub?siteId=7");
  EXPECT_EQ(webSocketURL("http://127.0.0.1:81/hub"), "ws://127.0.0.1:81/hub");
  EXPECT_EQ(webSocketURL("ws://h/hub"), "ws://h/hub");
}

// --- transport factory ---

struct FactoryCase {
  // Transports the fake negotiation offers, each with the text format only.
  std::vector<TransportType> offered;
  // Mask of transports the factory may choose.
  TransportType permitted;
  const char* expected;  // "webSockets", "longPolling" or "none"
};

// Each case builds a factory limited to `permitted` and hands it `offered`.
class TransportFactoryChoice : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(TransportFactoryChoice, PicksThePreferredOfferedAndPermittedTransport) {
  const auto& c = GetParam();
  DefaultTransportFactory factory(std::make_shared<NullLogger>(), c.permitted);
  std::vector<TransportDescription> offer;
  for (auto type : c.offered) offer.emplace_back(type, std::vector<TransferFormat>{TransferFormat::text});
  auto transport = factory.createTransport(offer);
  const std::string expected = c.expected;
  // "none" expects noSupportedTransportAvailable. Otherwise the concrete type of the created
  // transport is checked.
  if (expected == "none") {
    ASSERT_FALSE(transport.ok());
    EXPECT_EQ(HubError::fromError(transport.error()), HubError::noSupportedTransportAvailable());
  } else if (expected == "webSockets") {
    ASSERT_TRUE(transport.ok());
    EXPECT_TRUE(std::dynamic_pointer_cast<WebsocketsTransport>(transport.value()));
  } else {
    ASSERT_TRUE(transport.ok());
    EXPECT_TRUE(std::dynamic_pointer_cast<LongPollingTransport>(transport.value()));
  }
}

// The first case lists long polling first and still gets WebSockets, so the choice follows
// preference, not offer order. An empty offer gives none.
INSTANTIATE_TEST_SUITE_P(
    Offers, TransportFactoryChoice,
    ::testing::Values(FactoryCase{{TransportType::longPolling, TransportType::webSockets}, TransportType::all, "webSockets"},
                      FactoryCase{{TransportType::longPolling, TransportType::webSockets}, TransportType::longPolling, "longPolling"},
                      FactoryCase{{TransportType::webSockets}, TransportType::longPolling, "none"},
                      FactoryCase{{TransportType(2)}, TransportType::all, "none"},
                      FactoryCase{{}, TransportType::all, "none"}));

// --- transports ---

class RecordingTransportDelegate : public TransportDelegate {
 public:
  // Transports call back from their own threads, so every event goes through add under mu_.
  void transportDidOpen() override { add("open", {}, std::nullopt); }
  void transportDidReceiveData(const Data& data) override { add("data", data, std::nullopt); }
  void transportDidClose(const platform::OptionalError& error) override { add("close", {}, error); }

  struct Event {
    std::string name;
    Data data;
    platform::OptionalError error;
  };
  // Returns a copy, so callers can index or iterate it without holding the lock.
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& event : events()) n += event.name == name;
    return n;
  }

 private:
  void add(std::string name, Data data, platform::OptionalError error) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(name), std::move(data), std::move(error)});
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

// The same waiting pattern as await, for a transport send: it returns the completion's error, or
// an empty error if none came in time.
platform::OptionalError awaitSend(Transport& transport, const Data& data) {
  std::mutex mu;
  std::optional<platform::OptionalError> result;
  transport.send(data, [&](const platform::OptionalError& error) {
    std::lock_guard lock(mu);
    result = error;
  });
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return result.has_value();
  }));
  std::lock_guard lock(mu);
  return result.value_or(platform::OptionalError());
}

// Neither transport has started, so each send must complete with invalidState instead of going
// out.
TEST(Transports, SendBeforeStartCompletesWithInvalidState) {
  auto logger = std::make_shared<NullLogger>();
  WebsocketsTransport ws(logger);
  LongPollingTransport lp(logger);
  for (Transport* transport : std::vector<Transport*>{&ws, &lp}) {
    auto error = awaitSend(*transport, "x");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(HubError::fromError(*error), HubError::invalidState());
  }
}

// Flow: open, handshake send, "{}" reply as the data event at index 1 (open is at index 0), then a
// server close with 1011. The close error carries closeCode and reason in its userInfo.
TEST(WebsocketsTransport, ServerCloseCodeOtherThanNormalIsReportedOnceWithCodeAndReason) {
  TestHub hub;
  auto logger = std::make_shared<RecordingLogger>();
  auto transport = std::make_shared<WebsocketsTransport>(logger);
  auto delegate = std::make_shared<RecordingTransportDelegate>();
  transport->setDelegate(delegate);
  transport->start(hub.url(), std::make_shared<HttpConnectionOptions>());
  ASSERT_TRUE(waitUntil([&] { return delegate->count("open") == 1; }));
  // The hub answers only after a handshake; send one so it counts the socket as live.
  EXPECT_FALSE(awaitSend(*transport, std::string(R"({"protocol":"json","version":1})") + '\x1e').has_value());
  ASSERT_TRUE(waitUntil([&] { return delegate->count("data") == 1; }));
  EXPECT_EQ(delegate->events()[1].data, std::string("{}") + '\x1e');
  hub.closeWebSockets(1011, "overloaded");
  ASSERT_TRUE(waitUntil([&] { return delegate->count("close") == 1; }));
  auto error = delegate->events().back().error;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->userInfo().value("closeCode", 0), 1011);
  EXPECT_EQ(error->userInfo().value("reason", ""), "overloaded");
  // The receive failure that follows is only logged.
  EXPECT_TRUE(waitUntil([&] {
    return logger->has(LogLevel::debug, "Transport already marked as closed - ignoring error. (handleError)");
  }));
  // The later receive failure must not produce a second close.
  EXPECT_EQ(delegate->count("close"), 1);
}

TEST(WebsocketsTransport, ClientCloseEndsWithOneCleanClose) {
  TestHub hub;
  auto transport = std::make_shared<WebsocketsTransport>(std::make_shared<NullLogger>());
  auto delegate = std::make_shared<RecordingTransportDelegate>();
  transport->setDelegate(delegate);
  transport->start(hub.url(), std::make_shared<HttpConnectionOptions>());
  ASSERT_TRUE(waitUntil([&] { return delegate->count("open") == 1; }));
  // The second close must not produce another close event.
  transport->close();
  transport->close();
  ASSERT_TRUE(waitUntil([&] { return delegate->count("close") == 1; }));
  // A close the client asks for is reported without an error.
  EXPECT_FALSE(delegate->events().back().error.has_value());
}

TEST(WebsocketsTransport, RefusedUpgradeFailsWithThePlatformError) {
  TestHub hub;
  // The hub refuses one upgrade with 403. The transport must close with an error and never open,
  // and the status must appear in the log.
  hub.failUpgrades(1, 403);
  auto logger = std::make_shared<RecordingLogger>();
  auto transport = std::make_shared<WebsocketsTransport>(logger);
  auto delegate = std::make_shared<RecordingTransportDelegate>();
  transport->setDelegate(delegate);
  transport->start(hub.url(), std::make_shared<HttpConnectionOptions>());
  ASSERT_TRUE(waitUntil([&] { return delegate->count("close") == 1; }));
  EXPECT_EQ(delegate->count("open"), 0);
  ASSERT_TRUE(delegate->events().back().error.has_value());
  EXPECT_TRUE(logger->has(LogLevel::info, "Error starting webSocket. Error: "));
  bool statusLogged = false;
  for (const auto& [level, line] : logger->lines()) statusLogged |= line.find("HttpStatusCode: 403") != std::string::npos;
  EXPECT_TRUE(statusLogged);
}

// SetUp negotiates first so the polls have a session to belong to. The transport and delegate come
// from the member initializers, before SetUp runs.
class LongPollingTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestHub::Options options;
    // A short poll time-out makes the hub end idle polls quickly, so the tests see repeated GETs
    // within their wait.
    options.pollTimeout = 200ms;
    hub = std::make_unique<TestHub>(options);
    // A negotiation creates the session the polls belong to.
    DefaultHttpClient client(std::make_shared<HttpConnectionOptions>());
    auto outcome = await([&](auto done) { client.post(hub->url() + "/negotiate", std::nullopt, done); });
    ASSERT_TRUE(outcome.response.has_value());
    // The connect URL is the hub URL plus ?id=, taken from the connectionToken of the negotiate
    // reply.
    connectURL = hub->url() + "?id=" + Json::parse(*outcome.response->contents)["connectionToken"].get<std::string>();
    transport->setDelegate(delegate);
  }

  std::unique_ptr<TestHub> hub;
  std::string connectURL;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<LongPollingTransport> transport = std::make_shared<LongPollingTransport>(logger);
  std::shared_ptr<RecordingTransportDelegate> delegate = std::make_shared<RecordingTransportDelegate>();
};

TEST_F(LongPollingTransportTest, PollsCarryAFreshTimestampAfterTheConnectQuery) {
  transport->start(connectURL, std::make_shared<HttpConnectionOptions>());
  ASSERT_TRUE(waitUntil([&] { return delegate->count("open") == 1; }));
  ASSERT_TRUE(waitUntil([&] { return hub->requests("GET").size() >= 3; }));  // empty replies after the poll time-out
  for (const auto& get : hub->requests("GET")) {
    // rfind with position 0 is a prefix test: each poll keeps the id and then adds a "_"
    // timestamp.
    EXPECT_EQ(get.target.rfind("/hub?id=token-1&_=", 0), 0u) << get.target;
    EXPECT_FALSE(get.queryValue("_")->empty());
  }
  EXPECT_EQ(delegate->count("data"), 0);  // server-side time-outs deliver nothing
  EXPECT_TRUE(logger->has(LogLevel::debug, "Poll timed out (server side), reissuing."));
}

TEST_F(LongPollingTransportTest, TerminatedByTheServerSendsOneDeleteThenClosesCleanly) {
  transport->start(connectURL, std::make_shared<HttpConnectionOptions>());
  ASSERT_TRUE(waitUntil([&] { return delegate->count("open") == 1; }));
  // A handshake makes the hub count the session as live before it ends the polls.
  EXPECT_FALSE(awaitSend(*transport, std::string(R"({"protocol":"json","version":1})") + '\x1e').has_value());
  ASSERT_TRUE(waitUntil([&] { return hub->handshakesCompleted() == 1; }));
  hub->terminatePolls();
  ASSERT_TRUE(waitUntil([&] { return delegate->count("close") == 1; }));
  EXPECT_FALSE(delegate->events().back().error.has_value());
  transport->close();
  // The connection already closed itself, so this close only logs.
  EXPECT_TRUE(logger->has(LogLevel::debug, "closeCalled flag is already set"));
  auto deletes = hub->requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  // Exactly one DELETE is sent over the whole close, and its target has the id but no timestamp.
  EXPECT_EQ(deletes[0].target, "/hub?id=token-1");
}

TEST_F(LongPollingTransportTest, UnexpectedPollStatusClosesWithWebError) {
  // The id belongs to no session, so the first poll gets 404. The transport closes with
  // webError(404) without opening, and still sends its DELETE.
  transport->start(hub->url() + "?id=unknown", std::make_shared<HttpConnectionOptions>());
  ASSERT_TRUE(waitUntil([&] { return delegate->count("close") == 1; }));
  EXPECT_EQ(delegate->count("open"), 0);
  ASSERT_TRUE(delegate->events().back().error.has_value());
  EXPECT_EQ(HubError::fromError(*delegate->events().back().error), HubError::webError(404));
  EXPECT_EQ(hub->requests("DELETE").size(), 1u);
}

// --- HTTP connection ---

class RecordingConnectionDelegate : public ConnectionDelegate {
 public:
  // Each event is stored with the error it carried, or none, under mu_.
  void connectionDidOpen(const ConnectionPtr&) override { add("open", std::nullopt); }
  void connectionDidFailToOpen(const platform::Error& error) override { add("failToOpen", error); }
  void connectionDidReceiveData(const ConnectionPtr&, const Data&) override { add("data", std::nullopt); }
  void connectionDidClose(const platform::OptionalError& error) override { add("close", error); }

  int count(const std::string& name) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == name; }));
  }
  // Gives the error of the latest event of any name, or none when nothing was recorded.
  platform::OptionalError lastError() const {
    std::lock_guard lock(mu_);
    return events_.empty() ? platform::OptionalError() : events_.back().second;
  }
  // Names of the events in the order they came.
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(event.first);
    return out;
  }
  // Gives the error of the first event with that name; it is empty both when no such event exists
  // and when that event had no error.
  platform::OptionalError firstError(const std::string& name) const {
    std::lock_guard lock(mu_);
    for (const auto& event : events_) {
      if (event.first == name) return event.second;
    }
    return std::nullopt;
  }

 private:
  void add(std::string name, platform::OptionalError error) {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::move(name), std::move(error));
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, platform::OptionalError>> events_;  // guarded by mu_
};

struct HttpConnectionFixture : ::testing::Test {
  // Every connection asks for "first-token". It is built and given the shared delegate but not
  // started.
  std::shared_ptr<HttpConnection> connect(const std::string& url, bool skipNegotiation = false) {
    auto options = std::make_shared<HttpConnectionOptions>();
    options->skipNegotiation = skipNegotiation;
    options->accessTokenProvider = [] { return std::optional<std::string>("first-token"); };
    auto connection = std::make_shared<HttpConnection>(url, options, logger);
    connection->setDelegate(delegate);
    return connection;
  }
  TestHub hub;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingConnectionDelegate> delegate = std::make_shared<RecordingConnectionDelegate>();
};

TEST_F(HttpConnectionFixture, RedirectWithAnAccessTokenNegotiatesAgainAtTheNewUrl) {
  // The negotiate reply redirects to ?site=2 with a new token, so the client negotiates a second
  // time before connecting.
  hub.scriptNegotiate({200, Json{{"url", hub.url() + "?site=2"}, {"accessToken", "second-token"}}.dump()});
  auto connection = connect(hub.url());
  connection->start();
  ASSERT_TRUE(waitUntil([&] { return delegate->count("open") == 1; }));
  auto requests = hub.requests();
  // Expected order: first negotiate with negotiateVersion=1 and the first token, then the redirect
  // negotiate with the second token, then the connect to the redirect URL with the id from the
  // second reply.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/hub/negotiate?negotiateVersion=1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer first-token");
  EXPECT_EQ(requests[1].target, "/hub/negotiate?site=2");  // no negotiateVersion after a redirect
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer second-token");
  EXPECT_EQ(requests[2].target, "/hub?site=2&id=token-1");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer second-token");
  EXPECT_EQ(connection->connectionId(), "connection-1");
  connection->stop(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return delegate->count("close") == 1; }));
}

TEST_F(HttpConnectionFixture, VersionZeroReplyConnectsWithTheConnectionId) {
  // A version-zero reply has a connectionId and no connectionToken, and the connect request must
  // use that id.
  hub.scriptNegotiate({200, R"({"connectionId":"abc","availableTransports":[{"transport":"WebSockets","transferFormats":["Text"]}]})"});
  auto connection = connect(hub.url());
  connection->start();
  ASSERT_TRUE(waitUntil([&] { return hub.requests("GET").size() == 1; }));
  EXPECT_EQ(hub.requests("GET")[0].target, "/hub?id=abc");
  connection->stop(std::nullopt);
}

TEST_F(HttpConnectionFixture, FailedNegotiationsReachTheDelegateAndStopTheConnection) {
  struct Case {
    TestHub::HttpReply reply;
    HubError expected;
  };
  // 404 must map to webError, and a 200 carrying an "error" field to invalidNegotiationResponse.
  // Only caseName is compared, not the error's payload.
  const std::vector<Case> cases = {
      {{404, "not here"}, HubError::webError(404)},
      {{200, R"({"error":"Negotiation denied"})"}, HubError::invalidNegotiationResponse("Negotiation denied")},
  };
  for (const auto& c : cases) {
    hub.scriptNegotiate(c.reply);
    auto connection = connect(hub.url());
    // The fixture's delegate is shared across cases, so each case counts from where the last one
    // left off.
    const int before = delegate->count("failToOpen");
    connection->start();
    ASSERT_TRUE(waitUntil([&] { return delegate->count("failToOpen") == before + 1; }));
    auto error = HubError::fromError(*delegate->lastError());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->caseName(), c.expected.caseName()) << error->description();
    EXPECT_EQ(connection->state(), HttpConnection::State::stopped);
  }
}

TEST_F(HttpConnectionFixture, SkippingNegotiationConnectsToTheHubUrlUnchanged) {
  // skipNegotiation sends no negotiate at all. The single request targets the given URL, query
  // included, and no connectionId is set.
  auto connection = connect(hub.url() + "?siteId=7", true);
  connection->start();
  ASSERT_TRUE(waitUntil([&] { return delegate->count("open") == 1; }));
  auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/hub?siteId=7");
  EXPECT_EQ(connection->connectionId(), std::nullopt);
  connection->stop(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return delegate->count("close") == 1; }));
}

TEST_F(HttpConnectionFixture, StopBeforeStartAndTwiceAndStartAfterStop) {
  auto connection = connect(hub.url(), true);
  // A stop before any start logs a warning. The second stop finds the connection already stopped
  // and logs at info level.
  connection->stop(std::nullopt);
  EXPECT_TRUE(logger->has(LogLevel::warning, "Connection not yet started"));
  connection->stop(std::nullopt);
  EXPECT_TRUE(logger->has(LogLevel::info, "Connection already stopped"));
  // A stopped connection cannot start again: the start fails with invalidState, and the hub sees
  // no request.
  connection->start();
  ASSERT_TRUE(waitUntil([&] { return delegate->count("failToOpen") == 1; }));
  EXPECT_EQ(HubError::fromError(*delegate->lastError()), HubError::invalidState());
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HttpConnectionFixture, StopDuringNegotiationCancelsItThenFailsTheOpenAndCloses) {
  struct Case {
    TestHub::HttpReply reply;
    HubError failure;
  };
  // Replies that would come long after the test: the stop does not wait for them.
  const std::string usable = R"({"connectionId":"a","connectionToken":"t","negotiateVersion":1,)"
                             R"("availableTransports":[{"transport":"WebSockets","transferFormats":["Text"]}]})";
  // Both replies are held back 600s, so neither arrives. The usable body and the 500 end the same
  // way: the stop cancels the pending negotiate, and the open fails with connectionIsBeingClosed.
  const std::vector<Case> cases = {{{200, usable, 600s}, HubError::connectionIsBeingClosed()},
                                   {{500, "", 600s}, HubError::connectionIsBeingClosed()}};
  for (const auto& c : cases) {
    auto events = std::make_shared<RecordingConnectionDelegate>();
    hub.scriptNegotiate(c.reply);
    auto connection = connect(hub.url());
    // A fresh delegate for each case replaces the fixture's shared one, so names() covers only
    // this case.
    connection->setDelegate(events);
    const auto postsBefore = hub.requests("POST").size();
    connection->start();
    // Waiting for the POST to reach the hub makes the stop land while the negotiate is pending.
    ASSERT_TRUE(waitUntil([&] { return hub.requests("POST").size() == postsBefore + 1; }));
    connection->stop(std::nullopt);  // cancels the negotiate under way
    ASSERT_TRUE(waitUntil([&] { return events->count("close") == 1; }));
    EXPECT_EQ(events->names(), (std::vector<std::string>{"failToOpen", "close"}));
    EXPECT_EQ(HubError::fromError(*events->firstError("failToOpen")), c.failure);
    EXPECT_EQ(connection->state(), HttpConnection::State::stopped);
    EXPECT_TRUE(hub.requests("GET").empty());  // no transport was started
  }
}

TEST_F(HttpConnectionFixture, SendOutsideConnectedCompletesWithInvalidState) {
  auto connection = connect(hub.url(), true);
  std::atomic<bool> done{false};
  platform::OptionalError error;
  // error is written before done is set, and the atomic store of done makes error visible to the
  // reader once done is seen.
  connection->send("x", [&](const platform::OptionalError& e) {
    error = e;
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  EXPECT_EQ(HubError::fromError(*error), HubError::invalidState());
}

TEST_F(HttpConnectionFixture, TransportThatClosesBeforeOpeningWhileAStopWaitsLetsTheStopFinish) {
  // The upgrade is slowed and then refused, so the stop arrives while the transport is still
  // starting. The stop must finish after the transport closes without opening.
  hub.setUpgradeDelay(200ms);
  hub.failUpgrades(1, 500);
  auto connection = connect(hub.url(), true);
  connection->start();
  ASSERT_TRUE(waitUntil([&] { return !hub.requests().empty(); }));
  connection->stop(std::nullopt);  // returns once the failed start has ended
  ASSERT_TRUE(waitUntil([&] { return delegate->count("close") == 1; }));
  EXPECT_EQ(connection->state(), HttpConnection::State::stopped);
}

// --- what a connection hands up around its close ---

// A transport the test drives by hand.
class ScriptedTransport : public Transport {
 public:
  // The delegate is read from other threads, so it is guarded.
  TransportDelegatePtr delegate() const override {
    std::lock_guard lock(mu_);
    return delegate_;
  }
  void setDelegate(TransportDelegatePtr delegate) override {
    std::lock_guard lock(mu_);
    delegate_ = std::move(delegate);
  }
  bool inherentKeepAlive() const override { return false; }
  // start only records the call. The test fires the delegate's callbacks itself.
  void start(const std::string&, const HttpConnectionOptionsPtr&) override { started = true; }
  // Completes at once with no error, on the caller's thread.
  void send(const Data&, SendCompletion sendDidComplete) override { sendDidComplete(std::nullopt); }
  // Counts calls and reports nothing; any close event comes from the test.
  void close() override { ++closes; }

  std::atomic<bool> started{false};
  std::atomic<int> closes{0};

 private:
  mutable std::mutex mu_;
  TransportDelegatePtr delegate_;  // guarded by mu_
};

class ScriptedTransportFactory : public TransportFactory {
 public:
  explicit ScriptedTransportFactory(std::shared_ptr<ScriptedTransport> transport) : transport_(std::move(transport)) {}
  platform::Result<TransportPtr> createTransport(const std::vector<TransportDescription>&) override {
    // Whatever the offer, the same scripted transport is handed out.
    return TransportPtr(transport_);
  }

 private:
  std::shared_ptr<ScriptedTransport> transport_;
};

// Stops the connection with a server close when data comes, as the hub
// connection does for a close message.
class StopOnDataDelegate : public RecordingConnectionDelegate {
 public:
  // Records the data first, then stops with serverClose("bye"), so the data is listed before the
  // close.
  void connectionDidReceiveData(const ConnectionPtr& connection, const Data& data) override {
    RecordingConnectionDelegate::connectionDidReceiveData(connection, data);
    connection->stop(HubError::serverClose("bye").toError());
  }
};

// Runs everything queued on `queue` so far.
void flush(const platform::dispatch::QueuePtr& queue) {
  // Assumes a serial queue, where a block posted now runs only after everything posted before it.
  std::atomic<bool> done{false};
  queue->async([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
}

TEST(HttpConnectionClose, AStopCausedByDataBeforeTheTransportsCloseIsWhatTheCloseReports) {
  auto transport = std::make_shared<ScriptedTransport>();
  auto options = std::make_shared<HttpConnectionOptions>();
  options->skipNegotiation = true;
  // Negotiation is skipped and the factory supplies the scripted transport, so no request ever
  // leaves for this address.
  auto connection = std::make_shared<HttpConnection>("http://127.0.0.1:9/hub", options,
                                                     std::make_shared<ScriptedTransportFactory>(transport),
                                                     std::make_shared<NullLogger>());
  auto delegate = std::make_shared<StopOnDataDelegate>();
  connection->setDelegate(delegate);
  connection->start();
  ASSERT_TRUE(transport->started);
  auto events = transport->delegate();
  // The transport's events are fired by hand, and flush waits until the open has been delivered.
  events->transportDidOpen();
  flush(options->callbackQueue);
  // The close message and, at once, the transport's own end: both are in
  // before the callback queue runs either.
  platform::dispatch::Semaphore gate;
  // The gate stalls the callback queue, so the data and the network-lost close are both queued
  // before either runs.
  options->callbackQueue->async([&] { gate.wait(); });
  events->transportDidReceiveData("close message");
  events->transportDidClose(platform::Error::withDescription(platform::kURLErrorDomain,
                                                             platform::url_error::kNetworkConnectionLost, "lost"));
  gate.signal();
  ASSERT_TRUE(waitUntil([&] { return delegate->count("close") == 1; }));
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"open", "data", "close"}));
  ASSERT_TRUE(delegate->lastError().has_value());
  // The close must carry the stop's serverClose("bye"), not the transport's network-lost error,
  // and there must be exactly one close.
  EXPECT_EQ(HubError::fromError(*delegate->lastError()), HubError::serverClose("bye")) << describeError(*delegate->lastError());

  // Data the transport hands up after the reported close goes nowhere.
  events->transportDidReceiveData("late");
  flush(options->callbackQueue);
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"open", "data", "close"}));
}

// A connection the test drives by hand, standing for one attempt.
class ScriptedConnection : public Connection {
 public:
  // Held weakly, so the wrapper's lifetime is not extended by the attempt.
  void setDelegate(std::weak_ptr<ConnectionDelegate> delegate) override {
    std::lock_guard lock(mu_);
    delegate_ = std::move(delegate);
  }
  ConnectionDelegatePtr delegate() const override {
    std::lock_guard lock(mu_);
    return delegate_.lock();
  }
  bool inherentKeepAlive() const override { return true; }
  std::optional<std::string> connectionId() const override { return std::nullopt; }
  // start only records the call, and stop does nothing; the test fires each delegate event itself.
  void start() override { started = true; }
  void send(const Data&, SendCompletion sendDidComplete) override { sendDidComplete(std::nullopt); }
  void stop(const platform::OptionalError&) override {}

  std::atomic<bool> started{false};

 private:
  mutable std::mutex mu_;
  std::weak_ptr<ConnectionDelegate> delegate_;  // guarded by mu_
};

class RecordingOuterDelegate : public RecordingConnectionDelegate {
 public:
  // These overrides record into seen_, a list separate from the base class's events, and data
  // entries carry their payload.
  void connectionDidReceiveData(const ConnectionPtr&, const Data& data) override { add("data " + data); }
  void connectionWillReconnect(const platform::Error&) override { add("willReconnect"); }
  void connectionDidReconnect() override { add("reconnect"); }
  void connectionDidOpen(const ConnectionPtr&) override { add("open"); }
  void connectionDidClose(const platform::OptionalError&) override { add("close"); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(event));
  }
  mutable std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

TEST(ReconnectableConnectionData, DataOfAnAttemptThatHasEndedNeverReachesTheNextOne) {
  std::mutex mu;
  std::vector<std::shared_ptr<ScriptedConnection>> made;  // guarded by mu
  // Gives the i-th connection the factory made, or null if it has not been made yet.
  auto attempt = [&](std::size_t i) {
    std::lock_guard lock(mu);
    return i < made.size() ? made[i] : nullptr;
  };
  auto wrapper = std::make_shared<ReconnectableConnection>(
      [&]() -> ConnectionPtr {
        auto connection = std::make_shared<ScriptedConnection>();
        std::lock_guard lock(mu);
        made.push_back(connection);
        return connection;
      },
      std::make_shared<DefaultReconnectPolicy>(std::vector<std::chrono::nanoseconds>{0ms}),
      platform::dispatch::makeSerialQueue("test.callbacks"), std::make_shared<NullLogger>());
  auto outer = std::make_shared<RecordingOuterDelegate>();
  wrapper->setDelegate(outer);
  wrapper->start();
  auto first = attempt(1);  // the factory also made one at construction
  ASSERT_TRUE(first && first->started);
  first->delegate()->connectionDidOpen(first);
  first->delegate()->connectionDidReceiveData(first, "one");
  // Kept so the ended attempt can still hand events up after the wrapper has moved on.
  auto firstEvents = first->delegate();
  firstEvents->connectionDidClose(std::nullopt);
  ASSERT_TRUE(waitUntil([&] {
    auto second = attempt(2);
    return second && second->started;
  }));  // the retry runs on the main queue
  auto second = attempt(2);
  // The ended attempt still hands data up: its bytes must not be read as
  // the next attempt's handshake reply.
  firstEvents->connectionDidReceiveData(first, "stale");
  second->delegate()->connectionDidOpen(second);
  firstEvents->connectionDidReceiveData(first, "stale");
  second->delegate()->connectionDidReceiveData(second, "two");
  // Neither "stale" appears. The second attempt's open is reported as "reconnect" after
  // "willReconnect", and only its own data follows.
  EXPECT_EQ(outer->seen(), (std::vector<std::string>{"open", "data one", "willReconnect", "reconnect", "data two"}));
}

}  // namespace
}  // namespace hubclient::testing
