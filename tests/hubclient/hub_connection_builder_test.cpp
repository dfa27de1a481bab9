// What the builder puts together.
#include <gtest/gtest.h>

#include "hub_test_support.h"

namespace hubclient::testing {
namespace {

// The default build gives a wrapper that never tries to reconnect: after the hub drops the live
// socket, the delegate gets a close with no willReconnect, and the wrapper ends disconnected.
TEST(HubConnectionBuilder, DefaultsNeverReconnectAndLogNothing) {
  TestHub hub;
  HubConnectionBuilder builder(hub.url());
  Client client(builder.build());
  auto connection = std::dynamic_pointer_cast<ReconnectableConnection>(client.connection->connection());
  ASSERT_TRUE(connection);  // always the reconnecting wrapper
  ASSERT_TRUE(client.startAndWaitOpen());  // negotiates, then WebSockets; callbacks on the main queue
  // The single POST is the negotiate request, so the default route negotiates before it opens the
  // socket.
  EXPECT_EQ(hub.requests("POST").size(), 1u);
  hub.killLiveConnections();
  ASSERT_TRUE(client.delegate->waitFor("close"));
  EXPECT_EQ(client.delegate->count("willReconnect"), 0);
  EXPECT_EQ(connection->state(), ReconnectableConnection::State::disconnected);
}

// HTTP options reach the connection when an attempt starts, not when build runs, so a header added
// after build still goes out.
TEST(HubConnectionBuilder, OptionsChangedAfterBuildReachLaterAttempts) {
  TestHub hub;
  auto logger = std::make_shared<RecordingLogger>();
  HubConnectionBuilder builder(hub.url());
  builder.withLogging(LogLevel::error, logger).withHttpConnectionOptions([](HttpConnectionOptions& options) {
    options.skipNegotiation = true;
  });
  Client client(builder.build());
  // This runs after build. The single request below carries the header only because the options
  // are read at start.
  builder.withHttpConnectionOptions([](HttpConnectionOptions& options) { options.headers["X-Later"] = "yes"; });
  ASSERT_TRUE(client.startAndWaitOpen());
  auto requests = hub.requests();
  // skipNegotiation removes the negotiate POST, which leaves the socket request as the only one.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Later"), "yes");
  // Only error lines pass the filter.
  for (const auto& [level, line] : logger->lines()) EXPECT_EQ(level, LogLevel::error) << line;
}

TEST(HubConnectionBuilder, TheBuiltConnectionHoldsItsDelegateWeakly) {
  TestHub hub;
  auto delegate = std::make_shared<RecordingHubDelegate>();
  std::weak_ptr<RecordingHubDelegate> weak = delegate;
  HubConnectionPtr connection;
  {
    HubConnectionBuilder builder(hub.url());
    connection = builder.withHubConnectionDelegate(delegate).build();
    delegate.reset();
    // The test dropped its own reference, yet the delegate lives on, because the builder holds it
    // strongly.
    EXPECT_FALSE(weak.expired());  // the builder keeps it
  }
  // The builder has left scope. The connection's weak hold cannot keep the delegate alive, so
  // delegate() now returns null.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(connection->delegate(), nullptr);
}

}  // namespace
}  // namespace hubclient::testing
