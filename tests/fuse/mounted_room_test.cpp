// A room mounted through the FUSE host and served by the real extension
// against the service double: what a user does in the mount, and what the
// service holds afterwards.

#include <algorithm>

#include "inodes.h"
#include "mounted_room_fixture.h"

namespace mounted {
namespace {

// Whether the service announces the mount's own changes on its hub: it may,
// late, or not at all (as the demo's double), and what the mount shows and
// sends must not depend on it.
enum class OwnChanges { unannounced, announced };

std::string ownChangesName(OwnChanges mode) {
  return mode == OwnChanges::announced ? "OwnChangesAnnounced" : "OwnChangesUnannounced";
}

// The room of MountedRoomTest, with the service announcing the mount's own
// changes or not, as `ownChanges()` says.
template <class Param>
class EitherWayTest : public MountedRoomTest, public ::testing::WithParamInterface<Param> {
 protected:
  virtual OwnChanges ownChanges() const = 0;

  void SetUp() override {
    const bool announced = ownChanges() == OwnChanges::announced;
    if (announced) service.announceChangesOn(&hub);
    MountedRoomTest::SetUp();
    if (this->IsSkipped() || !host || !announced) return;
    // Announcements before the connection is made would reach nobody.
    ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 1; }));
  }

  void TearDown() override {
    service.announceChangesOn(nullptr);
    MountedRoomTest::TearDown();
  }

  // In the announcing mode, waits until the announcements of the mount's own
  // changes sent so far were handled (what is checked afterwards must hold
  // then too); at once otherwise.
  bool ownChangesHandled() { return ownChanges() != OwnChanges::announced || this->announcementsHandled(); }
};

// The tests of the user's own moves, renames and removals, in both modes.
class OwnChangesTest : public EitherWayTest<OwnChanges> {
 protected:
  OwnChanges ownChanges() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(, OwnChangesTest, ::testing::Values(OwnChanges::unannounced, OwnChanges::announced),
                         [](const ::testing::TestParamInfo<OwnChanges>& info) { return ownChangesName(info.param); });

// 1. Programs reading at once get their own file's bytes, fetched once.
TEST_F(MountedRoomTest, ConcurrentReadersGetTheirOwnBytesFromOneFetch) {
  const std::string big(3 << 20, 'a');
  auto one = service.addFile(kSite, contracts, "same.bin", big);
  auto other = service.addFile(kSite, archive, "same.bin", std::string(3 << 20, 'b'));
  std::vector<std::string> seen = inMount([&] {
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < 3; ++i) {
      readers.push_back(std::async(std::launch::async, [&] { return slurp(mnt / "Contracts" / "same.bin"); }));
      readers.push_back(std::async(std::launch::async, [&] { return slurp(mnt / "Archive" / "same.bin"); }));
    }
    std::vector<std::string> out;
    for (auto& reader : readers) out.push_back(reader.get());
    return out;
  });
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].size(), big.size()) << "reader " << i;
    EXPECT_TRUE(seen[i] == std::string(3 << 20, i % 2 ? 'b' : 'a')) << "reader " << i << " got mixed bytes";
  }
  EXPECT_EQ(downloadsOf(one), 1u);
  EXPECT_EQ(downloadsOf(other), 1u);
}


// Reads `fd` from `offset` to its end: the bytes and the errno that stopped
// the reading (0 at the end of the file).
std::pair<std::string, int> readRest(int fd, off_t offset) {
  std::string out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {out, errno};
    if (n == 0) return {out, 0};
    out.append(buf.data(), static_cast<std::size_t>(n));
    offset += n;
  }
}

// A file being fetched is read while it arrives: several readers get its
// first bytes while the download is held half-way, then all of it, from one
// download.
TEST_F(MountedRoomTest, ReadersGetTheFirstBytesBeforeTheDownloadEnds) {
  const std::string content = patterned(4 << 20);
  auto big = service.addFile(kSite, root, "big.bin", content);
  HeldBody held;
  service.script("GET", "/sites/7/files/" + std::to_string(big) + "/binary/export",
                 held.exportReply("big.bin", content, content.size() / 2));
  constexpr std::size_t kFirst = 64 << 10;
  struct Seen {
    bool early = false;
    std::string first, rest;
    int error = -1;
  };
  auto seen = inMount([&] {
    std::vector<std::future<std::pair<int, std::string>>> openers;
    for (int i = 0; i < 3; ++i) {
      openers.push_back(std::async(std::launch::async, [&] {
        int fd = ::open((mnt / "big.bin").c_str(), O_RDONLY);
        std::string first(kFirst, '\0');
        ssize_t n = fd < 0 ? -1 : ::pread(fd, first.data(), first.size(), 0);
        first.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return std::make_pair(fd, first);
      }));
    }
    std::vector<Seen> out(openers.size());
    for (std::size_t i = 0; i < openers.size(); ++i)
      out[i].early = openers[i].wait_for(30s) == std::future_status::ready && !held.released();
    held.release();
    for (std::size_t i = 0; i < openers.size(); ++i) {
      auto [fd, first] = openers[i].get();
      out[i].first = first;
      if (fd < 0) continue;
      std::tie(out[i].rest, out[i].error) = readRest(fd, static_cast<off_t>(first.size()));
      ::close(fd);
    }
    return out;
  });
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].early) << "reader " << i << " waited for the whole download";
    EXPECT_EQ(seen[i].first.size(), kFirst) << "reader " << i;
    EXPECT_EQ(seen[i].error, 0) << "reader " << i;
    EXPECT_TRUE(seen[i].first + seen[i].rest == content) << "reader " << i << " got other bytes";
  }
  EXPECT_EQ(downloadsOf(big), 1u);
  // Kept: the next open downloads nothing.
  EXPECT_TRUE(inMount([&] { return slurp(mnt / "big.bin"); }) == content);
  EXPECT_EQ(downloadsOf(big), 1u);
}

// A download that breaks off half-way: what was read is the file's own
// bytes, the rest is EIO (never a short file that passes for whole), and
// the next open fetches the file again.
TEST_F(MountedRoomTest, ADownloadThatFailsHalfWayGivesEIOAndTheNextOpenFetchesAgain) {
  const std::string content = patterned(4 << 20);
  auto big = service.addFile(kSite, root, "big.bin", content);
  HeldBody held;
  service.script("GET", "/sites/7/files/" + std::to_string(big) + "/binary/export",
                 held.exportReply("big.bin", content, content.size() / 4, content.size() / 2));
  auto [early, first, rest, error] = inMount([&] {
    int fd = ::open((mnt / "big.bin").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    auto reading = std::async(std::launch::async, [fd] {
      std::string bytes(64 << 10, '\0');
      ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return bytes;
    });
    bool early = reading.wait_for(30s) == std::future_status::ready && !held.released();
    held.release();
    std::string first = reading.get();
    auto [rest, error] = readRest(fd, static_cast<off_t>(first.size()));
    ::close(fd);
    return std::make_tuple(early, first, rest, error);
  });
  EXPECT_TRUE(early) << "the first bytes waited for the download's end";
  EXPECT_EQ(first.size(), 64u << 10);
  EXPECT_EQ(error, EIO);
  const std::string got = first + rest;
  EXPECT_LT(got.size(), content.size());
  EXPECT_TRUE(got == content.substr(0, got.size())) << "bytes read differ from the file's";
  EXPECT_TRUE(inMount([&] { return slurp(mnt / "big.bin"); }) == content);
  EXPECT_EQ(downloadsOf(big), 2u);
}

// Reads of a file still arriving, at offsets and of sizes that fit no page,
// return the file's own bytes: those below what arrived while the download
// is held half-way (served from the download's file as it grows), the rest
// once it went on, up to a short read at the end.
TEST_F(MountedRoomTest, ReadsAtAnyOffsetOfAFileStillArrivingReturnItsBytes) {
  // Not a whole number of pages or of the pieces it is written in: its end is a part of one.
  constexpr std::size_t kSize = (8 << 20) + 12345, kHeldAt = 4 << 20;
  const std::string content = patterned(kSize);
  auto big = service.addFile(kSite, root, "big.bin", content);
  HeldBody held;
  service.script("GET", "/sites/7/files/" + std::to_string(big) + "/binary/export",
                 held.exportReply("big.bin", content, kHeldAt));
  struct Case {
    off_t offset;
    std::size_t size;
    bool whileHeld;  // well below what arrived before the hold
  };
  const std::vector<Case> cases = {
      {0, 1, true},
      {1, 4095, true},
      {4095, 2, true},
      {4097, 65537, true},
      {131071, 262147, true},
      {1000003, 300007, true},
      {kHeldAt - 3, 7, false},         // across where the download was held
      {kSize - 5, 5, false},           // the last bytes
      {kSize - 3, 100, false},         // past the end: a short read
      {kSize, 10, false},              // at the end: nothing
      {kSize / 2 + 12345, 1 << 20, false},
  };
  struct Seen {
    std::string bytes;
    int error = 0;
    bool beforeRelease = false;
  };
  auto seen = inMount([&] {
    std::vector<Seen> out(cases.size());
    int fd = ::open((mnt / "big.bin").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    auto readCase = [fd](const Case& c) {
      Seen s;
      s.bytes.assign(c.size, '\0');
      ssize_t n = ::pread(fd, s.bytes.data(), c.size, c.offset);
      s.error = n < 0 ? errno : 0;
      s.bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return s;
    };
    auto early = std::async(std::launch::async, [&] {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].whileHeld) continue;
        out[i] = readCase(cases[i]);
        out[i].beforeRelease = !held.released();
      }
    });
    early.wait_for(30s);
    held.release();
    early.get();
    for (std::size_t i = 0; i < cases.size(); ++i)
      if (!cases[i].whileHeld) out[i] = readCase(cases[i]);
    ::close(fd);
    return out;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("read of " + std::to_string(c.size) + " bytes at " + std::to_string(c.offset));
    EXPECT_EQ(seen[i].error, 0);
    if (c.whileHeld) {
      EXPECT_TRUE(seen[i].beforeRelease) << "waited for the rest of the download";
    }
    const std::string expected = static_cast<std::size_t>(c.offset) < kSize ? content.substr(c.offset, c.size) : "";
    EXPECT_EQ(seen[i].bytes.size(), expected.size());
    EXPECT_TRUE(seen[i].bytes == expected) << "other bytes than the file's";
  }
  EXPECT_EQ(downloadsOf(big), 1u);
}

TEST_F(MountedRoomTest, AReaderKeepsItsVersionWhileAWriterSavesANewOne) {
  auto results = inMount([&] {
    int reader = ::open((mnt / "hello.txt").c_str(), O_RDONLY);
    EXPECT_GE(reader, 0);
    int written = spill(mnt / "hello.txt", "a new greeting\n");
    std::string seen = readFrom(reader);
    ::close(reader);
    return std::make_pair(written, seen);
  });
  EXPECT_EQ(results.first, 0);
  EXPECT_EQ(results.second, "hello, world\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.fileContent(kSite, hello), "a new greeting\n");
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "a new greeting\n");
}

// 2 and 3. A save while the service cannot be reached succeeds locally and
// lands exactly once when the service is back.
TEST_F(MountedRoomTest, ASaveWhileTheServiceIsUnreachableLandsOnceItIsBack) {
  std::atomic<int> refused{0};
  service.script(
      [&](const RecordedRequest& r) { return isUploadRequest(r) && ++refused > 0; }, Reply::dropped(), -1);
  EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "plan.txt", "the plan"); }), 0);
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "plan.txt"); }), "the plan");
  EXPECT_TRUE(inMount([&] { return listNames(mnt / "Contracts"); }).count("plan.txt"));
  ASSERT_TRUE(pumpUntil([&] { return refused >= 3; })) << "retried while unreachable";
  EXPECT_EQ(host->pendingChanges(), 1u);
  EXPECT_FALSE(remoteFiles(contracts).count("plan.txt"));

  service.clearScripts();
  ASSERT_TRUE(settle());
  auto files = remoteFiles(contracts);
  EXPECT_EQ(files.count("plan.txt"), 1u);
  EXPECT_EQ(files.find("plan.txt")->second, "the plan");
}

TEST_F(MountedRoomTest, AProviderStoppedWithPendingChangesSendsThemOnceAfterTheRestart) {
  service.script(isUploadRequest, Reply::dropped(), -1);
  EXPECT_EQ(inMount([&] { return spill(mnt / "new.txt", "made offline"); }), 0);
  EXPECT_EQ(inMount([&] { return spill(mnt / "hello.txt", "changed offline\n"); }), 0);
  ASSERT_TRUE(pumpUntil([&] { return uploads() >= 2; }));
  stopProvider();
  EXPECT_EQ(service.fileContent(kSite, hello), "hello, world\n");

  service.clearScripts();
  service.clearLog();
  mount();
  // Seen in the mount before they land.
  EXPECT_EQ(inMount([&] { return slurp(mnt / "new.txt"); }), "made offline");
  ASSERT_TRUE(settle());
  auto files = remoteFiles(root);
  EXPECT_EQ(files.count("new.txt"), 1u);
  EXPECT_EQ(files.find("new.txt")->second, "made offline");
  EXPECT_EQ(service.fileContent(kSite, hello), "changed offline\n");
  EXPECT_EQ(service.file(kSite, hello)->at("versionNo"), 2);
  EXPECT_EQ(uploads(), 2u);
}

TEST_F(MountedRoomTest, AChangeWhoseAnswerWasLostIsNotSentAgain) {
  // As after a crash between the upload and its answer: the journal says
  // "sent". The service has our file (not sent again), or another user's
  // file of that name and of our very size: theirs keeps the name and its
  // bytes, ours goes beside it as a conflict copy (never its new version).
  struct Case {
    std::string name;
    std::string onService;
    std::size_t uploads;
  };
  for (const Case& c : {Case{"sent.txt", "sent once", 0}, Case{"taken.txt", "SENT ONCE", 1}}) {
    SCOPED_TRACE(c.name);
    service.script(isUploadRequest, Reply::dropped(), -1);
    service.clearLog();
    EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / c.name, "sent once"); }), 0);
    ASSERT_TRUE(pumpUntil([&] { return uploads() >= 1; }));
    stopProvider();
    {
      auto journal = fuse::detail::Journal::open(home_ / "cache" / "journal.sqlite");
      ASSERT_TRUE(journal.ok());
      auto changes = (*journal)->changes();
      ASSERT_EQ(changes.size(), 1u);
      changes[0].state = fuse::detail::PendingChange::State::sent;
      ASSERT_FALSE((*journal)->update(changes[0]));
    }
    auto file = service.addFile(kSite, contracts, c.name, c.onService);
    service.clearScripts();
    service.clearLog();
    mount();
    ASSERT_TRUE(settle());
    EXPECT_EQ(remoteFiles(contracts).count(c.name), 1u) << "one file never becomes two";
    EXPECT_EQ(service.fileContent(kSite, file), c.onService);
    EXPECT_EQ(service.file(kSite, file)->at("versionNo"), 1);
    std::size_t copies = 0;
    for (const auto& [name, content] : remoteFiles(contracts)) {
      if (name == c.name || name == "terms.txt" || name == "report.txt" || name == "sent.txt") continue;
      EXPECT_EQ(name.rfind("taken (conflict ", 0), 0u) << name;
      EXPECT_EQ(content, "sent once");
      ++copies;
    }
    EXPECT_EQ(copies, c.uploads) << "ours goes beside theirs as a conflict copy";
    EXPECT_EQ(uploads(), c.uploads);
  }
}

// 3. Unmounting with a written file still open keeps its bytes.
TEST_F(MountedRoomTest, UnmountWithAFileOpenForWritingKeepsItsBytes) {
  service.script(isUploadRequest, Reply::dropped(), -1);
  int fd = inMount([&] {
    int fd = ::open((mnt / "open.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(::write(fd, "still open", 10), 10);
    return fd;
  });
  ASSERT_GE(fd, 0);
  stopProvider();
  ::close(fd);
  service.clearScripts();
  mount();
  ASSERT_TRUE(settle());
  auto files = remoteFiles(root);
  ASSERT_EQ(files.count("open.txt"), 1u);
  EXPECT_EQ(files.find("open.txt")->second, "still open");
}

// 4. close() does not upload; a reader's close uploads nothing; partial
// contents never become versions.
TEST_F(MountedRoomTest, OnlyTheLastWritersCloseSendsAndOnlyOnce) {
  inMount([&] {
    int writer = ::open((mnt / "hello.txt").c_str(), O_WRONLY | O_TRUNC);
    EXPECT_GE(writer, 0);
    EXPECT_EQ(::write(writer, "part one, ", 10), 10);
    int other = ::dup(writer);
    ::close(other);  // a close of a duplicate
    int reader = ::open((mnt / "hello.txt").c_str(), O_RDONLY);
    char buf[32] = {};
    EXPECT_EQ(::read(reader, buf, sizeof buf), 10) << "readers see the local contents";
    ::close(reader);
    EXPECT_EQ(::write(writer, "part two", 8), 8);
    ::close(writer);
  });
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.fileContent(kSite, hello), "part one, part two");
  EXPECT_EQ(service.file(kSite, hello)->at("versionNo"), 2) << "one version for one save";
  EXPECT_EQ(uploads(), 1u);
}

TEST_F(MountedRoomTest, CopyingATreeOfSmallFilesLandsEveryFileOnce) {
  EXPECT_TRUE(inMount([&] {
    bool ok = true;
    for (int i = 0; i < 20; ++i) ok &= spill(mnt / "Archive" / ("f" + std::to_string(i) + ".txt"), std::to_string(i)) == 0;
    return ok;
  }));
  ASSERT_TRUE(settle());
  auto files = remoteFiles(archive);
  EXPECT_EQ(files.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    auto name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(files.count(name), 1u) << name;
    if (files.count(name)) {
      EXPECT_EQ(files.find(name)->second, std::to_string(i));
    }
  }
}

// 5. Save by "write a temporary file, rename it over the original".
TEST_P(OwnChangesTest, RenameOverTheOriginalKeepsItsIdentityAndAddsAVersion) {
  EXPECT_EQ(inMount([&] {
              int rc = spill(mnt / "Contracts" / ".report.txt.swp", "revised figures");
              return rc ? rc : (::rename((mnt / "Contracts" / ".report.txt.swp").c_str(),
                                         (mnt / "Contracts" / "report.txt").c_str()) == 0
                                    ? 0
                                    : errno);
            }),
            0);
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "report.txt"); }), "revised figures");
  ASSERT_TRUE(settle());
  auto file = service.file(kSite, report);
  ASSERT_TRUE(file) << "the original item is still there";
  EXPECT_EQ(file->at("fileName"), "report.txt");
  EXPECT_EQ(file->at("versionNo"), 2);
  EXPECT_EQ(service.fileContent(kSite, report), "revised figures");
  auto files = remoteFiles(contracts);
  EXPECT_EQ(files.size(), 2u) << "terms.txt and report.txt only";
  EXPECT_FALSE(files.count(".report.txt.swp"));
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }), (std::set<std::string>{"report.txt", "terms.txt"}));
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "report.txt"); }), "revised figures");
}

// A program that has the target open for writing keeps writing to the file
// it opened, as on a local disk: nothing it writes after the rename reaches
// the file that replaced it.
TEST_P(OwnChangesTest, RenameOverAFileOpenForWritingLeavesItsWriterWithTheReplacedFile) {
  auto [renamed, seenByWriter] = inMount([&] {
    int writer = ::open((mnt / "hello.txt").c_str(), O_RDWR | O_APPEND);
    EXPECT_EQ(::write(writer, "a", 1), 1);
    EXPECT_EQ(spill(mnt / "hello.tmp", "the new greeting\n"), 0);
    int err = ::rename((mnt / "hello.tmp").c_str(), (mnt / "hello.txt").c_str()) == 0 ? 0 : errno;
    EXPECT_EQ(::write(writer, "b", 1), 1);
    std::string seen = readFrom(writer);
    ::close(writer);
    return std::tuple{err, seen};
  });
  EXPECT_EQ(renamed, 0);
  EXPECT_EQ(seenByWriter, "hello, world\nab");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "the new greeting\n");
  EXPECT_FALSE(inMount([&] { return listNames(mnt); }).count("hello.tmp"));
  EXPECT_EQ(service.fileContent(kSite, hello), "the new greeting\n") << "the file keeps its identity";
  EXPECT_FALSE(remoteFiles(root).count("hello.tmp"));
}

// A program still writing the file it renamed over another writes on in the
// file it became, as on a local disk.
TEST_P(OwnChangesTest, AWriterOfTheSourceOfARenameOverWritesOnInTheFileItBecame) {
  auto [renamed, seen] = inMount([&] {
    int writer = ::open((mnt / "draft.txt").c_str(), O_CREAT | O_RDWR, 0644);
    EXPECT_EQ(::write(writer, "first ", 6), 6);
    int err = ::rename((mnt / "draft.txt").c_str(), (mnt / "hello.txt").c_str()) == 0 ? 0 : errno;
    EXPECT_EQ(::write(writer, "second", 6), 6);
    std::string seen = readFrom(writer);
    ::close(writer);
    return std::tuple{err, seen};
  });
  EXPECT_EQ(renamed, 0);
  EXPECT_EQ(seen, "first second");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "first second");
  EXPECT_FALSE(inMount([&] { return listNames(mnt); }).count("draft.txt"));
  EXPECT_EQ(service.fileContent(kSite, hello), "first second");
  EXPECT_FALSE(remoteFiles(root).count("draft.txt"));
}

TEST_P(OwnChangesTest, RenameOfAFileTheServiceHasOverAnotherRemovesTheSource) {
  EXPECT_EQ(inMount([&] {
              return ::rename((mnt / "Contracts" / "terms.txt").c_str(), (mnt / "Contracts" / "report.txt").c_str()) == 0
                         ? 0
                         : errno;
            }),
            0);
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }), (std::set<std::string>{"report.txt"}));
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.fileContent(kSite, report), "signed terms");
  EXPECT_EQ(service.file(kSite, report)->at("versionNo"), 2);
  EXPECT_FALSE(service.file(kSite, terms)) << "the renamed source is gone";
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }), (std::set<std::string>{"report.txt"}));
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "report.txt"); }), "signed terms");
}

// A save by "write a temporary file, rename it over the original" while
// other programs open and read the file again and again: as on a local
// disk, every open finds the old file or the new one, never nothing, and
// reads it whole; a program that holds the old file open reads it on.
struct ReplacedUnderReaders {
  const char* name;
  const char* file;  // hello.txt is on the service; another file is new
  bool uploadsFail;  // the file stays local meanwhile
  double kernelCacheSeconds;
  std::chrono::milliseconds listingLifetime;
};

void PrintTo(const ReplacedUnderReaders& c, std::ostream* out) { *out << c.name; }

class RenameOverUnderReadersTest : public EitherWayTest<std::tuple<ReplacedUnderReaders, OwnChanges>> {
 protected:
  const ReplacedUnderReaders& saves() const { return std::get<0>(GetParam()); }
  OwnChanges ownChanges() const override { return std::get<1>(GetParam()); }

  void SetUp() override {
    tune = [this](fuse::Settings& settings) {
      settings.kernelCacheSeconds = saves().kernelCacheSeconds;
      settings.listingLifetime = saves().listingLifetime;
    };
    EitherWayTest::SetUp();
  }
};

// The contents of the n-th save: told apart by their number and length, so
// that a piece of another save or a short read shows.
std::string savedVersion(int n) {
  return "version " + std::to_string(n) + "\n" + std::string(1000 + (n * 37) % 3000, static_cast<char>('a' + n % 26)) +
         "\nend of version " + std::to_string(n) + "\n";
}

// The number of the save these contents are whole, else nothing.
std::optional<int> wholeVersion(const std::string& contents) {
  int n = -1;
  if (std::sscanf(contents.c_str(), "version %d\n", &n) != 1 || n < 0) return std::nullopt;
  if (contents != savedVersion(n)) return std::nullopt;
  return n;
}

TEST_P(RenameOverUnderReadersTest, EveryOpenFindsTheOldFileOrTheNewOneWhole) {
  constexpr int kSaves = 200;
  constexpr int kReaders = 4;
  const auto target = mnt / saves().file;
  const bool onService = target.filename() == "hello.txt";
  std::atomic<int> refused{0};
  if (saves().uploadsFail) {
    service.script([&](const RecordedRequest& r) { return isUploadRequest(r) && ++refused > 0; }, Reply::dropped(), -1);
  }
  auto save = [&](int n) {
    const auto temporary = target.parent_path() / (".save-" + std::to_string(n) + ".tmp");
    int rc = spill(temporary, savedVersion(n));
    if (!rc) rc = ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    return rc;
  };
  // A program that opened the first save keeps reading it through every later one.
  ASSERT_EQ(inMount([&] { return save(0); }), 0);
  int holder = inMount([&] { return ::open(target.c_str(), O_RDONLY); });
  ASSERT_GE(holder, 0);

  struct Seen {
    int opens = 0;
    // What went wrong, by kind ("open: <error>", "a piece of a save"), with
    // how often.
    std::map<std::string, int> failures;
  };
  auto [saveFailures, seen] = inMount([&] {
    std::atomic<bool> saving{true};
    std::vector<std::future<Seen>> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.push_back(std::async(std::launch::async, [&] {
        Seen out;
        while (saving) {
          ++out.opens;
          int fd = ::open(target.c_str(), O_RDONLY);
          if (fd < 0) {
            ++out.failures[std::string("open: ") + std::strerror(errno)];
            continue;
          }
          auto contents = readFrom(fd);
          ::close(fd);
          if (!wholeVersion(contents)) ++out.failures["a piece of a save"];
        }
        return out;
      }));
    }
    std::vector<std::string> failedSaves;
    for (int n = 1; n < kSaves; ++n) {
      if (int rc = save(n)) failedSaves.push_back("save " + std::to_string(n) + ": " + std::strerror(rc));
    }
    saving = false;
    std::vector<Seen> all;
    for (auto& reader : readers) all.push_back(reader.get());
    return std::make_pair(failedSaves, all);
  }, kBusyWorkLimit);
  EXPECT_TRUE(saveFailures.empty()) << saveFailures.front();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_GT(seen[r].opens, 0);
    for (const auto& [what, times] : seen[r].failures)
      ADD_FAILURE() << "reader " << r << ": " << what << " (" << times << " of " << seen[r].opens << " opens)";
  }
  EXPECT_EQ(inMount([&] { return readFrom(holder); }), savedVersion(0));
  ::close(holder);
  EXPECT_EQ(inMount([&] { return slurp(target); }), savedVersion(kSaves - 1));

  service.clearScripts();
  ASSERT_TRUE(settle());
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_EQ(inMount([&] { return listNames(mnt); }),
            (std::set<std::string>{"Archive", "Contracts", "hello.txt", target.filename().string()}));
  EXPECT_EQ(inMount([&] { return slurp(target); }), savedVersion(kSaves - 1));
  auto files = remoteFiles(root);
  ASSERT_EQ(files.size(), onService ? 1u : 2u) << "no temporary file left on the service";
  EXPECT_EQ(files.find(target.filename().string())->second, savedVersion(kSaves - 1));
  if (onService) {
    EXPECT_EQ(service.fileContent(kSite, hello), savedVersion(kSaves - 1)) << "its identity kept";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Saves, RenameOverUnderReadersTest,
    ::testing::Combine(
        ::testing::Values(ReplacedUnderReaders{"FileOnTheServiceNoCaches", "hello.txt", false, 0, 0ms},
                          ReplacedUnderReaders{"FileOnTheServiceCachesAsMounted", "hello.txt", false, 1.0, 3000ms},
                          ReplacedUnderReaders{"NewFileLandingMeanwhileNoCaches", "notes.txt", false, 0, 0ms},
                          ReplacedUnderReaders{"NewFileLandingMeanwhileCachesAsMounted", "notes.txt", false, 1.0, 3000ms},
                          ReplacedUnderReaders{"NewFileStayingLocalNoCaches", "notes.txt", true, 0, 0ms},
                          ReplacedUnderReaders{"NewFileStayingLocalCachesAsMounted", "notes.txt", true, 1.0, 3000ms}),
        ::testing::Values(OwnChanges::unannounced, OwnChanges::announced)),
    [](const ::testing::TestParamInfo<std::tuple<ReplacedUnderReaders, OwnChanges>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + ownChangesName(std::get<1>(info.param));
    });

// A rename over a file gives the name and the new contents to the renamed
// file at one moment: the mount, asked meanwhile for the attributes of the
// file replaced (the fstat of a program that holds it open), answers with
// that file's own, and the program reads it whole on. The kernel keeps what
// it is told of an inode for a minute here.
TEST_F(MountedRoomTest, AFileReplacedByARenameKeepsItsOwnSizeForItsReaders) {
  stopProvider();
  tune = [](fuse::Settings& settings) { settings.kernelCacheSeconds = 60; };
  ASSERT_NO_FATAL_FAILURE(mount());
  const auto target = mnt / "hello.txt", temporary = mnt / ".hello.txt.tmp";
  const std::string old = "hello, world\n", fresh(5000, 'n');
  ASSERT_EQ(inMount([&] { return spill(temporary, fresh); }), 0);
  const int holder = inMount([&] { return ::open(target.c_str(), O_RDONLY); });
  ASSERT_GE(holder, 0);
  EXPECT_EQ(inMount([&] { return readFrom(holder); }), old);

  // The rename is held once the contents went over, before its name moves.
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  std::atomic<int> held{0}, waiting{0};
  fuse::detail::setRenameHookForTests([&held, &waiting, released](std::string_view step) {
    if (step == "contents swapped") {
      ++held;
      released.wait();
    } else if (step == "a request waits for a rename") {
      ++waiting;
    }
  });
  struct LetGo {
    std::promise<void>& promise;
    ~LetGo() {
      try {
        promise.set_value();
      } catch (const std::future_error&) {
      }
      fuse::detail::setRenameHookForTests(nullptr);
    }
  } atEnd{letGo};
  auto renamed =
      std::async(std::launch::async, [&] { return ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno; });
  ASSERT_TRUE(pumpUntil([&] { return held > 0; }));
  // The holder's fstat, asked of the mount rather than of the kernel's copy.
  auto stated = std::async(std::launch::async, [&] {
    struct statx stx {};
    return ::statx(holder, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &stx) == 0
               ? static_cast<long long>(stx.stx_size)
               : -1LL;
  });
  // Answered meanwhile, or waiting for the rename to end.
  ASSERT_TRUE(pumpUntil([&] { return stated.wait_for(0s) == std::future_status::ready || waiting > 0; }));
  letGo.set_value();
  ASSERT_TRUE(pumpUntil([&] {
    return renamed.wait_for(0s) == std::future_status::ready && stated.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(renamed.get(), 0);
  EXPECT_EQ(stated.get(), static_cast<long long>(old.size())) << "the replaced file's own size";
  EXPECT_EQ(inMount([&] { return readFrom(holder); }), old);
  EXPECT_EQ(inMount([&] {
              struct stat st {};
              return ::fstat(holder, &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
            }),
            static_cast<long long>(old.size()));
  ::close(holder);
  EXPECT_EQ(inMount([&] { return slurp(target); }), fresh);
}

// 6. touch of a new file.
TEST_F(MountedRoomTest, TouchingANewFileSucceedsAndItStaysLocalUntilItHasContents) {
  EXPECT_EQ(inMount([&] {
              int fd = ::open((mnt / "empty.txt").c_str(), O_CREAT | O_WRONLY, 0644);
              if (fd < 0) return errno;
              return ::close(fd) == 0 ? 0 : errno;
            }),
            0);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(inMount([&] { return listNames(mnt); }).count("empty.txt"));
  EXPECT_FALSE(remoteFiles(root).count("empty.txt"));
  EXPECT_EQ(inMount([&] { return spill(mnt / "empty.txt", "filled", O_WRONLY | O_APPEND); }), 0);
  ASSERT_TRUE(settle());
  auto files = remoteFiles(root);
  ASSERT_EQ(files.count("empty.txt"), 1u);
  EXPECT_EQ(files.find("empty.txt")->second, "filled");
}

// A file's date is what its last write (or a program that set it) made,
// before the service took it and after, as on a local disk: editors compare
// it before they save over a file, and copies that keep dates compare it
// with the original's. The service dates a version by its arrival.
TEST_F(MountedRoomTest, AFilesDateIsItsLastWritesBeforeAndAfterTheServiceTookIt) {
  using Clock = std::chrono::system_clock;
  auto sinceEpoch = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  };
  auto mtimeOf = [&](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(inMount([&] { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }), 0) << path;
    return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  };
  const auto draft = mnt / "draft.txt";
  std::atomic<bool> unreachable{true};
  std::atomic<int> refused{0};
  service.script([&](const RecordedRequest& r) { return unreachable && isUploadRequest(r) && ++refused > 0; },
                 Reply::dropped(), -1);
  const auto before = sinceEpoch(Clock::now());
  ASSERT_EQ(inMount([&] { return spill(draft, "first"); }), 0);
  const auto after = sinceEpoch(Clock::now());
  const auto written = mtimeOf(draft);
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
  ASSERT_TRUE(pumpUntil([&] { return refused >= 3; }));
  EXPECT_EQ(mtimeOf(draft), written) << "unchanged while it waits for the service";
  unreachable = false;
  ASSERT_TRUE(settle());
  ASSERT_EQ(remoteFiles(root).count("draft.txt"), 1u);
  EXPECT_EQ(mtimeOf(draft), written) << "the service took it; its date stays";

  EXPECT_EQ(inMount([&] { return spill(draft, " second", O_WRONLY | O_APPEND); }), 0);
  const auto appended = mtimeOf(draft);
  EXPECT_GT(appended, written);
  ASSERT_TRUE(settle());
  auto files = remoteFiles(root);
  ASSERT_EQ(files.count("draft.txt"), 1u);
  EXPECT_EQ(files.find("draft.txt")->second, "first second");
  EXPECT_EQ(mtimeOf(draft), appended);

  // A date a program sets (touch -d, cp -a) stays too, on a new file and on
  // one the service has.
  const timespec set[2] = {{0, UTIME_OMIT}, {1577934245, 0}};
  EXPECT_EQ(inMount([&] { return spill(mnt / "copy.txt", "copied"); }), 0);
  EXPECT_EQ(inMount([&] { return ::utimensat(AT_FDCWD, (mnt / "copy.txt").c_str(), set, 0) == 0 ? 0 : errno; }), 0);
  EXPECT_EQ(inMount([&] { return ::utimensat(AT_FDCWD, (mnt / "hello.txt").c_str(), set, 0) == 0 ? 0 : errno; }),
            0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(mtimeOf(mnt / "copy.txt"), std::chrono::seconds(1577934245));
  EXPECT_EQ(mtimeOf(mnt / "hello.txt"), std::chrono::seconds(1577934245));
}

// Whether a thread of this process sits in a rename system call now.
bool inRename(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && (number == SYS_rename || number == SYS_renameat || number == SYS_renameat2);
}

// Programs rename what they have just written (a download's partial file, a
// save through a temporary file). A file on its way to the service under its
// first name takes the new one once the service answered: the rename waits
// for that instead of failing.
TEST_P(OwnChangesTest, AFileRenamedWhileTheServiceTakesItGetsItsNewName) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> uploads{0};
  service.setRequestObserver([&, released](const RecordedRequest& r) {
    // The first upload is held at its start.
    if (isUploadRequest(r) && r.apiPath.find("/upload-session/request") != std::string::npos && uploads++ == 0) {
      released.wait();
    }
  });
  ASSERT_EQ(inMount([&] { return spill(mnt / "report.part", "the report"); }), 0);
  ASSERT_TRUE(pumpUntil([&] { return uploads > 0; })) << "on its way under its first name";

  std::atomic<pid_t> renamer{0};
  auto renamed = std::async(std::launch::async, [&] {
    renamer = static_cast<pid_t>(::syscall(SYS_gettid));
    return ::rename((mnt / "report.part").c_str(), (mnt / "Archive" / "report.txt").c_str()) == 0 ? 0 : errno;
  });
  // The service answers only once the rename waits for it.
  ASSERT_TRUE(pumpUntil([&] {
    return renamed.wait_for(0s) == std::future_status::ready || (renamer && inRename(renamer));
  }));
  release.set_value();
  ASSERT_TRUE(pumpUntil([&] { return renamed.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(renamed.get(), 0);
  ASSERT_TRUE(settle());
  service.setRequestObserver(nullptr);

  EXPECT_FALSE(remoteFiles(root).count("report.part"));
  auto files = remoteFiles(archive);
  ASSERT_EQ(files.count("report.txt"), 1u);
  EXPECT_EQ(files.find("report.txt")->second, "the report");
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_FALSE(inMount([&] { return listNames(mnt); }).count("report.part"));
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Archive" / "report.txt"); }), "the report");
  EXPECT_EQ(uploads.load(), 1) << "sent once";
}

// Without the service, folders show as they were last seen, and what is kept
// here stays readable and writable; a folder never seen is an error, not an
// empty folder. Changes made meanwhile land once the service is back.
TEST_F(MountedRoomTest, WhileTheServiceCannotBeReachedFoldersShowAsLastSeen) {
  const std::set<std::string> contractsNames{"report.txt", "terms.txt"};
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }), contractsNames);
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "terms.txt"); }), "signed terms");

  std::atomic<bool> down{true};
  service.script([&](const RecordedRequest&) { return down.load(); }, Reply::dropped(), -1);
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }), contractsNames);
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "terms.txt"); }), "signed terms");
  EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "offline.txt", "written offline"); }), 0);
  EXPECT_TRUE(inMount([&] { return listNames(mnt / "Contracts"); }).count("offline.txt"));
  const int neverSeen = inMount([&] {
    std::error_code ec;
    fs::directory_iterator it(mnt / "Archive", ec);
    return ec.value();
  });
  EXPECT_NE(neverSeen, 0) << "a folder never listed cannot show as empty";

  down = false;
  service.clearScripts();
  ASSERT_TRUE(settle());
  auto files = remoteFiles(contracts);
  ASSERT_EQ(files.count("offline.txt"), 1u);
  EXPECT_EQ(files.find("offline.txt")->second, "written offline");
  EXPECT_TRUE(inMount([&] { return listNames(mnt / "Archive"); }).empty());
}

// 8. An open writer follows a rename and a move.
TEST_P(OwnChangesTest, AnOpenWriterFollowsRenameAndMove) {
  inMount([&] {
    int fd = ::open((mnt / "hello.txt").c_str(), O_WRONLY | O_TRUNC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "first ", 6), 6);
    EXPECT_EQ(::rename((mnt / "hello.txt").c_str(), (mnt / "Archive" / "greeting.txt").c_str()), 0);
    EXPECT_EQ(::write(fd, "second", 6), 6);
    ::close(fd);
  });
  ASSERT_TRUE(settle());
  auto file = service.file(kSite, hello);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->at("fileName"), "greeting.txt");
  EXPECT_EQ(file->at("folderId"), archive);
  EXPECT_EQ(service.fileContent(kSite, hello), "first second");
  EXPECT_FALSE(remoteFiles(root).count("hello.txt"));
  EXPECT_FALSE(remoteFiles(root).count("greeting.txt"));
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_FALSE(inMount([&] { return listNames(mnt); }).count("hello.txt"));
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Archive" / "greeting.txt"); }), "first second");
}

TEST_P(OwnChangesTest, AMoveWithANewNameWhoseSecondStepFailsIsUndone) {
  service.script(
      [](const RecordedRequest& r) {
        return r.method == "PUT" && r.apiPath == "/sites/7/items" && r.json().value("action", "") == "move";
      },
      Reply::serviceError(500, 50000, "move failed"), -1);
  int err = inMount([&] {
    return ::rename((mnt / "hello.txt").c_str(), (mnt / "Archive" / "greeting.txt").c_str()) == 0 ? 0 : errno;
  });
  EXPECT_NE(err, 0);
  auto file = service.file(kSite, hello);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->at("fileName"), "hello.txt") << "the rename was undone";
  EXPECT_EQ(file->at("folderId"), root);
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_TRUE(inMount([&] { return listNames(mnt); }).count("hello.txt"));
  EXPECT_FALSE(inMount([&] { return listNames(mnt / "Archive"); }).count("greeting.txt"));
}

// Names compare without letter case, as on the service; a rename that
// changes only the case is a rename all the same, and a folder cannot go
// into itself under another spelling of its name.
TEST_P(OwnChangesTest, ARenameChangingOnlyLetterCaseReachesTheService) {
  EXPECT_EQ(inMount([&] { return ::rename((mnt / "hello.txt").c_str(), (mnt / "Hello.TXT").c_str()) == 0 ? 0 : errno; }),
            0);
  EXPECT_EQ(inMount([&] { return ::rename((mnt / "Contracts").c_str(), (mnt / "CONTRACTS").c_str()) == 0 ? 0 : errno; }),
            0);
  EXPECT_EQ(service.file(kSite, hello)->at("fileName"), "Hello.TXT");
  EXPECT_EQ(service.folder(kSite, contracts)->at("folderName"), "CONTRACTS");
  ASSERT_TRUE(ownChangesHandled());
  auto names = inMount([&] { return listNames(mnt); });
  EXPECT_TRUE(names.count("Hello.TXT") && names.count("CONTRACTS")) << "the new names show";
  EXPECT_FALSE(names.count("hello.txt") || names.count("Contracts"));

  service.clearLog();
  for (const auto* into : {"contracts/Contracts", "CONTRACTS/Inner"}) {
    EXPECT_EQ(inMount([&] { return ::rename((mnt / "CONTRACTS").c_str(), (mnt / into).c_str()) == 0 ? 0 : errno; }),
              EINVAL)
        << into;
  }
  EXPECT_TRUE(service.requests("PUT", "/").empty()) << "nothing went to the service";
  EXPECT_EQ(service.folder(kSite, contracts)->at("parentId"), root);
}

// A write the local disk takes only part of (a full disk, a file-size limit
// of this process) counts what it wrote: the writer learns how far it got,
// and the service gets what the mount shows. The limit is this process's
// (the provider's); the writer is a child that lifts it for itself.
TEST_F(MountedRoomTest, AWriteTheDiskTakesOnlyPartOfCountsWhatItWrote) {
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "hello, world\n");  // its contents are kept here
  constexpr rlim_t kLimit = 100000;  // within one request of the kernel (at most 128 KiB)
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kLimit) GTEST_SKIP() << "file size limit too low";
  const std::string script = "ulimit -S -f unlimited && exec dd if=/dev/zero of=\"$0\" bs=131072 count=1 conv=notrunc 2>/dev/null";
  const std::string target = (mnt / "hello.txt").string();
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lowered = own;
  lowered.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  int status = inMount([&] {
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), target.c_str(), nullptr};
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
  });
  ::setrlimit(RLIMIT_FSIZE, &own);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the rest of the write failed";
  ASSERT_TRUE(settle());
  const std::string shown = inMount([&] { return slurp(mnt / "hello.txt"); });
  EXPECT_TRUE(shown == std::string(kLimit, '\0')) << shown.size() << " bytes shown";
  const auto landed = service.fileContent(kSite, hello).value_or("");
  EXPECT_TRUE(landed == shown) << "the service holds " << landed.size() << " bytes";
}

// Space reserved ahead of writes (fallocate) is a change only when it makes
// the file longer; punching holes is not offered.
TEST_F(MountedRoomTest, SpaceReservedAheadOfWritesChangesOnlyAFileItMakesLonger) {
  auto [made, grown, kept, punched] = inMount([&] {
    int fd = ::open((mnt / "space.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    int a = ::fallocate(fd, 0, 0, 65536) == 0 ? 0 : errno;
    ::close(fd);
    fd = ::open((mnt / "hello.txt").c_str(), O_WRONLY);
    int b = ::fallocate(fd, 0, 0, 100) == 0 ? 0 : errno;
    ::close(fd);
    fd = ::open((mnt / "Contracts" / "terms.txt").c_str(), O_WRONLY);
    int c = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 65536) == 0 ? 0 : errno;
    int d = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4) == 0 ? 0 : errno;
    ::close(fd);
    return std::tuple{a, b, c, d};
  });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(grown, 0);
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(punched, EOPNOTSUPP);
  ASSERT_TRUE(settle());
  EXPECT_EQ(inMount([&] { return fs::file_size(mnt / "space.bin"); }), 65536u);
  auto files = remoteFiles(root);
  auto space = files.find("space.bin");
  ASSERT_NE(space, files.end());
  EXPECT_TRUE(space->second == std::string(65536, '\0')) << space->second.size() << " bytes on the service";
  EXPECT_EQ(service.fileContent(kSite, hello), "hello, world\n" + std::string(87, '\0'));
  EXPECT_EQ(service.fileContent(kSite, terms), "signed terms");
  EXPECT_EQ(uploads(), 2u) << "only the files made longer are sent";
}

// A file removed while a program has it open for writing, before it wrote
// anything, keeps its contents for that program; nothing more is sent.
TEST_P(OwnChangesTest, AFileOpenForWritingKeepsItsContentsWhenRemoved) {
  auto [removed, before, after] = inMount([&] {
    int fd = ::open((mnt / "hello.txt").c_str(), O_RDWR);
    int gone = ::unlink((mnt / "hello.txt").c_str()) == 0 ? 0 : errno;
    std::string first = readFrom(fd);
    EXPECT_EQ(::pwrite(fd, "HELLO", 5, 0), 5);
    std::string second = readFrom(fd);
    ::close(fd);
    return std::tuple{gone, first, second};
  });
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(before, "hello, world\n");
  EXPECT_EQ(after, "HELLO, world\n");
  ASSERT_TRUE(settle());
  EXPECT_FALSE(service.file(kSite, hello)) << "the removal reached the service";
  EXPECT_EQ(uploads(), 0u);
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_FALSE(inMount([&] { return listNames(mnt); }).count("hello.txt"));
}

// 9. Contents are downloaded once per version; touch and truncation need none.
TEST_F(MountedRoomTest, ReopeningTouchingAndOverwritingDownloadNothingMore) {
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "hello, world\n");
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "hello, world\n");
  EXPECT_EQ(downloadsOf(hello), 1u);
  inMount([&] {
    int fd = ::open((mnt / "Contracts" / "terms.txt").c_str(), O_WRONLY | O_CREAT, 0644);  // touch
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::futimens(fd, nullptr), 0);
    ::close(fd);
  });
  EXPECT_EQ(downloadsOf(terms), 0u);
  EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "report.txt", "replaced"); }), 0);
  EXPECT_EQ(downloadsOf(report), 0u) << "a truncating open needs no old contents";
  EXPECT_EQ(inMount([&] { return spill(mnt / "hello.txt", "more\n", O_WRONLY | O_APPEND); }), 0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.fileContent(kSite, hello), "hello, world\nmore\n");
  EXPECT_EQ(downloadsOf(hello), 1u) << "the append reused the kept contents";
  // What was sent is the kept copy of the new version.
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "hello, world\nmore\n");
  EXPECT_EQ(downloadsOf(hello), 1u);
}

// A copied tree (cp -r): folders answer at once, what is made in them
// waits for them, and every folder and file lands once, in its own folder,
// also when the answer to a folder's creation is lost on the way.
TEST_F(MountedRoomTest, ACopiedTreeLandsOnceEachInItsFolder) {
  service.script("PUT", "/sites/7/folders/" + std::to_string(archive), Reply::dropped());
  const std::vector<std::string> batches{"batch0", "batch1", "batch2"};
  EXPECT_EQ(inMount([&] {
              for (const auto& batch : batches) {
                auto dir = mnt / "Archive" / batch;
                if (::mkdir(dir.c_str(), 0755) != 0) return errno;
                for (int f = 0; f < 4; ++f) {
                  if (int e = spill(dir / ("f" + std::to_string(f) + ".txt"), batch + "-" + std::to_string(f))) return e;
                }
                if (::mkdir((dir / "deep").c_str(), 0755) != 0) return errno;
                if (int e = spill(dir / "deep" / "x.txt", "deep in " + batch)) return e;
              }
              return 0;
            }),
            0);
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Archive" / "batch1"); }),
            (std::set<std::string>{"deep", "f0.txt", "f1.txt", "f2.txt", "f3.txt"}));
  ASSERT_TRUE(settle());
  std::multiset<std::string> made;
  for (const auto& folder : service.subfolders(kSite, archive)) {
    const auto name = folder["folderName"].get<std::string>();
    made.insert(name);
    const auto id = folder["folderId"].get<std::int64_t>();
    std::multimap<std::string, std::string> expected;
    for (int f = 0; f < 4; ++f) expected.emplace("f" + std::to_string(f) + ".txt", name + "-" + std::to_string(f));
    EXPECT_EQ(remoteFiles(id), expected) << name;
    auto deep = service.subfolders(kSite, id);
    ASSERT_EQ(deep.size(), 1u) << name;
    EXPECT_EQ(deep[0]["folderName"], "deep");
    EXPECT_EQ(remoteFiles(deep[0]["folderId"].get<std::int64_t>()),
              (std::multimap<std::string, std::string>{{"x.txt", "deep in " + name}}));
  }
  EXPECT_EQ(made, std::multiset<std::string>(batches.begin(), batches.end()));
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Archive" / "batch2" / "deep" / "x.txt"); }), "deep in batch2");
}

// 10. What tools expect of a file system.
TEST_F(MountedRoomTest, FileSystemBasicsToolsRelyOn) {
  struct statvfs st {};
  ASSERT_EQ(inMount([&] { return ::statvfs(mnt.c_str(), &st); }), 0);
  EXPECT_GT(st.f_blocks, 0u);
  EXPECT_GT(st.f_bsize, 0u);
  EXPECT_EQ(inMount([&] { return ::chmod((mnt / "hello.txt").c_str(), 0600) == 0 ? 0 : errno; }), 0);
  EXPECT_EQ(inMount([&] { return ::chown((mnt / "hello.txt").c_str(), ::getuid(), ::getgid()) == 0 ? 0 : errno; }), 0);
  EXPECT_EQ(inMount([&] { return ::symlink("hello.txt", (mnt / "link").c_str()) == 0 ? 0 : errno; }), EPERM);
  EXPECT_EQ(inMount([&] { return ::link((mnt / "hello.txt").c_str(), (mnt / "hard").c_str()) == 0 ? 0 : errno; }),
            EPERM);
  EXPECT_EQ(inMount([&] { return ::mkfifo((mnt / "fifo").c_str(), 0644) == 0 ? 0 : errno; }), EPERM);
  // Names compare as the service compares them.
  EXPECT_EQ(inMount([&] {
              int fd = ::open((mnt / "HELLO.TXT").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
              if (fd >= 0) ::close(fd);
              return fd >= 0 ? 0 : errno;
            }),
            EEXIST);
  EXPECT_EQ(inMount([&] { return ::mkdir((mnt / "archive").c_str(), 0755) == 0 ? 0 : errno; }), EEXIST);
  ASSERT_TRUE(settle());
  EXPECT_EQ(remoteFiles(root).size(), 1u);
  EXPECT_EQ(service.subfolders(kSite, root).size(), 2u);
}

// ---------------------------------------------------------------------------
// A room shared with others: another user works in it (through the double)
// while changes made here wait for the service.


// Work saved into a folder that another user removes before it landed is
// sent as new items, in its folders made again; what was not changed here
// follows the removal.
TEST_F(MountedRoomTest, WorkSavedIntoAFolderRemovedElsewhereIsSentAgainInItsTreeMadeAgain) {
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  auto held = service.hold([](const RecordedRequest& r) { return isUploadRequest(r) || isFolderCreate(r); });
  EXPECT_EQ(inMount([&] {
              int rc = spill(mnt / "Contracts" / "plan.txt", "the plan");
              if (!rc) rc = spill(mnt / "Contracts" / "terms.txt", "amended terms");
              if (!rc) rc = ::mkdir((mnt / "Contracts" / "Drafts").c_str(), 0755) == 0 ? 0 : errno;
              if (!rc) rc = spill(mnt / "Contracts" / "Drafts" / "idea.txt", "an idea");
              return rc;
            }),
            0);
  ASSERT_TRUE(pumpUntil([&] { return held->held() >= 3; }));
  ASSERT_TRUE(service.removeFolder(kSite, contracts));
  held->release();
  ASSERT_TRUE(settle()) << "the changes are never tried for ever";

  auto made = folderNamed(service, root, "Contracts");
  ASSERT_TRUE(made) << "the folder is made again";
  EXPECT_NE(*made, contracts);
  auto files = remoteFiles(*made);
  EXPECT_EQ(files, (std::multimap<std::string, std::string>{{"plan.txt", "the plan"}, {"terms.txt", "amended terms"}}))
      << "report.txt, unchanged here, follows the removal";
  auto drafts = folderNamed(service, *made, "Drafts");
  ASSERT_TRUE(drafts);
  EXPECT_EQ(remoteFiles(*drafts), (std::multimap<std::string, std::string>{{"idea.txt", "an idea"}}));
  EXPECT_EQ(inMount([&] { return treeOf(mnt / "Contracts"); }),
            (std::map<std::string, std::string>{{"Drafts/", ""},
                                                {"Drafts/idea.txt", "an idea"},
                                                {"plan.txt", "the plan"},
                                                {"terms.txt", "amended terms"}}));
  EXPECT_EQ(filesIn(home_ / "recovered"), 0u);
  // The user is told that the folder was made again.
  ASSERT_TRUE(desktop.waitFor(1));
  bool told = false;
  for (const auto& shown : desktop.shown())
    told |= shown.summary.find("a folder made again") != std::string::npos &&
            shown.body.find("\"Contracts\"") != std::string::npos;
  EXPECT_TRUE(told);
}

// A file edited here while another user removes it keeps showing its local
// contents while it waits, and goes to the service as a new file.
TEST_F(MountedRoomTest, AFileEditedHereWhileRemovedElsewhereKeepsShowingAndIsSentAsNew) {
  auto held = service.hold(isUploadRequest);
  EXPECT_EQ(inMount([&] { return spill(mnt / "hello.txt", "my greeting\n"); }), 0);
  ASSERT_TRUE(pumpUntil([&] { return held->held() >= 1; }));
  ASSERT_TRUE(service.removeFile(kSite, hello));
  EXPECT_TRUE(inMount([&] { return listNames(mnt); }).count("hello.txt"));
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "my greeting\n");
  held->release();
  ASSERT_TRUE(settle());
  EXPECT_EQ(remoteFiles(root), (std::multimap<std::string, std::string>{{"hello.txt", "my greeting\n"}}));
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "my greeting\n");
  EXPECT_EQ(filesIn(home_ / "recovered"), 0u);
}

// While the service cannot be reached at all, the extension answers every
// look-up with "no such item": that is no removal. An edit of a file and a
// file in a folder wait and land as they are once the service is back; no
// folder is made again, no file sent as new.
TEST_F(MountedRoomTest, AnOutageIsNoRemovalElsewhere) {
  std::atomic<bool> down{true};
  std::atomic<int> refused{0};
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }).size(), 2u);
  service.script([&](const RecordedRequest&) { return down && ++refused > 0; }, Reply::dropped(), -1);
  EXPECT_EQ(inMount([&] {
              int rc = spill(mnt / "hello.txt", "edited offline\n");
              if (!rc) rc = spill(mnt / "Contracts" / "offline.txt", "written offline");
              return rc;
            }),
            0);
  // Tried (and checked against the service) several times meanwhile.
  ASSERT_TRUE(pumpUntil([&] { return refused >= 20; }));
  down = false;
  service.clearScripts();
  ASSERT_TRUE(settle());
  EXPECT_EQ(remoteFiles(root), (std::multimap<std::string, std::string>{{"hello.txt", "edited offline\n"}}));
  EXPECT_EQ(service.file(kSite, hello)->at("versionNo"), 2) << "a new version of the item, not a new file";
  EXPECT_EQ(service.subfolders(kSite, root).size(), 2u) << "no folder made again";
  EXPECT_EQ(remoteFiles(contracts).count("offline.txt"), 1u);
  EXPECT_EQ(filesIn(home_ / "recovered"), 0u);
}

// A lapsed sign-in: the extension answers every identifier with its root
// placeholder and takes nothing. The pending edit waits for a new sign-in
// (no conflict copy named after the placeholder, nothing recovered), the
// user is told once, and after the sign-in the edit lands as it was.
TEST_F(MountedRoomTest, AnEditPendingWhileTheSignInLapsedWaitsAndLandsAfterTheNextSignIn) {
  service.script(isUploadRequest, Reply::dropped(), -1);
  EXPECT_EQ(inMount([&] { return spill(mnt / "hello.txt", "edited before the sign-in lapsed\n"); }), 0);
  EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "new.txt", "written before the sign-in lapsed"); }), 0);
  ASSERT_TRUE(pumpUntil([&] { return uploads() >= 4; })) << "both tried (and failed) before the restart";
  stopProvider();

  // The token is revoked: the service answers 401 to everything, and the
  // extension starts in its "must log in" state.
  service.clearScripts();
  service.script([](const RecordedRequest&) { return true; }, Reply::serviceError(401, 40100, "token revoked"), -1);
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  signedIn = false;
  mount();
  ASSERT_TRUE(desktop.waitFor(1));
  auto shown = desktop.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].summary.find("waiting for sign-in"), std::string::npos) << shown[0].summary;
  // The queue keeps asking (a retry after each look) and keeps the change as it was.
  const auto attemptsSeen = [&] {
    auto journal = fuse::detail::Journal::open(home_ / "cache" / "journal.sqlite");
    if (!journal.ok()) return 0;
    auto changes = (*journal)->changes();
    return changes.size() == 2 ? std::min(changes[0].attempts, changes[1].attempts) : 0;
  };
  const int before = attemptsSeen();
  ASSERT_TRUE(pumpUntil([&] { return attemptsSeen() >= before + 3; }));
  {
    auto journal = fuse::detail::Journal::open(home_ / "cache" / "journal.sqlite");
    ASSERT_TRUE(journal.ok());
    auto changes = (*journal)->changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].kind, fuse::detail::PendingChange::Kind::modify);
    EXPECT_EQ(changes[0].name, "hello.txt");
    EXPECT_EQ(changes[0].item, "file-7-" + std::to_string(hello) + "-" + std::to_string(root));
    EXPECT_EQ(changes[1].kind, fuse::detail::PendingChange::Kind::create);
    EXPECT_EQ(changes[1].name, "new.txt");
  }
  EXPECT_EQ(desktop.shown().size(), 1u) << "told once";
  stopProvider();

  // Signed in again.
  service.clearScripts();
  signedIn = true;
  mount();
  ASSERT_TRUE(settle());
  EXPECT_EQ(remoteFiles(root), (std::multimap<std::string, std::string>{{"hello.txt", "edited before the sign-in lapsed\n"}}));
  EXPECT_EQ(service.file(kSite, hello)->at("versionNo"), 2);
  EXPECT_EQ(remoteFiles(contracts).count("new.txt"), 1u);
  EXPECT_EQ(filesIn(home_ / "recovered"), 0u);
}

// What the notices say was kept in the recovery folder: path -> its bytes.
std::map<std::string, std::string> keptAsTold(const corvane::testing::NotificationService& desktop,
                                              const fs::path& recovered) {
  std::map<std::string, std::string> kept;
  for (const auto& shown : desktop.shown()) {
    EXPECT_NE(shown.summary.find("kept in the recovery folder"), std::string::npos) << shown.summary;
    const auto at = shown.body.find(recovered.string());
    EXPECT_NE(at, std::string::npos) << shown.body;
    if (at == std::string::npos) continue;
    const auto path = shown.body.substr(at);
    kept[path] = fs::is_directory(path) ? std::string("(folder)") : slurp(path);
  }
  return kept;
}

// Two files of one name in two folders refused for good at once: each keeps
// its bytes in the recovery folder, under its path in the room, and each
// notice names the path it really got.
TEST_F(MountedRoomTest, FilesOfOneNameRefusedAtOnceEachKeepTheirBytesInTheRecoveryFolder) {
  service.addFolder(kSite, root, "Q1");
  service.addFolder(kSite, root, "Q2");
  auto held = service.hold(isUploadRequest);
  service.script(isUploadRequest, Reply::serviceError(403, 22041, "this file type is restricted"), -1);
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  EXPECT_EQ(inMount([&] { return spill(mnt / "Q1" / "Notes.txt", "notes of Q1"); }), 0);
  EXPECT_EQ(inMount([&] { return spill(mnt / "Q2" / "Notes.txt", "notes of Q2"); }), 0);
  ASSERT_TRUE(held->waitForHeld(2, 60s));
  held->release();  // both refused in the same moment
  ASSERT_TRUE(settle());
  ASSERT_TRUE(desktop.waitFor(2));
  auto kept = keptAsTold(desktop, home_ / "recovered");
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& [path, bytes] : kept) {
    const auto folder = fs::path(path).parent_path().filename().string();
    EXPECT_EQ(fs::path(path).filename(), "Notes.txt") << path;
    EXPECT_EQ(bytes, "notes of " + folder) << path;
  }
  EXPECT_EQ(filesIn(home_ / "recovered"), 2u);
  EXPECT_FALSE(inMount([&] { return listNames(mnt / "Q1"); }).count("Notes.txt"));
}

// What the provider writes on standard error while it lives.
class CapturedLog {
 public:
  explicit CapturedLog(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedLog() { stop(); }
  // Stops capturing; the lines written so far.
  std::vector<std::string> stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::vector<std::string> lines;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// The lines holding `text`, of `level` ("info: ", "notice: ", ...) or, without
// one, of any level above info.
inline std::size_t linesWith(const std::vector<std::string>& lines, const std::string& text,
                             const std::string& level = {}) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    if (line.find(text) == std::string::npos) return false;
    return level.empty() ? line.find(" info: ") == std::string::npos : line.find(" " + level) != std::string::npos;
  }));
}

// A folder whose name the service refuses (it answers everything else): the
// extension reports the failure as "unreachable", as it reports an outage
// or a request lost on its way. The service answered the listing right
// after: it goes once more at once (a lost request looks the same), then
// it is refused, told once and never tried again; the folder and what was
// saved in it go to the recovery folder, and an eject does not wait.
TEST_F(MountedRoomTest, AFolderWhoseNameTheServiceRefusesGoesToTheRecoveryFolderWithWhatWasSavedInIt) {
  std::atomic<int> refused{0};
  service.script(
      [&](const RecordedRequest& r) {
        if (r.method != "PUT") return false;
        auto body = r.json();
        if (!body.is_object() || body.value("action", "") != "add" || !body["parameters"].is_array()) return false;
        const bool colon = body["parameters"][0].value("name", "").find(':') != std::string::npos;
        return colon && ++refused > 0;
      },
      Reply::serviceError(400, 40010, "the name holds characters that are not allowed"), -1);
  // Held until something is saved in it.
  auto held = service.hold(isFolderCreate);
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  CapturedLog log(home_ / "provider.log");
  EXPECT_EQ(inMount([&] { return ::mkdir((mnt / "Q1: plans").c_str(), 0755) == 0 ? 0 : errno; }), 0);
  EXPECT_EQ(inMount([&] { return spill(mnt / "Q1: plans" / "x.txt", "2\n"); }), 0);
  EXPECT_EQ(inMount([&] { return ::mkdir((mnt / "Q1: plans" / "sub").c_str(), 0755) == 0 ? 0 : errno; }), 0);
  EXPECT_EQ(inMount([&] { return spill(mnt / "Q1: plans" / "sub" / "y.txt", "3\n"); }), 0);
  ASSERT_TRUE(held->waitForHeld(1, 60s));
  held->release();
  ASSERT_TRUE(settle()) << "never tried for ever";
  ASSERT_TRUE(desktop.waitFor(1));
  const auto lines = log.stop();
  auto kept = keptAsTold(desktop, home_ / "recovered");
  ASSERT_EQ(kept.size(), 1u);
  const fs::path folder = kept.begin()->first;
  EXPECT_EQ(folder.filename(), "Q1: plans");
  EXPECT_EQ(slurp(folder / "x.txt"), "2\n");
  EXPECT_EQ(slurp(folder / "sub" / "y.txt"), "3\n");
  EXPECT_EQ(refused.load(), 2) << "sent once more at once, then never again";
  EXPECT_EQ(linesWith(lines, "creating the folder \"Q1: plans\"", "info: "), 2u);
  EXPECT_EQ(linesWith(lines, "Q1: plans"), 1u) << "told once:\n" << ::testing::PrintToString(lines);
  EXPECT_EQ(service.subfolders(kSite, root).size(), 2u) << "nothing made on the service";
  EXPECT_FALSE(inMount([&] { return listNames(mnt); }).count("Q1: plans"));
  EXPECT_EQ(host->pendingChanges(), 0u);
}

// A folder made while the service cannot be reached: its create fails as
// "unreachable", as a refusal does, but so does the listing that tells them
// apart. It is tried again, and lands with what was saved in it once the
// service is back; nothing goes to the recovery folder.
TEST_F(MountedRoomTest, AFolderMadeWhileTheServiceCannotBeReachedLandsOnceItIsBack) {
  std::atomic<bool> down{false};
  std::atomic<int> checks{0};
  service.script([&](const RecordedRequest& r) { return down && isFolderCreate(r); }, Reply::dropped(), -1);
  service.script([&](const RecordedRequest& r) { return down && r.method == "GET" && ++checks > 0; }, Reply::dropped(),
                 -1);
  auto held = service.hold(isFolderCreate);
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  EXPECT_EQ(inMount([&] { return ::mkdir((mnt / "Plans").c_str(), 0755) == 0 ? 0 : errno; }), 0);
  EXPECT_EQ(inMount([&] { return spill(mnt / "Plans" / "x.txt", "2\n"); }), 0);
  ASSERT_TRUE(held->waitForHeld(1, 60s));
  down = true;
  held->release();
  // The service is asked again and again while it does not answer.
  ASSERT_TRUE(pumpUntil([&] { return checks >= 3; }));
  EXPECT_EQ(host->pendingChanges(), 2u);
  down = false;
  ASSERT_TRUE(settle());
  auto plans = folderNamed(service, root, "Plans");
  ASSERT_TRUE(plans) << "the folder lands once the service is back";
  EXPECT_EQ(remoteFiles(*plans), (std::multimap<std::string, std::string>{{"x.txt", "2\n"}}));
  EXPECT_EQ(filesIn(home_ / "recovered"), 0u);
  EXPECT_TRUE(desktop.shown().empty());
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Plans" / "x.txt"); }), "2\n");
}


// After a local edit of report.txt met another user's version: theirs is
// the file, ours a conflict copy beside it, on the service and in the mount.
// `version`: the report's version number then (ours may have gone on top of
// theirs before theirs was made current again).
void expectConflictCopy(MountedRoomTest& test, corvane::testsupport::ServiceDouble& service, std::int64_t contracts,
                        std::int64_t report, const fs::path& mnt, const std::string& ours, const std::string& theirs,
                        int version = 2) {
  EXPECT_EQ(service.fileContent(kSite, report), theirs) << "the other user's version is not overwritten";
  EXPECT_EQ(service.file(kSite, report)->at("versionNo"), version);
  std::optional<std::string> copy;
  for (const auto& f : service.files(kSite, contracts)) {
    auto name = f["fileName"].get<std::string>();
    if (isConflictCopyOf(name, "report", ".txt")) {
      EXPECT_FALSE(copy) << "one conflict copy";
      copy = name;
      EXPECT_EQ(service.fileContent(kSite, f["fileId"].get<std::int64_t>()), ours);
    }
  }
  ASSERT_TRUE(copy) << "the local edit goes to the service as a conflict copy";
  (void)test;
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "report.txt"); }), theirs);
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / *copy); }), ours);
}

TEST_F(MountedRoomTest, AnEditWhoseVersionMovedOnWhileItWaitedBecomesAConflictCopy) {
  // The upload's answer is lost, so the edit may have reached the service;
  // meanwhile another user saves their version: of another size, or of the
  // very size of ours (only the bytes tell it from ours then).
  bool first = true;
  for (const std::string theirs : {"their figures", "My Figures"}) {
    SCOPED_TRACE(theirs);
    const std::string ours = "my figures";
    corvane::testing::NotificationService desktop;
    ASSERT_TRUE(desktop.ready());
    if (!std::exchange(first, false)) {
      report = service.addFile(kSite, contracts, "report.txt", "quarterly figures");
      ASSERT_TRUE(pumpUntil([&] { return inMount([&] { return listNames(mnt / "Contracts"); }).count("report.txt"); }));
    }
    std::atomic<bool> unreachable{true};
    std::atomic<int> refused{0};
    service.script([&](const RecordedRequest& r) { return unreachable && isUploadRequest(r) && ++refused > 0; },
                   Reply::dropped(), -1);
    EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "report.txt", ours); }), 0);
    ASSERT_TRUE(pumpUntil([&] { return refused >= 1; }));
    ASSERT_TRUE(service.addVersion(kSite, report, theirs));
    // An attempt whose look at the report came before theirs may be on its
    // way still: it fails too, so the attempt that reaches the service
    // looked after theirs was saved.
    const int before = refused;
    ASSERT_TRUE(pumpUntil([&] { return refused > before; }));
    unreachable = false;
    ASSERT_TRUE(settle());
    expectConflictCopy(*this, service, contracts, report, mnt, ours, theirs);
    // The user is told where the edit went.
    ASSERT_TRUE(desktop.waitFor(1));
    auto shown = desktop.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].summary.find("a conflict copy"), std::string::npos) << shown[0].summary;
    EXPECT_NE(shown[0].body.find("report (conflict "), std::string::npos) << shown[0].body;
    // The next case starts afresh: the report and its copy go.
    service.clearScripts();
    for (const auto& f : service.files(kSite, contracts)) {
      if (f["fileName"] != "terms.txt") {
        ASSERT_TRUE(service.removeFile(kSite, f["fileId"]));
      }
    }
    ASSERT_TRUE(pumpUntil(
        [&] { return inMount([&] { return listNames(mnt / "Contracts"); }) == std::set<std::string>{"terms.txt"}; }));
  }
}

TEST_F(MountedRoomTest, AnEditWhoseVersionMovedOnWhileTheFileWasOpenBecomesAConflictCopy) {
  int fd = inMount([&] { return ::open((mnt / "Contracts" / "report.txt").c_str(), O_WRONLY | O_TRUNC); });
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(service.addVersion(kSite, report, "their figures"));
  EXPECT_EQ(inMount([&] { return ::write(fd, "my figures", 10); }), 10);
  EXPECT_EQ(inMount([&] { return ::close(fd); }), 0);
  ASSERT_TRUE(settle());
  expectConflictCopy(*this, service, contracts, report, mnt, "my figures", "their figures");
}


// A new report.txt (the earlier one and its copies gone), known to the mount.
std::int64_t freshReport(corvane::testsupport::ServiceDouble& service, std::int64_t contracts, const fs::path& mnt) {
  for (const auto& f : service.files(kSite, contracts)) {
    if (f["fileName"] != "terms.txt") {
      EXPECT_TRUE(service.removeFile(kSite, f["fileId"]));
    }
  }
  auto report = service.addFile(kSite, contracts, "report.txt", "quarterly figures");
  EXPECT_TRUE(pumpUntil([&] {
    return inMount([&] { return listNames(mnt / "Contracts"); }) == std::set<std::string>{"report.txt", "terms.txt"};
  }));
  return report;
}

// A save of the version the user read, made after another user's newer
// version arrived, however the program saves: theirs stays the file, ours
// becomes a conflict copy, and the user is told.
TEST_F(MountedRoomTest, ASaveOfTheVersionReadHereAfterAColleaguesVersionArrivedBecomesAConflictCopy) {
  const std::string ours = "my figures";
  const std::string theirs = "their figures";
  struct Case {
    std::string how;
    std::function<int(const fs::path& report, int reader)> save;
  };
  const std::vector<Case> cases{
      {"through a temporary file renamed over it",
       [&](const fs::path& report, int) {
         auto temporary = report.parent_path() / ".report.txt.tmp";
         int rc = spill(temporary, ours);
         return rc ? rc : ::rename(temporary.c_str(), report.c_str()) == 0 ? 0 : errno;
       }},
      {"truncated and written", [&](const fs::path& report, int) { return spill(report, ours); }},
      {"by the program that holds it open for reading",
       [&](const fs::path& report, int reader) {
         int rc = spill(report, ours, O_WRONLY | O_TRUNC);
         ::close(reader);
         return rc;
       }},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    if (!std::exchange(first, false)) report = freshReport(service, contracts, mnt);
    corvane::testing::NotificationService desktop;
    ASSERT_TRUE(desktop.ready());
    const auto path = mnt / "Contracts" / "report.txt";
    // The user reads version 1 (and keeps it open).
    int reader = inMount([&] { return ::open(path.c_str(), O_RDONLY); });
    ASSERT_GE(reader, 0);
    EXPECT_EQ(inMount([&] { return readFrom(reader); }), "quarterly figures");
    // The colleague's version 2 arrives, and the mount knows it.
    ASSERT_TRUE(service.addVersion(kSite, report, theirs));
    ASSERT_TRUE(pumpUntil([&] {
      struct stat st {};
      return inMount([&] { return ::stat(path.c_str(), &st); }) == 0 && st.st_size == static_cast<off_t>(theirs.size());
    }));
    EXPECT_EQ(inMount([&] { return c.save(path, reader); }), 0);
    if (c.how.find("open for reading") == std::string::npos) ::close(reader);
    ASSERT_TRUE(settle());
    expectConflictCopy(*this, service, contracts, report, mnt, ours, theirs);
    EXPECT_TRUE(toldOfConflictCopy(desktop, "report"));
  }
}

// A new file meets a colleague's file of its name (letter case aside), while
// its uploads fail for now or while its upload is under way: theirs keeps
// its bytes, ours goes beside it as a conflict copy, and the user is told.
TEST_F(MountedRoomTest, ANewFileMeetingAColleaguesFileOfItsNameBecomesAConflictCopy) {
  struct Case {
    std::string ours;    // the name made here
    std::string theirs;  // the colleague's
    bool underWay;       // the colleague's comes while our upload is under way (else while uploads fail)
  };
  for (const Case& c : {Case{"Minutes.docx", "minutes.docx", false}, Case{"Agenda.docx", "agenda.docx", true}}) {
    SCOPED_TRACE(c.ours);
    corvane::testing::NotificationService desktop;
    ASSERT_TRUE(desktop.ready());
    std::shared_ptr<corvane::testsupport::HeldRequests> held;
    std::atomic<int> refused{0};
    if (c.underWay) {
      held = service.hold([](const RecordedRequest& r) {
        return isUploadRequest(r) && r.apiPath.find("/upload-session/request") == std::string::npos;
      });
    } else {
      service.script([&](const RecordedRequest& r) { return isUploadRequest(r) && ++refused > 0; }, Reply::dropped(),
                     -1);
    }
    EXPECT_EQ(inMount([&] { return spill(mnt / "Archive" / c.ours, "our words"); }), 0);
    if (c.underWay) {
      ASSERT_TRUE(pumpUntil([&] { return held->held() >= 1; }));
    } else {
      ASSERT_TRUE(pumpUntil([&] { return refused >= 1; }));
    }
    auto file = service.addFile(kSite, archive, c.theirs, "their words, longer");
    if (held) held->release();
    service.clearScripts();
    ASSERT_TRUE(settle());
    EXPECT_EQ(service.fileContent(kSite, file), "their words, longer") << "their file's current contents are theirs";
    const auto stem = c.ours.substr(0, c.ours.find('.'));
    std::size_t copies = 0;
    for (const auto& [name, content] : remoteFiles(archive)) {
      if (service.fileContent(kSite, file) && name == service.file(kSite, file)->at("fileName")) continue;
      EXPECT_TRUE(isConflictCopyOf(name, stem, ".docx") || isConflictCopyOf(name, c.theirs.substr(0, stem.size()), ".docx"))
          << name;
      EXPECT_EQ(content, "our words");
      ++copies;
    }
    EXPECT_EQ(copies, 1u) << "ours is kept beside theirs";
    if (desktop.waitFor(1)) {
      bool told = false;
      for (const auto& shown : desktop.shown()) told |= shown.summary.find("a conflict copy") != std::string::npos;
      EXPECT_TRUE(told);
    } else {
      ADD_FAILURE() << "the user is not told";
    }
    for (const auto& f : service.files(kSite, archive)) ASSERT_TRUE(service.removeFile(kSite, f["fileId"]));
    ASSERT_TRUE(pumpUntil([&] { return inMount([&] { return listNames(mnt / "Archive"); }).empty(); }));
  }
}

// A new file removed here while its upload is under way, and filed by the
// service as the next version of a colleague's file of its name meanwhile:
// the removal takes nothing of theirs; their file shows again, as it was.
TEST_P(OwnChangesTest, ANewFileRemovedWhileItLandedOnAColleaguesFileLeavesTheirs) {
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  auto held = service.hold([](const RecordedRequest& r) {
    return isUploadRequest(r) && r.apiPath.find("/upload-session/request") == std::string::npos;
  });
  EXPECT_EQ(inMount([&] { return spill(mnt / "Archive" / "Notes.txt", "our notes"); }), 0);
  ASSERT_TRUE(pumpUntil([&] { return held->held() >= 1; }));
  auto file = service.addFile(kSite, archive, "notes.txt", "their notes, longer");
  EXPECT_EQ(inMount([&] { return ::unlink((mnt / "Archive" / "Notes.txt").c_str()) == 0 ? 0 : errno; }), 0);
  held->release();
  ASSERT_TRUE(settle());
  ASSERT_TRUE(service.file(kSite, file)) << "their file is not removed";
  EXPECT_EQ(service.fileContent(kSite, file), "their notes, longer");
  EXPECT_EQ(service.files(kSite, archive).size(), 1u) << "nothing of ours is kept beside it";
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Archive"); }).size(), 1u);
  ASSERT_TRUE(desktop.waitFor(1));
  bool told = false;
  for (const auto& shown : desktop.shown()) told |= shown.summary.find("a removal dropped") != std::string::npos;
  EXPECT_TRUE(told);
}

// A file removed here after a colleague saved a version of it that this
// mount has not listed yet: theirs is not removed with it; the file shows
// again, with their version, and the user is told.
TEST_P(OwnChangesTest, RemovingAFileAColleagueSavedSinceLeavesTheirVersion) {
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  // Listings kept a while, as by default: the mount does not see theirs.
  stopProvider();
  tune = [](fuse::Settings& settings) { settings.listingLifetime = 1h; };
  ASSERT_NO_FATAL_FAILURE(mount());
  ASSERT_TRUE(inMount([&] { return listNames(mnt / "Contracts"); }).count("report.txt"));
  ASSERT_TRUE(service.addVersion(kSite, report, "their figures"));
  EXPECT_EQ(inMount([&] { return ::unlink((mnt / "Contracts" / "report.txt").c_str()) == 0 ? 0 : errno; }), 0);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(service.file(kSite, report)) << "their version is removed with ours";
  EXPECT_EQ(service.fileContent(kSite, report), "their figures");
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "report.txt"); }), "their figures");
  ASSERT_TRUE(desktop.waitFor(1));
  bool told = false;
  for (const auto& shown : desktop.shown()) told |= shown.summary.find("a removal dropped") != std::string::npos;
  EXPECT_TRUE(told);
  // A file at the version this mount knew goes.
  EXPECT_EQ(inMount([&] { return ::unlink((mnt / "Contracts" / "report.txt").c_str()) == 0 ? 0 : errno; }), 0);
  ASSERT_TRUE(settle());
  EXPECT_FALSE(service.file(kSite, report));
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_FALSE(inMount([&] { return listNames(mnt / "Contracts"); }).count("report.txt"));
}

// A colleague saves while our upload of an edit is under way: theirs stays
// the file (made current again when ours went on top of it), ours a conflict
// copy. Also when theirs has our very size and our upload then fails: the
// edit is never taken for landed by its size, and never lost.
TEST_F(MountedRoomTest, AColleaguesSaveDuringOurUploadKeepsTheirsAndOurs) {
  struct Case {
    std::string theirs;
    bool fails;  // our upload's held chunk is answered 503, then tried again
    int version;  // the report's version at the end
  };
  const std::string ours = "my figures";
  bool first = true;
  for (const Case& c : {Case{"their own figures", false, 4}, Case{"My Figures", true, 2}}) {
    SCOPED_TRACE(c.theirs);
    if (!std::exchange(first, false)) report = freshReport(service, contracts, mnt);
    corvane::testing::NotificationService desktop;
    ASSERT_TRUE(desktop.ready());
    auto chunk = [](const RecordedRequest& r) {
      return isUploadRequest(r) && r.apiPath.find("/upload-session/request") == std::string::npos;
    };
    auto held = service.hold(chunk);
    EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "report.txt", ours); }), 0);
    ASSERT_TRUE(pumpUntil([&] { return held->held() >= 1; }));
    ASSERT_TRUE(service.addVersion(kSite, report, c.theirs));
    if (c.fails) {
      // The queue asks the service now and then whether the edit landed:
      // a few looks at the file while the chunk is held.
      const auto looks = [&] { return service.requests("GET", "/sites/7/files/" + std::to_string(report)).size(); };
      const auto before = looks();
      ASSERT_TRUE(pumpUntil([&] { return looks() >= before + 3 || host->pendingChanges() == 0; }));
      ASSERT_EQ(host->pendingChanges(), 1u) << "their version of our size was taken for ours";
      service.script(chunk, Reply::serviceError(503, 50300, "unavailable"), 1);
    }
    held->release();
    ASSERT_TRUE(settle());
    expectConflictCopy(*this, service, contracts, report, mnt, ours, c.theirs, c.version);
    EXPECT_TRUE(toldOfConflictCopy(desktop, "report"));
    service.clearScripts();
  }
}

// Two conflicts of one file within a minute: the second copy gets a name of
// its own, never the first copy's (it would become that copy's new version).
TEST_F(MountedRoomTest, TwoConflictCopiesOfOneFileWithinAMinuteGetNamesOfTheirOwn) {
  std::map<std::string, std::string> copies;  // name -> contents
  for (const std::string round : {"1", "2"}) {
    SCOPED_TRACE(round);
    std::atomic<bool> unreachable{true};
    std::atomic<int> refused{0};
    service.script([&](const RecordedRequest& r) { return unreachable && isUploadRequest(r) && ++refused > 0; },
                   Reply::dropped(), -1);
    // Read first: the edit begins from the version shown.
    EXPECT_FALSE(inMount([&] { return slurp(mnt / "Contracts" / "report.txt"); }).empty());
    EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "report.txt", "my figures " + round); }), 0);
    ASSERT_TRUE(pumpUntil([&] { return refused >= 1; }));
    ASSERT_TRUE(service.addVersion(kSite, report, "their figures " + round));
    // An attempt that looked at the report before theirs came may be on its
    // way still: one more fails, so the one that goes through looked after.
    const int before = refused;
    ASSERT_TRUE(pumpUntil([&] { return refused > before; }));
    unreachable = false;
    ASSERT_TRUE(settle());
    service.clearScripts();
    EXPECT_EQ(service.fileContent(kSite, report), "their figures " + round);
  }
  for (const auto& f : service.files(kSite, contracts)) {
    auto name = f["fileName"].get<std::string>();
    if (name.rfind("report (conflict ", 0) == 0) {
      copies[name] = service.fileContent(kSite, f["fileId"].get<std::int64_t>()).value_or("?");
      EXPECT_EQ(f["versionNo"], 1) << name << " is no other copy's new version";
    }
  }
  std::set<std::string> kept;
  for (const auto& [name, content] : copies) kept.insert(content);
  EXPECT_EQ(kept, (std::set<std::string>{"my figures 1", "my figures 2"})) << "each edit in a copy of its own";
}

// A removal queued here while the service could not be reached (the source
// of a rename over another file) is not sent once a colleague changed the
// file meanwhile: it shows again with their version, and the user is told.
TEST_P(OwnChangesTest, AQueuedRemovalOfAFileAColleagueChangedMeanwhileIsDropped) {
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  std::atomic<bool> unreachable{true};
  std::atomic<int> refused{0};
  service.script([&](const RecordedRequest& r) { return unreachable && isUploadRequest(r) && ++refused > 0; },
                 Reply::dropped(), -1);
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Contracts" / "report.txt"); }), "quarterly figures");
  EXPECT_EQ(inMount([&] {
              return ::rename((mnt / "Contracts" / "terms.txt").c_str(), (mnt / "Contracts" / "report.txt").c_str()) == 0
                         ? 0
                         : errno;
            }),
            0);
  ASSERT_TRUE(pumpUntil([&] { return refused >= 1; }));
  EXPECT_FALSE(inMount([&] { return listNames(mnt / "Contracts"); }).count("terms.txt"));
  ASSERT_TRUE(service.addVersion(kSite, terms, "amended terms"));
  unreachable = false;
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.fileContent(kSite, report), "signed terms");
  ASSERT_TRUE(service.file(kSite, terms)) << "their edit is not removed";
  EXPECT_EQ(service.fileContent(kSite, terms), "amended terms");
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_TRUE(pumpUntil([&] { return inMount([&] { return slurp(mnt / "Contracts" / "terms.txt"); }) == "amended terms"; }));
  ASSERT_TRUE(desktop.waitFor(1));
  bool told = false;
  for (const auto& shown : desktop.shown())
    told |= shown.summary.find("a removal dropped") != std::string::npos &&
            shown.body.find("\"terms.txt\"") != std::string::npos;
  EXPECT_TRUE(told);
}

// An edit of a file another user moved while it waited lands in the file's
// new folder, and the queue knows it landed: the extension is not left
// looking for the upload in the folder it left.
TEST_F(MountedRoomTest, AnEditOfAFileMovedElsewhereLandsInItsNewFolderAndSettles) {
  std::atomic<bool> unreachable{true};
  std::atomic<int> refused{0};
  service.script([&](const RecordedRequest& r) { return unreachable && isUploadRequest(r) && ++refused > 0; },
                 Reply::dropped(), -1);
  EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "report.txt", "my figures"); }), 0);
  ASSERT_TRUE(pumpUntil([&] { return refused >= 1; }));
  ASSERT_TRUE(service.moveFile(kSite, report, archive));
  // An attempt whose look at the report came before the move may be on its
  // way still: it fails too, so the attempt that reaches the service looked
  // after the move.
  const int before = refused;
  ASSERT_TRUE(pumpUntil([&] { return refused > before; }));
  service.clearLog();
  // The service comes back once the queue checked the file after the move
  // (a request is logged before it is answered): an attempt checked before
  // it and sent after is the move during the upload, the next test.
  const auto check = "/sites/7/files/" + std::to_string(report);
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto& r : service.requests("GET", check))
      if (r.apiPath == check) return true;
    return false;
  }));
  unreachable = false;
  ASSERT_TRUE(settle()) << "the change is known to have landed";
  EXPECT_EQ(service.fileContent(kSite, report), "my figures");
  EXPECT_EQ(service.file(kSite, report)->at("folderId"), archive);
  EXPECT_LE(service.requests("GET", "/sites/7/folders/" + std::to_string(contracts) + "/files").size(), 2u)
      << "the upload was looked for in the folder the file left";
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Archive" / "report.txt"); }), "my figures");
  EXPECT_FALSE(inMount([&] { return listNames(mnt / "Contracts"); }).count("report.txt"));
  // The script reads this test's locals: it goes before they do (the
  // unmount still asks the double).
  service.clearScripts();
}

// The same when the other user moves the file while the upload of the edit
// is under way: the extension then looks for the upload in the folder the
// file left, for up to an hour. The edit lands in the moved file, and the
// queue knows it without waiting for that: the journal is clear (nothing
// left "sent" for an eject to wait for), and the mount shows the file with
// the edit where it is now.
TEST_F(MountedRoomTest, AnEditOfAFileMovedElsewhereWhileItsUploadIsUnderWayLandsAndSettles) {
  // The upload's bytes are held: its session is open for the file's folder then.
  auto bytes = service.hold([](const RecordedRequest& r) {
    return isUploadRequest(r) && r.apiPath.find("/upload-session/request") == std::string::npos;
  });
  EXPECT_EQ(inMount([&] { return spill(mnt / "Contracts" / "report.txt", "my figures"); }), 0);
  ASSERT_TRUE(pumpUntil([&] { return bytes->held() >= 1; }));
  ASSERT_TRUE(service.moveFile(kSite, report, archive));
  // The extension's look into the folder the file left never ends here.
  const auto left = "/sites/7/folders/" + std::to_string(contracts) + "/files";
  // (By value: the double matches requests that come after the test.)
  auto looking = service.hold([left](const RecordedRequest& r) { return r.method == "GET" && r.apiPath == left; });
  bytes->release();
  ASSERT_TRUE(settle()) << "the change is known to have landed";
  EXPECT_EQ(host->pendingChanges(), 0u);
  EXPECT_EQ(service.fileContent(kSite, report), "my figures");
  EXPECT_EQ(service.file(kSite, report)->at("folderId"), archive);
  EXPECT_EQ(service.file(kSite, report)->at("versionNo"), 2) << "sent once";
  looking->release();
  EXPECT_EQ(inMount([&] { return slurp(mnt / "Archive" / "report.txt"); }), "my figures");
  EXPECT_FALSE(inMount([&] { return listNames(mnt / "Contracts"); }).count("report.txt"));
  EXPECT_EQ(remoteFiles(contracts).count("report.txt"), 0u) << "no second file where it was";
  stopProvider();
  auto journal = fuse::detail::Journal::open(home_ / "cache" / "journal.sqlite");
  ASSERT_TRUE(journal.ok());
  EXPECT_TRUE((*journal)->changes().empty()) << "a change is left in the journal";
}


// A new file or folder that lands while its folder is being read shows in
// that reading: the service answered for the folder before it had the entry,
// and the entry was no local one any more when the reading ended. (`rm -r`
// right after a copy reads so, and would leave the entry behind.)
TEST_F(MountedRoomTest, AnEntryThatLandsWhileItsFolderIsReadShowsInTheReading) {
  const auto archiveId = std::to_string(archive);
  struct Case {
    std::string name;
    bool folder;
  };
  for (const auto& c : {Case{"README", false}, Case{"drafts", true}}) {
    SCOPED_TRACE(c.name);
    // The entry's create waits: the service does not have it yet.
    auto create = service.hold([folder = c.folder](const RecordedRequest& r) {
      return folder ? isFolderCreate(r) : isUploadRequest(r);
    });
    EXPECT_EQ(inMount([&] {
                const auto path = mnt / "Archive" / c.name;
                return c.folder ? (::mkdir(path.c_str(), 0755) == 0 ? 0 : errno) : spill(path, "read me");
              }),
              0);
    ASSERT_TRUE(pumpUntil([&] { return create->held() >= 1; }));
    // The last of the folder's listing answers at once as the service has
    // it now (without the entry), but goes out only once let. A folder's
    // listing asks for its files after its subfolders.
    const auto filesPath = "/sites/7/folders/" + archiveId + "/files";
    std::future<std::set<std::string>> reading;  // (ends after the answer is let go, also on a failure)
    HeldBody answer;
    service.script([filesPath](const RecordedRequest& r) { return r.method == "GET" && r.apiPath == filesPath; },
                   answer.jsonReply({{"items", json::array()}, {"pageNo", 0}, {"totalCount", 0}}), 1);
    const auto asked = service.requests("GET", filesPath).size();
    reading = std::async(std::launch::async, [&] { return listNames(mnt / "Archive"); });
    ASSERT_TRUE(pumpUntil([&] { return service.requests("GET", filesPath).size() > asked; }));
    create->release();
    ASSERT_TRUE(settle()) << "the entry landed";
    answer.release();
    ASSERT_TRUE(pumpUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(reading.get().count(c.name)) << "the reading lost the entry";
    EXPECT_TRUE(inMount([&] { return listNames(mnt / "Archive"); }).count(c.name));
    service.clearScripts();
  }
}

// `cp -r` of a tree and `rm -r` of it right after, while the creates of its
// subfolders are on their way: the removal succeeds and the service ends
// without the tree.
TEST_P(OwnChangesTest, RemovingATreeRightAfterCopyingItSucceeds) {
  auto held = service.hold([&](const RecordedRequest& r) {
    return isFolderCreate(r) && r.apiPath != "/sites/7/folders/" + std::to_string(root);
  });
  EXPECT_EQ(inMount([&] {
              int rc = 0;
              for (const char* folder : {"T1", "T1/src", "T1/src/lib", "T1/docs"})
                if (!rc) rc = ::mkdir((mnt / folder).c_str(), 0755) == 0 ? 0 : errno;
              for (const char* file : {"T1/README", "T1/src/main.c", "T1/src/lib/util.c", "T1/docs/guide.txt"})
                if (!rc) rc = spill(mnt / file, std::string("contents of ") + file);
              return rc;
            }),
            0);
  ASSERT_TRUE(pumpUntil([&] { return held->held() >= 1; }));
  std::error_code removed;
  inMount([&] { fs::remove_all(mnt / "T1", removed); });
  EXPECT_FALSE(removed) << removed.message();
  held->release();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(folderNamed(service, root, "T1")) << "the service ends without the tree";
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_FALSE(inMount([&] { return listNames(mnt); }).count("T1"));
}

// Emacs's save (and several office programs'): the original renamed to a
// backup, the new file written, the backup removed. The item keeps its
// identity and gains a version.
TEST_P(OwnChangesTest, ASaveThroughABackupOfTheOriginalKeepsTheItemsIdentity) {
  EXPECT_EQ(inMount([&] {
              int rc = ::rename((mnt / "hello.txt").c_str(), (mnt / "hello.txt~").c_str()) == 0 ? 0 : errno;
              if (!rc) rc = spill(mnt / "hello.txt", "new\n");
              if (!rc) rc = ::unlink((mnt / "hello.txt~").c_str()) == 0 ? 0 : errno;
              return rc;
            }),
            0);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(service.file(kSite, hello)) << "the item was removed with its versions";
  EXPECT_EQ(service.file(kSite, hello)->at("fileName"), "hello.txt");
  EXPECT_EQ(service.fileContent(kSite, hello), "new\n");
  EXPECT_EQ(service.file(kSite, hello)->at("versionNo"), 2);
  EXPECT_EQ(remoteFiles(root), (std::multimap<std::string, std::string>{{"hello.txt", "new\n"}}));
  ASSERT_TRUE(ownChangesHandled());
  EXPECT_EQ(inMount([&] { return listNames(mnt); }), (std::set<std::string>{"Archive", "Contracts", "hello.txt"}));
  EXPECT_EQ(inMount([&] { return slurp(mnt / "hello.txt"); }), "new\n");
}

// The dates of the versions this mount sent are kept across a remount, so
// that `rsync -a` (size and date) finds nothing to send again.
// While changes arrive live, a colleague's new version of a file (no new,
// renamed or removed item, so nothing the working set reports) shows as soon
// as the hub tells of it: the extension's listing of each folder a change
// names, made after the change, replaces the kept one. Nothing waits for a
// listing to age (it would be kept for minutes).
TEST_F(MountedRoomTest, AColleaguesNewVersionShowsWhileChangesArriveLive) {
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 1; }));
  host->setChangesArriveLive(true);
  const fs::path reportPath = mnt / "Contracts" / "report.txt", helloPath = mnt / "hello.txt";
  EXPECT_EQ(inMount([&] { return slurp(reportPath); }), "quarterly figures");
  EXPECT_EQ(inMount([&] { return slurp(helloPath); }), "hello, world\n");
  const std::string newReport = "figures of the fourth quarter, revised", newHello = "hello again\n";
  ASSERT_TRUE(service.addVersion(kSite, report, newReport));
  ASSERT_TRUE(service.addVersion(kSite, hello, newHello));
  for (auto [file, folder] : {std::pair{report, contracts}, std::pair{hello, root}}) {
    announceFileChange(hub, file, folder, 2);
  }
  // Looks until both show in size and bytes, well before a kept listing ages.
  auto shown = inMount([&] {
    auto shows = [](const fs::path& path, const std::string& text) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == text.size() &&
             slurp(path) == text;
    };
    for (const auto until = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      if (shows(reportPath, newReport) && shows(helloPath, newHello)) return true;
    }
    return false;
  });
  EXPECT_TRUE(shown);
  EXPECT_EQ(inMount([&] { return slurp(reportPath); }), newReport);
  EXPECT_EQ(inMount([&] { return slurp(helloPath); }), newHello);
}

TEST_F(MountedRoomTest, DatesOfSentVersionsOutliveARemount) {
  const timespec set[2] = {{0, UTIME_OMIT}, {1577934245, 123456789}};
  auto mtimeOf = [&](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(inMount([&] { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }), 0) << path;
    return std::make_pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  EXPECT_EQ(inMount([&] {
              int rc = spill(mnt / "copied.txt", "copied");
              if (!rc) rc = ::utimensat(AT_FDCWD, (mnt / "copied.txt").c_str(), set, 0) == 0 ? 0 : errno;
              if (!rc) rc = spill(mnt / "Contracts" / "written.txt", "written");
              return rc;
            }),
            0);
  ASSERT_TRUE(settle());
  const auto written = mtimeOf(mnt / "Contracts" / "written.txt");
  EXPECT_EQ(mtimeOf(mnt / "copied.txt"), std::make_pair(set[1].tv_sec, set[1].tv_nsec));
  stopProvider();
  mount();
  EXPECT_EQ(mtimeOf(mnt / "copied.txt"), std::make_pair(set[1].tv_sec, set[1].tv_nsec));
  EXPECT_EQ(mtimeOf(mnt / "Contracts" / "written.txt"), written);
  // Another user's version shows the service's date.
  auto copied = remoteFiles(root).count("copied.txt");
  ASSERT_EQ(copied, 1u);
  for (const auto& f : service.files(kSite, root)) {
    if (f["fileName"] == "copied.txt") {
      ASSERT_TRUE(service.addVersion(kSite, f["fileId"].get<std::int64_t>(), "theirs"));
    }
  }
  EXPECT_NE(mtimeOf(mnt / "copied.txt"), std::make_pair(set[1].tv_sec, set[1].tv_nsec));
}

// A name used again right after its removal is a new item, a file or a
// folder, whatever the timing: the old item's create held at the double
// (the name is removed, and made again, while the create is on its way), or
// the removal that follows its landing held and let through before or after
// the new item is made. The name is free at once (stat says ENOENT, mkdir
// and create succeed), and the service ends with the new item only.
TEST_P(OwnChangesTest, ANameMadeAgainRightAfterItsRemovalIsANewItem) {
  enum class When { createHeld, removalLetThroughBefore, removalLetThroughAfter };
  struct Case {
    bool oldFolder;
    bool newFolder;
    When when;
  };
  std::vector<Case> cases;
  for (bool oldFolder : {false, true})
    for (bool newFolder : {false, true})
      for (When when : {When::createHeld, When::removalLetThroughBefore, When::removalLetThroughAfter})
        cases.push_back({oldFolder, newFolder, when});
  auto creates = [](const std::string& name) {
    return [name](const RecordedRequest& r) {
      if (r.method == "POST" && r.apiPath.ends_with("/upload-session/request"))
        return r.json().value("Filename", "") == name;
      return isFolderCreate(r) && r.json()["parameters"][0].value("name", "") == name;
    };
  };
  auto removals = [](const RecordedRequest& r) {
    return r.method == "PUT" && (r.apiPath == "/sites/7/items" || (r.apiPath.rfind("/sites/7/folders/", 0) == 0 &&
                                                                     r.json().value("action", "") == "delete"));
  };
  auto make = [&](const std::string& name, bool folder, const std::string& text) {
    return inMount([&] {
      if (!folder) return spill(mnt / name, text);
      if (::mkdir((mnt / name).c_str(), 0755) != 0) return errno;
      return spill(mnt / name / "inside.txt", text);
    });
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string name = "k" + std::to_string(i);
    SCOPED_TRACE(name + (c.oldFolder ? ": folder" : ": file") + (c.newFolder ? " after folder" : " after file") +
                 (c.when == When::createHeld                ? ", its create held"
                  : c.when == When::removalLetThroughBefore ? ", the removal let through before"
                                                            : ", the removal let through after"));
    auto created = service.hold(creates(name));
    ASSERT_EQ(inMount([&] { return c.oldFolder ? (::mkdir((mnt / name).c_str(), 0755) == 0 ? 0 : errno)
                                               : spill(mnt / name, "old"); }),
              0);
    ASSERT_TRUE(pumpUntil([&] { return created->held() >= 1; }));
    std::shared_ptr<corvane::testsupport::HeldRequests> removed;
    if (c.when != When::createHeld) removed = service.hold(removals);
    ASSERT_EQ(inMount([&] {
                return (c.oldFolder ? ::rmdir((mnt / name).c_str()) : ::unlink((mnt / name).c_str())) == 0 ? 0 : errno;
              }),
              0);
    EXPECT_EQ(inMount([&] {
                struct stat st {};
                return ::stat((mnt / name).c_str(), &st) == 0 ? 0 : errno;
              }),
              ENOENT)
        << "the name is free once the removal returned";
    if (c.when == When::createHeld) {
      EXPECT_EQ(make(name, c.newFolder, "new"), 0);
      created->release();
    } else {
      created->release();
      ASSERT_TRUE(pumpUntil([&] { return removed->held() >= 1; }));
      if (c.when == When::removalLetThroughBefore) removed->release();
      EXPECT_EQ(make(name, c.newFolder, "new"), 0);
      removed->release();
    }
  }
  ASSERT_TRUE(settle());
  ASSERT_TRUE(ownChangesHandled());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string name = "k" + std::to_string(i);
    SCOPED_TRACE(name);
    auto files = remoteFiles(root);
    auto folder = folderNamed(service, root, name);
    if (c.newFolder) {
      EXPECT_EQ(files.count(name), 0u);
      ASSERT_TRUE(folder) << "the new folder is on the service";
      EXPECT_EQ(remoteFiles(*folder), (std::multimap<std::string, std::string>{{"inside.txt", "new"}}));
      EXPECT_EQ(inMount([&] { return slurp(mnt / name / "inside.txt"); }), "new");
    } else {
      EXPECT_FALSE(folder);
      auto [first, last] = files.equal_range(name);
      ASSERT_EQ(std::distance(first, last), 1) << "one file of that name on the service";
      EXPECT_EQ(first->second, "new");
      EXPECT_EQ(inMount([&] { return slurp(mnt / name); }), "new");
    }
  }
  EXPECT_EQ(filesIn(home_ / "recovered"), 0u);
}

// What the mount keeps of names and dates, as a local disk does: names over
// NAME_MAX (255 bytes) are refused by every operation that takes a name; a
// folder's modification and change times move when an entry is made,
// removed or renamed in it, and a later listing does not move them back;
// open(O_TRUNC) dates the file as a write does; a removed file still open
// has no link left.
TEST_P(OwnChangesTest, NamesAndDatesAsOnALocalDisk) {
  const std::string longName(256, 'a');
  const std::string longest(255, 'b');
  const fs::path longPath = mnt / longName;
  const fs::path archived = mnt / "Archive";
  auto rc = [](int result) { return result == 0 ? 0 : errno; };
  struct NameCase {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<NameCase> names = {
      {"lookup", [&] { struct stat st {}; return rc(::stat(longPath.c_str(), &st)); }},
      {"create", [&] {
         int fd = ::open(longPath.c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : errno;
       }},
      {"mknod", [&] { return rc(::mknod(longPath.c_str(), S_IFREG | 0644, 0)); }},
      {"mkdir", [&] { return rc(::mkdir(longPath.c_str(), 0755)); }},
      {"rename to", [&] { return rc(::rename((mnt / "hello.txt").c_str(), longPath.c_str())); }},
      {"rename from", [&] { return rc(::rename(longPath.c_str(), (mnt / "other.txt").c_str())); }},
      {"link", [&] { return rc(::link((mnt / "hello.txt").c_str(), longPath.c_str())); }},
      {"symlink", [&] { return rc(::symlink("hello.txt", longPath.c_str())); }},
      {"unlink", [&] { return rc(::unlink(longPath.c_str())); }},
      {"rmdir", [&] { return rc(::rmdir(longPath.c_str())); }},
  };
  for (const auto& n : names) EXPECT_EQ(inMount(n.call), ENAMETOOLONG) << n.what;
  struct statvfs fsInfo {};
  ASSERT_EQ(inMount([&] { return rc(::statvfs(mnt.c_str(), &fsInfo)); }), 0);
  EXPECT_EQ(fsInfo.f_namemax, 255u);
  EXPECT_EQ(inMount([&] { return spill(mnt / longest, "longest"); }), 0) << "255 bytes are a name";

  // Dates: each change, and the folders whose times it moves.
  auto at = [&](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(inMount([&] { return rc(::stat(path.c_str(), &st)); }), 0) << path;
    return st;
  };
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  ASSERT_EQ(inMount([&] { return rc(::mkdir((mnt / "Made").c_str(), 0755)); }), 0);
  ASSERT_EQ(inMount([&] { return spill(mnt / "Contracts" / "moving.txt", "moving"); }), 0);
  ASSERT_TRUE(settle());
  struct DateCase {
    const char* what;
    std::function<int()> change;
    std::vector<fs::path> folders;  // whose times move
  };
  const std::vector<DateCase> dates = {
      {"a file made", [&] { return spill(archived / "new.txt", "new"); }, {archived}},
      {"a folder made", [&] { return rc(::mkdir((mnt / "Contracts" / "Sub").c_str(), 0755)); }, {mnt / "Contracts"}},
      {"a file removed", [&] { return rc(::unlink((mnt / "Contracts" / "terms.txt").c_str())); }, {mnt / "Contracts"}},
      {"a folder removed", [&] { return rc(::rmdir((mnt / "Made").c_str())); }, {mnt}},
      {"a file renamed", [&] { return rc(::rename((archived / "new.txt").c_str(), (archived / "renamed.txt").c_str())); },
       {archived}},
      {"a file moved", [&] {
         return rc(::rename((mnt / "Contracts" / "moving.txt").c_str(), (archived / "moved.txt").c_str()));
       },
       {mnt / "Contracts", archived}},
      {"a file made in a folder made here", [&] { return spill(mnt / "Contracts" / "Sub" / "f.txt", "f"); },
       {mnt / "Contracts" / "Sub"}},
  };
  for (const auto& d : dates) {
    const auto before = now();
    ASSERT_EQ(inMount(d.change), 0) << d.what;
    for (const auto& folder : d.folders) {
      auto st = at(folder);
      EXPECT_GE(ns(st.st_mtim), before) << d.what << ": modification time of " << folder;
      EXPECT_GE(ns(st.st_ctim), before) << d.what << ": change time of " << folder;
    }
    ASSERT_TRUE(settle());
    ASSERT_TRUE(ownChangesHandled());
    for (const auto& folder : d.folders) {
      EXPECT_GE(ns(at(folder).st_mtim), before) << d.what << ": a later listing moved " << folder << " back";
    }
  }
  // open(O_TRUNC) without a write dates the file as a write does.
  const auto beforeTruncate = now();
  ASSERT_EQ(inMount([&] {
              int fd = ::open((mnt / "Contracts" / "report.txt").c_str(), O_WRONLY | O_TRUNC);
              return fd >= 0 ? rc(::close(fd)) : errno;
            }),
            0);
  auto truncated = at(mnt / "Contracts" / "report.txt");
  EXPECT_EQ(truncated.st_size, 0);
  EXPECT_GE(ns(truncated.st_mtim), beforeTruncate);
  EXPECT_GE(ns(truncated.st_ctim), beforeTruncate);
  // A removed file still open has no link left.
  EXPECT_EQ(inMount([&] {
              int fd = ::open((mnt / "hello.txt").c_str(), O_RDONLY);
              if (fd < 0) return -1;
              struct stat open {}, removed {};
              bool ok = ::fstat(fd, &open) == 0 && ::unlink((mnt / "hello.txt").c_str()) == 0 &&
                        ::fstat(fd, &removed) == 0;
              ::close(fd);
              return ok ? static_cast<int>(open.st_nlink) * 10 + static_cast<int>(removed.st_nlink) : -1;
            }),
            10)
      << "link count 1 while named, 0 once removed";
}

}  // namespace
}  // namespace mounted
