// The typed members for every argument count from 0 to 8.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <utility>

#include "hub_test_support.h"

namespace hubclient::testing {
namespace {

using Json = nlohmann::json;

// Maps any pack index to int, so a pack of N indices expands to N int parameters.
template <std::size_t>
using Int = int;

// on<int, ..., int>(name, callback summing its n arguments)
template <std::size_t... I>
void onSum(HubConnection& connection, const std::string& name, std::function<void(int)> note, std::index_sequence<I...>) {
  // The fold starts from 0, so a handler registered with no arguments reports a sum of 0.
  connection.on<Int<I>...>(name, [note](Int<I>... values) { note((0 + ... + values)); });
}

// send(name, 1, 2, ..., n, completion)
template <std::size_t... I>
void sendCounting(HubConnection& connection, const std::string& name, HubConnection::Completion done,
                  std::index_sequence<I...>) {
  // Sends the values index + 1, i.e. 1..n; with an empty sequence only the name and completion are
  // passed.
  connection.send(name, static_cast<int>(I + 1)..., std::move(done));
}

// invoke(name, 1, 2, ..., n, resultType<int>, completion)
template <std::size_t... I>
void invokeCounting(HubConnection& connection, const std::string& name,
                    std::function<void(std::optional<int>, const platform::OptionalError&)> done, std::index_sequence<I...>) {
  // resultType<int> before the completion asks invoke to decode the hub's result as an int.
  connection.invoke(name, static_cast<int>(I + 1)..., resultType<int>, std::move(done));
}

// Registers handlers, sends and invokes with 0 through 8 int arguments, then checks both what the
// hub received and what the client handlers computed.
TEST(TypedCalls, EveryArgumentCountFromZeroToEight) {
  TestHub hub;
  auto logger = std::make_shared<RecordingLogger>();
  Client client(builderFor(hub, Route::webSocketsDirect, logger).build());
  std::mutex mu;
  std::map<std::string, int> sums;  // guarded by mu
  // Each returned callback copies its name, since the argument passed to noter is a temporary gone
  // before the server calls the handler.
  auto noter = [&](std::string name) {
    return [&, name](int sum) {
      std::lock_guard lock(mu);
      sums[name] = sum;
    };
  };
  // Expands N over 0..8, registering a handler "sumN" that takes N ints.
  [&]<std::size_t... N>(std::index_sequence<N...>) {
    (onSum(*client.connection, "sum" + std::to_string(N), noter("sum" + std::to_string(N)), std::make_index_sequence<N>{}), ...);
  }(std::make_index_sequence<9>{});
  ASSERT_TRUE(client.startAndWaitOpen());

  std::atomic<int> sent{0};
  std::atomic<int> invoked{0};
  std::map<int, std::optional<int>> results;  // touched only on the main queue
  [&]<std::size_t... N>(std::index_sequence<N...>) {
    (sendCounting(*client.connection, "send" + std::to_string(N),
                  [&](const platform::OptionalError& error) {
                    EXPECT_FALSE(error.has_value());
                    ++sent;
                  },
                  std::make_index_sequence<N>{}),
     ...);
    (invokeCounting(*client.connection, "invoke" + std::to_string(N),
                    [&, n = static_cast<int>(N)](std::optional<int> result, const platform::OptionalError& error) {
                      EXPECT_FALSE(error.has_value());
                      results[n] = result;
                      ++invoked;
                    },
                    std::make_index_sequence<N>{}),
     ...);
  }(std::make_index_sequence<9>{});
  // All nine sends and nine invokes must complete; waitUntil returns false on timeout, failing the
  // test.
  ASSERT_TRUE(waitUntil([&] { return sent == 9 && invoked == 9; }));

  std::map<std::string, Json> arguments;
  // Indexes the hub's received messages of type 1 by target, so each call's argument array can be
  // looked up by name.
  for (const auto& message : hub.receivedMessages(1)) arguments[message.json["target"]] = message.json["arguments"];
  for (int n = 0; n <= 8; ++n) {
    Json expected = Json::array();
    for (int i = 1; i <= n; ++i) expected.push_back(i);
    EXPECT_EQ(arguments["send" + std::to_string(n)], expected) << n;
    EXPECT_EQ(arguments["invoke" + std::to_string(n)], expected) << n;
    // The hub echoes the first argument; with none there is no result.
    EXPECT_EQ(results[n], n == 0 ? std::nullopt : std::optional<int>(1)) << n;
  }

  // The server calls each client method with 1 ... n.
  for (int n = 0; n <= 8; ++n) {
    Json args = Json::array();
    for (int i = 1; i <= n; ++i) args.push_back(i);
    // A type 1 message with a target and arguments calls the client handler of that name.
    hub.push({{"type", 1}, {"target", "sum" + std::to_string(n)}, {"arguments", args}});
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    // Handlers report off the test thread, so the map is read under the lock until all nine names
    // have arrived.
    return sums.size() == 9;
  }));
  std::lock_guard lock(mu);
  // Each handler sums 1..n, so the expected value is n(n+1)/2, e.g. 36 for n = 8.
  for (int n = 0; n <= 8; ++n) EXPECT_EQ(sums["sum" + std::to_string(n)], n * (n + 1) / 2) << n;
}

}  // namespace
}  // namespace hubclient::testing
