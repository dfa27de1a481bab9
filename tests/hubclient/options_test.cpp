/*
 * Checks the defaults of HttpConnectionOptions and HubConnectionOptions. It also checks that each
 * HttpConnectionOptions creates its own serial callback queue that runs work in submission order,
 * and that HttpResponse keeps its status code and optional body.
 */
#include <gtest/gtest.h>

#include "hubclient/hub_connection_options.h"
#include "hubclient/http_connection_options.h"

namespace hubclient {
namespace {

TEST(HttpConnectionOptionsTest, Defaults) {
  HttpConnectionOptions options;
  EXPECT_TRUE(options.headers.empty());
  ASSERT_TRUE(options.accessTokenProvider);
  // The provider is set by default and returns no token, so it can be called without an emptiness
  // check.
  EXPECT_EQ(options.accessTokenProvider(), std::nullopt);
  EXPECT_FALSE(options.skipNegotiation);
  EXPECT_DOUBLE_EQ(options.requestTimeout, 120.0);
  EXPECT_FALSE(options.maximumWebsocketMessageSize);
  EXPECT_FALSE(options.authenticationChallengeHandler);
  ASSERT_TRUE(options.callbackQueue);
  EXPECT_EQ(options.callbackQueue->label(), "HubClient.connection.callbackQueue");
  EXPECT_TRUE(options.callbackQueue->isSerial());
  EXPECT_NE(options.callbackQueue, platform::dispatch::mainQueue());
  // Every options object has a queue of its own.
  EXPECT_NE(HttpConnectionOptions().callbackQueue, options.callbackQueue);
}

TEST(HttpConnectionOptionsTest, CallbackQueueRunsWorkInOrder) {
  HttpConnectionOptions options;
  std::vector<int> order;
  platform::dispatch::Semaphore done;
  // Fifty tasks are queued, then one that signals. Because the queue is serial, all fifty have run
  // by the time the signal arrives, in order 0 to 49. The ten-second wait bounds a hang.
  for (int i = 0; i < 50; ++i) options.callbackQueue->async([&order, i] { order.push_back(i); });
  options.callbackQueue->async([&] { done.signal(); });
  ASSERT_TRUE(done.waitFor(std::chrono::seconds(10)));
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(HttpResponseTest, KeepsStatusAndBody) {
  HttpResponse withBody(500, Data("oops"));
  EXPECT_EQ(withBody.statusCode, 500);
  EXPECT_EQ(withBody.contents, std::optional<Data>("oops"));
  HttpResponse empty(204, std::nullopt);
  EXPECT_FALSE(empty.contents);
}

TEST(HubConnectionOptionsTest, DefaultsToFifteenSecondsAndTheMainQueue) {
  HubConnectionOptions options;
  // Both are optional seconds; reset shows that keep-alive can be turned off by leaving the value
  // empty.
  EXPECT_EQ(options.keepAliveInterval, std::optional<double>(15.0));
  EXPECT_EQ(options.handshakeTimeout, std::optional<double>(15.0));
  EXPECT_EQ(options.callbackQueue, platform::dispatch::mainQueue());
  options.keepAliveInterval.reset();
  EXPECT_FALSE(options.keepAliveInterval);
}

}  // namespace
}  // namespace hubclient
