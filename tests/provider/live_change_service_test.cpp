// The live-change service against the loopback hub: how it connects, what it
// posts for the hub's change calls, and how it comes back after a close.
#include "corvane/provider/live_change_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/testsupport/test_hub.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace corvane::provider {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::TestHub;

// The service sends this token as the value of the hub cookie, and hubOptions makes the hub
// require exactly that cookie, so a service made with any other token is refused at the upgrade.
constexpr const char* kToken = "hub-secret-token";
// The site id travels as the siteId query value of the upgrade request, which the first test reads
// back as "42".
constexpr std::int64_t kSite = 42;

// Runs the main queue until done holds or the timeout (10 s by default) passes, and returns
// whether done held; the service's posts and callbacks come through that queue, so tests pump it
// rather than sleep.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return platform::dispatch::runMainQueueUntil(done, timeout);
}

// Every notification of the name (by default
// "LiveChangeServiceItemChangedNotification") posted while it lives.
class ChangeRecorder {
 public:
  // Subscribes at construction, so only notifications posted while the recorder lives are kept;
  // the observer captures this, and the destructor removes it before the members it writes to go
  // away.
  explicit ChangeRecorder(std::string name = LiveChangeNotifications::LiveChangeServiceItemChangedNotification()) {
    token_ = platform::NotificationCenter::defaultCenter().addObserver(std::move(name),
                                                                       [this](const platform::Notification& n) {
                                                                         // The observer may run on another thread than the
                                                                         // test, so every append here and every read in
                                                                         // posted() takes mu_.
                                                                         std::lock_guard lock(mu_);
                                                                         posted_.push_back(n.userInfo);
                                                                       });
  }
  ~ChangeRecorder() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  // Returns a copy taken under the lock, so a test can look at it while later notifications still
  // arrive.
  std::vector<Json> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  platform::NotificationCenter::ObserverToken token_;
  mutable std::mutex mu_;
  std::vector<Json> posted_;  // guarded by mu_
};

// Lines the service prints.
struct PrintedLines {
  // A copy under the lock, because the service may print from its own threads.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu);
    return all;
  }
  mutable std::mutex mu;
  std::vector<std::string> all;  // guarded by mu
};

// Every field of a folder record is filled, because the service reads a call only when each record
// is complete; just FolderId and TargetFolderIds vary between tests.
Json folderRecord(std::int64_t folderId, std::vector<std::int64_t> targets) {
  return {{"FolderId", folderId},          {"Reload", 1},           {"NumberOfDirectSubFiles", 2},
          {"NumberOfDirectSubFolders", 1}, {"NumberOfSubFiles", 5}, {"NumberOfSubfolders", 3},
          {"FolderName", "Contracts"},     {"EffectiveRight", 2},   {"FolderOrder", 0},
          {"DisplayString", "1.2"},        {"NotificationType", 4}, {"TargetFolderIds", targets}};
}

// The unreadable-record test erases CategoryId from this record to show that a missing key spoils
// the whole call.
Json fileRecord(std::int64_t fileId, std::int64_t folderId) {
  return {{"FileId", fileId}, {"SiteId", kSite}, {"CategoryId", 0}, {"FolderId", folderId}, {"NotificationType", 1}};
}

// A hub invocation message: type 1 with the method as target; Json::array({records}) makes the
// records array the one and only argument.
Json hubCall(const std::string& method, const Json& records) {
  return {{"type", 1}, {"target", method}, {"arguments", Json::array({records})}};
}

class LiveChangeServiceTest : public ::testing::Test {
 protected:
  // hub is declared first, so it is built before printed, service and recorder, and its URL exists
  // when makeService runs.
  LiveChangeServiceTest() : hub(hubOptions()) {}
  // The service is released and the main queue drained in the destructor body, so work it had
  // queued still runs while the hub and the recorder exist.
  ~LiveChangeServiceTest() override {
    service.reset();
    platform::dispatch::drainMainQueue();
  }

  static TestHub::Options hubOptions() {
    TestHub::Options options;
    options.requiredCookie = std::string("x-vantorel-hubbearer=") + kToken;
    return options;
  }

  std::shared_ptr<LiveChangeService> makeService(const std::string& token = kToken) {
    LiveChangeService::Options options;
    // A 50 ms restart delay and retry intervals of 0 and 10 ms keep every reconnect well inside
    // the pump timeouts.
    options.restartDelay = 50ms;
    options.retryIntervals = {0ms, 10ms};
    // The lambda holds its own shared_ptr to printed, so the lines stay valid for as long as the
    // service keeps the callback.
    options.printLine = [lines = printed](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->all.emplace_back(line);
    };
    auto made = LiveChangeService::make(hub.url(), kSite, token, options);
    EXPECT_TRUE(made.ok());
    // On failure make's error has been reported by EXPECT_TRUE, and callers see nullptr.
    return made.ok() ? made.value() : nullptr;
  }

  // Returns false when the service could not be made or no handshake completed within the pump
  // timeout.
  bool startAndWaitForHandshake() {
    service = makeService();
    if (!service) return false;
    service->start();
    return pumpUntil([&] { return hub.handshakesCompleted() >= 1; });
  }

  TestHub hub;
  std::shared_ptr<PrintedLines> printed = std::make_shared<PrintedLines>();
  std::shared_ptr<LiveChangeService> service;
  ChangeRecorder recorder;
};

TEST_F(LiveChangeServiceTest, ConnectsStraightOverWebSocketsWithTheTokenCookieAndTheSiteId) {
  ASSERT_TRUE(startAndWaitForHandshake());
  // No POST means the service skips a negotiate step and goes straight to the WebSocket upgrade.
  EXPECT_TRUE(hub.requests("POST").empty()) << "no negotiate request";
  auto upgrades = hub.requests("GET");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].path, "/hub");
  EXPECT_EQ(upgrades[0].queryValue("siteId"), "42");
  EXPECT_EQ(upgrades[0].header("Cookie"), std::string("x-vantorel-hubbearer=") + kToken);
  // The first message on the socket is the handshake asking for the JSON protocol, version 1.
  EXPECT_EQ(Json::parse(hub.handshakeRequests().at(0)), (Json{{"protocol", "json"}, {"version", 1}}));
}

TEST_F(LiveChangeServiceTest, AFolderRecordPostsItsFolderThenEachNewTargetOnce) {
  ASSERT_TRUE(startAndWaitForHandshake());
  hub.push(hubCall("onFolderChangeNotification", Json::array()));
  // folderRecord(7, {7, 9, 9, 3}) posts {7, 9, 3}: its folder first, then each target not posted
  // yet, so the second 7 and the second 9 are dropped; folderRecord(5, {}) posts {5}.
  hub.push(hubCall("onFolderChangeNotification", Json::array({folderRecord(7, {7, 9, 9, 3}), folderRecord(5, {})})));
  ASSERT_TRUE(pumpUntil([&] { return recorder.posted().size() >= 2; }));
  // Draining after two posts lets any extra post, say one for the empty array, show up before the
  // count is checked.
  platform::dispatch::drainMainQueue();
  auto posted = recorder.posted();
  ASSERT_EQ(posted.size(), 2u) << "an empty array posts nothing";
  EXPECT_EQ(posted[0], (Json{{"type", "folders"}, {"folderIds", {7, 9, 3}}}));
  EXPECT_EQ(posted[1], (Json{{"type", "folders"}, {"folderIds", {5}}}));
}

TEST_F(LiveChangeServiceTest, EachFileRecordPostsOneNotificationInOrder) {
  ASSERT_TRUE(startAndWaitForHandshake());
  // Three records in one call give three notifications, in the order of the records.
  hub.push(hubCall("onFileChangeNotification", Json::array({fileRecord(11, 7), fileRecord(12, 8), fileRecord(13, 7)})));
  ASSERT_TRUE(pumpUntil([&] { return recorder.posted().size() >= 3; }));
  auto posted = recorder.posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0], (Json{{"type", "files"}, {"fileId", 11}, {"folderId", 7}}));
  EXPECT_EQ(posted[1], (Json{{"type", "files"}, {"fileId", 12}, {"folderId", 8}}));
  EXPECT_EQ(posted[2], (Json{{"type", "files"}, {"fileId", 13}, {"folderId", 7}}));
}

// The service doubles of the tests, the demo and the benches announce with
// these builders: the client must read their records as it reads the service's.
TEST_F(LiveChangeServiceTest, TheDoublesAnnouncementsAreReadAsTheServicesAre) {
  ASSERT_TRUE(startAndWaitForHandshake());
  hub.push(testsupport::folderChangeCall(4, {4, 6}, 3));
  hub.push(testsupport::fileChangeCall(42, 4, 12, 0));
  ASSERT_TRUE(pumpUntil([&] { return recorder.posted().size() >= 2; }));
  auto posted = recorder.posted();
  ASSERT_EQ(posted.size(), 2u);
  // The doubles' folder and file calls must yield posts of the same shape as those built with
  // hubCall.
  EXPECT_EQ(posted[0], (Json{{"type", "folders"}, {"folderIds", {4, 6}}}));
  EXPECT_EQ(posted[1], (Json{{"type", "files"}, {"fileId", 12}, {"folderId", 4}}));
}

TEST_F(LiveChangeServiceTest, ACallWithAnUnreadableRecordPostsNothing) {
  ASSERT_TRUE(startAndWaitForHandshake());
  Json missingKey = fileRecord(11, 7);
  // With CategoryId gone, the valid fileRecord(10, 7) in the same call is not posted either.
  missingKey.erase("CategoryId");
  Json wrongType = folderRecord(7, {});
  // A string where an array is expected makes the folder call unreadable too.
  wrongType["TargetFolderIds"] = "7";
  hub.push(hubCall("onFileChangeNotification", Json::array({fileRecord(10, 7), missingKey})));
  hub.push(hubCall("onFolderChangeNotification", Json::array({wrongType})));
  // A good call afterwards still arrives, so the two above were handled.
  hub.push(hubCall("onFileChangeNotification", Json::array({fileRecord(12, 8)})));
  // Calls are handled in order, so once the good call is posted the two bad ones have been
  // handled; the drain and the count of one confirm they posted nothing.
  ASSERT_TRUE(pumpUntil([&] { return !recorder.posted().empty(); }));
  platform::dispatch::drainMainQueue();
  auto posted = recorder.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["fileId"], 12);
}

TEST_F(LiveChangeServiceTest, AConnectionClosedCleanlyStartsAgainAfterTheDelayWithoutPrinting) {
  ASSERT_TRUE(startAndWaitForHandshake());
  // Code 1000 is a normal WebSocket closure; the service connects again after restartDelay, shown
  // by a second handshake and a second GET, and prints nothing.
  hub.closeWebSockets(1000);
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 2; }));
  EXPECT_EQ(hub.requests("GET").size(), 2u);
  EXPECT_TRUE(printed->lines().empty()) << printed->lines().front();
  // The new connection delivers again.
  hub.push(hubCall("onFileChangeNotification", Json::array({fileRecord(1, 2)})));
  EXPECT_TRUE(pumpUntil([&] { return recorder.posted().size() == 1; }));
}

// Whoever shows the room learns whether changes made elsewhere are heard now.
TEST_F(LiveChangeServiceTest, TheConnectionIsPostedOpenWhenItOpensAndClosedWhenItGoes) {
  // Created before start, so the very first open is recorded.
  ChangeRecorder connection(LiveChangeNotifications::LiveChangeServiceConnectionNotification());
  ASSERT_TRUE(startAndWaitForHandshake());
  ASSERT_TRUE(pumpUntil([&] { return !connection.posted().empty(); }));
  EXPECT_EQ(connection.posted(), std::vector<Json>{Json({{"open", true}})});
  hub.closeWebSockets(1000);
  // Three posts are needed: open, closed after the close, and open again after the reconnect.
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 2 && connection.posted().size() >= 3; }));
  platform::dispatch::drainMainQueue();
  auto posted = connection.posted();
  EXPECT_EQ(posted[1], (Json{{"open", false}}));
  EXPECT_EQ(posted.back(), (Json{{"open", true}}));
}

TEST_F(LiveChangeServiceTest, AHubCloseMessageIsPrintedAndTheConnectionStartsAgain) {
  ASSERT_TRUE(startAndWaitForHandshake());
  // A hub close message that carries an error text; unlike a plain close, it is printed.
  hub.sendClose(std::string("Server is going down"));
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 2; }));
  auto lines = printed->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Server is going down"), std::string::npos) << lines[0];
}

TEST_F(LiveChangeServiceTest, AFailedStartIsPrintedWithoutTheTokenAndTriedAgain) {
  // This token does not match the required cookie, so every upgrade is refused.
  service = makeService("rejected-token");
  ASSERT_TRUE(service);
  service->start();
  // The hub refuses the cookie; the service keeps trying.
  ASSERT_TRUE(pumpUntil([&] { return hub.requests("GET").size() >= 3; }));
  ASSERT_TRUE(pumpUntil([&] { return !printed->lines().empty(); }));
  service.reset();
  // The token may go into the Cookie header but never into a printed line.
  for (const auto& line : printed->lines()) EXPECT_EQ(line.find("rejected-token"), std::string::npos) << line;
  for (const auto& request : hub.requests("GET")) {
    EXPECT_EQ(request.header("Cookie"), "x-vantorel-hubbearer=rejected-token");
  }
}

// A burst of change calls right before the hub ends the connection: each is
// posted once, in order, and the service comes back and delivers again.
class LiveChangeServiceBurst : public LiveChangeServiceTest,
                               public ::testing::WithParamInterface<TestHub::Ending> {};

TEST_P(LiveChangeServiceBurst, EveryChangeBeforeTheCloseIsPostedOnceInOrder) {
  // Each of the 500 calls holds one record whose fileId is its index, so a missing, repeated or
  // reordered post shows as a mismatch at that index.
  constexpr int kCalls = 500;
  ASSERT_TRUE(startAndWaitForHandshake());
  TestHub::Burst burst;
  for (int i = 0; i < kCalls; ++i) {
    burst.messages.push_back(hubCall("onFileChangeNotification", Json::array({fileRecord(i, 7)})));
  }
  // The parameter decides how the hub ends the connection after the burst.
  burst.ending = GetParam();
  burst.closeError = "restarting";
  hub.sendBurst(burst);
  // The hub client reconnects by itself after a closed socket; after a close
  // message the service starts the connection again.
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 2; }));
  // One more call on the new connection, with fileId kCalls, makes kCalls + 1 posts in all, each
  // fileId equal to its position.
  hub.push(hubCall("onFileChangeNotification", Json::array({fileRecord(kCalls, 7)})));
  ASSERT_TRUE(pumpUntil([&] { return recorder.posted().size() >= kCalls + 1; }));
  platform::dispatch::drainMainQueue();
  auto posted = recorder.posted();
  ASSERT_EQ(posted.size(), static_cast<std::size_t>(kCalls + 1));
  for (int i = 0; i <= kCalls; ++i) {
    EXPECT_EQ(posted[static_cast<std::size_t>(i)], (Json{{"type", "files"}, {"fileId", i}, {"folderId", 7}})) << i;
  }
}

// The name generator gives each ending a readable suffix; the return after the switch only covers
// a value outside the three cases.
INSTANTIATE_TEST_SUITE_P(Endings, LiveChangeServiceBurst,
                         ::testing::Values(TestHub::Ending::closeFrame, TestHub::Ending::closeFrameThenReset,
                                           TestHub::Ending::closeMessageThenReset),
                         [](const ::testing::TestParamInfo<TestHub::Ending>& info) {
                           switch (info.param) {
                             case TestHub::Ending::closeFrame: return std::string("CloseFrame");
                             case TestHub::Ending::closeFrameThenReset: return std::string("CloseFrameThenReset");
                             case TestHub::Ending::closeMessageThenReset: return std::string("CloseMessageThenReset");
                           }
                           return std::string("unknown");
                         });

TEST_F(LiveChangeServiceTest, AStopWhileTheServerNeverAnswersLeavesTheMainQueueFree) {
  // The upgrade stays unanswered for an hour, so the start is still pending when stop is called.
  hub.setUpgradeDelay(std::chrono::hours(1));  // the upgrade request is held unanswered
  service = makeService();
  ASSERT_TRUE(service);
  service->start();
  ASSERT_TRUE(pumpUntil([&] { return hub.requests("GET").size() == 1; }));
  // The connection's stop waits until the start has ended; the service's
  // stop must not make the main queue wait with it. (A stop that blocked
  // here would return only once the connect had timed out; the client could
  // then no longer take the upgrade below and close it.)
  service->stop();
  bool mainQueueRan = false;
  // This block is queued after stop, so it can run only if stop has not blocked the main queue.
  platform::dispatch::mainQueue()->async([&] { mainQueueRan = true; });
  ASSERT_TRUE(pumpUntil([&] { return mainQueueRan; }));
  // Once released, the held upgrade completes; the pending stop then closes that connection with
  // one close frame, and the service starts again with a second GET.
  hub.releaseHeldUpgrades();
  // The client opens, and the waiting stop closes that connection with a
  // close frame; then the service starts anew.
  ASSERT_TRUE(pumpUntil([&] { return hub.closeFramesReceived() == 1; }));
  EXPECT_EQ(hub.upgradesAccepted(), 1);
  EXPECT_TRUE(pumpUntil([&] { return hub.requests("GET").size() >= 2; }));
}

TEST(LiveChangeServiceAddress, AHubAddressThatIsNoURLFailsWithCodeZero) {
  // None of these is a usable URL: empty, no scheme, a bare relative path, and a space in the
  // host.
  for (const std::string& url : std::vector<std::string>{"", "not a hub", "hub/path", "http://exa mple.com/hub"}) {
    auto made = LiveChangeService::make(url, 7, "token");
    ASSERT_FALSE(made.ok()) << url;
    EXPECT_EQ(made.error().domain(), "CorvaneProvider.LiveChangeError") << url;
    EXPECT_EQ(made.error().code(), 0) << url;
  }
  // A full https URL with a path is accepted.
  auto made = LiveChangeService::make("https://hub.example.com/notifications", 7, "token");
  EXPECT_TRUE(made.ok());
}

TEST(LiveChangeServiceAddress, ErrorCasesExistOnlyForTheirRawValues) {
  // Only raw values 0 and 1 map to cases; 2 and -1 give nullopt.
  EXPECT_EQ(liveChangeErrorFromRawValue(0), LiveChangeError::invalidHubURL);
  EXPECT_EQ(liveChangeErrorFromRawValue(1), LiveChangeError::notConnected);
  EXPECT_EQ(liveChangeErrorFromRawValue(2), std::nullopt);
  EXPECT_EQ(liveChangeErrorFromRawValue(-1), std::nullopt);
  // toError keeps the error domain and uses the raw value, 1, as the code.
  EXPECT_TRUE(toError(LiveChangeError::notConnected).is("CorvaneProvider.LiveChangeError", 1));
}

}  // namespace
}  // namespace corvane::provider
