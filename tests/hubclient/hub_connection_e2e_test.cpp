// End-to-end: a built hub connection against the loopback test hub, over
// WebSockets (with and without negotiation) and over long polling.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "hub_test_support.h"

namespace hubclient::testing {
namespace {

using Json = nlohmann::json;

// The hub demands this cookie on the WebSocket routes. builder() attaches it to every request, and
// the logging test checks that its value appears in no log line.
constexpr const char* kCookie = "x-vantorel-hubbearer=secret-cookie";

// Runs once per route: direct WebSockets, negotiated WebSockets and long polling. Each test makes
// its own hub and client.
class HubEndToEnd : public ::testing::TestWithParam<Route> {
 protected:
  // A short poll timeout keeps the long-polling runs quick. Only the WebSocket routes require the
  // cookie.
  TestHub::Options hubOptions() {
    TestHub::Options options;
    options.pollTimeout = 300ms;
    if (GetParam() != Route::longPolling) options.requiredCookie = kCookie;
    return options;
  }

  // Takes the route's builder with the shared logger, then adds the cookie header and a fixed
  // access token that every request must carry as a bearer token.
  HubConnectionBuilder builder(const TestHub& hub) {
    auto b = builderFor(hub, GetParam(), logger);
    b.withHttpConnectionOptions([](HttpConnectionOptions& options) {
      options.headers["Cookie"] = kCookie;
      options.accessTokenProvider = [] { return std::optional<std::string>("secret-token"); };
    });
    return b;
  }

  // Every builder from this fixture writes here, so tests can look for lines the connection
  // logged.
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

TEST_P(HubEndToEnd, HandshakeThenInvokeSendAndStream) {
  TestHub hub(hubOptions());
  Client client(builder(hub).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  // Exactly one handshake arrives, and its body asks for the JSON protocol, version 1.
  ASSERT_EQ(hub.handshakeRequests().size(), 1u);
  EXPECT_EQ(Json::parse(hub.handshakeRequests()[0]), (Json{{"protocol", "json"}, {"version", 1}}));

  std::optional<int> echoed;
  std::atomic<bool> invoked{false};
  // resultType<int> asks for a typed result. The echo hub returns the argument, so the callback
  // receives 41.
  client.connection->invoke("echo", 41, resultType<int>, [&](std::optional<int> result, const platform::OptionalError& error) {
    EXPECT_FALSE(error.has_value());
    echoed = result;
    invoked = true;
  });
  std::atomic<bool> sent{false};
  client.connection->send("notify", 7, std::string("two"), [&](const platform::OptionalError& error) {
    EXPECT_FALSE(error.has_value());
    sent = true;
  });
  std::vector<int> items;
  std::atomic<bool> streamed{false};
  // Invocation ids count up from 1. The invoke took "1" and the send takes none, so the stream
  // gets "2".
  auto handle = client.connection->stream<int>("count", 1, 2, 3, [&](int item) { items.push_back(item); },
                                               [&](const platform::OptionalError& error) {
                                                 EXPECT_FALSE(error.has_value());
                                                 streamed = true;
                                               });
  ASSERT_TRUE(waitUntil([&] { return invoked && sent && streamed; }));
  EXPECT_EQ(echoed, 41);
  EXPECT_EQ(items, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(handle.invocationId, "2");

  // receivedMessages(n) filters by the "type" field: 1 holds both the invoke and the send, and 4
  // holds the stream invocation.
  auto invocations = hub.receivedMessages(1);
  ASSERT_EQ(invocations.size(), 2u);
  EXPECT_EQ(invocations[0].json["invocationId"], "1");
  EXPECT_EQ(invocations[0].json["arguments"], Json::array({41}));
  EXPECT_FALSE(invocations[1].json.contains("invocationId"));  // a send expects no answer
  EXPECT_EQ(invocations[1].json["arguments"], Json::array({7, "two"}));
  auto streams = hub.receivedMessages(4);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].json["target"], "count");
}

// The handler answers "fail" with a completion that carries an error. It answers each stream
// invocation with a single item, and each cancel (type 5) with a bare completion that ends the
// stream.
TEST_P(HubEndToEnd, ServerErrorsAndCancellationReachTheCaller) {
  TestHub hub(hubOptions());
  hub.setInvocationHandler([](const Json& message) -> std::vector<std::vector<Json>> {
    if (message["type"] == 1 && message["target"] == "fail")
      return {{{{"type", 3}, {"invocationId", message["invocationId"]}, {"error", "it broke"}}}};
    if (message["type"] == 4) return {{{{"type", 2}, {"invocationId", message["invocationId"]}, {"item", 1}}}};
    if (message["type"] == 5) return {{{{"type", 3}, {"invocationId", message["invocationId"]}}}};
    return {};
  });
  Client client(builder(hub).build());
  ASSERT_TRUE(client.startAndWaitOpen());

  platform::OptionalError failure;
  std::atomic<bool> done{false};
  // This invoke has neither arguments nor a result type, so its callback gets only an error.
  client.connection->invoke("fail", [&](const platform::OptionalError& error) {
    failure = error;
    done = true;
  });
  std::atomic<int> items{0};
  std::atomic<bool> streamEnded{false};
  auto handle = client.connection->stream<int>("ticks", [&](int) { ++items; },
                                               [&](const platform::OptionalError&) { streamEnded = true; });
  // Waits for both the failed invocation and the one stream item the handler sends back.
  ASSERT_TRUE(waitUntil([&] { return done && items == 1; }));
  ASSERT_TRUE(failure.has_value());
  // The error text in the completion becomes a hub invocation error carrying the same text.
  EXPECT_EQ(HubError::fromError(*failure), HubError::hubInvocationError("it broke"));
  EXPECT_EQ(hub.receivedMessages(1).at(0).json["arguments"], Json::array());  // no typed argument: an empty list

  bool cancelFailed = false;
  // This callback fires only if the cancel itself fails. The stream's own completion callback
  // reports the end, which the hub's bare completion to the cancel triggers.
  client.connection->cancelStreamInvocation(handle, [&](const platform::Error&) { cancelFailed = true; });
  ASSERT_TRUE(waitUntil([&] { return streamEnded.load(); }));
  EXPECT_FALSE(cancelFailed);
  auto cancels = hub.receivedMessages(5);
  ASSERT_EQ(cancels.size(), 1u);
  // The cancel message names the invocation id of the stream it stops.
  EXPECT_EQ(cancels[0].json["invocationId"], handle.invocationId);
}

// Handlers are registered before start, so every pushed record finds its handler already in place.
TEST_P(HubEndToEnd, ClientMethodsReceiveTypedArgumentsFromBatchedAndSplitFrames) {
  TestHub hub(hubOptions());
  Client client(builder(hub).build());
  std::mutex mu;
  std::vector<std::string> calls;
  auto note = [&](std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  };
  client.connection->on<>("zero", [&] { note("zero"); });
  // The frame gives "one" a second, "ignored" argument. The expected "one:3" shows that arguments
  // beyond the declared one are dropped.
  client.connection->on<std::vector<int>>("one", [&](std::vector<int> a) { note("one:" + std::to_string(a.size())); });
  client.connection->on<int, std::string>("two", [&](int a, std::string b) { note("two:" + std::to_string(a) + b); });
  client.connection->on<int, int, int, int, int, int, int, int>(
      "eight", [&](int a, int b, int c, int d, int e, int f, int g, int h) {
        note("eight:" + std::to_string(a + b + c + d + e + f + g + h));
      });
  ASSERT_TRUE(client.startAndWaitOpen());

  auto invocation = [](const std::string& target, Json arguments) {
    return Json{{"type", 1}, {"target", target}, {"arguments", std::move(arguments)}};
  };
  // Several records in one frame, in order.
  hub.pushFrame({invocation("zero", Json::array()), invocation("one", Json::array({Json::array({1, 2, 3}), "ignored"})),
                 invocation("two", Json::array({4, "x"})), invocation("eight", Json::array({1, 2, 3, 4, 5, 6, 7, 8}))});
  // Calls that must not reach the callbacks: too few arguments, a wrong type,
  // a name in another letter case.
  hub.pushFrame({invocation("two", Json::array({4})), invocation("two", Json::array({"4", "x"})),
                 invocation("Zero", Json::array())});
  // One record split across two frames.
  const std::string record = invocation("two", Json::array({9, "y"})).dump() + '\x1e';
  // The record ends in the record separator. Cutting it at byte 10 leaves neither frame with a
  // whole record, so the client must buffer until the separator arrives.
  hub.pushRaw(record.substr(0, 10));
  hub.pushRaw(record.substr(10));

  // Five calls are expected: four from the first frame and one from the split record. The three
  // bad calls of the second frame add none.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return calls.size() >= 5;
  }));
  // Runs whatever is still queued on the main queue, so an unexpected extra call would show up
  // before the comparison.
  platform::dispatch::drainMainQueue();
  std::lock_guard lock(mu);
  // Calls arrive in push order, and the eight arguments sum to 1+2+…+8 = 36.
  EXPECT_EQ(calls, (std::vector<std::string>{"zero", "one:3", "two:4x", "eight:36", "two:9y"}));
  // A wrong argument count or type is logged as a failed call to "two". "Zero" finds no handler,
  // since lookup by name is case-sensitive.
  EXPECT_TRUE(logger->has(LogLevel::error, "Invoking client hub method two failed due to: "));
  EXPECT_TRUE(logger->has(LogLevel::error, "No handler registered for method 'Zero'"));
}

TEST_P(HubEndToEnd, ServerCloseWithErrorFailsPendingCallsAndClosesTheConnection) {
  TestHub hub(hubOptions());
  // Returning no replies leaves both invocations pending until the close.
  hub.setInvocationHandler([](const Json&) { return std::vector<std::vector<Json>>{}; });  // never answers
  Client client(builder(hub).build());
  ASSERT_TRUE(client.startAndWaitOpen());

  std::vector<platform::OptionalError> failures(2);
  std::atomic<int> failed{0};
  for (int i = 0; i < 2; ++i) {
    client.connection->invoke("slow", i, [&, i](const platform::OptionalError& error) {
      failures[static_cast<std::size_t>(i)] = error;
      ++failed;
    });
  }
  // Both invocations must reach the hub before the close, so that they are still pending when it
  // lands.
  ASSERT_TRUE(waitUntil([&] { return hub.receivedMessages(1).size() == 2; }));
  // A close that carries an error reaches the delegate and every pending call as the same
  // serverClose error.
  hub.sendClose("server going down");
  ASSERT_TRUE(client.delegate->waitFor("close"));
  ASSERT_TRUE(waitUntil([&] { return failed == 2; }));
  const auto expected = HubError::serverClose("server going down");
  EXPECT_EQ(HubError::fromError(*client.delegate->lastError("close")), expected);
  for (const auto& failure : failures) EXPECT_EQ(HubError::fromError(*failure), expected);
  // Each pending call is terminated, and the count of terminated calls is logged.
  EXPECT_TRUE(logger->has(LogLevel::info, "Terminating 2 pending hub methods"));
}

// A close without an error still fails the pending call, this time with a serverClose that has no
// message.
TEST_P(HubEndToEnd, CleanServerCloseCancelsPendingCalls) {
  TestHub hub(hubOptions());
  hub.setInvocationHandler([](const Json&) { return std::vector<std::vector<Json>>{}; });
  Client client(builder(hub).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  platform::OptionalError failure;
  std::atomic<bool> failed{false};
  client.connection->invoke("slow", [&](const platform::OptionalError& error) {
    failure = error;
    failed = true;
  });
  ASSERT_TRUE(waitUntil([&] { return hub.receivedMessages(1).size() == 1; }));
  hub.sendClose(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return failed.load(); }));
  ASSERT_TRUE(client.delegate->waitFor("close"));
  EXPECT_EQ(HubError::fromError(*client.delegate->lastError("close")), HubError::serverClose(std::nullopt));
}

TEST_P(HubEndToEnd, HandshakeErrorFailsTheOpenAndClosesTheConnection) {
  TestHub hub(hubOptions());
  // The handshake reply is one JSON record ended by the separator. Its "error" field fails the
  // open with that text.
  hub.setHandshakeReply(std::string(R"({"error":"Requested protocol 'json' is not available."})") + '\x1e');
  Client client(builder(hub).build());
  client.connection->start();
  ASSERT_TRUE(client.delegate->waitFor("failToOpen"));
  EXPECT_EQ(HubError::fromError(*client.delegate->lastError("failToOpen")),
            HubError::handshakeError("Requested protocol 'json' is not available."));
  // The connection is closed at once, not left to the owner's stop, and its
  // close is not reported after the failure to open.
  ASSERT_TRUE(waitUntil([&] { return hub.liveConnections() == 0; }));
  // Waits until the connection has logged its own close, so any close report would already be
  // queued.
  ASSERT_TRUE(waitUntil([&] { return logger->has(LogLevel::info, "HubConnection closing with error: "); }));
  // Once the queue is drained, a late "close" would show up in names(). The check below proves
  // none was reported.
  platform::dispatch::drainMainQueue();
  EXPECT_EQ(client.delegate->names(), (std::vector<std::string>{"failToOpen"}));
}

TEST_P(HubEndToEnd, MessagesInTheHandshakeBlockFollowTheOpen) {
  TestHub hub(hubOptions());
  // The block holds an empty handshake response followed by a second record, an invocation of
  // "hello".
  hub.setHandshakeReply(std::string("{}") + '\x1e' +
                        Json{{"type", 1}, {"target", "hello"}, {"arguments", Json::array({"early"})}}.dump() + '\x1e');
  Client client(builder(hub).build());
  std::vector<std::string> order;  // touched only on the main queue
  client.connection->on<std::string>("hello", [&](std::string text) {
    // Records how many opens the delegate had seen when the handler ran. A count of 1 proves the
    // open was reported first.
    order.push_back("hello " + text + " after " + std::to_string(client.delegate->count("open")) + " open");
  });
  ASSERT_TRUE(client.startAndWaitOpen());
  ASSERT_TRUE(waitUntil([&] { return !order.empty(); }));
  EXPECT_EQ(order, (std::vector<std::string>{"hello early after 1 open"}));
}

// Before start, send and invoke fail with an invalid-operation error, and the stream fails through
// its completion. No HTTP request is made.
TEST_P(HubEndToEnd, CallsBeforeTheHandshakeFailWithoutTouchingTheWire) {
  TestHub hub(hubOptions());
  Client client(builder(hub).build());
  platform::OptionalError sendError;
  platform::OptionalError invokeError;
  std::atomic<int> done{0};
  client.connection->send("early", [&](const platform::OptionalError& error) {
    sendError = error;
    ++done;
  });
  client.connection->invoke("early", [&](const platform::OptionalError& error) {
    invokeError = error;
    ++done;
  });
  auto handle = client.connection->stream<int>("early", [](int) {}, [&](const platform::OptionalError&) { ++done; });
  ASSERT_TRUE(waitUntil([&] { return done == 3; }));
  const auto expected = HubError::invalidOperation("Attempting to send data before connection has been started.");
  EXPECT_EQ(HubError::fromError(*sendError), expected);
  EXPECT_EQ(HubError::fromError(*invokeError), expected);
  // The failed stream's handle gets an empty invocation id, which a later cancel rejects as an
  // invalid handle.
  EXPECT_TRUE(handle.invocationId.empty());
  EXPECT_TRUE(hub.requests().empty());
}

TEST_P(HubEndToEnd, NoLogLineCarriesATokenOrTheCookie) {
  TestHub hub(hubOptions());
  // Debug level gives the widest set of log lines to scan.
  Client client(builder(hub).withLogging(LogLevel::debug, logger).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  std::atomic<bool> done{false};
  client.connection->invoke("echo", 1, [&](const platform::OptionalError&) { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  client.connection->stop();
  ASSERT_TRUE(client.delegate->waitFor("close"));
  ASSERT_FALSE(logger->lines().empty());
  for (const auto& [level, line] : logger->lines()) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-cookie"), std::string::npos) << line;
    // "token-1" is the connection token that negotiation hands out. It too must stay out of the
    // logs.
    EXPECT_EQ(line.find("token-1"), std::string::npos) << line;
  }
}

TEST_P(HubEndToEnd, RequestsCarryTheBearerTokenAndTheCookie) {
  TestHub hub(hubOptions());
  Client client(builder(hub).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  const auto requests = hub.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer secret-token") << request.method << " " << request.target;
    EXPECT_EQ(request.header("Cookie"), kCookie);
  }
  // Direct WebSockets skip negotiation, so the only request goes to the hub path itself.
  if (GetParam() == Route::webSocketsDirect) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/hub");  // the hub URL unchanged, no negotiation
  } else {
    EXPECT_EQ(requests[0].target, "/hub/negotiate?negotiateVersion=1");
    // The second request carries the token in its "id" query value. The connection still reports
    // the separate id "connection-1".
    EXPECT_EQ(requests[1].queryValue("id"), "token-1");  // the connection token, not the id
    EXPECT_EQ(client.connection->connectionId(), "connection-1");
  }
}

TEST_P(HubEndToEnd, KeepAlivePingsOnlyWithoutAnInherentKeepAlive) {
  TestHub hub(hubOptions());
  Client client(builder(hub).withHubConnectionOptions([](HubConnectionOptions& options) { options.keepAliveInterval = 0.05; }).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  // Four echo round-trips let several intervals pass while traffic flows.
  if (GetParam() == Route::longPolling) {
    // Long polling keeps itself alive: let several intervals pass with traffic, see no ping.
    for (int i = 0; i < 4; ++i) {
      std::atomic<bool> done{false};
      client.connection->invoke("echo", i, [&](const platform::OptionalError&) { done = true; });
      ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    }
    EXPECT_TRUE(waitUntil([&] { return hub.receivedMessages(1).size() == 4; }));
    // Type 6 is the ping. Long polling sends none and logs why.
    EXPECT_TRUE(hub.receivedMessages(6).empty());
    EXPECT_TRUE(logger->has(LogLevel::debug, "Not scheduling sending keep alive - inherent keep alive"));
  } else {
    // On the WebSocket routes, at least three pings must arrive within the wait.
    EXPECT_TRUE(waitUntil([&] { return hub.receivedMessages(6).size() >= 3; }));
  }
}

TEST_P(HubEndToEnd, MessagesFromTheServerDoNotPutOffThePing) {
  if (GetParam() == Route::longPolling) GTEST_SKIP() << "long polling sends no pings";
  TestHub hub(hubOptions());
  Client client(builder(hub).withHubConnectionOptions([](HubConnectionOptions& options) { options.keepAliveInterval = 0.2; }).build());
  int received = 0;  // touched only on the main queue
  client.connection->on<int>("tick", [&](int) { ++received; });
  ASSERT_TRUE(client.startAndWaitOpen());
  // The server keeps talking, far more often than the interval; the client
  // says nothing of its own, so its pings go on: only what the client sends
  // puts the next ping off.
  int pushed = 0;
  EXPECT_TRUE(waitUntil([&] {
    // Each pass of the wait loop pushes a tick with the next count, so server traffic keeps
    // flowing until two pings arrive.
    hub.push({{"type", 1}, {"target", "tick"}, {"arguments", {++pushed}}});
    return hub.receivedMessages(6).size() >= 2;
  }));
  EXPECT_GT(received, 0);
  // The client invoked nothing, so everything it sent was pings.
  EXPECT_TRUE(hub.receivedMessages(1).empty());
}

// Invokes "echo" and waits for its completion.
void echo(Client& client, int value) {
  std::atomic<bool> done{false};
  client.connection->invoke("echo", value, [&](const platform::OptionalError& error) {
    EXPECT_FALSE(error.has_value());
    done = true;
  });
  // In a void helper, a failed ASSERT returns only from the helper. The calling test goes on.
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
}

TEST_P(HubEndToEnd, StopAndStartAgainReopensAndInvocationIdsGoOn) {
  TestHub hub(hubOptions());
  Client client(builder(hub).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  echo(client, 1);
  client.connection->stop();
  ASSERT_TRUE(client.delegate->waitFor("close"));
  // A stop the client asks for closes with no error.
  EXPECT_FALSE(client.delegate->lastError("close").has_value()) << describeError(*client.delegate->lastError("close"));
  client.connection->start();
  // Waits for the second open event, the one from the restart.
  ASSERT_TRUE(client.delegate->waitFor("open", 2));
  echo(client, 2);
  auto invocations = hub.receivedMessages(1);
  ASSERT_EQ(invocations.size(), 2u);
  EXPECT_EQ(invocations[0].json["invocationId"], "1");
  EXPECT_EQ(invocations[1].json["invocationId"], "2");  // not reused after the close
  // Each invocation arrived on a different hub-side connection, one per start.
  EXPECT_NE(invocations[0].connection, invocations[1].connection);
  EXPECT_EQ(hub.handshakesCompleted(), 2);
}

TEST_P(HubEndToEnd, CancellingAStreamThatNeverStartedSendsNothing) {
  TestHub hub(hubOptions());
  Client client(builder(hub).build());
  std::atomic<bool> streamFailed{false};
  // The stream is started before the connection opens, so it fails at once and gets an empty id.
  auto handle = client.connection->stream<int>("early", [](int) {}, [&](const platform::OptionalError&) { streamFailed = true; });
  ASSERT_TRUE(waitUntil([&] { return streamFailed.load(); }));
  ASSERT_TRUE(handle.invocationId.empty());
  ASSERT_TRUE(client.startAndWaitOpen());
  platform::OptionalError cancelError;
  std::atomic<bool> cancelFailed{false};
  // The empty id is rejected on the client side, without a message to the hub.
  client.connection->cancelStreamInvocation(handle, [&](const platform::Error& error) {
    cancelError = error;
    cancelFailed = true;
  });
  ASSERT_TRUE(waitUntil([&] { return cancelFailed.load(); }));
  EXPECT_EQ(HubError::fromError(*cancelError), HubError::invalidOperation("Invalid stream handle."));
  // Whatever the cancel wrote would reach the hub before this invocation.
  echo(client, 3);
  EXPECT_TRUE(hub.receivedMessages(5).empty());
  // The echo is the only message the hub received.
  EXPECT_EQ(hub.receivedMessages().size(), 1u);
  EXPECT_TRUE(logger->has(LogLevel::error, "Invalid stream handle"));
}

TEST_P(HubEndToEnd, AStreamItemForAPlainInvocationEndsItWithAProtocolViolation) {
  TestHub hub(hubOptions());
  hub.setInvocationHandler([](const Json& message) -> std::vector<std::vector<Json>> {
    if (message["type"] != 1 || !message.contains("invocationId")) return {};
    const Json id = message["invocationId"];
    // Each invocation with an id gets a stream item, then a completion with a result.
    return {{{{"type", 2}, {"invocationId", id}, {"item", 1}}}, {{{"type", 3}, {"invocationId", id}, {"result", 1}}}};
  });
  Client client(builder(hub).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  std::vector<platform::OptionalError> outcomes;  // touched only on the main queue
  client.connection->invoke("plain", [&](const platform::OptionalError& error) { outcomes.push_back(error); });
  // The completion finds no pending callback, because the item has already ended the invocation.
  ASSERT_TRUE(waitUntil([&] { return logger->has(LogLevel::error, "Could not find callback with id 1"); }));
  platform::dispatch::drainMainQueue();
  // The item ended the call once. The completion found nothing left.
  ASSERT_EQ(outcomes.size(), 1u);  // ended once, by the item; the completion found nothing left
  ASSERT_TRUE(outcomes[0].has_value());
  const auto violation = HubError::fromError(*outcomes[0]);
  ASSERT_TRUE(violation.has_value());
  EXPECT_NE(violation->get<HubError::ProtocolViolation>(), nullptr) << describeError(*outcomes[0]);
  EXPECT_TRUE(logger->has(LogLevel::error, "Stream item message received for non-streaming server side method"));
}

TEST_P(HubEndToEnd, AClientMethodRegisteredTwiceCallsOnlyTheLaterCallback) {
  TestHub hub(hubOptions());
  Client client(builder(hub).build());
  std::vector<std::string> calls;  // touched only on the main queue
  client.connection->on<int>("onFileChangeNotification", [&](int i) { calls.push_back("first " + std::to_string(i)); });
  client.connection->on<int>("onFileChangeNotification", [&](int i) { calls.push_back("second " + std::to_string(i)); });
  // The warning is logged at registration, before start.
  EXPECT_TRUE(logger->has(LogLevel::warning,
                          "Client side hub method 'onFileChangeNotification' was already registered and was overwritten"));
  ASSERT_TRUE(client.startAndWaitOpen());
  hub.push({{"type", 1}, {"target", "onFileChangeNotification"}, {"arguments", {7}}});
  hub.push({{"type", 1}, {"target", "onFileChangeNotification"}, {"arguments", {8}}});
  ASSERT_TRUE(waitUntil([&] { return calls.size() >= 2; }));
  platform::dispatch::drainMainQueue();
  // Both pushes reach only the later handler, in push order.
  EXPECT_EQ(calls, (std::vector<std::string>{"second 7", "second 8"}));
}

TEST_P(HubEndToEnd, WithTheKeepAliveSwitchedOffNoPingIsSent) {
  TestHub hub(hubOptions());
  // Resetting the optional switches the keep alive off.
  Client client(builder(hub).withHubConnectionOptions([](HubConnectionOptions& options) { options.keepAliveInterval.reset(); }).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  for (int i = 0; i < 3; ++i) echo(client, i);
  EXPECT_TRUE(hub.receivedMessages(6).empty());
  if (GetParam() == Route::longPolling) {
    EXPECT_TRUE(logger->has(LogLevel::debug, "Not scheduling sending keep alive - inherent keep alive"));
  } else {
    EXPECT_TRUE(logger->has(LogLevel::debug, "Not scheduling sending keep alive - keep alive disabled"));
    // With the keep alive off, the three echoes trigger no keep-alive reset either.
    EXPECT_FALSE(logger->has(LogLevel::debug, "Resetting keep alive"));
  }
}

// routeName gives each route's instance of the suite its test name.
INSTANTIATE_TEST_SUITE_P(Routes, HubEndToEnd,
                         ::testing::Values(Route::webSocketsDirect, Route::webSocketsNegotiated, Route::longPolling),
                         routeName);

}  // namespace
}  // namespace hubclient::testing
