// Colleagues' changes heard on the hub, in a mounted room whose listings are
// kept while changes arrive live: the extension's change handling lists the
// folders each change names, and the mount takes those listings in place of
// its own, so it asks the service for nothing more; a listing asked for
// before a change was heard never stands for it.
#include "mounted_room_fixture.h"

namespace mounted {
namespace {

class ColleaguesChangesTest : public MountedRoomTest {
 protected:
  void SetUp() override {
    tune = [](fuse::Settings& settings) {
      settings.listingLifetime = 0ms;  // kept only while changes arrive live
      settings.liveListingLifetime = 1h;
      settings.describeWait = 1h;  // the mount never lists a folder for a change itself
    };
    MountedRoomTest::SetUp();
    if (IsSkipped() || !host) return;
    // Posted on the main queue, after the extension handled it (it observes first).
    heardToken_ = platform::NotificationCenter::defaultCenter().addObserver(
        corvane::provider::LiveChangeNotifications::LiveChangeServiceItemChangedNotification(),
        [this](const platform::Notification&) { ++heard_; });
    ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 1; }));
    host->setChangesArriveLive(true);
  }

  void TearDown() override {
    if (heardToken_) platform::NotificationCenter::defaultCenter().removeObserver(heardToken_);
    MountedRoomTest::TearDown();
  }

  // Requests for the listing of a folder's files since the log was cleared.
  std::size_t filesListings(std::int64_t folder) {
    return service.requests("GET", "/sites/7/folders/" + std::to_string(folder) + "/files").size();
  }

  // Whether `shows` comes true in the mount, looked at again and again as
  // a program would.
  bool showsSoon(const std::function<bool()>& shows) {
    return inMount([&] {
      for (const auto until = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(10ms)) {
        if (shows()) return true;
      }
      return false;
    });
  }

  // Whether the file shows with these contents (its size too).
  static bool holds(const fs::path& path, const std::string& contents) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == contents.size() &&
           slurp(path) == contents;
  }

  platform::NotificationCenter::ObserverToken heardToken_;
  std::atomic<int> heard_{0};
};

enum class ColleaguesChange { newFile, newVersion, removal };

class FolderOfAChangeTest : public ColleaguesChangesTest, public ::testing::WithParamInterface<ColleaguesChange> {
 protected:
  // Makes the change on the service and tells the hub.
  void make() {
    switch (GetParam()) {
      case ColleaguesChange::newFile:
        announceFileChange(hub, service.addFile(kSite, contracts, "minutes.txt", "minutes"), contracts, 1);
        break;
      case ColleaguesChange::newVersion:
        ASSERT_TRUE(service.addVersion(kSite, report, "revised figures"));
        announceFileChange(hub, report, contracts, 2);
        break;
      case ColleaguesChange::removal:
        ASSERT_TRUE(service.removeFile(kSite, terms));
        announceFileChange(hub, terms, contracts, 3);
        break;
    }
  }
  // Whether the mount shows it (called in the mount).
  bool shows() {
    const auto folder = mnt / "Contracts";
    switch (GetParam()) {
      case ColleaguesChange::newFile:
        return listNames(folder).count("minutes.txt") && holds(folder / "minutes.txt", "minutes");
      case ColleaguesChange::newVersion:
        return holds(folder / "report.txt", "revised figures");
      case ColleaguesChange::removal: {
        struct stat st {};
        return !listNames(folder).count("terms.txt") && ::stat((folder / "terms.txt").c_str(), &st) != 0 &&
               errno == ENOENT;
      }
    }
    return false;
  }
};

// A new file, a new version (which the working set never reports) and a
// removal: each shows, and every folder was listed once, by the extension's
// change handling; the mount listed none of them again, neither while the
// change was on its way nor after.
TEST_P(FolderOfAChangeTest, ShowsWithoutTheMountListingItAgain) {
  ASSERT_EQ(inMount([&] { return listNames(mnt); }), (std::set<std::string>{"Archive", "Contracts", "hello.txt"}));
  ASSERT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }), (std::set<std::string>{"report.txt", "terms.txt"}));
  ASSERT_EQ(inMount([&] { return listNames(mnt / "Archive"); }), std::set<std::string>{});
  service.clearLog();
  make();
  ASSERT_TRUE(showsSoon([&] { return shows(); }));
  // The change handling's run lists every folder it tracks once.
  ASSERT_TRUE(pumpUntil([&] { return filesListings(root) >= 1 && filesListings(archive) >= 1; }));
  EXPECT_TRUE(inMount([&] {
    listNames(mnt);
    listNames(mnt / "Archive");
    return shows();
  }));
  EXPECT_EQ(filesListings(contracts), 1u);
  EXPECT_EQ(filesListings(archive), 1u);
  EXPECT_EQ(filesListings(root), 1u);
}

INSTANTIATE_TEST_SUITE_P(Changes, FolderOfAChangeTest,
                         ::testing::Values(ColleaguesChange::newFile, ColleaguesChange::newVersion,
                                           ColleaguesChange::removal),
                         [](const ::testing::TestParamInfo<ColleaguesChange>& info) {
                           switch (info.param) {
                             case ColleaguesChange::newFile:
                               return std::string("NewFile");
                             case ColleaguesChange::newVersion:
                               return std::string("NewVersion");
                             case ColleaguesChange::removal:
                               break;
                           }
                           return std::string("Removal");
                         });

// A listing of a folder under way when a change in it is heard may answer
// from before the change: it never stands for the change, which shows once
// a listing asked for after it arrives.
TEST_F(ColleaguesChangesTest, AChangeHeardWhileItsFolderIsListedStillShows) {
  const fs::path reportPath = mnt / "Contracts" / "report.txt";
  ASSERT_EQ(inMount([&] { return slurp(reportPath); }), "quarterly figures");
  // The next listing of the folder's files answers as the folder is now,
  // once the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> answering{false};
  const auto before = service.files(kSite, contracts);
  auto stale = Reply::json(200, {{"items", before}, {"pageNo", 0}, {"totalCount", before.size()}});
  stale.beforePiece = [released, &answering](std::size_t) {
    answering = true;
    released.wait_for(60s);
  };
  const auto filesOfContracts = "/sites/7/folders/" + std::to_string(contracts) + "/files";
  service.script([filesOfContracts](const RecordedRequest& r) { return r.method == "GET" && r.apiPath == filesOfContracts; },
                 stale);
  // A first change in the folder sets the extension listing it...
  announceFileChange(hub, terms, contracts, 2);
  ASSERT_TRUE(pumpUntil([&] { return answering.load(); }));
  // ... and while that listing is under way a colleague saves a new version.
  ASSERT_TRUE(service.addVersion(kSite, report, "revised figures"));
  announceFileChange(hub, report, contracts, 2);
  ASSERT_TRUE(pumpUntil([&] { return heard_ >= 2; }));
  release.set_value();
  EXPECT_TRUE(showsSoon([&] { return holds(reportPath, "revised figures"); }));
  EXPECT_EQ(inMount([&] { return slurp(reportPath); }), "revised figures");
}

// A colleague removes a folder with folders and files in it, and the hub
// tells of it: neither the mount nor the extension keeps anything of the
// tree afterwards (listings, where items are listed, dates, versions
// served, what the kernel was shown; the folders change handling lists),
// so a long-running mount of a room where trees come and go does not grow.
TEST_F(ColleaguesChangesTest, AFolderTreeRemovedElsewhereLeavesNothingOfItKept) {
  const auto drafts = service.addFolder(kSite, contracts, "Drafts");
  const auto old = service.addFolder(kSite, drafts, "Old");
  service.addFile(kSite, drafts, "draft.txt", "a draft");
  service.addFile(kSite, old, "old.txt", "an old draft");
  // The mount's own: a date of the root (a rename in it), the root listed.
  ASSERT_EQ(inMount([&] { return ::rename((mnt / "hello.txt").c_str(), (mnt / "hi.txt").c_str()) == 0 ? 0 : errno; }),
            0);
  ASSERT_EQ(inMount([&] { return listNames(mnt); }), (std::set<std::string>{"Archive", "Contracts", "hi.txt"}));
  const auto before = host->keptEntries();
  auto& visits = corvane::provider::HVContainerVisitTracker::defaultTracker();
  const auto listedBefore = visits.trackedContainerIds().size();

  ASSERT_EQ(inMount([&] { return treeOf(mnt / "Contracts"); }),
            (std::map<std::string, std::string>{{"Drafts/", ""},
                                                {"Drafts/Old/", ""},
                                                {"Drafts/Old/old.txt", "an old draft"},
                                                {"Drafts/draft.txt", "a draft"},
                                                {"report.txt", "quarterly figures"},
                                                {"terms.txt", "signed terms"}}));
  ASSERT_GT(host->keptEntries().at("listings"), before.at("listings"));
  ASSERT_EQ(visits.trackedContainerIds().size(), listedBefore + 3);

  ASSERT_TRUE(service.removeFolder(kSite, contracts));
  hub.push(corvane::testsupport::folderChangeCall(contracts, {root}, 3));
  ASSERT_TRUE(announcementsHandled());
  EXPECT_TRUE(showsSoon([&] { return !listNames(mnt).count("Contracts"); }));
  EXPECT_EQ(visits.trackedContainerIds().size(), listedBefore) << "change handling lists none of its folders again";
  // Contracts itself leaves the root's listing, and the kernel's inodes.
  auto after = before;
  after.at("listed items") -= 1;
  after.at("inodes") -= 1;
  // What the kernel forgets, it forgets in its own time.
  EXPECT_TRUE(pumpUntil([&] { return host->keptEntries() == after; }, 30s)) << [&] {
    std::string kept;
    for (const auto& [what, count] : host->keptEntries())
      kept += what + " " + std::to_string(count) + " (expected " + std::to_string(after.at(what)) + "); ";
    return kept;
  }();
}

}  // namespace
}  // namespace mounted
