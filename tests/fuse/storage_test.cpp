// The mounted domain's storage without a mount: the journal of pending
// changes, the content store, the recovery folder, and the folders' dates.
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "content_store.h"
#include "folder_dates.h"
#include "journal.h"
#include "recovery.h"

namespace fusetest {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using platform::fileprovider::fuse::detail::ContentStore;
using platform::fileprovider::fuse::detail::Journal;
using platform::fileprovider::fuse::detail::PendingChange;

class TemporaryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fuse-storage-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) {
    auto path = root_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string readFd(int fd) {
    std::string out;
    char buf[4096];
    for (off_t offset = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, offset);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
  }
  fs::path root_;
};

fp::Bytes bytes(std::string_view text) { return fp::Bytes(text.begin(), text.end()); }

// --- Journal

using JournalTest = TemporaryFolder;

PendingChange sample(std::string name) {
  PendingChange c;
  c.kind = PendingChange::Kind::create;
  c.parent = "folder-7-1";
  c.name = std::move(name);
  c.contents = "/somewhere/local-1";
  c.modifiedNs = 1'700'000'000'123'456'789;
  return c;
}

TEST_F(JournalTest, ChangesOutliveTheProcessThatWroteThem) {
  std::int64_t first = 0;
  {
    auto journal = Journal::open(root_ / "j.sqlite");
    ASSERT_TRUE(journal.ok()) << journal.error().debugDescription();
    auto a = sample("a.txt");
    auto b = sample("b.txt");
    b.kind = PendingChange::Kind::modify;
    b.item = "file-7-9-1";
    b.itemRecord = "{\"id\":\"file-7-9-1\"}";
    b.after = 4;
    ASSERT_FALSE((*journal)->insert(a));
    ASSERT_FALSE((*journal)->insert(b));
    EXPECT_LT(a.seq, b.seq);
    first = a.seq;
    a.state = PendingChange::State::sent;
    a.attempts = 3;
    a.sentAs = {{"folder-7-1", "draft \"1\".txt"}, {"folder-7-2", "Entwurf ä.txt"}};
    ASSERT_FALSE((*journal)->update(a));
    // Closed without any orderly step: what is committed stays.
  }
  EXPECT_TRUE(fs::exists(root_ / "j.sqlite-wal") || fs::exists(root_ / "j.sqlite"));
  auto journal = Journal::open(root_ / "j.sqlite");
  ASSERT_TRUE(journal.ok());
  auto changes = (*journal)->changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].seq, first);
  EXPECT_EQ(changes[0].name, "a.txt");
  EXPECT_EQ(changes[0].state, PendingChange::State::sent);
  EXPECT_EQ(changes[0].attempts, 3);
  EXPECT_EQ(changes[0].modifiedNs, 1'700'000'000'123'456'789);
  EXPECT_EQ(changes[0].contents, fs::path("/somewhere/local-1"));
  EXPECT_EQ(changes[0].sentAs, (std::vector<std::pair<std::string, std::string>>{
                                   {"folder-7-1", "draft \"1\".txt"}, {"folder-7-2", "Entwurf ä.txt"}}));
  EXPECT_TRUE(changes[1].sentAs.empty());
  EXPECT_EQ(changes[1].kind, PendingChange::Kind::modify);
  EXPECT_EQ(changes[1].item, "file-7-9-1");
  EXPECT_EQ(changes[1].itemRecord, "{\"id\":\"file-7-9-1\"}");
  EXPECT_EQ(changes[1].after, 4);
  ASSERT_FALSE((*journal)->erase(first));
  changes = (*journal)->changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "b.txt");
}

TEST_F(JournalTest, ChangesOutliveACrashOfTheProcessThatWroteThem) {
  // The writer dies right after its insert returned: no close, no
  // checkpoint, nothing synced.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto journal = Journal::open(root_ / "j.sqlite");
    auto c = sample("crash.txt");
    c.size = 77;
    bool inserted = journal.ok() && !(*journal)->insert(c);
    ::_exit(inserted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto journal = Journal::open(root_ / "j.sqlite");
  ASSERT_TRUE(journal.ok());
  auto changes = (*journal)->changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "crash.txt");
  EXPECT_EQ(changes[0].size, 77);
}

// What a power loss leaves of the journal: the database file alone, without
// the log that was never synced.
std::vector<PendingChange> changesInDatabaseFileAlone(const fs::path& journal, const fs::path& copy) {
  fs::copy_file(journal, copy, fs::copy_options::overwrite_existing);
  auto reopened = Journal::open(copy);
  if (!reopened.ok()) return {};
  return (*reopened)->changes();
}

TEST_F(JournalTest, SyncPutsEveryRecordedChangeIntoTheDatabaseFile) {
  auto journal = Journal::open(root_ / "j.sqlite");
  ASSERT_TRUE(journal.ok());
  auto a = sample("a.txt");
  ASSERT_FALSE((*journal)->insert(a));
  // Committed to the log only, which is not synced at every change.
  EXPECT_TRUE(changesInDatabaseFileAlone(root_ / "j.sqlite", root_ / "before.sqlite").empty());
  ASSERT_FALSE((*journal)->sync());
  auto synced = changesInDatabaseFileAlone(root_ / "j.sqlite", root_ / "after.sqlite");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].name, "a.txt");
  // Later changes go to the log again, and a second sync takes them too.
  a.attempts = 2;
  ASSERT_FALSE((*journal)->update(a));
  ASSERT_FALSE((*journal)->sync());
  synced = changesInDatabaseFileAlone(root_ / "j.sqlite", root_ / "again.sqlite");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].attempts, 2);
}

// A journal as an earlier version wrote it: the first columns of the
// changes table, then `laterColumns`, and one change ("old.txt").
void writeEarlierJournal(const fs::path& file, const std::string& laterColumns) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL,"
      " state INTEGER NOT NULL, item TEXT NOT NULL, parent TEXT NOT NULL, name TEXT NOT NULL,"
      " item_record TEXT NOT NULL, contents TEXT NOT NULL, modified INTEGER NOT NULL,"
      " attempts INTEGER NOT NULL, after INTEGER NOT NULL" +
      laterColumns +
      ");"
      "INSERT INTO changes (kind, state, item, parent, name, item_record, contents, modified,"
      " attempts, after) VALUES (0, 0, '', 'folder-7-1', 'old.txt', '', '/somewhere/local-0', 5,"
      " 0, 0);";
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(result, SQLITE_OK);
}

TEST_F(JournalTest, AJournalOfAnEarlierVersionKeepsItsChangesAndLearnsSizesEarlierNamesAndBaseVersions) {
  ASSERT_NO_FATAL_FAILURE(writeEarlierJournal(root_ / "j.sqlite", ""));
  auto journal = Journal::open(root_ / "j.sqlite");
  ASSERT_TRUE(journal.ok()) << journal.error().debugDescription();
  auto changes = (*journal)->changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "old.txt");
  EXPECT_EQ(changes[0].size, -1) << "not known";
  EXPECT_TRUE(changes[0].sentAs.empty());
  EXPECT_TRUE(changes[0].baseVersion.empty()) << "not known: the item record's version counts";
  EXPECT_TRUE(changes[0].theirsVersion.empty()) << "nothing left to settle";
  EXPECT_TRUE(changes[0].landedRecord.empty());
  auto c = sample("new.txt");
  c.size = 4096;
  c.sentAs = {{"folder-7-1", "older.txt"}};
  c.baseVersion = bytes("3");
  c.theirsVersion = bytes("4");
  c.landedRecord = "{\"landed\":5}";
  ASSERT_FALSE((*journal)->insert(c));
  changes = (*journal)->changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].size, 4096);
  EXPECT_EQ(changes[1].baseVersion, bytes("3"));
  EXPECT_EQ(changes[1].theirsVersion, bytes("4"));
  EXPECT_EQ(changes[1].landedRecord, "{\"landed\":5}");
  ASSERT_EQ(changes[1].sentAs.size(), 1u);
  EXPECT_EQ(changes[1].sentAs[0].second, "older.txt");
  changes[1].size = 10;
  ASSERT_FALSE((*journal)->update(changes[1]));
  EXPECT_EQ((*journal)->changes()[1].size, 10);
}

// The dates of versions sent from here: one per item, the latest, kept
// across reopening; a journal made before they were kept gets them.
TEST_F(JournalTest, DatesOfSentVersionsAreKeptPerItemAlsoInAnEarlierJournal) {
  ASSERT_NO_FATAL_FAILURE(writeEarlierJournal(
      root_ / "j.sqlite", ", size INTEGER NOT NULL DEFAULT -1, sent_as TEXT NOT NULL DEFAULT ''"));
  {
    auto journal = Journal::open(root_ / "j.sqlite");
    ASSERT_TRUE(journal.ok()) << journal.error().debugDescription();
    EXPECT_EQ((*journal)->changes().size(), 1u);
    EXPECT_TRUE((*journal)->sentDates().empty());
    ASSERT_FALSE((*journal)->rememberSentDate({"file-7-11-1", bytes("1"), 1'577'934'245'123'456'789}));
    ASSERT_FALSE((*journal)->rememberSentDate({"file-7-12-1", bytes("3"), 42}));
    ASSERT_FALSE((*journal)->rememberSentDate({"file-7-11-1", bytes("2"), 1'700'000'000'000'000'001}));
    ASSERT_FALSE((*journal)->forgetSentDate("file-7-12-1"));
  }
  auto journal = Journal::open(root_ / "j.sqlite");
  ASSERT_TRUE(journal.ok());
  auto dates = (*journal)->sentDates();
  ASSERT_EQ(dates.size(), 1u);
  EXPECT_EQ(dates[0].item, "file-7-11-1");
  EXPECT_EQ(dates[0].contentVersion, bytes("2")) << "the latest version sent";
  EXPECT_EQ(dates[0].modifiedNs, 1'700'000'000'000'000'001);
  EXPECT_EQ((*journal)->changes().size(), 1u);
}

TEST_F(JournalTest, NamesWithQuotesAndNonAsciiAreStoredAsTheyAre) {
  auto journal = Journal::open(root_ / "j.sqlite");
  ASSERT_TRUE(journal.ok());
  auto c = sample("it's \"Q1\"; DROP TABLE changes; — Ärger.txt");
  ASSERT_FALSE((*journal)->insert(c));
  auto changes = (*journal)->changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, c.name);
}

TEST_F(JournalTest, AnUnusableLocationIsAnError) {
  write("file", "not a folder");
  auto journal = Journal::open(root_ / "file" / "j.sqlite");
  EXPECT_FALSE(journal.ok());
}

TEST(ItemRecord, KeepsEveryPropertyOfAnItem) {
  fp::ItemTemplate item;
  item.identifier = "file-7-9-1";
  item.parent = "folder-7-1-0";
  item.name = "Plan.docx";
  item.caps = fp::capability::kReading | fp::capability::kWriting;
  item.version = {bytes("3"), fp::Bytes{0, 255, 7}};
  item.type = fp::UTType("org.openxmlformats.wordprocessingml.document");
  item.created = fp::Date(std::chrono::seconds(1'600'000'000));
  item.modified = fp::Date(std::chrono::nanoseconds(1'700'000'000'000'000'001));
  item.size = 1234;
  auto back = platform::fileprovider::fuse::detail::itemFromRecord(
      platform::fileprovider::fuse::detail::itemToRecord(item));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identifier, item.identifier);
  EXPECT_EQ(back->parent, item.parent);
  EXPECT_EQ(back->name, item.name);
  EXPECT_EQ(back->caps, item.caps);
  EXPECT_EQ(back->version, item.version);
  EXPECT_EQ(back->type, item.type);
  EXPECT_EQ(back->created, item.created);
  EXPECT_EQ(back->modified, item.modified);
  EXPECT_FALSE(back->lastUsed);
  EXPECT_EQ(back->size, item.size);
  EXPECT_FALSE(platform::fileprovider::fuse::detail::itemFromRecord("not json"));
}

// --- Content store

using ContentStoreTest = TemporaryFolder;

TEST_F(ContentStoreTest, KeepsContentsPerItemAndVersion) {
  ContentStore store(root_ / "store", 1 << 20);
  ASSERT_FALSE(store.prepare());
  EXPECT_FALSE(store.open("a", bytes("1")));
  auto fetched = write("download", "version one");
  auto kept = store.adopt("a", bytes("1"), fetched, true);
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(fs::exists(fetched)) << "moved into the store";
  EXPECT_EQ(readFd((*kept)->fd), "version one");
  auto again = store.open("a", bytes("1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again, *kept) << "one open copy is shared";
  EXPECT_FALSE(store.open("a", bytes("2")));
  EXPECT_FALSE(store.open("b", bytes("1")));

  // A copied file stays where it was.
  auto outside = write("outside", "version two");
  ASSERT_TRUE(store.adopt("a", bytes("2"), outside, false).ok());
  EXPECT_TRUE(fs::exists(outside));
  // The old version is still held (by `kept`), so it stays until let go.
  EXPECT_TRUE(store.holds("a", bytes("1")));
  kept = platform::posixError(EIO);
  again.reset();
  ASSERT_TRUE(store.adopt("a", bytes("3"), write("d3", "version three"), true).ok());
  EXPECT_FALSE(store.holds("a", bytes("1")));
  EXPECT_FALSE(store.holds("a", bytes("2")));
  EXPECT_TRUE(store.holds("a", bytes("3")));
}

TEST_F(ContentStoreTest, IdentifiersAndVersionsWithAnyBytesStayInsideTheStore) {
  ContentStore store(root_ / "store", 1 << 20);
  ASSERT_FALSE(store.prepare());
  ASSERT_TRUE(store.adopt("../../evil/../x", bytes("/../1"), write("d", "x"), true).ok());
  EXPECT_TRUE(store.open("../../evil/../x", bytes("/../1")));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "store" / "contents"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root_ / "evil"));
}

TEST_F(ContentStoreTest, KeptContentsSurviveARestartAndLeftoverCopiesGo) {
  {
    ContentStore store(root_ / "store", 1 << 20);
    ASSERT_FALSE(store.prepare());
    ASSERT_TRUE(store.adopt("a", bytes("1"), write("d", "kept"), true).ok());
  }
  std::ofstream(root_ / "store" / "tmp" / "copy-half") << "half a copy";
  ContentStore store(root_ / "store", 1 << 20);
  ASSERT_FALSE(store.prepare());
  auto kept = store.open("a", bytes("1"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(readFd(kept->fd), "kept");
  EXPECT_FALSE(fs::exists(root_ / "store" / "tmp" / "copy-half"));
}

// A machine that went down before the disk had a kept file's last bytes
// leaves it shorter than it was: such a file (or one of unknown size) is
// never taken for that version at the next start.
TEST_F(ContentStoreTest, KeptContentsThatLostTheirEndAreNotTrustedAfterARestart) {
  {
    ContentStore store(root_ / "store", 1 << 20);
    ASSERT_FALSE(store.prepare());
    ASSERT_TRUE(store.adopt("whole", bytes("1"), write("d1", "all of it"), true).ok());
    ASSERT_TRUE(store.adopt("cut", bytes("1"), write("d2", "all of it"), true).ok());
    ASSERT_TRUE(store.adopt("copied", bytes("1"), write("d3", "all of it"), false).ok());
  }
  const auto contents = root_ / "store" / "contents";
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(contents)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& path : kept) {
    if (path.filename().string().rfind("cut", 0) == 0) fs::resize_file(path, 3);
  }
  std::ofstream(contents / "unnamed@1") << "a file without its size";
  ContentStore store(root_ / "store", 1 << 20);
  ASSERT_FALSE(store.prepare());
  auto whole = store.open("whole", bytes("1"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(readFd(whole->fd), "all of it");
  auto copied = store.open("copied", bytes("1"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(readFd(copied->fd), "all of it");
  EXPECT_FALSE(store.open("cut", bytes("1")));
  EXPECT_FALSE(store.holds("unnamed", bytes("1")));
  EXPECT_EQ(std::distance(fs::directory_iterator(contents), fs::directory_iterator()), 2) << "the others are gone";
}

TEST_F(ContentStoreTest, EvictsLeastRecentlyUsedContentsButNeverOpenOnes) {
  ContentStore store(root_ / "store", 25);  // room for two of the ten-byte files
  ASSERT_FALSE(store.prepare());
  auto a = store.adopt("a", bytes("1"), write("a", "aaaaaaaaaa"), true);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(store.adopt("b", bytes("1"), write("b", "bbbbbbbbbb"), true).ok());
  // "a" is open: adding "c" evicts "b", the least recently used one not open.
  ASSERT_TRUE(store.adopt("c", bytes("1"), write("c", "cccccccccc"), true).ok());
  EXPECT_TRUE(store.holds("a", bytes("1")));
  EXPECT_FALSE(store.holds("b", bytes("1")));
  EXPECT_TRUE(store.holds("c", bytes("1")));
  EXPECT_LE(store.keptBytes(), 25u);
  // Once let go, "a" is the oldest use and goes first.
  a = platform::posixError(EIO);
  ASSERT_TRUE(store.open("c", bytes("1")));
  ASSERT_TRUE(store.adopt("d", bytes("1"), write("d", "dddddddddd"), true).ok());
  EXPECT_FALSE(store.holds("a", bytes("1")));
  EXPECT_TRUE(store.holds("c", bytes("1")));
  EXPECT_TRUE(store.holds("d", bytes("1")));
}

TEST_F(ContentStoreTest, PendingFilesArePrivateAndNotCounted) {
  ContentStore store(root_ / "store", 1);
  ASSERT_FALSE(store.prepare());
  auto pending = store.newPendingFile();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(::pwrite((*pending)->fd, "local", 5, 0), 5);
  struct stat st {};
  ASSERT_EQ(::stat((*pending)->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ((*pending)->path.parent_path(), store.pendingFolder());
  EXPECT_EQ(store.keptBytes(), 0u);
  auto copy = store.copyToPending((*pending)->fd);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(readFd((*copy)->fd), "local");
  EXPECT_NE((*copy)->path, (*pending)->path);
}

// The recovery folder never replaces anything: a name that is taken gets a
// number, a name too long gets shorter (keeping its extension and never
// cutting a character in two), a refused folder gets a folder of its own.
using RecoveryFolderTest = TemporaryFolder;

TEST_F(RecoveryFolderTest, EachKeptFileGetsANameOfItsOwnThatFits) {
  namespace detail = platform::fileprovider::fuse::detail;
  const auto batch = root_ / "Recovered" / "2026-12-14 00.55.16";
  const std::string longStem(300, 'x');
  // A stem of two-byte characters whose cut would fall within one.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";
  struct Case {
    std::string relative;  // its path in the room
    std::string text;
    std::string expected;  // the path it gets below the batch
  };
  const std::vector<Case> cases = {
      {"Q1/Notes.txt", "q1", "Q1/Notes.txt"},
      {"Q2/Notes.txt", "q2", "Q2/Notes.txt"},
      {"Q1/Notes.txt", "q1 again", "Q1/Notes 2.txt"},
      {"Q1/Notes.txt", "q1 once more", "Q1/Notes 3.txt"},
      {"README", "no extension", "README"},
      {"README", "no extension again", "README 2"},
      {longStem + ".txt", "long", std::string(NAME_MAX - 4, 'x') + ".txt"},
      {longStem + ".txt", "long again", std::string(NAME_MAX - 6, 'x') + " 2.txt"},
      {accented + ".txt", "accented", accented.substr(0, NAME_MAX - 5) + ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative.substr(0, 40));
    const bool copied = c.text.find("again") != std::string::npos;  // a writer still has it: a copy
    auto file = write("contents", c.text);
    bool moved = false;
    std::error_code ec;
    auto kept = detail::keepInRecovery(file, batch, c.relative, copied, moved, ec);
    ASSERT_FALSE(kept.empty()) << ec.message();
    EXPECT_EQ(kept, batch / c.expected);
    EXPECT_LE(kept.filename().string().size(), std::size_t{NAME_MAX});
    EXPECT_EQ(moved, !copied);
    EXPECT_EQ(fs::exists(file), copied);
    std::ifstream in(kept, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.text);
  }
  // Nothing was replaced: each file kept holds its own bytes.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(batch)) files += entry.is_regular_file();
  EXPECT_EQ(files, cases.size());
}

TEST_F(RecoveryFolderTest, ARefusedFolderGetsAFolderOfItsOwnAndAPathTooLongIsGivenUp) {
  namespace detail = platform::fileprovider::fuse::detail;
  const auto batch = root_ / "batch";
  std::error_code ec;
  EXPECT_EQ(detail::makeRecoveryFolder(batch, "Q1/v1.2", ec), batch / "Q1" / "v1.2");
  EXPECT_EQ(detail::makeRecoveryFolder(batch, "Q1/v1.2", ec), batch / "Q1" / "v1.2 2") << "a folder's dot is no extension";
  // A room path deeper than a path may be: the file goes right into the batch.
  fs::path deep;
  for (int i = 0; i < 20; ++i) deep /= std::string(250, static_cast<char>('a' + i));
  bool moved = false;
  auto kept = detail::keepInRecovery(write("deep", "deep"), batch, deep / "plan.txt", false, moved, ec);
  EXPECT_EQ(kept, batch / "plan.txt") << ec.message();
  EXPECT_TRUE(moved);
}

// A folder's date (a change of its entries made here) lasts as long as the
// folder: folders made here, landed and removed again, thousands of times
// (a build tree, stress-ng's dentry churn), leave no date behind, and while
// a folder is there its date never moves back.
TEST(FolderDates, EachGoesWithItsFolder) {
  using namespace std::chrono_literals;
  platform::fileprovider::fuse::detail::FolderDates dates;
  const fp::Date listed = fp::Date() + 24h;
  const fp::Date changed = listed + 1h;
  for (int i = 0; i < 5000; ++i) {
    const auto local = "corvane.local-folder." + std::to_string(i);
    const auto served = "folder-7-" + std::to_string(i) + "-0";
    dates.changed("root", changed);
    dates.changed(local, changed);  // a file made in it before it landed
    dates.landed(local, served);
    EXPECT_EQ(dates.dateOf(local, listed), listed);
    EXPECT_EQ(dates.dateOf(served, listed), changed) << "it keeps its date once it landed";
    EXPECT_EQ(dates.dateOf(served, changed + 1h), changed + 1h) << "a later date listed shows";
    dates.forget(served);
    EXPECT_EQ(dates.dateOf(served, listed), listed);
  }
  EXPECT_EQ(dates.size(), 1u) << "only the folder that is still there keeps one";
  EXPECT_EQ(dates.dateOf("root", listed), changed);
}

}  // namespace
}  // namespace fusetest
