// Reconnection and stopping: retry intervals, giving up, coming back, the
// keep-alive after a reconnect, and a stop in every state of the stack.
#include <gtest/gtest.h>

#include <atomic>

#include "hub_test_support.h"

namespace hubclient::testing {
namespace {

using Json = nlohmann::json;

// Builds a RetryContext with only failedAttemptsCount set; the other fields keep their defaults.
RetryContext contextWithCount(int count) {
  RetryContext context;
  context.failedAttemptsCount = count;
  return context;
}

TEST(ReconnectPolicy, DefaultPolicyWalksItsIntervalsThenGivesUp) {
  // The interval at index count is returned while count lies within the list. From count 4 on it
  // is nullopt, meaning give up. An empty list gives up at once, and NoReconnectPolicy does the
  // same.
  DefaultReconnectPolicy policy({0ms, 2s, 10s, 30s});
  const std::vector<RetryInterval> expected = {0ms, 2s, 10s, 30s, std::nullopt, std::nullopt};
  for (int count = 0; count < static_cast<int>(expected.size()); ++count) {
    EXPECT_EQ(policy.nextAttemptInterval(contextWithCount(count)), expected[static_cast<std::size_t>(count)]) << count;
  }
  EXPECT_EQ(DefaultReconnectPolicy({}).nextAttemptInterval(contextWithCount(0)), std::nullopt);
  EXPECT_EQ(NoReconnectPolicy().nextAttemptInterval(contextWithCount(0)), std::nullopt);
}

// Parameterised over the three routes. The helpers translate "drop" and "fail" into what the hub
// must do for each route.
class Reconnection : public ::testing::TestWithParam<Route> {
 protected:
  // Adds auto-reconnect with a DefaultReconnectPolicy over the given intervals, and logs into the
  // fixture's logger so tests can count its lines.
  HubConnectionBuilder builder(const TestHub& hub, std::vector<std::chrono::nanoseconds> intervals) {
    auto b = builderFor(hub, GetParam(), logger);
    b.withAutoReconnect(std::make_shared<DefaultReconnectPolicy>(std::move(intervals)));
    return b;
  }
  TestHub::Options hubOptions() {
    TestHub::Options options;
    options.pollTimeout = 200ms;
    return options;
  }
  // Drops the live connection the way the route notices it.
  void dropConnection(TestHub& hub) {
    // For long polling, a drop means ending the pending polls; the other routes have their live
    // sockets killed.
    if (GetParam() == Route::longPolling) {
      hub.terminatePolls();
    } else {
      hub.killLiveConnections();
    }
  }
  // The next `count` connection attempts fail: the upgrade or the negotiation is refused.
  void failNextAttempts(TestHub& hub, int count) {
    // Direct WebSockets has no negotiate step, so an attempt fails at the upgrade. The other
    // routes get one scripted 503 negotiate reply per failing attempt.
    if (GetParam() == Route::webSocketsDirect) {
      hub.failUpgrades(count);
    } else {
      for (int i = 0; i < count; ++i) hub.scriptNegotiate({503, ""});
    }
  }
  // When each connection attempt since `since` reached the hub.
  std::vector<std::chrono::steady_clock::time_point> attempts(const TestHub& hub,
                                                              std::chrono::steady_clock::time_point since = {}) {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const auto& request : hub.requests()) {
      // Each attempt is counted by its first request: GET /hub for direct WebSockets, POST
      // /hub/negotiate otherwise. The default since counts every request.
      const bool attempt = GetParam() == Route::webSocketsDirect
                               ? request.method == "GET" && request.path == "/hub"
                               : request.method == "POST" && request.path == "/hub/negotiate";
      if (attempt && request.time >= since) times.push_back(request.time);
    }
    return times;
  }
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

TEST_P(Reconnection, GivesUpAfterTheLastIntervalWithOneWillReconnect) {
  TestHub hub(hubOptions());
  // Intervals long enough to tell apart from attempts made at once.
  const std::vector<std::chrono::milliseconds> intervals{0ms, 150ms, 300ms};
  Client client(builder(hub, {intervals.begin(), intervals.end()}).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  // Three failures use up the three intervals, so the policy returns nullopt after the third and
  // the client closes. willReconnect fires once for the whole series, not once per retry.
  failNextAttempts(hub, 3);
  const auto dropped = std::chrono::steady_clock::now();
  dropConnection(hub);
  ASSERT_TRUE(client.delegate->waitFor("close"));
  EXPECT_EQ(client.delegate->names(), (std::vector<std::string>{"open", "willReconnect", "close"}));
  EXPECT_TRUE(client.delegate->lastError("close").has_value());  // the last attempt's error
  // One failed attempt per interval, then the policy's "never".
  EXPECT_EQ(countLines(*logger, "Scheduling reconnect attempt at: "), 3);
  const auto times = attempts(hub, dropped);
  ASSERT_EQ(times.size(), 3u);
  // Each attempt waits its interval after the failure before it (which
  // came after the attempt before it reached the hub).
  EXPECT_GE(times[1] - times[0], intervals[1]);
  EXPECT_GE(times[2] - times[1], intervals[2]);
  // After giving up, the reconnectable layer must be back in disconnected, not left waiting to
  // retry.
  auto connection = std::dynamic_pointer_cast<ReconnectableConnection>(client.connection->connection());
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->state(), ReconnectableConnection::State::disconnected);
}

TEST_P(Reconnection, AfterGivingUpALaterStartGivesUpAtItsFirstFailureUntilAnOpenResetsTheCount) {
  TestHub hub(hubOptions());
  Client client(builder(hub, {10ms}).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  failNextAttempts(hub, 1);
  dropConnection(hub);
  ASSERT_TRUE(client.delegate->waitFor("close"));  // one retry, then given up
  EXPECT_EQ(countLines(*logger, "Scheduling reconnect attempt at: "), 1);

  // The count of the failed series stays: the next start's first failure ends it.
  failNextAttempts(hub, 1);
  const auto restarted = std::chrono::steady_clock::now();
  client.connection->start();
  ASSERT_TRUE(client.delegate->waitFor("failToOpen"));
  EXPECT_EQ(attempts(hub, restarted).size(), 1u);
  EXPECT_EQ(countLines(*logger, "Scheduling reconnect attempt at: "), 1);

  // A start that opens resets it: the next drop is retried again.
  client.connection->start();
  // The 2 means the second open event in total, since the first start already opened once.
  ASSERT_TRUE(client.delegate->waitFor("open", 2));
  dropConnection(hub);
  ASSERT_TRUE(client.delegate->waitFor("reconnect"));
  EXPECT_EQ(client.delegate->names(),
            (std::vector<std::string>{"open", "willReconnect", "close", "failToOpen", "open", "willReconnect", "reconnect"}));
}

TEST_P(Reconnection, ComesBackAndKeepsPinging) {
  TestHub hub(hubOptions());
  Client client(builder(hub, {10ms, 20ms, 30ms, 40ms})
                    .withHubConnectionOptions([](HubConnectionOptions& options) { options.keepAliveInterval = 0.05; })
                    .build());
  ASSERT_TRUE(client.startAndWaitOpen());
  if (GetParam() == Route::webSocketsDirect) {
    // The 10 ms and 20 ms retries fail and the 30 ms retry succeeds. Two handshakes follow: the
    // first open and the reconnect.
    hub.failUpgrades(2);  // the first two attempts fail, the third gets through
  } else {
    hub.scriptNegotiate({503, ""});
    hub.scriptNegotiate({503, ""});
  }
  dropConnection(hub);
  ASSERT_TRUE(client.delegate->waitFor("reconnect"));
  EXPECT_EQ(client.delegate->names(), (std::vector<std::string>{"open", "willReconnect", "reconnect"}));
  EXPECT_EQ(hub.handshakesCompleted(), 2);
  auto connection = std::dynamic_pointer_cast<ReconnectableConnection>(client.connection->connection());
  EXPECT_EQ(connection->state(), ReconnectableConnection::State::running);

  std::atomic<bool> done{false};
  // The echo call shows the reconnected connection carries invocations end to end.
  client.connection->invoke("echo", 5, resultType<int>, [&](std::optional<int> result, const platform::OptionalError& error) {
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(result, 5);
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  // Long polling is left out of the ping check.
  if (GetParam() != Route::longPolling) {
    // Pings go on over the new connection without any send of our own.
    const int connectionNumber = hub.receivedMessages(1).back().connection;
    EXPECT_TRUE(waitUntil([&] {
      int pings = 0;
      for (const auto& ping : hub.receivedMessages(6)) pings += ping.connection == connectionNumber;
      return pings >= 2;
    }));
  }
}

TEST_P(Reconnection, SendWhileReconnectingIsRefused) {
  TestHub hub(hubOptions());
  // A 2 s interval keeps the client in the reconnecting state while the send below is attempted.
  Client client(builder(hub, {2s}).build());
  ASSERT_TRUE(client.startAndWaitOpen());
  dropConnection(hub);
  ASSERT_TRUE(client.delegate->waitFor("willReconnect"));
  platform::OptionalError error;
  std::atomic<bool> done{false};
  client.connection->connection()->send("x", [&](const platform::OptionalError& e) {
    error = e;
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  ASSERT_TRUE(error.has_value());
  // A send during reconnection completes at once with connectionIsReconnecting.
  EXPECT_EQ(HubError::fromError(*error), HubError::connectionIsReconnecting());
}

TEST_P(Reconnection, StopWhileARetryIsScheduledEndsStoppedAndAStartWorksAgain) {
  TestHub hub(hubOptions());
  // The stop must cancel the hour-long pending retry and end in disconnected. A fresh start then
  // opens, giving a second handshake.
  Client client(builder(hub, {1h}).build());  // the retry would come much later
  ASSERT_TRUE(client.startAndWaitOpen());
  dropConnection(hub);
  ASSERT_TRUE(client.delegate->waitFor("willReconnect"));
  client.connection->stop();
  ASSERT_TRUE(client.delegate->waitFor("close"));
  auto connection = std::dynamic_pointer_cast<ReconnectableConnection>(client.connection->connection());
  EXPECT_EQ(connection->state(), ReconnectableConnection::State::disconnected);
  client.connection->start();
  ASSERT_TRUE(client.delegate->waitFor("open", 2));
  EXPECT_EQ(hub.handshakesCompleted(), 2);
}

TEST_P(Reconnection, FailedFirstStartIsRetriedWithoutWillReconnect) {
  // Two retries: two failures are made good by the third attempt; a third
  // failure fails the open.
  for (const int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    TestHub hub(hubOptions());
    failNextAttempts(hub, failures);
    Client client(builder(hub, {10ms, 10ms}).build());
    client.connection->start();
    ASSERT_TRUE(waitUntil([&] { return client.delegate->count("open") + client.delegate->count("failToOpen") == 1; }));
    // Runs callbacks still queued, so any late extra delegate event would show up in names().
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(attempts(hub).size(), 3u);
    if (failures == 2) {
      EXPECT_EQ(client.delegate->names(), (std::vector<std::string>{"open"}));
      EXPECT_EQ(hub.handshakesCompleted(), 1);
    } else {
      EXPECT_EQ(client.delegate->names(), (std::vector<std::string>{"failToOpen"}));
      EXPECT_TRUE(logger->has(LogLevel::debug, "Opening the connection failed"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, Reconnection,
                         ::testing::Values(Route::webSocketsDirect, Route::webSocketsNegotiated, Route::longPolling),
                         routeName);

// A stop in every state ends with the connection stopped and the delegate
// told; a later start opens again.
enum class StopPoint { beforeStart, duringNegotiation, duringUpgrade, duringHandshake, whileOpen };

class StopInEveryState : public ::testing::TestWithParam<StopPoint> {};

TEST_P(StopInEveryState, StopCompletesAndAStartWorksAfterwards) {
  TestHub hub;
  auto logger = std::make_shared<RecordingLogger>();
  const StopPoint point = GetParam();
  // Only the negotiation stage needs the negotiated route. The other stages use direct WebSockets,
  // where the upgrade and handshake delays apply.
  auto builder = builderFor(hub, point == StopPoint::duringNegotiation ? Route::webSocketsNegotiated : Route::webSocketsDirect, logger);
  Client client(builder.build());
  std::atomic<bool> reached{true};
  switch (point) {
    case StopPoint::beforeStart:
      break;
    case StopPoint::duringNegotiation:
      // A valid reply delayed by 300 ms, so the stop arrives while negotiate is still pending.
      hub.scriptNegotiate({200,
                           R"({"connectionId":"a","connectionToken":"t","negotiateVersion":1,)"
                           R"("availableTransports":[{"transport":"WebSockets","transferFormats":["Text"]}]})",
                           300ms});
      break;
    case StopPoint::duringUpgrade:
      hub.setUpgradeDelay(300ms);
      break;
    case StopPoint::duringHandshake:
      hub.setHandshakeDelay(300ms);
      break;
    case StopPoint::whileOpen:
      break;
  }
  if (point != StopPoint::beforeStart) {
    client.connection->start();
    // Each stage is first reached (open seen, handshake or first request received) before stop is
    // called inside its delay.
    if (point == StopPoint::whileOpen) {
      ASSERT_TRUE(client.delegate->waitFor("open"));
    } else if (point == StopPoint::duringHandshake) {
      ASSERT_TRUE(waitUntil([&] { return hub.handshakeRequests().size() == 1; }));
    } else {
      ASSERT_TRUE(waitUntil([&] { return !hub.requests().empty(); }));
    }
  }
  client.connection->stop();
  auto connection = std::dynamic_pointer_cast<ReconnectableConnection>(client.connection->connection());
  if (point == StopPoint::beforeStart) {
    // A stop before any start only logs a warning; no delegate event is expected.
    EXPECT_TRUE(logger->has(LogLevel::warning, "Reconnectable connection is already in the disconnected state"));
  } else {
    // A stop during opening reports failToOpen and one after opening reports close. Either is
    // accepted, and after draining exactly one must have been delivered.
    ASSERT_TRUE(waitUntil([&] { return client.delegate->count("close") + client.delegate->count("failToOpen") >= 1; }));
    ASSERT_TRUE(waitUntil([&] { return connection->state() == ReconnectableConnection::State::disconnected; }));
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(client.delegate->count("close") + client.delegate->count("failToOpen"), 1);  // told once
  }
  if (point == StopPoint::duringNegotiation) {
    // The usable reply was handled before the stop went on, but no transport was started.
    EXPECT_TRUE(logger->has(LogLevel::info, "Connection closed during negotiate"));
    EXPECT_EQ(hub.upgradesAccepted(), 0);
  }
  EXPECT_EQ(connection->state(), ReconnectableConnection::State::disconnected);

  // Delays are cleared so the restart opens promptly. opensBefore accounts for the open already
  // seen in the whileOpen case.
  hub.setUpgradeDelay(0ms);
  hub.setHandshakeDelay(0ms);
  const int opensBefore = client.delegate->count("open");
  client.connection->start();
  ASSERT_TRUE(client.delegate->waitFor("open", opensBefore + 1));
}

INSTANTIATE_TEST_SUITE_P(States, StopInEveryState,
                         ::testing::Values(StopPoint::beforeStart, StopPoint::duringNegotiation, StopPoint::duringUpgrade,
                                           StopPoint::duringHandshake, StopPoint::whileOpen));

}  // namespace
}  // namespace hubclient::testing
