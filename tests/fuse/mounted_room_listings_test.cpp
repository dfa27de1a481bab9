// What a mounted room shows after the user's own moves, renames and
// removals, with listings kept in memory while changes arrive live: the same
// as the service holds, at once, after the events that follow, and after
// the kept listings were enumerated again; whether or not the service
// announces the mount's own changes on its hub.
#include "mounted_room_fixture.h"

namespace mounted {
namespace {

enum class OwnChanges { announced, unannounced };

std::string nameOf(const ::testing::TestParamInfo<OwnChanges>& info) {
  return info.param == OwnChanges::announced ? "OwnChangesAnnounced" : "OwnChangesUnannounced";
}

// A room mounted as corvane-provider mounts it: listings are kept while the
// hub connection is open, and the extension's own listings of the folders
// each change heard of names take their place.
class KeptListingsTest : public MountedRoomTest, public ::testing::WithParamInterface<OwnChanges> {
 protected:
  void SetUp() override {
    tune = [](fuse::Settings& settings) {
      settings.listingLifetime = 0ms;  // kept only while changes arrive live
      settings.liveListingLifetime = 1h;
    };
    if (GetParam() == OwnChanges::announced) service.announceChangesOn(&hub);
    MountedRoomTest::SetUp();
    if (IsSkipped() || !host) return;
    ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 1; }));
    host->setChangesArriveLive(true);
  }

  void TearDown() override {
    service.announceChangesOn(nullptr);
    MountedRoomTest::TearDown();
  }

  // Runs `check` at once; once the announcements of our own changes were
  // handled (when the service makes them); after a colleague's change in
  // `folder` shows and its announcement was handled (the extension has
  // listed every folder again and the mount took what it reported); and
  // after every kept listing was enumerated again (the hub connection went
  // and came back).
  void atEveryMoment(std::int64_t folder, const fs::path& folderInMount, const std::function<void()>& check) {
    {
      SCOPED_TRACE("at once");
      check();
    }
    if (GetParam() == OwnChanges::announced) {
      SCOPED_TRACE("after the announcements of our own changes were handled");
      ASSERT_TRUE(settle());
      ASSERT_TRUE(announcementsHandled());
      check();
    }
    {
      SCOPED_TRACE("after a colleague's change");
      const auto name = "colleague " + std::to_string(++colleagueChanges_) + ".txt";
      const auto file = service.addFile(kSite, folder, name, "from a colleague");
      announceFileChange(hub, file, folder, 1);
      ASSERT_TRUE(inMount([&] {
        for (const auto until = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(10ms)) {
          if (listNames(folderInMount).count(name)) return true;
        }
        return false;
      })) << name << " never showed";
      ASSERT_TRUE(announcementsHandled());
      check();
    }
    {
      SCOPED_TRACE("after the kept listings were enumerated again");
      host->setChangesArriveLive(false);
      host->setChangesArriveLive(true);
      check();
    }
  }

  // Whether `path` shows: stat, and its name in its folder's listing.
  bool shows(const fs::path& path) {
    return inMount([&] {
      struct stat st {};
      const bool stated = ::stat(path.c_str(), &st) == 0;
      const bool listed = listNames(path.parent_path()).count(path.filename().string()) > 0;
      EXPECT_EQ(stated, listed) << path;
      return stated || listed;
    });
  }

  // The errno of a call in the mount (0: it succeeded).
  static int errnoOf(const std::function<int()>& call) {
    return inMount([&] { return call() == 0 ? 0 : errno; });
  }

  int colleagueChanges_ = 0;
};

// Standard error while `work` runs (the provider's log lines go there).
std::string stderrOf(const fs::path& file, const std::function<void()>& work) {
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  work();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  return slurp(file);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A file of the service, a file made here whose folder was listed again
// since it landed, a folder with files, and a rename within one folder:
// each shows in its new place only, with its contents, and the service
// holds it there.
TEST_P(KeptListingsTest, AMovedOrRenamedItemShowsInItsNewPlaceOnly) {
  EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "made.txt", "made here"); }), 0);
  ASSERT_TRUE(settle());
  host->setChangesArriveLive(false);  // its folder is listed again
  host->setChangesArriveLive(true);
  ASSERT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }),
            (std::set<std::string>{"made.txt", "report.txt", "terms.txt"}));
  ASSERT_EQ(inMount([&] { return listNames(mnt / "Archive"); }), std::set<std::string>{});

  struct Case {
    std::string what;
    fs::path from, to;
    std::int64_t toFolder;
    std::string contents;  // empty for a folder
  };
  const std::vector<Case> cases = {
      {"a file of the service", "Contracts/terms.txt", "Archive/terms.txt", archive, "signed terms"},
      {"a file made here", "Contracts/made.txt", "Archive/made.txt", archive, "made here"},
      {"a rename within a folder", "hello.txt", "greeting.txt", root, "hello, world\n"},
      {"a folder with files", "Contracts", "Archive/Contracts", archive, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto from = mnt / c.from, to = mnt / c.to;
    const auto fromFolder = c.from.has_parent_path() ? contracts : root;
    ASSERT_TRUE(shows(from));
    ASSERT_EQ(errnoOf([&] { return ::rename(from.c_str(), to.c_str()); }), 0);
    atEveryMoment(fromFolder, from.parent_path(), [&] {
      EXPECT_FALSE(shows(from));
      EXPECT_TRUE(shows(to));
      if (!c.contents.empty()) {
        EXPECT_EQ(inMount([&] { return slurp(to); }), c.contents);
        EXPECT_EQ(remoteFiles(c.toFolder).count(c.to.filename().string()), 1u);
      } else {
        const auto names = inMount([&] { return listNames(to); });
        EXPECT_TRUE(names.count("report.txt"));
        EXPECT_FALSE(names.count("terms.txt") || names.count("made.txt"));
        EXPECT_EQ(inMount([&] { return slurp(to / "report.txt"); }), "quarterly figures");
        EXPECT_TRUE(folderNamed(service, archive, "Contracts"));
      }
    });
  }
  EXPECT_FALSE(folderNamed(service, root, "Contracts"));
  EXPECT_EQ(remoteFiles(root).count("hello.txt"), 0u);
}

// rm, mv and open of the old place of a moved file answer ENOENT and leave
// the file where it is now; moving it back brings it back whole.
TEST_P(KeptListingsTest, TheOldPlaceOfAMovedFileIsGone) {
  const auto old = mnt / "hello.txt", moved = mnt / "Archive" / "hello.txt";
  ASSERT_TRUE(shows(old));
  ASSERT_EQ(errnoOf([&] { return ::rename(old.c_str(), moved.c_str()); }), 0);
  atEveryMoment(root, mnt, [&] {
    EXPECT_EQ(errnoOf([&] { return ::unlink(old.c_str()); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { return ::rename(old.c_str(), (mnt / "other.txt").c_str()); }), ENOENT);
    EXPECT_EQ(errnoOf([&] {
                int fd = ::open(old.c_str(), O_RDONLY);
                if (fd >= 0) ::close(fd);
                return fd >= 0 ? 0 : -1;
              }),
              ENOENT);
    EXPECT_EQ(remoteFiles(archive), (std::multimap<std::string, std::string>{{"hello.txt", "hello, world\n"}}));
    EXPECT_EQ(inMount([&] { return slurp(moved); }), "hello, world\n");
  });
  // Back onto the place it left: a move, never a new version of itself.
  ASSERT_EQ(errnoOf([&] { return ::rename(moved.c_str(), old.c_str()); }), 0);
  atEveryMoment(archive, mnt / "Archive", [&] {
    EXPECT_TRUE(shows(old));
    EXPECT_FALSE(shows(moved));
    EXPECT_EQ(inMount([&] { return slurp(old); }), "hello, world\n");
    EXPECT_EQ(remoteFiles(root).count("hello.txt"), 1u);
    EXPECT_EQ(remoteFiles(archive).count("hello.txt"), 0u);
    ASSERT_TRUE(service.file(kSite, hello));
    EXPECT_EQ(service.file(kSite, hello)->at("versionNo"), 1);
  });
  ASSERT_EQ(errnoOf([&] { return ::unlink(old.c_str()); }), 0);
  atEveryMoment(root, mnt, [&] {
    EXPECT_FALSE(shows(old));
    EXPECT_FALSE(service.file(kSite, hello));
  });
}

// a -> b -> c: one file under its last name, the inode it had.
TEST_P(KeptListingsTest, TwoRenamesInARowKeepOneFileAndItsInode) {
  const auto a = mnt / "Contracts" / "terms.txt", b = mnt / "Contracts" / "b.txt", c = mnt / "Contracts" / "c.txt";
  auto inodeOf = [&](const fs::path& path) {
    return inMount([&] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    });
  };
  const auto before = inodeOf(a);
  ASSERT_NE(before, 0u);
  ASSERT_EQ(errnoOf([&] {
              if (::rename(a.c_str(), b.c_str()) != 0) return -1;
              return ::rename(b.c_str(), c.c_str());
            }),
            0);
  EXPECT_EQ(inodeOf(c), before);
  atEveryMoment(contracts, mnt / "Contracts", [&] {
    EXPECT_FALSE(shows(a));
    EXPECT_FALSE(shows(b));
    EXPECT_TRUE(shows(c));
    EXPECT_EQ(inMount([&] { return slurp(c); }), "signed terms");
    EXPECT_EQ(remoteFiles(contracts).count("c.txt"), 1u);
    EXPECT_EQ(remoteFiles(contracts).count("terms.txt"), 0u);
  });
}

// A rename onto an existing name (how editors save): the target takes the
// source's contents and keeps its identity; the source shows nowhere.
TEST_P(KeptListingsTest, ARenameOntoAnExistingNameLeavesOneFile) {
  const auto source = mnt / "Contracts" / "report.txt", target = mnt / "Contracts" / "terms.txt";
  ASSERT_TRUE(shows(source));
  ASSERT_EQ(errnoOf([&] { return ::rename(source.c_str(), target.c_str()); }), 0);
  EXPECT_FALSE(shows(source));
  ASSERT_TRUE(settle());
  atEveryMoment(contracts, mnt / "Contracts", [&] {
    EXPECT_FALSE(shows(source));
    EXPECT_TRUE(shows(target));
    EXPECT_EQ(inMount([&] { return slurp(target); }), "quarterly figures");
    EXPECT_EQ(remoteFiles(contracts).count("report.txt"), 0u);
    EXPECT_EQ(remoteFiles(contracts).count("terms.txt"), 1u);
    ASSERT_TRUE(service.file(kSite, terms));
    EXPECT_EQ(service.fileContent(kSite, terms), "quarterly figures");
  });
}

// Moves and renames are logged as the other changes are, once each.
TEST_P(KeptListingsTest, MovesAndRenamesAreLoggedOnceEach) {
  const auto log = stderrOf(home_ / "stderr.txt", [&] {
    EXPECT_EQ(errnoOf([&] { return ::rename((mnt / "hello.txt").c_str(), (mnt / "Archive" / "hello.txt").c_str()); }),
              0);
    EXPECT_EQ(errnoOf([&] {
                return ::rename((mnt / "Contracts" / "terms.txt").c_str(), (mnt / "Contracts" / "signed.txt").c_str());
              }),
              0);
    // Nothing more is logged of them once their announcements were handled.
    EXPECT_TRUE(announcementsHandled());
  });
  EXPECT_EQ(occurrences(log, "moving \"hello.txt\" to \"Archive\""), 1u) << log;
  EXPECT_EQ(occurrences(log, "renaming \"terms.txt\" to \"signed.txt\""), 1u) << log;
  EXPECT_EQ(occurrences(log, "renaming \"hello.txt\""), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(OwnChanges, KeptListingsTest,
                         ::testing::Values(OwnChanges::announced, OwnChanges::unannounced), nameOf);

}  // namespace
}  // namespace mounted
