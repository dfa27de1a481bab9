// A server that sends a burst of notifications and closes right behind it,
// the ways real servers close: every notification reaches its client method
// once, in order, before the close; the close code and reason (or the hub's
// close message) reach the delegate; and a reconnect afterwards reads its
// own handshake reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_test_support.h"

namespace hubclient::testing {
namespace {

using Json = nlohmann::json;
using Ending = TestHub::Ending;

// The delegate's events and the client method's calls in one sequence, as
// the callback queue (the main queue) runs them.
class SequenceDelegate : public RecordingHubDelegate {
 public:
  void connectionDidOpen(const HubConnectionPtr& hub) override {
    sequence.push_back("open");
    RecordingHubDelegate::connectionDidOpen(hub);
  }
  void connectionDidFailToOpen(const platform::Error& error) override {
    sequence.push_back("failToOpen");
    RecordingHubDelegate::connectionDidFailToOpen(error);
  }
  void connectionDidClose(const platform::OptionalError& error) override {
    sequence.push_back("close");
    RecordingHubDelegate::connectionDidClose(error);
  }
  void connectionWillReconnect(const platform::Error& error) override {
    sequence.push_back("willReconnect");
    RecordingHubDelegate::connectionWillReconnect(error);
  }
  void connectionDidReconnect() override {
    sequence.push_back("reconnect");
    RecordingHubDelegate::connectionDidReconnect();
  }
  std::vector<std::string> sequence;  // touched only on the main queue
};

struct BurstCase {
  std::string name;
  int messages;
  Ending ending;
  int closeCode = 1000;
  std::string closeReason;
  std::optional<std::string> closeError;  // of a close message
  friend void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }
};

class BurstThenClose : public ::testing::TestWithParam<BurstCase> {
 protected:
  // Connects a client whose "n" method appends its argument to the sequence.
  void connect(std::shared_ptr<ReconnectPolicy> policy) {
    HubConnectionBuilder builder = builderFor(hub, Route::webSocketsDirect, logger);
    if (policy) builder.withAutoReconnect(std::move(policy));
    client = std::make_unique<Client>(builder.build());
    client->delegate = delegate;
    client->connection->setDelegate(delegate);
    client->connection->on<int>("n", [this](int i) { delegate->sequence.push_back("n" + std::to_string(i)); });
    ASSERT_TRUE(client->startAndWaitOpen());
  }

  // The burst of the case; returns the sequence it must produce.
  std::vector<std::string> sendBurst(int first = 0) {
    TestHub::Burst burst;
    std::vector<std::string> expected;
    for (int i = first; i < first + GetParam().messages; ++i) {
      burst.messages.push_back({{"type", 1}, {"target", "n"}, {"arguments", {i}}});
      expected.push_back("n" + std::to_string(i));
    }
    burst.ending = GetParam().ending;
    burst.closeCode = GetParam().closeCode;
    burst.closeReason = GetParam().closeReason;
    burst.closeError = GetParam().closeError;
    hub.sendBurst(burst);
    return expected;
  }

  // The error the close of this case carries, as the delegate hears it.
  void expectCloseError(const platform::OptionalError& error) {
    const BurstCase& c = GetParam();
    if (c.ending == Ending::closeMessageThenReset) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(HubError::fromError(*error), HubError::serverClose(c.closeError)) << describeError(*error);
    } else if (c.closeCode == 1000) {
      EXPECT_FALSE(error.has_value()) << describeError(*error);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->userInfo().value("closeCode", 0), c.closeCode) << describeError(*error);
      EXPECT_EQ(error->userInfo().value("reason", ""), c.closeReason) << describeError(*error);
    }
  }

  // The sequence with its first `n` entries ("open") dropped.
  std::vector<std::string> after(std::size_t n) const {
    const auto& all = delegate->sequence;
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
  }

  TestHub hub;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<SequenceDelegate> delegate = std::make_shared<SequenceDelegate>();
  std::unique_ptr<Client> client;
};

TEST_P(BurstThenClose, EveryMessageArrivesOnceInOrderBeforeTheCloseWithItsCodeAndReason) {
  connect(nullptr);
  auto expected = sendBurst();
  ASSERT_TRUE(client->delegate->waitFor("close"));
  platform::dispatch::drainMainQueue();
  expected.push_back("close");
  EXPECT_EQ(after(1), expected);
  expectCloseError(client->delegate->lastError("close"));
}

TEST_P(BurstThenClose, AReconnectAfterTheCloseReadsItsOwnHandshakeReply) {
  connect(std::make_shared<DefaultReconnectPolicy>(std::vector<std::chrono::nanoseconds>{0ms, 10ms}));
  auto expected = sendBurst();
  if (GetParam().ending == Ending::closeMessageThenReset) {
    // The hub's close message stops the connection: no reconnect.
    ASSERT_TRUE(client->delegate->waitFor("close"));
    platform::dispatch::drainMainQueue();
    expected.push_back("close");
    EXPECT_EQ(after(1), expected);
    expectCloseError(client->delegate->lastError("close"));
    // A start opens again, with its own handshake.
    client->connection->start();
    ASSERT_TRUE(client->delegate->waitFor("open", 2));
  } else {
    ASSERT_TRUE(client->delegate->waitFor("reconnect"));
    platform::dispatch::drainMainQueue();
    expected.push_back("willReconnect");
    expected.push_back("reconnect");
    EXPECT_EQ(after(1), expected);
    if (GetParam().closeCode != 1000) expectCloseError(client->delegate->lastError("willReconnect"));
  }
  EXPECT_EQ(client->delegate->count("failToOpen"), 0);
  EXPECT_EQ(hub.handshakesCompleted(), 2);
  // The new connection delivers; nothing of the old one is left over.
  const std::size_t before = delegate->sequence.size();
  hub.push({{"type", 1}, {"target", "n"}, {"arguments", {-1}}});
  ASSERT_TRUE(waitUntil([&] { return delegate->sequence.size() > before; }));
  platform::dispatch::drainMainQueue();
  EXPECT_EQ(after(before), (std::vector<std::string>{"n-1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, BurstThenClose,
    ::testing::Values(BurstCase{"CleanClose200", 200, Ending::closeFrame, 1000, "", std::nullopt},
                      BurstCase{"CleanClose2000", 2000, Ending::closeFrame, 1000, "", std::nullopt},
                      BurstCase{"CloseWithReason2000", 2000, Ending::closeFrame, 1011, "overloaded", std::nullopt},
                      BurstCase{"CloseThenReset200", 200, Ending::closeFrameThenReset, 1000, "", std::nullopt},
                      BurstCase{"CloseThenReset2000", 2000, Ending::closeFrameThenReset, 1000, "", std::nullopt},
                      BurstCase{"CloseWithReasonThenReset2000", 2000, Ending::closeFrameThenReset, 1011, "overloaded",
                                std::nullopt},
                      BurstCase{"CloseMessageThenReset200", 200, Ending::closeMessageThenReset, 1000, "", "shutting down"},
                      BurstCase{"CloseMessageThenReset2000", 2000, Ending::closeMessageThenReset, 1000, "", "shutting down"}),
    [](const ::testing::TestParamInfo<BurstCase>& info) { return info.param.name; });

}  // namespace
}  // namespace hubclient::testing
