// The FUSE host mounted over the in-memory extension, driven by real
// file-system calls through the kernel.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "mount_watchdog.h"
#include "content_store.h"
#include "fake_extension.h"
#include "journal.h"
#include "notification_service.h"
#include <sqlite3.h>
#include "platform/fileprovider_fuse.h"

namespace fusetest {
namespace {

namespace fs = std::filesystem;
namespace fuse = platform::fileprovider::fuse;
using platform::Error;
using namespace std::chrono_literals;

const fp::Domain kDomain{"room-42", "Room 42"};

// Waits until `ready` holds, checking again while the deadline allows.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void spill(const fs::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | std::ios::out | mode);
  out << text;
  out.close();
  ASSERT_TRUE(out.good()) << "writing " << path;
}

std::set<std::string> listNames(const fs::path& folder) {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (auto* entry = ::readdir(dir)) names.insert(entry->d_name);
  ::closedir(dir);
  names.erase(".");
  names.erase("..");
  return names;
}

int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

// errno of a stat, 0 when it succeeds.
int statErrno(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

class FuseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    char pattern[] = "/tmp/fuse-host-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fp::host::setStateDirectory(root_ / "state");
    // Downloads land in the domain's temporary folder, as the real
    // extension's do.
    auto downloads = fp::Manager(kDomain).temporaryDirectoryURL();
    ASSERT_TRUE(downloads.ok());
    downloads_ = *downloads;
    fake_ = std::make_shared<FakeExtension>(downloads_);
    // / : Documents/ (report.txt, notes.md), Empty/, Locked/ (read-only
    // folder with a read-only file), hello.txt
    fake_->add(folder("docs", fp::kRootContainerItemIdentifier, "Documents"));
    fake_->add(file("report", "docs", "report.txt", "quarterly figures"));
    fake_->add(file("notes", "docs", "notes.md", "# notes"));
    fake_->add(folder("empty", fp::kRootContainerItemIdentifier, "Empty"));
    fake_->add(file("hello", fp::kRootContainerItemIdentifier, "hello.txt", "hello, world\n"));
    Node locked = folder("locked", fp::kRootContainerItemIdentifier, "Locked");
    locked.caps = fp::capability::kReading;
    fake_->add(locked);
    Node readOnly = file("readonly", "locked", "read-only.txt", "do not touch");
    readOnly.caps = fp::capability::kReading;
    fake_->add(readOnly);
    mount();
  }

  void mount(fuse::Settings settings = {}) {
    settings.cacheDirectory = root_ / "cache";
    settings.recoveryDirectory = root_ / "recovered";
    if (settings.writeBackDelay == fuse::Settings{}.writeBackDelay) settings.writeBackDelay = 0ms;
    if (settings.retryDelay == fuse::Settings{}.retryDelay) settings.retryDelay = 10ms;
    host_ = std::make_unique<fuse::FuseHost>(kDomain, fake_, root_ / "mnt", settings);
    if (auto error = host_->mount()) {
      host_.reset();
      GTEST_SKIP() << "mounting is not possible here: " << error->debugDescription();
    }
    mnt_ = root_ / "mnt";
    corvane::testing::watchMount(mnt_);
  }

  void TearDown() override {
    host_.reset();
    if (root_.empty()) return;
    // Last resort when the host could not unmount: never delete through a mount.
    ::umount2((root_ / "mnt").c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  fs::path mnt_;
  fs::path downloads_;
  std::shared_ptr<FakeExtension> fake_;
  std::unique_ptr<fuse::FuseHost> host_;
};

// Waits until the mount handed every written file to the extension.
#define SETTLE() ASSERT_TRUE(host_->waitForPendingChanges(20s))

TEST_F(FuseHostTest, ListsFoldersFromTheExtensionAcrossPages) {
  EXPECT_EQ(listNames(mnt_), (std::set<std::string>{"Documents", "Empty", "Locked", "hello.txt"}));
  EXPECT_EQ(listNames(mnt_ / "Documents"), (std::set<std::string>{"report.txt", "notes.md"}));
  EXPECT_TRUE(listNames(mnt_ / "Empty").empty());
  EXPECT_EQ(statErrno(mnt_ / "missing.txt"), ENOENT);
  EXPECT_EQ(statErrno(mnt_ / "hello.txt" / "below"), ENOTDIR);
}

TEST_F(FuseHostTest, AttributesComeFromTheItems) {
  struct stat st {};
  ASSERT_EQ(::stat((mnt_ / "Documents").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_EQ(::stat((mnt_ / "hello.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 13);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());

  ASSERT_EQ(::stat((mnt_ / "Locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  ASSERT_EQ(::stat((mnt_ / "Locked" / "read-only.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(FuseHostTest, ReadsFetchedContents) {
  EXPECT_EQ(slurp(mnt_ / "Documents" / "report.txt"), "quarterly figures");
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "hello, world\n");
  // A read at an offset.
  int fd = ::open((mnt_ / "hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[5] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 7), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  ::close(fd);
}

TEST_F(FuseHostTest, FetchedContentsAreKeptAndReusedWhileTheVersionHolds) {
  int first = ::open((mnt_ / "hello.txt").c_str(), O_RDONLY);
  int second = ::open((mnt_ / "hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(fake_->callsOf("fetch").size(), 1u);
  // The fetched file moved from the domain's temporary folder into the store.
  EXPECT_TRUE(listNames(downloads_).empty());
  ::close(first);
  ::close(second);
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "hello, world\n");
  EXPECT_EQ(fake_->callsOf("fetch").size(), 1u);
  // A new version is fetched once more.
  fake_->changeRemotely("hello", "HELLO, WORLD\n");
  fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
  EXPECT_TRUE(eventually([&] { return slurp(mnt_ / "hello.txt") == "HELLO, WORLD\n"; }));
  EXPECT_EQ(fake_->callsOf("fetch").size(), 2u);
}

TEST_F(FuseHostTest, WritingANewFileCreatesItWithItsContents) {
  spill(mnt_ / "Documents" / "plan.txt", "step one\nstep two\n");
  SETTLE();

  auto creates = fake_->callsOf("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, "plan.txt");
  EXPECT_EQ(creates[0].parent, "docs");
  EXPECT_EQ(creates[0].contents, "step one\nstep two\n");
  EXPECT_TRUE(creates[0].fields & fp::field::kContents);
  auto node = fake_->nodeNamed("docs", "plan.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->contents, "step one\nstep two\n");
  EXPECT_TRUE(fake_->callsOf("modify").empty());
  // Served from the extension afterwards.
  EXPECT_TRUE(listNames(mnt_ / "Documents").count("plan.txt"));
  EXPECT_EQ(slurp(mnt_ / "Documents" / "plan.txt"), "step one\nstep two\n");
}

TEST_F(FuseHostTest, FilesGoOnceTheyStayedQuietForTheDelay) {
  host_.reset();
  fuse::Settings settings;
  settings.writeBackDelay = 150ms;
  mount(settings);
  // The write-back loop sleeps meanwhile; the closes have to wake it.
  spill(mnt_ / "Documents" / "one.txt", "first\n");
  spill(mnt_ / "Documents" / "two.txt", "second\n");
  SETTLE();
  spill(mnt_ / "Documents" / "three.txt", "third\n");
  SETTLE();
  auto creates = fake_->callsOf("create");
  ASSERT_EQ(creates.size(), 3u);
  std::set<std::string> names;
  for (const auto& c : creates) names.insert(c.name);
  EXPECT_EQ(names, (std::set<std::string>{"one.txt", "two.txt", "three.txt"}));
}

TEST_F(FuseHostTest, FewLargeFilesAreUploadedAtOnceWhileSmallOnesGoOn) {
  host_.reset();
  fuse::Settings settings;
  settings.maxUploads = 8;
  settings.maxLargeUploads = 1;
  mount(settings);
  fake_->hang("create");
  const std::string large(9 << 20, 'x');
  spill(mnt_ / "Documents" / "first.bin", large);
  spill(mnt_ / "Documents" / "second.bin", large);
  spill(mnt_ / "Documents" / "small.txt", "small\n");
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : fake_->callsOf("create"))
      if (c.name == "small.txt") return true;
    return false;
  }));
  // The first large upload never ends here: the second waits for it.
  auto creates = fake_->callsOf("create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_NE(creates[0].name == "small.txt" ? creates[1].name : creates[0].name, "small.txt");
  EXPECT_EQ(host_->pendingChanges(), 3u);
}

TEST_F(FuseHostTest, SmallFilesHaveALimitOfTheirOwnBesideOtherUploads) {
  host_.reset();
  fuse::Settings settings;
  settings.maxUploads = 1;
  settings.maxSmallUploads = 3;
  mount(settings);
  fake_->hang("create");
  spill(mnt_ / "Documents" / "medium.bin", std::string(100 << 10, 'm'));
  for (int i = 0; i < 5; ++i) spill(mnt_ / "Documents" / ("small-" + std::to_string(i) + ".txt"), "small\n");
  // None of them ever ends here: the medium file takes the one place of all
  // other changes, the small ones three places of their own.
  auto smallCreates = [&] {
    int n = 0;
    for (const auto& c : fake_->callsOf("create")) n += c.name.starts_with("small-");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return smallCreates() >= 3 && fake_->callsOf("create").size() >= 4u; }));
  EXPECT_EQ(smallCreates(), 3);
  EXPECT_EQ(fake_->callsOf("create").size(), 4u);
  EXPECT_EQ(host_->pendingChanges(), 6u);
}

TEST_F(FuseHostTest, AnEmptyNewFileStaysInTheMountUntilItHasContents) {
  int fd = ::open((mnt_ / "blank.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(statErrno(mnt_ / "blank.txt"), 0) << "a new file is visible before it is closed";
  ASSERT_EQ(::close(fd), 0);
  SETTLE();
  EXPECT_TRUE(fake_->callsOf("create").empty()) << "the service holds no empty files";
  EXPECT_TRUE(listNames(mnt_).count("blank.txt"));
  EXPECT_EQ(slurp(mnt_ / "blank.txt"), "");
  spill(mnt_ / "blank.txt", "now with words");
  SETTLE();
  auto node = fake_->nodeNamed(fp::kRootContainerItemIdentifier, "blank.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->contents, "now with words");
  EXPECT_EQ(fake_->callsOf("create").size(), 1u);
}

TEST_F(FuseHostTest, ANewFileThatCannotGetLocalContentsFailsWithTheReason) {
  // Local contents cannot be made (here: their folder is a file); the
  // program is told why, as it would be of a full disk (ENOSPC) or no
  // descriptor left (EMFILE), instead of a bare I/O error.
  const auto pending = root_ / "cache" / "pending";
  std::error_code ec;
  ASSERT_TRUE(fs::is_directory(pending));
  fs::rename(pending, root_ / "pending-aside", ec);
  ASSERT_FALSE(ec) << ec.message();
  spill(pending, "in the way");
  int fd = ::open((mnt_ / "no-room.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
  int error = errno;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, ENOTDIR) << std::strerror(error);
  EXPECT_EQ(statErrno(mnt_ / "no-room.txt"), ENOENT);

  fs::remove(pending, ec);
  fs::rename(root_ / "pending-aside", pending, ec);
  ASSERT_FALSE(ec) << ec.message();
  spill(mnt_ / "no-room.txt", "room again");
  SETTLE();
  ASSERT_EQ(fake_->callsOf("create").size(), 1u);
  EXPECT_EQ(fake_->callsOf("create")[0].contents, "room again");
}

TEST_F(FuseHostTest, ANewFileRenamedBeforeItsCloseIsCreatedUnderTheNewName) {
  int fd = ::open((mnt_ / "draft.tmp").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "final", 5), 5);
  EXPECT_EQ(::rename((mnt_ / "draft.tmp").c_str(), (mnt_ / "Documents" / "final.txt").c_str()), 0);
  ASSERT_EQ(::close(fd), 0);
  SETTLE();
  auto creates = fake_->callsOf("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, "final.txt");
  EXPECT_EQ(creates[0].parent, "docs");
  EXPECT_EQ(creates[0].contents, "final");
  EXPECT_TRUE(fake_->callsOf("modify").empty());
}

TEST_F(FuseHostTest, ANewFileRemovedBeforeItsCloseIsNeverCreated) {
  int fd = ::open((mnt_ / "scratch.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "gone", 4), 4);
  EXPECT_EQ(::unlink((mnt_ / "scratch.txt").c_str()), 0);
  EXPECT_EQ(statErrno(mnt_ / "scratch.txt"), ENOENT);
  ASSERT_EQ(::close(fd), 0);
  SETTLE();
  EXPECT_TRUE(fake_->callsOf("create").empty());
  EXPECT_TRUE(fake_->callsOf("delete").empty());
}

TEST_F(FuseHostTest, AFileRemovedWhileOpenStaysUsableThroughItsDescriptors) {
  // Programs open a scratch file, remove its name and go on with the
  // descriptor; fstat() and futimens() then reach the file without a name.
  int fd = ::open((mnt_ / "scratch.txt").c_str(), O_CREAT | O_RDWR | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "scratch", 7), 7);
  ASSERT_EQ(::unlink((mnt_ / "scratch.txt").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 7);
  ASSERT_EQ(::write(fd, " more", 5), 5);
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 12);
  char buf[32] = {};
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 12);
  EXPECT_EQ(std::string(buf, 12), "scratch more");
  ASSERT_EQ(::ftruncate(fd, 3), 0) << std::strerror(errno);
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  ASSERT_EQ(::close(fd), 0);

  // A file of the service, open for reading when it is removed.
  int reader = ::open((mnt_ / "hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::unlink((mnt_ / "hello.txt").c_str()), 0);
  ASSERT_EQ(::fstat(reader, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 13);
  ASSERT_EQ(::pread(reader, buf, sizeof buf, 0), 13);
  EXPECT_EQ(std::string(buf, 13), "hello, world\n");
  ASSERT_EQ(::close(reader), 0);

  SETTLE();
  EXPECT_TRUE(fake_->callsOf("create").empty());
  EXPECT_EQ(fake_->callsOf("delete").size(), 1u);
  EXPECT_EQ(listNames(mnt_).count("scratch.txt"), 0u);
  EXPECT_EQ(listNames(mnt_).count("hello.txt"), 0u);
}

TEST_F(FuseHostTest, OverwritingModifiesTheContentsOnly) {
  spill(mnt_ / "hello.txt", "goodbye\n");
  SETTLE();
  auto modifies = fake_->callsOf("modify");
  ASSERT_EQ(modifies.size(), 1u);
  EXPECT_EQ(modifies[0].id, "hello");
  EXPECT_EQ(modifies[0].fields, fp::field::kContents);
  EXPECT_EQ(modifies[0].contents, "goodbye\n");
  EXPECT_EQ(fake_->node("hello")->contents, "goodbye\n");
  EXPECT_TRUE(fake_->callsOf("create").empty());
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "goodbye\n");
}

TEST_F(FuseHostTest, AppendingKeepsTheFetchedContents) {
  spill(mnt_ / "hello.txt", "and more\n", std::ios::app);
  SETTLE();
  EXPECT_EQ(fake_->node("hello")->contents, "hello, world\nand more\n");
}

TEST_F(FuseHostTest, TruncatingByPathSendsTheShorterContents) {
  ASSERT_EQ(::truncate((mnt_ / "hello.txt").c_str(), 5), 0);
  SETTLE();
  EXPECT_EQ(fake_->node("hello")->contents, "hello");
  struct stat st {};
  ASSERT_EQ(::stat((mnt_ / "hello.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
}

TEST_F(FuseHostTest, MkdirCreatesAFolderItem) {
  ASSERT_EQ(::mkdir((mnt_ / "Documents" / "Drafts").c_str(), 0755), 0);
  SETTLE();
  auto creates = fake_->callsOf("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, "Drafts");
  EXPECT_EQ(creates[0].parent, "docs");
  auto node = fake_->nodeNamed("docs", "Drafts");
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->folder);
  struct stat st {};
  ASSERT_EQ(::stat((mnt_ / "Documents" / "Drafts").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Waits until the thread is blocked in a request to a FUSE mount (the
// kernel shows where a thread sleeps), seen in a row a few times so that a
// lookup on the way is not taken for it; where that cannot be seen, goes on
// once the thread started.
void awaitBlockedInMount(const std::atomic<pid_t>& thread) {
  int seen = 0;
  EXPECT_TRUE(eventually([&] {
    if (!thread) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/wchan");
    std::string where;
    if (!(in >> where) || where == "0") return true;
    seen = where.find("request_wait_answer") != std::string::npos ? seen + 1 : 0;
    return seen >= 5;
  }));
}

std::size_t createsNamed(const FakeExtension& fake, const std::string& name) {
  std::size_t n = 0;
  for (const auto& c : fake.callsOf("create")) n += c.name == name;
  return n;
}

// Items of that name in the service's folder.
std::size_t servedNamed(const FakeExtension& fake, const fp::ItemIdentifier& folder, const std::string& name) {
  auto children = fake.children(folder);
  std::size_t n = 0;
  if (children) {
    for (const auto& item : *children) n += item->filename() == name;
  }
  return n;
}

TEST_F(FuseHostTest, MkdirAnswersAtOnceAndWhatIsMadeInItFollowsTheFolder) {
  fake_->holdCreates();
  const auto drafts = mnt_ / "Documents" / "Drafts";
  ASSERT_EQ(::mkdir(drafts.c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(::stat(drafts.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(listNames(mnt_ / "Documents").count("Drafts"));
  spill(drafts / "a.txt", "alpha");
  ASSERT_EQ(::mkdir((drafts / "Sub").c_str(), 0755), 0);
  spill(drafts / "Sub" / "b.txt", "beta");
  EXPECT_EQ(listNames(drafts), (std::set<std::string>{"a.txt", "Sub"}));
  EXPECT_EQ(listNames(drafts / "Sub"), (std::set<std::string>{"b.txt"}));
  EXPECT_EQ(slurp(drafts / "Sub" / "b.txt"), "beta");
  EXPECT_EQ(errnoOf(::mkdir((mnt_ / "Documents" / "drafts").c_str(), 0755)), EEXIST);
  EXPECT_EQ(errnoOf(::unlink(drafts.c_str())), EISDIR);

  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
  EXPECT_FALSE(fake_->nodeNamed("docs", "Drafts")) << "mkdir answered before the service had the folder";
  // Only the folder went: what is in it waits for it.
  auto creates = fake_->callsOf("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, "Drafts");
  EXPECT_EQ(creates[0].parent, "docs");
  EXPECT_FALSE(creates[0].fields & fp::field::kContents);

  fake_->releaseCreates();
  SETTLE();
  auto served = fake_->nodeNamed("docs", "Drafts");
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->folder);
  auto a = fake_->nodeNamed(served->id, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->contents, "alpha");
  auto sub = fake_->nodeNamed(served->id, "Sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->folder);
  auto b = fake_->nodeNamed(sub->id, "b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->contents, "beta");
  EXPECT_EQ(fake_->callsOf("create").size(), 4u) << "each once";
  EXPECT_EQ(listNames(drafts), (std::set<std::string>{"a.txt", "Sub"}));
  EXPECT_EQ(slurp(drafts / "a.txt"), "alpha");
  EXPECT_TRUE(listNames(root_ / "recovered").empty());
}

TEST_F(FuseHostTest, ACopiedTreeLandsOnceEachInItsFolder) {
  // As cp -r does it: a folder, its files, then its folders, depth first.
  std::size_t folders = 0, files = 0;
  std::function<void(const fs::path&, int)> make = [&](const fs::path& dir, int depth) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    ++folders;
    for (int f = 0; f < 3; ++f) {
      spill(dir / ("f" + std::to_string(f) + ".txt"), dir.filename().string() + "/" + std::to_string(f));
      ++files;
    }
    if (depth == 3) return;
    for (int d = 0; d < 2; ++d) make(dir / ("d" + std::to_string(d)), depth + 1);
  };
  make(mnt_ / "Empty" / "tree", 1);
  SETTLE();
  EXPECT_EQ(fake_->callsOf("create").size(), folders + files);
  // The service's tree is the one made in the mount, every entry once.
  std::size_t seen = 0;
  std::function<void(const fp::ItemIdentifier&, const fs::path&)> check = [&](const fp::ItemIdentifier& id,
                                                                              const fs::path& dir) {
    auto children = fake_->children(id);
    ASSERT_TRUE(children);
    std::set<std::string> names;
    for (const auto& item : *children) {
      ++seen;
      EXPECT_TRUE(names.insert(item->filename()).second) << "twice: " << (dir / item->filename());
      auto node = fake_->node(item->itemIdentifier());
      if (node->folder) {
        check(node->id, dir / node->name);
      } else {
        EXPECT_EQ(node->contents, dir.filename().string() + "/" + node->name.substr(1, 1));
      }
    }
    EXPECT_EQ(names, listNames(dir));
  };
  auto top = fake_->nodeNamed("empty", "tree");
  ASSERT_TRUE(top);
  check(top->id, mnt_ / "Empty" / "tree");
  EXPECT_EQ(seen + 1, folders + files);
  EXPECT_TRUE(listNames(root_ / "recovered").empty());
}

TEST_F(FuseHostTest, AFolderMadeHereIsRenamedMovedAndRemovedLocallyBeforeItLands) {
  fake_->holdCreates();
  const auto outer = mnt_ / "Outer";
  ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
  // These wait for Outer, so none of them is on its way.
  for (const char* name : {"A", "B", "C"}) ASSERT_EQ(::mkdir((outer / name).c_str(), 0755), 0);
  spill(outer / "A" / "x.txt", "ex");
  EXPECT_EQ(::rename((outer / "A").c_str(), (outer / "A2").c_str()), 0);
  EXPECT_EQ(::rename((outer / "B").c_str(), (outer / "A2" / "B").c_str()), 0);
  EXPECT_EQ(::rmdir((outer / "C").c_str()), 0);
  EXPECT_EQ(errnoOf(::rmdir((outer / "A2").c_str())), ENOTEMPTY);
  EXPECT_EQ(listNames(outer), (std::set<std::string>{"A2"}));
  EXPECT_EQ(listNames(outer / "A2"), (std::set<std::string>{"B", "x.txt"}));
  EXPECT_EQ(slurp(outer / "A2" / "x.txt"), "ex");

  fake_->releaseCreates();
  SETTLE();
  auto o = fake_->nodeNamed(fp::kRootContainerItemIdentifier, "Outer");
  ASSERT_TRUE(o);
  auto a2 = fake_->nodeNamed(o->id, "A2");
  ASSERT_TRUE(a2);
  EXPECT_TRUE(fake_->nodeNamed(a2->id, "B"));
  auto x = fake_->nodeNamed(a2->id, "x.txt");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->contents, "ex");
  std::multiset<std::string> created;
  for (const auto& c : fake_->callsOf("create")) created.insert(c.name);
  EXPECT_EQ(created, (std::multiset<std::string>{"Outer", "A2", "B", "x.txt"}));
  EXPECT_TRUE(fake_->callsOf("modify").empty());
  EXPECT_TRUE(fake_->callsOf("delete").empty());
}

TEST_F(FuseHostTest, RenamesOfAndIntoAFolderOnItsWayWaitForTheService) {
  // Into: an item of the service moves once the folder is there.
  fake_->holdCreates();
  ASSERT_EQ(::mkdir((mnt_ / "Into").c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
  int into = -1;
  std::atomic<pid_t> moving{0};
  std::thread mover([&] {
    moving = static_cast<pid_t>(::syscall(SYS_gettid));
    into = errnoOf(::rename((mnt_ / "hello.txt").c_str(), (mnt_ / "Into" / "hello.txt").c_str()));
  });
  awaitBlockedInMount(moving);
  fake_->releaseCreates();
  mover.join();
  EXPECT_EQ(into, 0);
  SETTLE();
  auto folder = fake_->nodeNamed(fp::kRootContainerItemIdentifier, "Into");
  ASSERT_TRUE(folder);
  EXPECT_EQ(fake_->node("hello")->parent, folder->id);

  // Of: the folder itself is renamed on the service after it landed.
  fake_->holdCreates();
  ASSERT_EQ(::mkdir((mnt_ / "Moving").c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
  int of = -1;
  std::atomic<pid_t> renaming{0};
  std::thread renamer([&] {
    renaming = static_cast<pid_t>(::syscall(SYS_gettid));
    of = errnoOf(::rename((mnt_ / "Moving").c_str(), (mnt_ / "Moved").c_str()));
  });
  awaitBlockedInMount(renaming);
  fake_->releaseCreates();
  renamer.join();
  EXPECT_EQ(of, 0);
  SETTLE();
  EXPECT_FALSE(fake_->nodeNamed(fp::kRootContainerItemIdentifier, "Moving"));
  auto moved = fake_->nodeNamed(fp::kRootContainerItemIdentifier, "Moved");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->folder);
  EXPECT_EQ(createsNamed(*fake_, "Moving"), 1u);
  EXPECT_TRUE(listNames(mnt_).count("Moved"));
}

// While the service cannot be reached, a move of one of its items into a
// folder made here fails at once, as a move between its folders does, instead
// of waiting for the folder until the content time-out.
TEST_F(FuseHostTest, AMoveIntoAFolderMadeHereFailsAtOnceWhileTheServiceCannotBeReached) {
  host_.reset();
  fuse::Settings settings;
  settings.retryDelay = 60s;  // the folder is not tried again during the test
  settings.contentTimeout = 10s;
  mount(settings);
  fake_->holdCreates();
  ASSERT_EQ(::mkdir((mnt_ / "Offline").c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
  // The create fails, and so does the listing that would tell a refusal.
  fake_->failNext("list", Error(std::string(platform::kFileProviderErrorDomain), -1004));
  fake_->releaseCreates(Error(std::string(platform::kFileProviderErrorDomain), -1004));
  ASSERT_TRUE(eventually([&] { return !fake_->failurePending("list"); }));
  EXPECT_EQ(errnoOf(::rename((mnt_ / "hello.txt").c_str(), (mnt_ / "Offline" / "hello.txt").c_str())), EHOSTUNREACH);
  EXPECT_EQ(fake_->node("hello")->parent, fp::kRootContainerItemIdentifier);
  EXPECT_TRUE(listNames(mnt_).count("hello.txt"));
}

TEST_F(FuseHostTest, RmdirOfAFolderOnItsWayRemovesItOnceItLanded) {
  fake_->holdCreates();
  ASSERT_EQ(::mkdir((mnt_ / "Gone").c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
  EXPECT_EQ(::rmdir((mnt_ / "Gone").c_str()), 0);
  EXPECT_EQ(statErrno(mnt_ / "Gone"), ENOENT);
  fake_->releaseCreates();
  SETTLE();
  EXPECT_FALSE(fake_->nodeNamed(fp::kRootContainerItemIdentifier, "Gone"));
  EXPECT_EQ(fake_->callsOf("delete").size(), 1u);
  EXPECT_FALSE(listNames(mnt_).count("Gone"));
}

// The folder the service made for a create whose answer is still on its
// way, removed here meanwhile, never shows: the name is free at once, as
// after rmdir on a local disk (stat says ENOENT, ls leaves it out), and the
// folder goes on the service once the answer came.
TEST_F(FuseHostTest, AFolderRemovedWhileTheServiceMadeItAndItsAnswerIsOnItsWayShowsNoMore) {
  fake_->holdCreates();
  ASSERT_EQ(::mkdir((mnt_ / "Gone").c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
  ASSERT_EQ(::rmdir((mnt_ / "Gone").c_str()), 0);
  fake_->holdCreateAnswers(1);
  fake_->releaseCreates();
  ASSERT_TRUE(eventually([&] { return fake_->nodeNamed(fp::kRootContainerItemIdentifier, "Gone").has_value(); }));
  // The root is listed again: the service's listing has it now.
  fp::Manager(kDomain).signalEnumerator(fp::kRootContainerItemIdentifier, nullptr);
  EXPECT_EQ(statErrno(mnt_ / "Gone"), ENOENT);
  EXPECT_FALSE(listNames(mnt_).count("Gone"));
  fake_->answerHeldCreate(0);
  SETTLE();
  EXPECT_FALSE(fake_->nodeNamed(fp::kRootContainerItemIdentifier, "Gone"));
  EXPECT_FALSE(listNames(mnt_).count("Gone"));
}

// mkdir "Again", rmdir it while its create is held, then mkdir it again and
// write kept.txt in it: the second create waits for the first one and the
// removal that follows it.
void makeAgainWhileItsFirstCreateIsHeld(FakeExtension& fake, const fs::path& mnt) {
  fake.holdCreates();
  ASSERT_EQ(::mkdir((mnt / "Again").c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return fake.heldCreates() == 1; }));
  ASSERT_EQ(::rmdir((mnt / "Again").c_str()), 0);
  ASSERT_EQ(::mkdir((mnt / "Again").c_str(), 0755), 0);
  spill(mnt / "Again" / "kept.txt", "kept");
}

// The service holds one "Again", the second, with kept.txt in it.
void expectAgainWithKeptInIt(const FakeExtension& fake) {
  EXPECT_EQ(servedNamed(fake, fp::kRootContainerItemIdentifier, "Again"), 1u);
  auto folder = fake.nodeNamed(fp::kRootContainerItemIdentifier, "Again");
  ASSERT_TRUE(folder);
  auto kept = fake.nodeNamed(folder->id, "kept.txt");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->contents, "kept");
}

TEST_F(FuseHostTest, AFolderMadeAgainAfterRmdirNeverMergesIntoTheOneOnItsWayOut) {
  ASSERT_NO_FATAL_FAILURE(makeAgainWhileItsFirstCreateIsHeld(*fake_, mnt_));
  // The first lands and is removed (at the second try); the second meets
  // it on the service meanwhile.
  fake_->failNext("delete", Error(std::string(platform::kFileProviderErrorDomain), -1004));
  fake_->releaseCreates();
  SETTLE();
  ASSERT_NO_FATAL_FAILURE(expectAgainWithKeptInIt(*fake_));
  EXPECT_EQ(fake_->callsOf("delete").size(), 2u);
}

TEST_F(FuseHostTest, AFolderMadeAgainNeverMergesIntoTheOneOnItsWayOutWhoseAnswerComesLast) {
  ASSERT_NO_FATAL_FAILURE(makeAgainWhileItsFirstCreateIsHeld(*fake_, mnt_));
  // The first is made on the service and its answer held: its removal is
  // not queued yet. The second waits for it (were it sent now, it would meet
  // the first there and merge into it, and kept.txt would go with it): give
  // that the chance to happen. The mount shows the second meanwhile.
  fake_->holdCreateAnswers(1);
  fake_->releaseCreates();
  eventually([&] { return fake_->callsOf("create").size() > 1; }, 2s);
  EXPECT_EQ(fake_->callsOf("create").size(), 1u);
  EXPECT_EQ(listNames(mnt_ / "Again"), std::set<std::string>{"kept.txt"});
  fake_->answerHeldCreate(0);
  SETTLE();
  ASSERT_NO_FATAL_FAILURE(expectAgainWithKeptInIt(*fake_));
  EXPECT_EQ(fake_->callsOf("delete").size(), 1u);
}

// Files saved into a folder that another user removes before they land:
// each create is refused (the folder is gone), and the check of the one
// answered first makes the folder again. The other's answer comes after
// that: it is about the removed folder too, and that file goes into the
// folder made again as well, never into the recovery folder.
TEST_F(FuseHostTest, FilesWhoseFolderWasRemovedElsewhereAllGoIntoTheFolderMadeAgain) {
  fake_->holdCreates();
  spill(mnt_ / "Documents" / "a.txt", "alpha");
  spill(mnt_ / "Documents" / "b.txt", "beta");
  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 2; }));
  fake_->removeRemotely("docs");
  fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
  fake_->holdCreateAnswers(2);
  fake_->releaseCreates(fp::errorForNonExistentItem("docs"));
  fake_->answerHeldCreate(1);
  ASSERT_TRUE(eventually([&] { return createsNamed(*fake_, "Documents") == 1; }));
  fake_->answerHeldCreate(0);
  SETTLE();
  auto made = fake_->nodeNamed(fp::kRootContainerItemIdentifier, "Documents");
  ASSERT_TRUE(made) << "the folder is made again";
  EXPECT_NE(made->id, "docs");
  for (const auto& [name, contents] : {std::pair<std::string, std::string>{"a.txt", "alpha"}, {"b.txt", "beta"}}) {
    auto node = fake_->nodeNamed(made->id, name);
    ASSERT_TRUE(node) << name;
    EXPECT_EQ(node->contents, contents);
  }
  EXPECT_TRUE(listNames(root_ / "recovered").empty());
  EXPECT_TRUE(eventually([&] { return listNames(mnt_ / "Documents") == std::set<std::string>{"a.txt", "b.txt"}; }));
}

TEST_F(FuseHostTest, AFolderRefusedForGoodLeavesWhatWasMadeInItInTheRecoveryFolder) {
  fake_->holdCreates();
  const auto bad = mnt_ / "Bad";
  ASSERT_EQ(::mkdir(bad.c_str(), 0755), 0);
  spill(bad / "a.txt", "alpha");
  ASSERT_EQ(::mkdir((bad / "Sub").c_str(), 0755), 0);
  spill(bad / "Sub" / "b.txt", "beta");
  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
  fake_->releaseCreates(Error(std::string(platform::kCocoaErrorDomain), 3328));
  SETTLE();
  EXPECT_EQ(host_->pendingChanges(), 0u);
  // One folder for the moment of the refusal, the refused folder in it.
  auto moments = listNames(root_ / "recovered");
  ASSERT_EQ(moments.size(), 1u);
  EXPECT_EQ(listNames(root_ / "recovered" / *moments.begin()), std::set<std::string>{"Bad"});
  const auto where = root_ / "recovered" / *moments.begin() / "Bad";
  EXPECT_EQ(slurp(where / "a.txt"), "alpha");
  EXPECT_EQ(slurp(where / "Sub" / "b.txt"), "beta");
  EXPECT_TRUE(eventually([&] { return statErrno(bad) == ENOENT; }));
  EXPECT_EQ(fake_->callsOf("create").size(), 1u) << "nothing inside was sent";
}

TEST_F(FuseHostTest, AFolderWithItsFilesResumesAfterARestartAndIsMadeOnce) {
  // reached: the service made the folder, its answer was lost with the stop.
  for (bool reached : {false, true}) {
    const std::string name = reached ? "Reached" : "Unsent";
    SCOPED_TRACE(name);
    fake_->holdCreates();
    ASSERT_EQ(::mkdir((mnt_ / name).c_str(), 0755), 0);
    spill(mnt_ / name / "a.txt", "alpha");
    ASSERT_EQ(::mkdir((mnt_ / name / "Inner").c_str(), 0755), 0);
    spill(mnt_ / name / "Inner" / "b.txt", "beta");
    ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
    host_.reset();
    if (reached) {
      fake_->releaseCreates();
      ASSERT_TRUE(fake_->nodeNamed(fp::kRootContainerItemIdentifier, name));
    } else {
      fake_->dropHeldCreates();
    }
    fake_->holdCreates();
    mount();
    // What waits shows where it was made.
    EXPECT_EQ(listNames(mnt_ / name), (std::set<std::string>{"a.txt", "Inner"}));
    EXPECT_EQ(slurp(mnt_ / name / "Inner" / "b.txt"), "beta");
    ASSERT_TRUE(eventually([&] { return fake_->heldCreates() >= 1; }));
    fake_->releaseCreates();
    SETTLE();
    // A create the service had taken is not sent again; one it never got is.
    EXPECT_EQ(createsNamed(*fake_, name), reached ? 1u : 2u);
    EXPECT_EQ(servedNamed(*fake_, fp::kRootContainerItemIdentifier, name), 1u);
    auto served = fake_->nodeNamed(fp::kRootContainerItemIdentifier, name);
    ASSERT_TRUE(served);
    auto a = fake_->nodeNamed(served->id, "a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->contents, "alpha");
    auto inner = fake_->nodeNamed(served->id, "Inner");
    ASSERT_TRUE(inner);
    auto b = fake_->nodeNamed(inner->id, "b.txt");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->contents, "beta");
  }
}

TEST_F(FuseHostTest, AnEntryRenamedWhileItsCreatesAnswerIsUnknownStaysOneOnTheService) {
  // The service took the create but its answer was lost (the provider went
  // down); before the check that follows, the entry is renamed here. The
  // check finds it under its old name, and the service's item follows the
  // rename: it is never created a second time under the new one.
  struct Case {
    bool folder;
    bool restart;  // the provider stops after the rename, before the check
    std::string before, after;
  };
  for (const auto& c : {Case{false, false, "draft.txt", "final.txt"}, Case{true, false, "Draft", "Final"},
                        Case{false, true, "draft2.txt", "final2.txt"}, Case{true, true, "Draft2", "Final2"},
                        // Not renamed: the failed check alone must survive the restart.
                        Case{false, true, "kept.txt", "kept.txt"}}) {
    SCOPED_TRACE(c.before);
    fake_->holdCreates();
    if (c.folder) {
      ASSERT_EQ(::mkdir((mnt_ / c.before).c_str(), 0755), 0);
    } else {
      spill(mnt_ / c.before, "v1");
    }
    ASSERT_TRUE(eventually([&] { return fake_->heldCreates() >= 1; }));
    host_.reset();
    fake_->releaseCreates();
    ASSERT_TRUE(fake_->nodeNamed(fp::kRootContainerItemIdentifier, c.before));

    // The first check cannot reach the service; the next comes a while later.
    fake_->failNext("list", Error(std::string(platform::kFileProviderErrorDomain), -1004));
    fuse::Settings settings;
    settings.retryDelay = 1500ms;
    mount(settings);
    ASSERT_TRUE(eventually([&] { return !fake_->failurePending("list"); }));
    if (c.after != c.before) {
      ASSERT_EQ(::rename((mnt_ / c.before).c_str(), (mnt_ / c.after).c_str()), 0) << std::strerror(errno);
    }
    if (c.restart) {
      host_.reset();
      mount();  // the check comes at once, from what the journal kept
    }

    ASSERT_TRUE(eventually([&] { return fake_->nodeNamed(fp::kRootContainerItemIdentifier, c.after).has_value(); }));
    SETTLE();
    EXPECT_EQ(createsNamed(*fake_, c.before), 1u);
    if (c.after != c.before) {
      EXPECT_EQ(createsNamed(*fake_, c.after), 0u);
      EXPECT_EQ(servedNamed(*fake_, fp::kRootContainerItemIdentifier, c.before), 0u);
    }
    EXPECT_EQ(servedNamed(*fake_, fp::kRootContainerItemIdentifier, c.after), 1u);
    // The mount shows the new name once the rename's answer is in.
    EXPECT_TRUE(eventually([&] {
      auto names = listNames(mnt_);
      return names.count(c.after) == 1 && (c.after == c.before || names.count(c.before) == 0);
    }));
    if (!c.folder) {
      EXPECT_EQ(slurp(mnt_ / c.after), "v1");
    }
  }
}

TEST_F(FuseHostTest, AFolderOfTheSameNameOnTheServiceTakesWhatWasMadeHere) {
  EXPECT_EQ(errnoOf(::mkdir((mnt_ / "documents").c_str(), 0755)), EEXIST) << "names compare as the service's do";
  fake_->holdCreates();
  ASSERT_EQ(::mkdir((mnt_ / "Merge").c_str(), 0755), 0);
  spill(mnt_ / "Merge" / "a.txt", "alpha");
  ASSERT_TRUE(eventually([&] { return fake_->heldCreates() == 1; }));
  // Someone else made one meanwhile.
  fake_->add(folder("elsewhere", fp::kRootContainerItemIdentifier, "Merge"));
  fake_->add(file("old", "elsewhere", "old.txt", "old"));
  fake_->releaseCreates();
  SETTLE();
  EXPECT_EQ(servedNamed(*fake_, fp::kRootContainerItemIdentifier, "Merge"), 1u);
  auto a = fake_->nodeNamed("elsewhere", "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->contents, "alpha");
  EXPECT_EQ(listNames(mnt_ / "Merge"), (std::set<std::string>{"a.txt", "old.txt"}));
}

TEST_F(FuseHostTest, RenameInPlaceChangesTheName) {
  ASSERT_EQ(::rename((mnt_ / "hello.txt").c_str(), (mnt_ / "greeting.txt").c_str()), 0);
  auto modifies = fake_->callsOf("modify");
  ASSERT_EQ(modifies.size(), 1u);
  EXPECT_EQ(modifies[0].fields, fp::field::kFilename);
  EXPECT_EQ(modifies[0].name, "greeting.txt");
  EXPECT_EQ(fake_->node("hello")->name, "greeting.txt");
  EXPECT_EQ(statErrno(mnt_ / "hello.txt"), ENOENT);
  EXPECT_EQ(slurp(mnt_ / "greeting.txt"), "hello, world\n");
}

// Files the kernel already knows inside a renamed folder are found under
// the new name, also through a descriptor opened before.
TEST_F(FuseHostTest, WhatIsInsideARenamedFolderFollowsIt) {
  int fd = ::open((mnt_ / "Documents" / "report.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rename((mnt_ / "Documents").c_str(), (mnt_ / "Papers").c_str()), 0);
  EXPECT_EQ(fake_->node("docs")->name, "Papers");
  EXPECT_EQ(statErrno(mnt_ / "Documents" / "report.txt"), ENOENT);
  EXPECT_EQ(slurp(mnt_ / "Papers" / "report.txt"), "quarterly figures");
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 17);
  char buf[32] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 17);
  ::close(fd);
  EXPECT_EQ(listNames(mnt_ / "Papers"), (std::set<std::string>{"notes.md", "report.txt"}));
}

TEST_F(FuseHostTest, MoveChangesTheParent) {
  ASSERT_EQ(::rename((mnt_ / "hello.txt").c_str(), (mnt_ / "Empty" / "hello.txt").c_str()), 0);
  auto modifies = fake_->callsOf("modify");
  ASSERT_EQ(modifies.size(), 1u);
  EXPECT_EQ(modifies[0].fields, fp::field::kParentItemIdentifier);
  EXPECT_EQ(modifies[0].parent, "empty");
  EXPECT_EQ(listNames(mnt_ / "Empty"), (std::set<std::string>{"hello.txt"}));
  EXPECT_FALSE(listNames(mnt_).count("hello.txt"));
}

// A folder moved here keeps its identifier. The extension may report it
// removed (it found it gone from the folder it left) before it lists the
// folder it went to: it keeps showing where the move put it, as the next
// listing confirms; one that is then removed for real goes.
TEST_F(FuseHostTest, AFolderMovedHereThatTheExtensionReportsRemovedFromItsOldPlaceKeepsShowing) {
  ASSERT_EQ(::rename((mnt_ / "Documents").c_str(), (mnt_ / "Empty" / "Documents").c_str()), 0);
  ASSERT_EQ(listNames(mnt_ / "Empty"), (std::set<std::string>{"Documents"}));
  fake_->reportRemoved("docs");
  fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
  ASSERT_TRUE(eventually([&] { return host_->signalledChangesApplied(); }));
  EXPECT_EQ(statErrno(mnt_ / "Empty" / "Documents"), 0);
  EXPECT_EQ(listNames(mnt_ / "Empty"), (std::set<std::string>{"Documents"}));
  EXPECT_EQ(slurp(mnt_ / "Empty" / "Documents" / "report.txt"), "quarterly figures");
  EXPECT_FALSE(listNames(mnt_).count("Documents"));

  fake_->removeRemotely("docs");
  fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
  EXPECT_TRUE(eventually([&] { return statErrno(mnt_ / "Empty" / "Documents") == ENOENT; }));
  EXPECT_EQ(listNames(mnt_ / "Empty"), std::set<std::string>{});
}

TEST_F(FuseHostTest, MoveWithANewNameSendsTheNameThenTheParent) {
  ASSERT_EQ(::rename((mnt_ / "Documents" / "notes.md").c_str(), (mnt_ / "Empty" / "minutes.md").c_str()), 0);
  auto modifies = fake_->callsOf("modify");
  ASSERT_EQ(modifies.size(), 2u);
  EXPECT_EQ(modifies[0].fields, fp::field::kFilename);
  EXPECT_EQ(modifies[0].name, "minutes.md");
  EXPECT_EQ(modifies[0].parent, "docs");
  EXPECT_EQ(modifies[1].fields, fp::field::kParentItemIdentifier);
  EXPECT_EQ(modifies[1].name, "minutes.md");
  EXPECT_EQ(modifies[1].parent, "empty");
  auto node = fake_->node("notes");
  EXPECT_EQ(node->parent, "empty");
  EXPECT_EQ(node->name, "minutes.md");
  EXPECT_EQ(slurp(mnt_ / "Empty" / "minutes.md"), "# notes");
}

TEST_F(FuseHostTest, RenameOntoAnExistingFileMakesANewVersionOfIt) {
  ASSERT_EQ(::rename((mnt_ / "Documents" / "notes.md").c_str(), (mnt_ / "Documents" / "report.txt").c_str()), 0);
  EXPECT_EQ(listNames(mnt_ / "Documents"), (std::set<std::string>{"report.txt"}));
  SETTLE();
  auto modifies = fake_->callsOf("modify");
  ASSERT_EQ(modifies.size(), 1u);
  EXPECT_EQ(modifies[0].id, "report");
  EXPECT_EQ(modifies[0].contents, "# notes");
  auto deletes = fake_->callsOf("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].id, "notes");
  EXPECT_EQ(fake_->node("report")->version, 2);
  EXPECT_EQ(slurp(mnt_ / "Documents" / "report.txt"), "# notes");
  EXPECT_EQ(listNames(mnt_ / "Documents"), (std::set<std::string>{"report.txt"}));
}

TEST_F(FuseHostTest, UnlinkAndRmdirDeleteItems) {
  ASSERT_EQ(::unlink((mnt_ / "hello.txt").c_str()), 0);
  ASSERT_EQ(::rmdir((mnt_ / "Empty").c_str()), 0);
  auto deletes = fake_->callsOf("delete");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].id, "hello");
  EXPECT_EQ(deletes[1].id, "empty");
  EXPECT_FALSE(fake_->node("hello"));
  EXPECT_EQ(listNames(mnt_), (std::set<std::string>{"Documents", "Locked"}));
}

TEST_F(FuseHostTest, RmdirOfAFolderWithContentsDeletesNothing) {
  // The service would delete the folder with everything in it.
  ASSERT_NE(::rmdir((mnt_ / "Documents").c_str()), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(fake_->callsOf("delete").empty());
  EXPECT_TRUE(fake_->node("report"));
}

// `rm -r` right after a copy: a file removed here while the answer to its
// create is still on its way may be on the service already. It goes along
// with its folder, which is empty as far as the user is concerned; anything
// else in the folder still keeps it there.
TEST_F(FuseHostTest, RmdirOfAFolderWhoseFileWasRemovedWhileItsCreatesAnswerWasOnItsWaySucceeds) {
  fake_->holdCreateAnswers(1);
  spill(mnt_ / "Empty" / "copied.txt", "copied");
  ASSERT_TRUE(eventually([&] { return fake_->nodeNamed("empty", "copied.txt").has_value(); }));
  ASSERT_EQ(::unlink((mnt_ / "Empty" / "copied.txt").c_str()), 0);
  fake_->add(file("theirs", "empty", "theirs.txt", "copied"));
  EXPECT_EQ(errnoOf(::rmdir((mnt_ / "Empty").c_str())), ENOTEMPTY) << "an item of someone else is in it";
  fake_->removeRemotely("theirs");
  EXPECT_EQ(errnoOf(::rmdir((mnt_ / "Empty").c_str())), 0);
  fake_->answerHeldCreate(0);
  SETTLE();
  EXPECT_FALSE(fake_->node("empty"));
  EXPECT_FALSE(fake_->nodeNamed("empty", "copied.txt"));
  EXPECT_EQ(listNames(mnt_), (std::set<std::string>{"Documents", "Locked", "hello.txt"}));
  EXPECT_TRUE(listNames(root_ / "recovered").empty());
}

TEST_F(FuseHostTest, SettingTheModificationDateModifiesTheDateField) {
  timespec times[2] = {{0, UTIME_OMIT}, {1'650'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (mnt_ / "hello.txt").c_str(), times, 0), 0);
  auto modifies = fake_->callsOf("modify");
  ASSERT_EQ(modifies.size(), 1u);
  EXPECT_EQ(modifies[0].fields, fp::field::kContentModificationDate);
  ASSERT_TRUE(modifies[0].modified);
  EXPECT_EQ(*modifies[0].modified, fp::Date(std::chrono::seconds(1'650'000'000)));
}

// An error of the extension reaches the caller as its errno.
struct ErrorCase {
  std::string name;
  std::string op;
  Error error;
  int expected;
  std::function<int(const fs::path&)> call;  // returns 0 or errno
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class FuseHostErrorTest : public FuseHostTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(FuseHostErrorTest, ExtensionErrorBecomesErrno) {
  const auto& c = GetParam();
  fake_->failNext(c.op, c.error);
  EXPECT_EQ(c.call(mnt_), c.expected);
}

int readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int writeNew(const fs::path& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return errno;
  (void)!::write(fd, "x", 1);
  return errnoOf(::close(fd));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FuseHostErrorTest,
    ::testing::Values(
        ErrorCase{"NotAuthenticatedFetch", "fetch", Error(std::string(platform::kFileProviderErrorDomain), -1000),
                  EACCES, [](const fs::path& m) { return readFile(m / "hello.txt"); }},
        ErrorCase{"UnreachableFetch", "fetch", Error(std::string(platform::kFileProviderErrorDomain), -1004),
                  EHOSTUNREACH, [](const fs::path& m) { return readFile(m / "hello.txt"); }},
        ErrorCase{"DeletionRejected", "delete", Error(std::string(platform::kFileProviderErrorDomain), -1006), EPERM,
                  [](const fs::path& m) { return errnoOf(::unlink((m / "hello.txt").c_str())); }},
        ErrorCase{"NoSuchItemOnRename", "modify", Error(std::string(platform::kFileProviderErrorDomain), -1005),
                  ENOENT,
                  [](const fs::path& m) { return errnoOf(::rename((m / "hello.txt").c_str(), (m / "x.txt").c_str())); }},
        ErrorCase{"ListingFailure", "list", Error(std::string(platform::kFileProviderErrorDomain), -1000), EACCES,
                  [](const fs::path& m) { return statErrno(m / "hello.txt"); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(FuseHostTest, ContentsRefusedForGoodAreKeptInTheRecoveryFolder) {
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  fake_->failNext("create", Error(std::string(platform::kCocoaErrorDomain), 3328));
  EXPECT_EQ(writeNew(mnt_ / "new.txt"), 0) << "close() succeeds once the bytes are safe locally";
  SETTLE();
  auto moments = listNames(root_ / "recovered");
  ASSERT_EQ(moments.size(), 1u);
  const auto kept = root_ / "recovered" / *moments.begin() / "new.txt";
  EXPECT_EQ(slurp(kept), "x");
  EXPECT_EQ(statErrno(mnt_ / "new.txt"), ENOENT);
  EXPECT_FALSE(fake_->nodeNamed(fp::kRootContainerItemIdentifier, "new.txt"));
  // The user is told where the bytes went.
  ASSERT_TRUE(desktop.waitFor(1));
  auto shown = desktop.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].summary.find("kept in the recovery folder"), std::string::npos) << shown[0].summary;
  EXPECT_NE(shown[0].body.find("\"new.txt\""), std::string::npos) << shown[0].body;
  EXPECT_NE(shown[0].body.find(kept.string()), std::string::npos) << shown[0].body;
}

TEST_F(FuseHostTest, ContentsRefusedWhileTheRecoveryFolderCannotTakeThemAreKept) {
  // The recovery folder cannot be made (here: a file is in its place): the
  // refused contents stay and the change is tried again, never dropped.
  host_.reset();
  spill(root_ / "recovered", "in the way");
  fuse::Settings settings;
  settings.retryDelayCap = 200ms;
  mount(settings);
  fake_->failNext("create", Error(std::string(platform::kCocoaErrorDomain), 3328));
  EXPECT_EQ(writeNew(mnt_ / "new.txt"), 0);
  // The next attempt is taken (the refusal was for one request).
  ASSERT_TRUE(eventually([&] { return fake_->nodeNamed(fp::kRootContainerItemIdentifier, "new.txt").has_value(); }));
  EXPECT_EQ(fake_->nodeNamed(fp::kRootContainerItemIdentifier, "new.txt")->contents, "x");
  EXPECT_EQ(fake_->callsOf("create").size(), 2u);
  SETTLE();
}

// The check before a new version goes: a look-up that fails for now reads
// as "no such item", while the item is still in its folder's listing. That
// is no removal and no answer: the check is made again later.
TEST_F(FuseHostTest, ALookUpThatFailsWhileTheItemIsListedIsAskedAgain) {
  fake_->failNext("lookup", fp::errorForNonExistentItem("hello"));
  spill(mnt_ / "hello.txt", "edited\n");
  SETTLE();
  EXPECT_FALSE(fake_->failurePending("lookup")) << "the check looked the item up";
  auto modifies = fake_->callsOf("modify");
  ASSERT_EQ(modifies.size(), 1u);
  EXPECT_EQ(modifies[0].id, "hello");
  EXPECT_EQ(fake_->node("hello")->contents, "edited\n");
  EXPECT_TRUE(fake_->callsOf("create").empty()) << "not sent as a new file";
  EXPECT_TRUE(listNames(root_ / "recovered").empty());
}

TEST_F(FuseHostTest, AChangeTheExtensionCannotTakeForNowIsTriedAgain) {
  fake_->failNext("modify", Error(std::string(platform::kFileProviderErrorDomain), -1004));
  spill(mnt_ / "hello.txt", "again\n");
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "again\n") << "local contents are read while pending";
  SETTLE();
  EXPECT_EQ(fake_->node("hello")->contents, "again\n");
  EXPECT_EQ(fake_->callsOf("modify").size(), 2u);
  EXPECT_EQ(fake_->node("hello")->version, 2);
}

TEST_F(FuseHostTest, RightsAreCheckedWhereTheUserActs) {
  // Root passes the kernel's permission checks: the host checks the rights.
  errno = 0;
  EXPECT_LT(::open((mnt_ / "Locked" / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_NE(::mkdir((mnt_ / "Locked" / "Sub").c_str(), 0755), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_LT(::open((mnt_ / "Locked" / "read-only.txt").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_NE(::truncate((mnt_ / "Locked" / "read-only.txt").c_str(), 0), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_NE(::rename((mnt_ / "hello.txt").c_str(), (mnt_ / "Locked" / "hello.txt").c_str()), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(slurp(mnt_ / "Locked" / "read-only.txt"), "do not touch");
  SETTLE();
  EXPECT_TRUE(fake_->callsOf("create").empty());
  EXPECT_TRUE(fake_->callsOf("modify").empty());
}

TEST_F(FuseHostTest, NothingWaitsForAnUploadUnderWay) {
  fake_->hang("modify");
  spill(mnt_ / "hello.txt", "a longer greeting\n");
  ASSERT_TRUE(eventually([&] { return !fake_->callsOf("modify").empty(); }));
  // The upload hangs: listings, attributes and reads go on with local contents.
  struct stat st {};
  ASSERT_EQ(::stat((mnt_ / "hello.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 18);
  EXPECT_EQ(listNames(mnt_), (std::set<std::string>{"Documents", "Empty", "Locked", "hello.txt"}));
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "a longer greeting\n");
  // A new save while the first one is on its way is kept apart from it.
  spill(mnt_ / "hello.txt", "third\n");
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "third\n");
  EXPECT_EQ(fake_->callsOf("modify")[0].contents, "a longer greeting\n");
  EXPECT_EQ(host_->pendingChanges(), 1u);
}

TEST_F(FuseHostTest, AStatIsAnsweredWhileAFileThatLandedIsTakenIntoTheStore) {
  // What was sent becomes the kept copy of the version the service answered
  // with; here the first file taken into the store is held there until a
  // stat of another file was answered.
  auto reached = std::make_shared<std::promise<void>>();
  auto arrived = reached->get_future();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  fuse::detail::setAdoptHookForTests([reached, opened, first](const fs::path&) {
    if (!first->exchange(false)) return;
    reached->set_value();
    opened.wait();
  });
  std::once_flag once;
  auto open = [&] { std::call_once(once, [&] { gate.set_value(); }); };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    open();
    fuse::detail::setAdoptHookForTests(nullptr);
  }};

  const std::string large(9 << 20, 'x');
  spill(mnt_ / "big.bin", large);
  ASSERT_EQ(arrived.wait_for(20s), std::future_status::ready) << "the file never landed";
  auto stat = std::async(std::launch::async, [&] { return statErrno(mnt_ / "Documents" / "notes.md"); });
  EXPECT_EQ(stat.wait_for(20s), std::future_status::ready) << "the stat waited for the copy";
  open();
  EXPECT_EQ(stat.get(), 0);
  SETTLE();
  // Read from the kept copy: nothing is fetched.
  EXPECT_EQ(slurp(mnt_ / "big.bin"), large);
  EXPECT_TRUE(fake_->callsOf("fetch").empty());
}

TEST_F(FuseHostTest, FsyncPutsTheContentsAndTheirJournalEntryOnTheDisk) {
  fake_->hang("create");
  for (bool dataOnly : {false, true}) {
    SCOPED_TRACE(dataOnly ? "fdatasync" : "fsync");
    const std::string name = dataOnly ? "data.txt" : "plan.txt";
    int fd = ::open((mnt_ / name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "step one\n", 9), 9);
    // Still open: the entry is made by the sync itself.
    ASSERT_EQ(dataOnly ? ::fdatasync(fd) : ::fsync(fd), 0);
    // What a power loss leaves: the journal's database file without its
    // log, which is synced only on request.
    auto copy = root_ / (name + ".sqlite");
    fs::copy_file(root_ / "cache" / "journal.sqlite", copy);
    auto journal = fuse::detail::Journal::open(copy);
    ASSERT_TRUE(journal.ok());
    bool found = false;
    for (const auto& change : (*journal)->changes()) {
      if (change.name != name) continue;
      found = true;
      EXPECT_EQ(slurp(change.contents), "step one\n");
    }
    EXPECT_TRUE(found);
    ::close(fd);
  }
}

TEST_F(FuseHostTest, ContentsTheDiskDidNotKeepAreNeverSent) {
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  fake_->hang("create");
  struct Case {
    std::string name;   // in Documents
    std::string bytes;  // written
    off_t kept;         // of them, what the disk kept
    std::string told;   // how the user is told of it
  };
  const std::vector<Case> cases{{"plan.txt", "step one\nstep two\n", 5, "(5 of 18 bytes)"},
                                {"memo.txt", "x", 0, "(0 of 1 byte)"}};
  for (const auto& c : cases) spill(mnt_ / "Documents" / c.name, c.bytes);
  ASSERT_TRUE(eventually([&] { return !fake_->callsOf("create").empty(); }));
  host_.reset();
  const auto sent = fake_->callsOf("create").size();
  // As after a power loss without fsync: the journal entries reached the
  // disk, the contents only in part.
  {
    auto journal = fuse::detail::Journal::open(root_ / "cache" / "journal.sqlite");
    ASSERT_TRUE(journal.ok());
    auto changes = (*journal)->changes();
    ASSERT_EQ(changes.size(), cases.size());
    for (const auto& change : changes) {
      for (const auto& c : cases) {
        if (c.name != change.name) continue;
        EXPECT_EQ(change.size, static_cast<std::int64_t>(c.bytes.size()));
        ASSERT_EQ(::truncate(change.contents.c_str(), c.kept), 0);
      }
    }
  }
  mount();
  EXPECT_EQ(host_->pendingChanges(), 0u);
  EXPECT_FALSE(listNames(mnt_ / "Documents").count("plan.txt"));
  EXPECT_FALSE(listNames(mnt_ / "Documents").count("memo.txt"));
  EXPECT_EQ(fake_->callsOf("create").size(), sent) << "cut contents are never sent";
  // What the disk kept of each is in the recovery folder (each its own
  // moment's folder: the two may fall in different seconds).
  std::map<std::string, std::string> recovered;
  for (const auto& moment : listNames(root_ / "recovered")) {
    for (const auto& name : listNames(root_ / "recovered" / moment)) {
      EXPECT_TRUE(recovered.emplace(name, slurp(root_ / "recovered" / moment / name)).second) << name;
    }
  }
  EXPECT_EQ(recovered, (std::map<std::string, std::string>{{"plan.txt", "step "}, {"memo.txt", ""}}));
  // The user is told of each, the count of bytes with its noun agreeing.
  ASSERT_TRUE(desktop.waitFor(cases.size()));
  const auto shown = desktop.shown();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool told = false;
    for (const auto& notice : shown) {
      told |= notice.body.find("\"" + c.name + "\"") != std::string::npos &&
              notice.body.find(c.told) != std::string::npos;
    }
    EXPECT_TRUE(told) << (shown.empty() ? std::string() : shown.back().body);
  }
}

TEST_F(FuseHostTest, LeftoversOfAnEarlierRunAreRemovedAtMount) {
  host_.reset();
  std::ofstream(downloads_ / "halvisk-stale-report.txt") << "left by a fetch that ended late";
  std::ofstream(downloads_ / "provider.lock");
  fs::create_directories(root_ / "cache" / "pending");
  std::ofstream(root_ / "cache" / "pending" / "local-empty");  // nothing written into it
  mount();
  EXPECT_EQ(listNames(downloads_), (std::set<std::string>{"provider.lock"}));
  EXPECT_FALSE(fs::exists(root_ / "cache" / "pending" / "local-empty"));
  EXPECT_TRUE(listNames(root_ / "recovered").empty());
}

// Another connection holds the journal's write lock: every write of the
// host's journal is refused (after its wait for the lock).
class JournalWriteLock {
 public:
  explicit JournalWriteLock(const fs::path& journal) {
    if (sqlite3_open(journal.c_str(), &db_) != SQLITE_OK) return;
    locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~JournalWriteLock() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (locked_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    locked_ = false;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

// A save the journal cannot take is not reported as done (close() fails),
// and its contents are never deleted: the next start finds them in the
// local store, never journaled, and puts them in the recovery folder.
TEST_F(FuseHostTest, ASaveTheJournalCouldNotTakeEndsInTheRecoveryFolderNeverDeleted) {
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready());
  JournalWriteLock lock(root_ / "cache" / "journal.sqlite");
  ASSERT_TRUE(lock.locked());
  int fd = ::open((mnt_ / "unsaved.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "not journaled", 13), 13);
  EXPECT_EQ(errnoOf(::close(fd)), EIO) << "the save is not reported as done";
  EXPECT_TRUE(fake_->callsOf("create").empty());
  // The provider goes while the journal still refuses (as a crash would leave it).
  host_.reset();
  lock.release();
  mount();
  ASSERT_TRUE(desktop.waitFor(1));
  auto shown = desktop.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].summary.find("kept in the recovery folder"), std::string::npos) << shown[0].summary;
  EXPECT_NE(shown[0].body.find("written before an unexpected stop and not yet saved"), std::string::npos)
      << shown[0].body;
  const auto at = shown[0].body.find((root_ / "recovered").string());
  ASSERT_NE(at, std::string::npos) << shown[0].body;
  EXPECT_EQ(slurp(shown[0].body.substr(at)), "not journaled");
  EXPECT_TRUE(listNames(root_ / "cache" / "pending").empty());
}

TEST_F(FuseHostTest, ADeadMountLeftByACrashIsDetachedBeforeMounting) {
  struct stat mounted {};
  ASSERT_EQ(::stat(mnt_.c_str(), &mounted), 0);
  // The connection dies as when the serving process is killed: the mount
  // stays behind and answers "Transport endpoint is not connected".
  const std::string connections = "/sys/fs/fuse/connections";
  const std::string file = connections + "/" + std::to_string(minor(mounted.st_dev)) + "/abort";
  if (!fs::exists(file)) ::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
  std::ofstream abort(file);
  if (!abort) GTEST_SKIP() << "the FUSE control file system is not available";
  abort << "1\n";
  abort.close();
  ASSERT_EQ(statErrno(mnt_ / "not-cached"), ENOTCONN);
  // The next provider mounts there all the same.
  auto dead = std::move(host_);
  mount();
  ASSERT_TRUE(host_);
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "hello, world\n");
  host_.reset();
  dead.reset();
}

TEST_F(FuseHostTest, UnmountPrintsNoError) {
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "hello, world\n");
  // libfuse reports a failed unmount on standard error.
  fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  auto captured = root_ / "stderr.txt";
  int fd = ::open(captured.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  host_->unmount();
  fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  EXPECT_EQ(slurp(captured).find("failed to unmount"), std::string::npos) << slurp(captured);
  EXPECT_TRUE(listNames(mnt_).empty());
}

TEST_F(FuseHostTest, AnExceptionInTheExtensionAnswersEIOAndTheMountGoesOn) {
  fake_->throwNext("delete");
  EXPECT_NE(::unlink((mnt_ / "hello.txt").c_str()), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "hello, world\n");
}

TEST_F(FuseHostTest, ASignalThatRemovesAnItemMakesItDisappear) {
  ASSERT_EQ(statErrno(mnt_ / "Documents" / "report.txt"), 0);  // listing cached
  fake_->removeRemotely("report");
  fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
  EXPECT_TRUE(eventually([&] { return statErrno(mnt_ / "Documents" / "report.txt") == ENOENT; }));
  EXPECT_EQ(listNames(mnt_ / "Documents"), (std::set<std::string>{"notes.md"}));
}

// The kernel may keep names for a long while; a removal elsewhere must not
// wait for that.
TEST_F(FuseHostTest, ARemovalElsewhereEndsTheNameTheKernelKeeps) {
  host_.reset();
  fuse::Settings settings;
  settings.kernelCacheSeconds = 3600;
  mount(settings);
  if (IsSkipped()) return;
  ASSERT_EQ(statErrno(mnt_ / "Documents" / "report.txt"), 0);  // now in the kernel's cache
  ASSERT_EQ(statErrno(mnt_ / "hello.txt"), 0);
  fake_->removeRemotely("report");
  fake_->removeRemotely("hello");
  fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
  EXPECT_TRUE(eventually([&] { return statErrno(mnt_ / "Documents" / "report.txt") == ENOENT; }));
  EXPECT_TRUE(eventually([&] { return statErrno(mnt_ / "hello.txt") == ENOENT; }));
  EXPECT_EQ(statErrno(mnt_ / "Documents" / "notes.md"), 0);
}

// What the host keeps per item and per folder (listings and where items
// are listed, folders' dates, versions served and opened, what the kernel
// was shown of folders, inodes) goes with a folder tree however it goes:
// removed elsewhere and announced, removed elsewhere and learnt when its
// folder is listed again, moved elsewhere unannounced into a folder never
// listed here, or removed here with rm -r. A long-running mount of a large
// room does not grow with the trees that came and went.
struct TreeGoneCase {
  std::string name;
  std::function<void(FakeExtension&, fuse::FuseHost&, const fs::path& mnt)> takeAway;
};

void PrintTo(const TreeGoneCase& c, std::ostream* os) { *os << c.name; }

class FuseHostTreeGoneTest : public FuseHostTest, public ::testing::WithParamInterface<TreeGoneCase> {};

TEST_P(FuseHostTreeGoneTest, WhatWasKeptOfItGoesWithIt) {
  // A date of the root (a rename in it) and a file read: the mount's own
  // entries, which stay.
  ASSERT_EQ(::rename((mnt_ / "hello.txt").c_str(), (mnt_ / "hi.txt").c_str()), 0);
  ASSERT_EQ(slurp(mnt_ / "Documents" / "report.txt"), "quarterly figures");
  ASSERT_EQ(listNames(mnt_), (std::set<std::string>{"Documents", "Empty", "Locked", "hi.txt"}));
  const auto before = host_->keptEntries();
  ASSERT_EQ(before.at("folder dates"), 1u);

  // Projects/ (p.txt, Alpha/ (a.txt, Deep/ (d.txt))), added elsewhere.
  fake_->add(folder("proj", fp::kRootContainerItemIdentifier, "Projects"));
  fake_->add(file("p", "proj", "p.txt", "plan"));
  fake_->add(folder("alpha", "proj", "Alpha"));
  fake_->add(file("a", "alpha", "a.txt", "alpha"));
  fake_->add(folder("deep", "alpha", "Deep"));
  fake_->add(file("d", "deep", "d.txt", "deep"));
  host_->foldersChanged({fp::kRootContainerItemIdentifier});
  // Walked, read, and an entry of each folder renamed here.
  const std::vector<std::pair<fs::path, std::string>> files{
      {mnt_ / "Projects" / "p.txt", "plan"},
      {mnt_ / "Projects" / "Alpha" / "a.txt", "alpha"},
      {mnt_ / "Projects" / "Alpha" / "Deep" / "d.txt", "deep"}};
  for (const auto& [path, contents] : files) {
    ASSERT_EQ(slurp(path), contents);
    listNames(path.parent_path());
    auto renamed = path;
    renamed.replace_filename("renamed-" + path.filename().string());
    ASSERT_EQ(::rename(path.c_str(), renamed.c_str()), 0) << path;
  }
  const auto walked = host_->keptEntries();
  for (const auto* kept : {"listings", "listed items", "folder dates", "served versions", "kernel folders"}) {
    ASSERT_GT(walked.at(kept), before.at(kept)) << kept;
  }

  GetParam().takeAway(*fake_, *host_, mnt_);
  ASSERT_TRUE(eventually([&] { return statErrno(mnt_ / "Projects") == ENOENT; }, 20s));
  ASSERT_TRUE(eventually([&] { return host_->signalledChangesApplied(); }, 20s));
  // What the kernel forgets, it forgets in its own time.
  EXPECT_TRUE(eventually([&] { return host_->keptEntries() == before; }, 30s)) << [&] {
    std::string kept;
    for (const auto& [what, count] : host_->keptEntries())
      kept += what + " " + std::to_string(count) + " (was " + std::to_string(before.at(what)) + "); ";
    return kept;
  }();
  // And the room goes on as before.
  EXPECT_EQ(listNames(mnt_), (std::set<std::string>{"Documents", "Empty", "Locked", "hi.txt"}));
  EXPECT_EQ(slurp(mnt_ / "Documents" / "notes.md"), "# notes");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FuseHostTreeGoneTest,
    ::testing::Values(
        TreeGoneCase{"RemovedElsewhereAndAnnounced",
                     [](FakeExtension& fake, fuse::FuseHost&, const fs::path&) {
                       fake.removeRemotely("proj");
                       fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
                     }},
        TreeGoneCase{"RemovedElsewhereAndLearntFromTheNextListing",
                     [](FakeExtension& fake, fuse::FuseHost& host, const fs::path& mnt) {
                       fake.removeUnannounced("proj");
                       host.foldersChanged({fp::kRootContainerItemIdentifier});
                       listNames(mnt);
                     }},
        TreeGoneCase{"MovedElsewhereUnannounced",
                     [](FakeExtension& fake, fuse::FuseHost& host, const fs::path& mnt) {
                       fake.add(folder("proj", "empty", "Projects"));
                       host.foldersChanged({fp::kRootContainerItemIdentifier});
                       listNames(mnt);
                     }},
        TreeGoneCase{"RemovedHere",
                     [](FakeExtension&, fuse::FuseHost&, const fs::path& mnt) {
                       std::error_code ec;
                       fs::remove_all(mnt / "Projects", ec);
                       ASSERT_FALSE(ec) << ec.message();
                     }}),
    [](const ::testing::TestParamInfo<TreeGoneCase>& info) { return info.param.name; });

// The kernel may keep a folder's entries between two readings; changes
// made elsewhere and here still show in the next one.
TEST_F(FuseHostTest, AFolderReadAgainShowsWhatChangedMeanwhile) {
  host_.reset();
  fuse::Settings settings;
  settings.kernelCacheSeconds = 3600;
  mount(settings);
  if (IsSkipped()) return;
  const std::set<std::string> before{"notes.md", "report.txt"};
  ASSERT_EQ(listNames(mnt_ / "Documents"), before);
  ASSERT_EQ(listNames(mnt_ / "Documents"), before);
  fake_->add(file("memo", "docs", "memo.txt", "new elsewhere"));
  fp::Manager(kDomain).signalEnumerator("docs", nullptr);
  EXPECT_TRUE(eventually([&] { return listNames(mnt_ / "Documents").count("memo.txt") == 1; }));
  fake_->removeRemotely("report");
  fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
  EXPECT_TRUE(eventually([&] { return listNames(mnt_ / "Documents").count("report.txt") == 0; }));
  spill(mnt_ / "Documents" / "local.txt", "written here");
  EXPECT_EQ(listNames(mnt_ / "Documents"), (std::set<std::string>{"local.txt", "memo.txt", "notes.md"}));
}

TEST_F(FuseHostTest, ANewVersionFromTheServiceIsReadAfterASignal) {
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "hello, world\n");
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "hello, world\n");  // the kernel may keep this version
  fake_->changeRemotely("hello", "HELLO, WORLD\n");
  fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
  EXPECT_TRUE(eventually([&] { return slurp(mnt_ / "hello.txt") == "HELLO, WORLD\n"; }));
}

// Listings that would expire at once unless changes arrive live; every look
// reaches the host (the kernel keeps no names).
class FuseHostLiveChangesTest : public FuseHostTest {
 protected:
  void SetUp() override {
    FuseHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_.reset();
    fuse::Settings settings;
    settings.listingLifetime = 0ms;
    settings.kernelCacheSeconds = 0;
    mount(settings);
  }

  // Looks up a name in Documents; true when it is there.
  bool shows(const std::string& name) { return statErrno(mnt_ / "Documents" / name) == 0; }
};

TEST_F(FuseHostLiveChangesTest, AListingIsKeptWhileChangesArriveLiveAndAnAnnouncedChangeShowsAtOnce) {
  host_->setChangesArriveLive(true);
  ASSERT_TRUE(shows("report.txt"));
  ASSERT_EQ(fake_->enumerations("docs"), 1u);
  // Unannounced, a change is not seen: the kept listing answers.
  fake_->add(file("memo", "docs", "memo.txt", "unannounced"));
  EXPECT_FALSE(shows("memo.txt"));
  EXPECT_EQ(listNames(mnt_ / "Documents"), (std::set<std::string>{"notes.md", "report.txt"}));
  EXPECT_EQ(fake_->enumerations("docs"), 1u);
  // Announced through the working set, a change is applied to the kept listing.
  fake_->addRemotely(file("plan", "docs", "plan.txt", "announced"));
  fp::Manager(kDomain).signalEnumerator(fp::kWorkingSetContainerItemIdentifier, nullptr);
  EXPECT_TRUE(eventually([&] { return shows("plan.txt"); }));
  EXPECT_EQ(fake_->enumerations("docs"), 1u);
  // A change announced for the folder itself: it is listed again.
  fp::Manager(kDomain).signalEnumerator("docs", nullptr);
  EXPECT_TRUE(eventually([&] { return shows("memo.txt"); }));
  EXPECT_EQ(fake_->enumerations("docs"), 2u);
}

TEST_F(FuseHostLiveChangesTest, ListingsExpireWhileChangesDoNotArriveLiveAndAreCheckedOnceWhenTheyDoAgain) {
  host_->setChangesArriveLive(true);
  ASSERT_TRUE(shows("report.txt"));
  ASSERT_TRUE(shows("notes.md"));
  ASSERT_EQ(fake_->enumerations("docs"), 1u);
  // The live connection is lost: every look asks again.
  host_->setChangesArriveLive(false);
  for (int look = 0; look < 2; ++look) {
    auto before = fake_->enumerations("docs");
    ASSERT_TRUE(shows("report.txt"));
    EXPECT_GT(fake_->enumerations("docs"), before);
  }
  // Back: what was kept from before is listed once more when next used,
  // and then kept.
  fake_->add(file("memo", "docs", "memo.txt", "made while no change arrived"));
  host_->setChangesArriveLive(true);
  const auto kept = fake_->enumerations("docs");
  EXPECT_TRUE(shows("memo.txt"));
  EXPECT_EQ(fake_->enumerations("docs"), kept + 1);
  EXPECT_TRUE(shows("report.txt"));
  EXPECT_TRUE(shows("notes.md"));
  EXPECT_EQ(fake_->enumerations("docs"), kept + 1);
}

// A new version of an item is announced by no working-set change: a change
// heard in its folder has that folder's listing enumerated again, once, when
// it is next used (also when the announcement comes while it is being
// enumerated); the other folders stay kept.
TEST_F(FuseHostLiveChangesTest, AFolderAnnouncedChangedIsListedAgainOnceWhenNextUsed) {
  host_->setChangesArriveLive(true);
  auto sizeOf = [&](const std::string& name) {
    struct stat st {};
    return ::stat((mnt_ / "Documents" / name).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  ASSERT_EQ(sizeOf("report.txt"), 17);
  ASSERT_EQ(statErrno(mnt_ / "hello.txt"), 0);
  const auto root = fake_->enumerations(fp::kRootContainerItemIdentifier);
  ASSERT_EQ(fake_->enumerations("docs"), 1u);
  auto newVersion = [&](const std::string& contents, int version) {
    auto report = file("report", "docs", "report.txt", contents);
    report.version = version;
    fake_->add(report);
  };
  newVersion("figures of the fourth quarter", 2);
  EXPECT_EQ(sizeOf("report.txt"), 17);  // unannounced: the kept listing answers
  host_->foldersChanged({"docs", "not-listed"});
  EXPECT_EQ(fake_->enumerations("docs"), 1u);  // nothing listed until used
  EXPECT_EQ(sizeOf("report.txt"), 29);
  EXPECT_EQ(slurp(mnt_ / "Documents" / "report.txt"), "figures of the fourth quarter");
  EXPECT_EQ(sizeOf("notes.md"), 7);
  EXPECT_EQ(listNames(mnt_ / "Documents"), (std::set<std::string>{"notes.md", "report.txt"}));
  EXPECT_EQ(fake_->enumerations("docs"), 2u);
  EXPECT_EQ(statErrno(mnt_ / "hello.txt"), 0);
  EXPECT_EQ(fake_->enumerations(fp::kRootContainerItemIdentifier), root);

  // Announced while the folder is being enumerated: the requests waiting for
  // that enumeration get the folder as it is after the change.
  host_->foldersChanged({"docs"});
  fake_->holdListingsOf("docs");
  auto waiting = std::async(std::launch::async, [&] { return sizeOf("report.txt"); });
  ASSERT_TRUE(eventually([&] { return fake_->heldListings() == 1; }));
  newVersion("final", 3);
  host_->foldersChanged({"docs"});
  fake_->releaseListings();
  EXPECT_EQ(waiting.get(), 5);
  EXPECT_EQ(sizeOf("report.txt"), 5);
  EXPECT_EQ(fake_->enumerations("docs"), 4u);
  EXPECT_EQ(fake_->enumerations(fp::kRootContainerItemIdentifier), root);
}

// A listing's age counts from its arrival: a request right after a slow
// enumeration takes what it brought instead of asking again.
TEST_F(FuseHostTest, TwoLookupsOfAFolderAcrossItsLifetimeMakeOneEnumeration) {
  host_.reset();
  fuse::Settings settings;
  settings.listingLifetime = 2s;
  settings.kernelCacheSeconds = 0;
  mount(settings);
  if (IsSkipped()) return;
  fake_->holdListingsOf("docs");
  auto first = std::async(std::launch::async, [&] { return statErrno(mnt_ / "Documents" / "report.txt"); });
  ASSERT_TRUE(eventually([&] { return fake_->heldListings() == 1; }));
  // The enumeration takes longer than a listing lives.
  std::this_thread::sleep_for(settings.listingLifetime + 200ms);
  fake_->releaseListings();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(statErrno(mnt_ / "Documents" / "notes.md"), 0);
  EXPECT_EQ(fake_->enumerations("docs"), 1u);
}

TEST_F(FuseHostTest, NamesThatCannotBeFileNamesAreEscapedOrLeftOut) {
  fake_->add(file("slashed", fp::kRootContainerItemIdentifier, "Q1/Q2 report", "both"));
  fake_->add(file("dotdot", fp::kRootContainerItemIdentifier, "..", "hidden"));
  fake_->add(file("nameless", fp::kRootContainerItemIdentifier, "", "hidden"));
  fp::Manager(kDomain).signalEnumerator(fp::kRootContainerItemIdentifier, nullptr);
  EXPECT_TRUE(eventually([&] { return listNames(mnt_).count("Q1\u2215Q2 report") == 1; }));
  EXPECT_EQ(listNames(mnt_), (std::set<std::string>{"Documents", "Empty", "Locked", "hello.txt", "Q1\u2215Q2 report"}));
  EXPECT_EQ(slurp(mnt_ / "Q1\u2215Q2 report"), "both");
}

class FuseHostStuckTest : public FuseHostTest {
 protected:
  void SetUp() override {
    FuseHostTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    host_.reset();
    fuse::Settings settings;
    // Short enough to wait for, long enough for a loaded machine to answer
    // the listings a fetch needs first.
    settings.listingTimeout = 2s;
    settings.contentTimeout = 500ms;
    mount(settings);
  }
};

TEST_F(FuseHostStuckTest, AStuckExtensionTimesOut) {
  fake_->hang("list");
  EXPECT_EQ(statErrno(mnt_ / "hello.txt"), ETIMEDOUT);
}

TEST_F(FuseHostStuckTest, AStuckFetchTimesOut) {
  fake_->hang("fetch");
  EXPECT_EQ(readFile(mnt_ / "hello.txt"), ETIMEDOUT);
}

TEST_F(FuseHostTest, UnmountReleasesAKernelThreadWaitingOnTheExtension) {
  fake_->hang("fetch");
  std::atomic<int> result{-1};
  std::thread reader([&] { result = readFile(mnt_ / "hello.txt"); });
  ASSERT_TRUE(eventually([&] { return !fake_->callsOf("fetch").empty(); }));
  host_->unmount();
  reader.join();
  EXPECT_NE(result.load(), 0);
  EXPECT_FALSE(host_->isMounted());
  host_->unmount();  // twice is fine
}

TEST_F(FuseHostTest, UnmountEndsTheSessionWhileAFileIsStillOpen) {
  int fd = ::open((mnt_ / "hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  host_->unmount();
  EXPECT_FALSE(host_->isMounted());
  char buf[4];
  EXPECT_LT(::pread(fd, buf, sizeof buf, 0), 0) << "the connection is gone";
  ::close(fd);
  EXPECT_TRUE(listNames(mnt_).empty());
}

TEST_F(FuseHostTest, MountingTwiceOrOverAMountIsBusy) {
  auto again = host_->mount();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code(), EBUSY);
  fuse::FuseHost other(kDomain, fake_, mnt_);
  auto error = other.mount();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
  EXPECT_EQ(error->code(), EBUSY);
}

TEST_F(FuseHostTest, MountsAgainAfterUnmount) {
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "hello, world\n");
  host_->unmount();
  EXPECT_TRUE(listNames(mnt_).empty());
  ASSERT_FALSE(host_->mount());
  EXPECT_EQ(slurp(mnt_ / "hello.txt"), "hello, world\n");
}

TEST_F(FuseHostTest, MountCreatesAMissingMountPoint) {
  fuse::Settings settings;
  settings.cacheDirectory = root_ / "cache";
  fuse::FuseHost nested(kDomain, fake_, root_ / "deeper" / "mnt", settings);
  ASSERT_FALSE(nested.mount());
  EXPECT_TRUE(listNames(root_ / "deeper" / "mnt").count("hello.txt"));
  nested.unmount();
  EXPECT_TRUE(listNames(root_ / "deeper" / "mnt").empty());
}

// ---------------------------------------------------------------------------
// Tables without a mount

TEST(ErrnoForError, MapsEachErrorSpace) {
  struct Case {
    std::string_view domain;
    long code;
    int expected;
  };
  const Case cases[] = {
      {platform::kFileProviderErrorDomain, -1000, EACCES},
      {platform::kFileProviderErrorDomain, -1001, EEXIST},
      {platform::kFileProviderErrorDomain, -1002, EIO},
      {platform::kFileProviderErrorDomain, -1003, EDQUOT},
      {platform::kFileProviderErrorDomain, -1004, EHOSTUNREACH},
      {platform::kFileProviderErrorDomain, -1005, ENOENT},
      {platform::kFileProviderErrorDomain, -1006, EPERM},
      {platform::kFileProviderErrorDomain, -1007, ENOTEMPTY},
      {platform::kFileProviderErrorDomain, -2000, EIO},
      {platform::kCocoaErrorDomain, 3328, ENOTSUP},
      {platform::kCocoaErrorDomain, 4, ENOENT},
      {platform::kCocoaErrorDomain, 513, EACCES},
      {platform::kCocoaErrorDomain, 640, EIO},
      {platform::kPOSIXErrorDomain, ENOSPC, ENOSPC},
      {platform::kPOSIXErrorDomain, EROFS, EROFS},
      {platform::kPOSIXErrorDomain, 0, EIO},
      {platform::kPOSIXErrorDomain, -5, EIO},
      {platform::kPOSIXErrorDomain, 100000, EIO},
      {platform::kURLErrorDomain, -1001, EIO},
      {"SomethingElse", 4, EIO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fuse::errnoForError(Error(std::string(c.domain), c.code)), c.expected) << c.domain << " " << c.code;
  }
}

TEST(ServedFileName, EscapesSlashesAndLeavesOutImpossibleNames) {
  EXPECT_EQ(fuse::servedFileName("report.pdf"), "report.pdf");
  EXPECT_EQ(fuse::servedFileName("a/b/c"), "a\u2215b\u2215c");
  EXPECT_EQ(fuse::servedFileName("..."), "...");
  EXPECT_EQ(fuse::servedFileName(".hidden"), ".hidden");
  EXPECT_FALSE(fuse::servedFileName(""));
  EXPECT_FALSE(fuse::servedFileName("."));
  EXPECT_FALSE(fuse::servedFileName(".."));
  EXPECT_FALSE(fuse::servedFileName(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace fusetest
