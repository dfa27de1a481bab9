// The extension object's custom actions and its reaction to live changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "corvane/provider/item_trackers.h"
#include "corvane/provider/live_change_service.h"
#include "extension_fixture.h"

namespace corvane::provider::extension_testing {
namespace {

// Only the domain identifier is percent-encoded, as one path segment after the action name: "/", "
// ", "?", "#" and "%" become %2F, %20, %3F, %23 and %25, while "." is left as it is.
TEST(ActionURL, TheDomainIdentifierIsOnePercentEncodedPathSegment) {
  EXPECT_EQ(actionURL("eject", "production-7"), "halviskaction://eject/production-7");
  EXPECT_EQ(actionURL("login", "production-7"), "halviskaction://login/production-7");
  EXPECT_EQ(actionURL("eject", "a/../b c?x#y%"), "halviskaction://eject/a%2F..%2Fb%20c%3Fx%23y%25");
}

TEST_F(ExtensionTest, AnUnknownActionIsNotSupported) {
  auto& ext = startSignedIn();
  auto result = makeCompletion<std::optional<platform::Error>>();
  ext.performAction("com.corvane.Halvisk.Corvane-Drive.CorvaneProvider.ActionShred", {}, result->callback());
  // The completion runs exactly once, and before performAction returns.
  ASSERT_EQ(result->calls(), 1);
  ASSERT_TRUE(result->get<0>().has_value());
  // The expected failure is code 3328 in the Cocoa error domain, with the message checked below.
  EXPECT_TRUE(result->get<0>()->is(platform::kCocoaErrorDomain, 3328));
  EXPECT_EQ(result->get<0>()->localizedDescription(), "This action is not supported");
}

// The parameter pairs an action identifier with the URL it must open.
class HandOffAction : public ExtensionTest,
                      public ::testing::WithParamInterface<std::pair<std::string_view, std::string>> {};

TEST_P(HandOffAction, CompletesAtOnceAndOpensTheActionURLASecondLater) {
  auto& ext = start();  // works in every state, the login state included
  auto result = makeCompletion<std::optional<platform::Error>>();
  ext.performAction(std::string(GetParam().first), {fp::kRootContainerItemIdentifier}, result->callback());
  ASSERT_EQ(result->calls(), 1);
  // The action reports success at once, before anything is opened.
  EXPECT_FALSE(result->get<0>().has_value());
  platform::dispatch::drainMainQueue();
  // Draining the main queue runs only what is queued now, so the URL must not have been opened
  // yet.
  EXPECT_TRUE(workspace->urls().empty()) << "opened only after a second";
  // pumpUntil keeps running queued work until the workspace has recorded a URL, or gives up and
  // returns false.
  ASSERT_TRUE(pumpUntil([&] { return !workspace->urls().empty(); }));
  EXPECT_EQ(workspace->urls(), std::vector<std::string>{GetParam().second});
}

INSTANTIATE_TEST_SUITE_P(Actions, HandOffAction,
                         ::testing::Values(std::pair{kActionEject, std::string("halviskaction://eject/production-7")},
                                           std::pair{kActionLogin, std::string("halviskaction://login/production-7")}),
                         [](const auto& info) {
                           // Names the two instances by their index.
                           return info.index == 0 ? std::string("Eject") : std::string("Login");
                         });

class ChangeHandlingTest : public ExtensionTest {
 protected:
  // The folder "Contracts" with two files, listed once through the extension.
  void listContracts() {
    folder = service.addFolder(kSite, root, "Contracts");
    keep = service.addFile(kSite, folder, "offer.txt", "offer");
    gone = service.addFile(kSite, folder, "draft.txt", "draft");
    // Listing through the extension registers the folder with the visit tracker, which the tests
    // below check with trackersHoldOnly.
    auto listed = listItems(extension->enumerator(folderIdentifier(folder), {}, nullptr));
    ASSERT_EQ(listed->items().size(), 2u);
  }

  // Renames "offer.txt" and deletes "draft.txt" on the service.
  void changeOnTheService() {
    auto renamed = makeCompletion<fp::ItemPtr, fp::ItemFields, bool, std::optional<platform::Error>>();
    auto item = std::make_shared<fp::ItemTemplate>();
    item->identifier = fileIdentifier(keep, folder);
    item->parent = folderIdentifier(folder);
    item->name = "offer-final.txt";
    // Only the filename field is marked as changed, so the call is a rename.
    extension->modifyItem(item, {}, fp::field::kFilename, std::nullopt, {}, renamed->callback());
    auto deleted = makeCompletion<std::optional<platform::Error>>();
    extension->deleteItem(fileIdentifier(gone, folder), {}, {}, deleted->callback());
    // Both calls must complete, and both without an error.
    ASSERT_TRUE(renamed->wait() && deleted->wait());
    ASSERT_FALSE(renamed->get<3>().has_value());
    ASSERT_FALSE(deleted->get<0>().has_value());
  }

  // The process-wide trackers hold what every enumeration of the process
  // saw; these tests need them to hold only their own (ctest runs each test
  // in a process of its own).
  bool trackersHoldOnly(const std::vector<fp::ItemIdentifier>& containers) const {
    // The tracker's order is not relied on, so its ids are sorted; callers pass the containers
    // already sorted.
    auto tracked = HVContainerVisitTracker::defaultTracker().trackedContainerIds();
    std::sort(tracked.begin(), tracked.end());
    return tracked == containers;
  }

  std::int64_t folder = 0;
  std::int64_t keep = 0;
  std::int64_t gone = 0;
};

// What the change said and which folders are listed again are details for
// debugging: written only at the debug log level.
TEST_F(ChangeHandlingTest, AChangeBeforeAnyListingOnlyLogsAtDebugLevel) {
  // Any container that an earlier test in this process listed makes the expected empty re-listing
  // list untrue, so the test is skipped instead.
  if (!trackersHoldOnly({})) GTEST_SKIP() << "needs a process of its own";
  startSignedIn();
  service.clearLog();
  LogLines log;
  auto postChange = [] {
    platform::NotificationCenter::defaultCenter().post(
        LiveChangeNotifications::LiveChangeServiceItemChangedNotification(),
        {{"type", "files"}, {"fileId", 5}, {"folderId", 3}});
    platform::dispatch::drainMainQueue();
  };
  // At the info level a change logs nothing.
  postChange();
  EXPECT_TRUE(log.lines().empty());
  common::setLogLevel(common::LogLevel::debug);
  postChange();
  common::setLogLevel(common::LogLevel::info);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{R"(Remote item changed: {"fileId":5,"folderId":3,"type":"files"})", "[]"}));
  // No folder is listed again and nothing is signalled.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(signals().empty());
}

TEST_F(ChangeHandlingTest, ARemoteChangeFeedsTheRenameAndTheDeletionIntoTheWorkingSet) {
  startSignedIn();
  listContracts();
  if (!trackersHoldOnly({folderIdentifier(folder)})) GTEST_SKIP() << "needs a process of its own";
  changeOnTheService();

  // The hub says something changed in the folder.
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 1; }));
  hub.push(testsupport::fileChangeCall(kSite, folder, keep, 1));
  ASSERT_TRUE(pumpUntil([&] { return !signals().empty(); }));
  platform::dispatch::drainMainQueue();
  // Only the working-set container is signalled, not the folder that changed.
  EXPECT_EQ(signals(), std::vector<fp::ItemIdentifier>{fp::kWorkingSetContainerItemIdentifier});

  auto changes = takeWorkingSetChanges();
  // The deletion and the rename made in changeOnTheService come out as one deletion and one
  // updated item.
  EXPECT_EQ(changes->deleted(), std::vector<fp::ItemIdentifier>{fileIdentifier(gone, folder)});
  ASSERT_EQ(changes->items().size(), 1u);
  EXPECT_EQ(changes->items()[0]->itemIdentifier(), fileIdentifier(keep, folder));
  EXPECT_EQ(changes->items()[0]->filename(), "offer-final.txt");
}

// Holds every listing of one folder's files at the service until the test
// lets it through, one at a time.
class ListingGate : public std::enable_shared_from_this<ListingGate> {
 public:
  // The observer runs on the thread serving the request and blocks it: each matching request takes
  // the next arrival number and waits until released_ reaches it, so releases let requests through
  // in arrival order. shared_from_this requires the gate to be owned by a shared_ptr.
  void install(testsupport::ServiceDouble& service, std::string apiPath) {
    service.setRequestObserver([self = shared_from_this(), apiPath = std::move(apiPath)](const testsupport::RecordedRequest& r) {
      if (r.method != "GET" || r.apiPath != apiPath) return;
      std::unique_lock lock(self->mu_);
      int mine = ++self->arrived_;
      self->changed_.notify_all();
      // The wait gives up the lock while blocked, so releaseOne and the arrival counters can still
      // take it.
      self->changed_.wait(lock, [&] { return self->released_ >= mine; });
    });
  }
  // Waits until `count` listings have arrived.
  bool waitForArrivals(int count) {
    std::unique_lock lock(mu_);
    // Returns false if the arrivals have not come within 20 s.
    return changed_.wait_for(lock, 20s, [&] { return arrived_ >= count; });
  }
  void releaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  void openForGood() {
    std::lock_guard lock(mu_);
    // A number this large lets every present and future request through.
    released_ = 1 << 30;
    changed_.notify_all();
  }
  int arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;   // guarded by mu_
  int released_ = 0;  // guarded by mu_
};

TEST_F(ChangeHandlingTest, ChangesDuringAReListingFoldIntoOneMoreReListing) {
  startSignedIn();
  listContracts();
  if (!trackersHoldOnly({folderIdentifier(folder)})) GTEST_SKIP() << "needs a process of its own";
  changeOnTheService();
  auto gate = std::make_shared<ListingGate>();
  struct Opener {
    std::shared_ptr<ListingGate> gate;
    // Opening the gate on scope exit means a failed ASSERT cannot leave service threads blocked in
    // the observer.
    ~Opener() { gate->openForGood(); }
  } opener{gate};
  gate->install(service, "/sites/7/folders/" + std::to_string(folder) + "/files");

  auto notify = [] {
    platform::NotificationCenter::defaultCenter().post(
        LiveChangeNotifications::LiveChangeServiceItemChangedNotification(),
        {{"type", "files"}, {"fileId", 5}, {"folderId", 3}});
  };
  // A burst of changes while the first re-listing waits for its answer.
  notify();
  // The first change's re-listing is now held at the gate.
  ASSERT_TRUE(gate->waitForArrivals(1));
  // Five more changes arrive while that re-listing waits for its answer.
  for (int i = 0; i < 5; ++i) notify();
  platform::dispatch::drainMainQueue();
  gate->releaseOne();
  ASSERT_TRUE(pumpUntil([&] { return signals().size() >= 1; }));

  // The one folded re-listing; another user adds a file before it is answered.
  ASSERT_TRUE(gate->waitForArrivals(2));
  // The file is added before the second re-listing is answered, so that listing must include it.
  auto late = service.addFile(kSite, folder, "late.txt", "late");
  gate->releaseOne();
  ASSERT_TRUE(pumpUntil([&] { return signals().size() >= 2; }));
  platform::dispatch::drainMainQueue();
  // Six changes led to just two re-listings.
  EXPECT_EQ(gate->arrived(), 2) << "one re-listing, then exactly one more for the burst";

  // What the working set holds is what one re-listing per change gives.
  auto changes = takeWorkingSetChanges();
  EXPECT_EQ(changes->deleted(), std::vector<fp::ItemIdentifier>{fileIdentifier(gone, folder)});
  std::vector<std::pair<fp::ItemIdentifier, std::string>> items;
  for (const auto& item : changes->items()) items.emplace_back(item->itemIdentifier(), item->filename());
  // The working set's order is not fixed, so both lists are sorted before comparing.
  std::sort(items.begin(), items.end());
  auto expected = std::vector<std::pair<fp::ItemIdentifier, std::string>>{
      {fileIdentifier(keep, folder), "offer-final.txt"}, {fileIdentifier(late, folder), "late.txt"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(items, expected);

  // With the run over, the next change starts a re-listing of its own.
  gate->openForGood();
  service.removeFile(kSite, late);
  notify();
  ASSERT_TRUE(pumpUntil([&] { return signals().size() >= 3; }));
  // The new change started a third re-listing of its own.
  EXPECT_EQ(gate->arrived(), 3);
  EXPECT_EQ(takeWorkingSetChanges()->deleted(), std::vector<fp::ItemIdentifier>{fileIdentifier(late, folder)});
}

TEST_F(ChangeHandlingTest, RefreshListsTheChosenFoldersAgainAndSignalsTheWorkingSet) {
  auto& ext = startSignedIn();
  listContracts();
  changeOnTheService();
  auto result = makeCompletion<std::optional<platform::Error>>();
  // A refresh of the folder together with one of its files.
  ext.performAction(std::string(kActionRefresh), {folderIdentifier(folder), fileIdentifier(keep, folder)},
                    result->callback());
  // The completion runs before the refresh itself does.
  ASSERT_EQ(result->calls(), 1) << "answered before the refresh has run";
  EXPECT_FALSE(result->get<0>().has_value());
  ASSERT_TRUE(pumpUntil([&] { return !signals().empty(); }));
  // Once the refresh has run, only the working-set container is signalled.
  EXPECT_EQ(signals(), std::vector<fp::ItemIdentifier>{fp::kWorkingSetContainerItemIdentifier});

  auto changes = takeWorkingSetChanges();
  EXPECT_EQ(changes->deleted(), std::vector<fp::ItemIdentifier>{fileIdentifier(gone, folder)});
  ASSERT_EQ(changes->items().size(), 1u);
  EXPECT_EQ(changes->items()[0]->filename(), "offer-final.txt");
}

}  // namespace
}  // namespace corvane::provider::extension_testing
