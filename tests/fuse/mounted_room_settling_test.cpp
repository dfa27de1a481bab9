// Settling a landing in a shared room: whose each version after ours began
// is, as the service serves their bytes; a colleague's rename while ours is
// on its way; what the user is told. Through a real mount with the real
// extension against the service double, a colleague acting through the
// double, and two mounts of one room for two of our own clients.
#include "content_store.h"
#include "mounted_room_fixture.h"

namespace mounted {
namespace {

// The conflict copies of `stem`.`extension` in a folder of the service: name -> bytes.
std::map<std::string, std::string> conflictCopies(corvane::testsupport::ServiceDouble& service, std::int64_t folder,
                                                  const std::string& stem, const std::string& extension) {
  std::map<std::string, std::string> out;
  for (const auto& f : service.files(kSite, folder)) {
    const auto name = f["fileName"].get<std::string>();
    if (isConflictCopyOf(name, stem, extension)) {
      out[name] = service.fileContent(kSite, f["fileId"].get<std::int64_t>()).value_or("?");
    }
  }
  return out;
}

// The file of that name in a folder of the service (0 when none).
std::int64_t fileNamed(corvane::testsupport::ServiceDouble& service, std::int64_t folder, const std::string& name) {
  for (const auto& f : service.files(kSite, folder)) {
    if (f["fileName"] == name) return f["fileId"].get<std::int64_t>();
  }
  return 0;
}

// The uploads whose chunks carried these bytes.
std::size_t uploadsOf(corvane::testsupport::ServiceDouble& service, const std::string& bytes) {
  std::size_t n = 0;
  for (const auto& r : service.requests()) {
    n += isUploadRequest(r) && r.apiPath.find("/upload-session/request") == std::string::npos &&
         r.body.find(bytes) != std::string::npos;
  }
  return n;
}

class MountedRoomSettlingTest : public MountedRoomTest {
 protected:
  void TearDown() override {
    second_.reset();
    secondExtension_.reset();
    platform::dispatch::drainMainQueue();
    if (!home_.empty()) ::umount2((home_ / "mnt2").c_str(), MNT_DETACH);
    MountedRoomTest::TearDown();
  }

  // A second client of ours on the same room: its own extension and mount.
  fs::path mountSecond() {
    corvane::provider::FileProviderExtension::Options options;
    options.unchangedContentMemory = 200ms;
    options.liveChanges.restartDelay = 100ms;
    options.liveChanges.printLine = [](std::string_view) {};
    options.clock = clock;
    secondExtension_ = std::make_shared<corvane::provider::FileProviderExtension>(domain, options);
    fuse::Settings settings;
    settings.cacheDirectory = home_ / "cache2";
    settings.recoveryDirectory = home_ / "recovered2";
    settings.writeBackDelay = 0ms;
    settings.retryDelay = 20ms;
    settings.retryDelayCap = 200ms;
    settings.listingLifetime = 0ms;
    settings.kernelCacheSeconds = 0;
    second_ = std::make_unique<fuse::FuseHost>(domain, secondExtension_, home_ / "mnt2", settings);
    if (auto error = second_->mount()) {
      ADD_FAILURE() << "the second mount failed: " << error->debugDescription();
      return {};
    }
    corvane::testing::watchMount(home_ / "mnt2");
    return home_ / "mnt2";
  }

  bool settleBoth() {
    return pumpUntil([&] { return host->waitForPendingChanges(0ms) && second_->waitForPendingChanges(0ms); });
  }

  std::shared_ptr<corvane::provider::FileProviderExtension> secondExtension_;
  std::unique_ptr<fuse::FuseHost> second_;
};

// A colleague saves right after our upload reached the service, before our
// client heard its answer: theirs stays current, ours is the version before
// it; nothing is uploaded again and no conflict copy is made. For a new file
// and for an edit.
TEST_F(MountedRoomSettlingTest, AColleaguesSaveRightAfterOursLandedStaysCurrentAndNothingIsSentAgain) {
  struct Case {
    std::string what;
    std::string name;  // in Contracts
    bool isNew;
  };
  for (const Case& c : {Case{"a new file", "minutes.txt", true}, Case{"an edit", "report.txt", false}}) {
    SCOPED_TRACE(c.what);
    corvane::testing::NotificationService desktop;
    ASSERT_TRUE(desktop.ready());
    const std::string ours = "our " + c.what;
    const std::string theirs = "their save of " + c.what;
    std::atomic<bool> saved{false};
    service.setUploadObserver([&](const corvane::testsupport::CompletedUpload& upload) {
      if (!saved.exchange(true)) {
        EXPECT_TRUE(service.addVersion(kSite, upload.fileId, theirs));
      }
    });
    EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / c.name, ours); }), 0);
    ASSERT_TRUE(settle());
    service.setUploadObserver({});
    const auto file = fileNamed(service, contracts, c.name);
    ASSERT_NE(file, 0);
    EXPECT_EQ(service.fileContent(kSite, file), theirs) << "theirs stays current";
    EXPECT_EQ(service.file(kSite, file)->at("versionNo"), c.isNew ? 2 : 3) << "nothing uploaded on top";
    EXPECT_TRUE(conflictCopies(service, contracts, fs::path(c.name).stem(), ".txt").empty())
        << "no conflict copy of our own version";
    EXPECT_EQ(uploadsOf(service, ours), 1u);
    EXPECT_EQ(uploadsOf(service, theirs), 0u) << "their bytes are never sent from here";
    EXPECT_TRUE(pumpUntil([&] { return inMount([&] { return slurp(mnt / "Contracts" / c.name); }) == theirs; }));
    EXPECT_EQ(fuse::detail::Journal::open(home_ / "cache" / "journal.sqlite").value()->changes().size(), 0u);
    // The user is told, by the file's name.
    ASSERT_TRUE(desktop.waitFor(1));
    bool told = false;
    for (const auto& shown : desktop.shown()) told |= shown.body.find("\"" + c.name + "\"") != std::string::npos;
    EXPECT_TRUE(told);
  }
}

// Two of our own clients write minutes.txt moments apart: A's upload lands
// first, B's lands on top of it (a new file of that name becomes its next
// version) before A heard its answer. Each client settles its own side by
// the bytes: A's is the version B's followed (nothing to do); B's went on
// top of A's, so A's is made current again and B's kept beside it. Both
// kept, nothing uploaded twice as someone else's.
TEST_F(MountedRoomSettlingTest, TwoOfOurClientsWritingOneNameKeepBothVersionsOnce) {
  const auto mnt2 = mountSecond();
  ASSERT_FALSE(mnt2.empty());
  const std::string byA = "minutes as A wrote them";
  const std::string byB = "minutes by B";
  // B's upload waits until A's reached the service; A's answer waits until
  // B's reached it too.
  auto bHeld = service.hold([&](const RecordedRequest& r) {
    return isUploadRequest(r) && r.apiPath.find("/upload-session/request") == std::string::npos &&
           r.body.find(byB) != std::string::npos;
  });
  std::promise<void> bLanded;
  auto bLandedFuture = bLanded.get_future().share();
  std::atomic<int> completed{0};
  service.setUploadObserver([&, bLandedFuture](const corvane::testsupport::CompletedUpload&) {
    const int n = ++completed;
    if (n == 1) {
      bHeld->release();
      bLandedFuture.wait_for(30s);
    } else if (n == 2) {
      bLanded.set_value();
    }
  });
  EXPECT_EQ(inMount([&] { return spill(mnt2 / "minutes.txt", byB); }), 0);
  ASSERT_TRUE(bHeld->waitForHeld(1, 60s));
  EXPECT_EQ(inMount([&] { return spill(mnt / "minutes.txt", byA); }), 0);
  ASSERT_TRUE(settleBoth());
  service.setUploadObserver({});
  const auto minutes = fileNamed(service, root, "minutes.txt");
  ASSERT_NE(minutes, 0);
  EXPECT_EQ(service.fileContent(kSite, minutes), byA) << "A's, which B's went on top of, is current again";
  const auto copies = conflictCopies(service, root, "minutes", ".txt");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second, byB) << "B's kept beside it";
  EXPECT_EQ(uploadsOf(service, byA), 2u) << "A's sent by A, and once by B as the version B's went on top of";
  EXPECT_EQ(uploadsOf(service, byB), 2u) << "B's sent by B, and once as its conflict copy";
  EXPECT_EQ(service.file(kSite, minutes)->at("versionNo"), 3);
}

// A colleague renames the file while our edit is on its way: our version
// lands, and the file keeps their name, on the service and in the mount.
TEST_F(MountedRoomSettlingTest, AColleaguesRenameWhileOurEditIsOnItsWaySurvives) {
  auto held = service.hold([](const RecordedRequest& r) {
    return isUploadRequest(r) && r.apiPath.find("/upload-session/request") == std::string::npos;
  });
  EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "report.txt", "my figures"); }), 0);
  ASSERT_TRUE(held->waitForHeld(1, 60s));
  ASSERT_TRUE(service.renameFile(kSite, report, "final report.txt"));
  // The mount learns of the rename before our upload goes on.
  ASSERT_TRUE(pumpUntil([&] { return inMount([&] { return listNames(mnt / "Contracts"); }).count("final report.txt"); }));
  held->release();
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.file(kSite, report)->at("fileName"), "final report.txt") << "their rename is not undone";
  EXPECT_EQ(service.fileContent(kSite, report), "my figures");
  EXPECT_TRUE(pumpUntil([&] {
    return inMount([&] { return listNames(mnt / "Contracts"); }) ==
           std::set<std::string>{"final report.txt", "terms.txt"};
  }));
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "final report.txt"); }), "my figures");
}

// The look-ups of a file's item (its record, not its contents).
std::size_t lookUpsOf(corvane::testsupport::ServiceDouble& service, std::int64_t file) {
  const auto path = "/sites/7/files/" + std::to_string(file);
  std::size_t n = 0;
  for (const auto& r : service.requests("GET", path)) n += r.apiPath == path;
  return n;
}

// The fetches of one version of a file.
std::size_t fetchesOf(corvane::testsupport::ServiceDouble& service, std::int64_t file, const std::string& version) {
  std::size_t n = 0;
  for (const auto& r : service.requests("GET", "/sites/7/files/" + std::to_string(file) + "/binary/export")) {
    n += r.queryValue("versionNo") == version;
  }
  return n;
}

// Whether the desktop was told, under `summary`, of something that names
// each of `names` (quoted).
bool toldOf(corvane::testing::NotificationService& desktop, const std::string& summary,
            const std::vector<std::string>& names, std::size_t* times = nullptr) {
  if (!desktop.waitFor(1)) return false;
  std::size_t n = 0;
  for (const auto& shown : desktop.shown()) {
    bool all = shown.summary.find(summary) != std::string::npos;
    for (const auto& name : names) all = all && shown.body.find("\"" + name + "\"") != std::string::npos;
    n += all;
  }
  if (times) *times = n;
  return n > 0;
}

// A colleague renames the file while our edit waits to go or is on its
// way, and this mount never hears of it (no announcement; nothing lists the
// folder meanwhile): our version lands, and the file keeps their name, on
// the service and in the mount. The user is told where the edit went.
TEST_F(MountedRoomSettlingTest, AColleaguesRenameThisMountNeverSawSurvivesOurEdit) {
  struct Case {
    std::string what;
    std::int64_t file;
    std::string name;    // in Contracts
    std::string theirs;  // the colleague's new name
    bool onItsWay;       // renamed while our upload is held, else before our edit goes
  };
  for (const Case& c : {Case{"while our upload is on its way", report, "report.txt", "final report.txt", true},
                        Case{"before our edit goes", terms, "terms.txt", "signed terms.txt", false}}) {
    SCOPED_TRACE(c.what);
    corvane::testing::NotificationService desktop;
    ASSERT_TRUE(desktop.ready());
    const std::string ours = "our edit of " + c.name;
    auto held = service.hold([ours](const RecordedRequest& r) {
      return isUploadRequest(r) && r.apiPath.find("/upload-session/request") == std::string::npos &&
             r.body.find(ours) != std::string::npos;
    });
    if (c.onItsWay) {
      EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / c.name, ours); }), 0);
      ASSERT_TRUE(held->waitForHeld(1, 60s));
      ASSERT_TRUE(service.renameFile(kSite, c.file, c.theirs));
      // The host looks the item up while ours is on its way; one answer
      // after the rename has reached it once it asks again.
      const auto asked = lookUpsOf(service, c.file);
      ASSERT_TRUE(pumpUntil([&] { return lookUpsOf(service, c.file) >= asked + 3; }));
    } else {
      // Written, and renamed on the service before the writer closes it (the
      // change goes once it is closed).
      const int fd = inMount([&] { return ::open((mnt / "Contracts" / c.name).c_str(), O_WRONLY | O_TRUNC); });
      ASSERT_GE(fd, 0);
      EXPECT_EQ(inMount([&] { return ::write(fd, ours.data(), ours.size()); }), static_cast<ssize_t>(ours.size()));
      ASSERT_TRUE(service.renameFile(kSite, c.file, c.theirs));
      EXPECT_EQ(inMount([&] { return ::close(fd); }), 0);
    }
    held->release();
    ASSERT_TRUE(settle());
    EXPECT_EQ(service.file(kSite, c.file)->at("fileName"), c.theirs) << "their rename is not undone";
    EXPECT_EQ(service.fileContent(kSite, c.file), ours);
    const auto names = inMount([&] { return listNames(mnt / "Contracts"); });
    EXPECT_TRUE(names.count(c.theirs));
    EXPECT_FALSE(names.count(c.name));
    EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / c.theirs); }), ours);
    EXPECT_TRUE(toldOf(desktop, "renamed by someone else", {c.name, c.theirs}));
  }
}

// A colleague's version saved while ours was on its way, which the service
// refuses to give back for good (each fetch of it fails while the service
// answers): ours stays the current version, the user is told once, by the
// file's name, and the version is not asked for again and again.
TEST_F(MountedRoomSettlingTest, AColleaguesVersionTheServiceRefusesForGoodIsToldOnceAndNotFetchedAgain) {
  struct Case {
    int status;
    long code;
    std::string message;
    std::int64_t file;
    std::string name;  // in Contracts
  };
  for (const Case& c : {Case{404, 22001, "File version not found", report, "report.txt"},
                        Case{403, 15003, "No right to view this version", terms, "terms.txt"}}) {
    SCOPED_TRACE(c.status);
    corvane::testing::NotificationService desktop;
    ASSERT_TRUE(desktop.ready());
    const std::string ours = "our edit of " + c.name;
    // Theirs is of another size than ours: only settling the landing reads it.
    const std::string theirs = "their longer save of " + c.name;
    const auto file = c.file;
    service.script([file](const RecordedRequest& r) {
      return r.method == "GET" && r.apiPath == "/sites/7/files/" + std::to_string(file) + "/binary/export" &&
             r.queryValue("versionNo") == "2";
    }, Reply::serviceError(c.status, c.code, c.message), -1);
    auto held = service.hold([ours](const RecordedRequest& r) {
      return isUploadRequest(r) && r.apiPath.find("/upload-session/request") == std::string::npos &&
             r.body.find(ours) != std::string::npos;
    });
    EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / c.name, ours); }), 0);
    ASSERT_TRUE(held->waitForHeld(1, 60s));
    ASSERT_TRUE(service.addVersion(kSite, c.file, theirs));  // version 2
    held->release();
    ASSERT_TRUE(settle()) << "the version is asked for again and again";
    EXPECT_EQ(service.fileContent(kSite, c.file), ours) << "ours stays current";
    EXPECT_EQ(service.file(kSite, c.file)->at("versionNo"), 3) << "nothing uploaded on top";
    const auto fetched = fetchesOf(service, c.file, "2");
    EXPECT_GE(fetched, 1u);
    EXPECT_LE(fetched, 3u) << "asked a few times, then no more";
    EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / c.name); }), ours);
    EXPECT_EQ(fuse::detail::Journal::open(home_ / "cache" / "journal.sqlite").value()->changes().size(), 0u);
    std::size_t told = 0;
    EXPECT_TRUE(toldOf(desktop, "a version left in the history", {c.name}, &told));
    EXPECT_EQ(told, 1u);
  }
  service.clearScripts();
}

// Files below `folder` that hold exactly these bytes.
std::size_t filesHolding(const fs::path& folder, const std::string& bytes) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    n += it->is_regular_file() && slurp(it->path()) == bytes;
  }
  return n;
}

// A file the user removed while a program still writes it needs no
// recovery: nothing on the disk looks like unsaved work while the program
// holds it (what a kill -9 then leaves), and after a restart the recovery
// folder stays empty. The program keeps its bytes.
TEST_F(MountedRoomSettlingTest, AFileRemovedWhileOpenLeavesNothingToRecover) {
  const std::string bytes = "scratch written, then removed while open";
  const int fd = inMount([&] { return ::open((mnt / "scratch.txt").c_str(), O_CREAT | O_RDWR, 0644); });
  ASSERT_GE(fd, 0);
  EXPECT_EQ(inMount([&] { return ::write(fd, bytes.data(), bytes.size()); }), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(inMount([&] { return ::unlink((mnt / "scratch.txt").c_str()); }), 0);
  EXPECT_EQ(filesHolding(home_ / "cache", bytes), 0u) << "its contents look like unsaved work";
  EXPECT_EQ(inMount([&] { return readFrom(fd); }), bytes) << "the program keeps its bytes";
  EXPECT_EQ(inMount([&] { return ::close(fd); }), 0);
  stopProvider();
  mount();
  EXPECT_EQ(filesIn(home_ / "recovered"), 0u);
  EXPECT_EQ(uploads(), 0u);
}

// Sent contents that landed and are being kept for the next open are not
// unsaved work either: while they wait to be kept, the journal still holds
// their change (a crash then resumes it, checks it and finds it landed), so
// no file of the pending contents is one the journal does not name.
TEST_F(MountedRoomSettlingTest, SentContentsWaitingToBeKeptAreNamedByTheJournal) {
  const std::string bytes = "hello, kept\n";
  std::promise<void> adopting;
  std::promise<void> letGo;
  auto adoptingFuture = adopting.get_future();
  auto letGoFuture = letGo.get_future().share();
  std::atomic<bool> first{true};
  fuse::detail::setAdoptHookForTests([&, letGoFuture](const fs::path&) {
    if (!first.exchange(false)) return;
    adopting.set_value();
    letGoFuture.wait_for(30s);
  });
  EXPECT_EQ(inMount([&] { return spill(mnt / "hello.txt", bytes); }), 0);
  ASSERT_TRUE(pumpUntil([&] { return adoptingFuture.wait_for(0s) == std::future_status::ready; }));
  std::set<fs::path> named;
  for (const auto& change : fuse::detail::Journal::open(home_ / "cache" / "journal.sqlite").value()->changes()) {
    named.insert(change.contents);
  }
  std::size_t unnamed = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home_ / "cache", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().parent_path().filename() == "pending" && slurp(it->path()) == bytes) {
      unnamed += !named.count(it->path());
    }
  }
  letGo.set_value();
  ASSERT_TRUE(settle());
  fuse::detail::setAdoptHookForTests({});
  EXPECT_EQ(unnamed, 0u) << "a crash now would take what was sent for unsaved work";
  EXPECT_EQ(service.fileContent(kSite, hello), bytes);
  EXPECT_EQ(fuse::detail::Journal::open(home_ / "cache" / "journal.sqlite").value()->changes().size(), 0u);
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), bytes);
  EXPECT_EQ(downloadsOf(hello), 0u) << "what was sent is kept";
}

// One change waiting for a sign-in is told as one.
TEST_F(MountedRoomSettlingTest, OneChangeWaitingForASignInIsToldAsOne) {
  service.script(isUploadRequest, Reply::dropped(), -1);
  EXPECT_EQ(inMount([&] { return spill(mnt / "hello.txt", "edited before the sign-in lapsed\n"); }), 0);
  ASSERT_TRUE(pumpUntil([&] { return uploads() >= 2; }));
  stopProvider();
  service.clearScripts();
  service.script([](const RecordedRequest&) { return true; }, Reply::serviceError(401, 40100, "token revoked"), -1);
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  signedIn = false;
  mount();
  ASSERT_TRUE(desktop.waitFor(1));
  const auto shown = desktop.shown();
  ASSERT_GE(shown.size(), 1u);
  EXPECT_NE(shown[0].body.find("the change made here waits and goes as it is once you have signed in"),
            std::string::npos)
      << shown[0].body;
}

}  // namespace
}  // namespace mounted
