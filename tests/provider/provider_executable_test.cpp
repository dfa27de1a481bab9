// corvane-provider as a process: serves a registered domain against the
// service double and the loopback hub until SIGTERM, and refuses a domain
// that is not registered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "extension_fixture.h"
#if CORVANE_WITH_FUSE_JOURNAL
#include "journal.h"
#endif

extern char** environ;

namespace corvane::provider::extension_testing {
namespace {

// A child process with its standard output (and error) in a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment(extraEnvironment);
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }
  // The output written so far, without waiting for more.
  std::string outputSoFar() {
    for (;;) {
      pollfd pfd{out_, POLLIN, 0};
      if (ended_ || ::poll(&pfd, 1, 0) <= 0) return output_;
      readOnce();
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int number) { ::kill(pid_, number); }

  // Reads output until `done(all output so far)` holds, the output ends or
  // the deadline passes.
  std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(output_) && !ended_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      readOnce();
    }
    return output_;
  }

  // The exit status once the output has ended (nothing while it runs on).
  std::optional<int> exitCode() {
    readUntil([](const std::string&) { return false; });
    if (!ended_) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // One read of what is ready (the caller polled): appended, or the end noted.
  void readOnce() {
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      ended_ = true;
    } else {
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  bool ended_ = false;
  bool exited_ = false;
};

class ProviderExecutableTest : public ExtensionTest {
 protected:
  ProviderExecutableTest() {
    // The process finds the domain registry where the host keeps it by default.
    fp::host::setStateDirectory(*platform::applicationGroupContainer(std::string(common::kHalviskCommonAppGroup)) /
                                "FileProvider");
    auto added = makeCompletion<std::optional<platform::Error>>();
    fp::Manager::addDomain(domain, added->callback());
    EXPECT_TRUE(added->wait());
    std::ofstream(home_ / "provider.plist")
        << platform::writeXMLPropertyList({{"HalviskBaseAPIURL", service.baseURL()}, {"HalviskHubURL", hub.url()}})
               .value();
  }

  std::vector<std::string> environment() const {
    // The leak checker would flag OpenSSL's own leftovers in the child; the
    // suite's in-process tests check the same code for leaks.
    return {"CORVANE_INFO_PLIST=" + (home_ / "provider.plist").string(), "ASAN_OPTIONS=detect_leaks=0"};
  }
};

TEST_F(ProviderExecutableTest, ServesARegisteredRoomUntilTerminated) {
  signIn();
  Child child({CORVANE_PROVIDER_EXECUTABLE, "--no-mount", domain.identifier}, environment());
  ASSERT_TRUE(child.started());
  auto output = child.readUntil([](const std::string& text) { return text.find('\n') != std::string::npos; });
  EXPECT_NE(output.find("domain production-7, room 7, state 0 (ready)"), std::string::npos) << output;
  // It keeps running and listens to the room's hub.
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 1; })) << output;
  EXPECT_EQ(hub.requests("GET").at(0).header("Cookie"), "x-vantorel-hubbearer=" + service.accessToken());

  child.signal(SIGTERM);
  EXPECT_EQ(child.exitCode(), 0);
  EXPECT_NE(child.readUntil([](const std::string&) { return true; }).find("corvane-provider: stopped"),
            std::string::npos);
}

TEST_F(ProviderExecutableTest, MayOpenAsManyFilesAsTheSystemAllowsIt) {
  // A copy of thousands of files into the mount holds their local contents
  // open until they land; the usual soft limit of 1024 would run out. The
  // provider starts here under a soft limit of 64 (set by a shell that then
  // becomes the provider, so this process keeps its own limit).
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 64) GTEST_SKIP() << "no room under the hard limit";
  signIn();
  Child child({"/bin/sh", "-c", "ulimit -S -n 64 && exec \"$0\" \"$@\"", CORVANE_PROVIDER_EXECUTABLE, "--no-mount",
               domain.identifier},
              environment());
  ASSERT_TRUE(child.started());
  auto output = child.readUntil([](const std::string& text) { return text.find('\n') != std::string::npos; });
  ASSERT_NE(output.find("(ready)"), std::string::npos) << output;
  std::ifstream limits("/proc/" + std::to_string(child.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max));
  child.signal(SIGTERM);
  EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(ProviderExecutableTest, WithoutATokenTheRoomNeedsALogin) {
  Child child({CORVANE_PROVIDER_EXECUTABLE, "--no-mount", domain.identifier}, environment());
  ASSERT_TRUE(child.started());
  auto output = child.readUntil([](const std::string& text) { return text.find('\n') != std::string::npos; });
  EXPECT_NE(output.find("state 1 (must log in)"), std::string::npos) << output;
  child.signal(SIGINT);
  EXPECT_EQ(child.exitCode(), 0);
}

// Opening a room that is served already adds its domain again: the
// registration, and the process serving it, stay. An eject ends it.
TEST_F(ProviderExecutableTest, KeepsServingWhenTheDomainIsAddedAgainAndStopsWhenItIsRemoved) {
  signIn();
  Child child({CORVANE_PROVIDER_EXECUTABLE, "--no-mount", domain.identifier}, environment());
  ASSERT_TRUE(child.started());
  auto output = child.readUntil([](const std::string& text) { return text.find("state 0") != std::string::npos; });
  ASSERT_NE(output.find("state 0 (ready)"), std::string::npos) << output;
  const auto served = fp::host::registrationGeneration(domain.identifier);
  ASSERT_TRUE(served);
  auto added = makeCompletion<std::optional<platform::Error>>();
  fp::Manager::addDomain(domain, added->callback());
  ASSERT_TRUE(added->wait());
  EXPECT_EQ(fp::host::registrationGeneration(domain.identifier), served);

  auto removed = makeCompletion<std::optional<platform::Error>>();
  fp::Manager::removeDomain(domain, removed->callback());  // an eject
  ASSERT_TRUE(removed->wait());
  // An eject is done when the room's process is: it had written its last
  // line (just before it ended and let go of the domain's serving lock).
  output = child.outputSoFar();
  EXPECT_NE(output.find("corvane-provider: stopped"), std::string::npos) << output;
  EXPECT_EQ(output.find("stopped"), output.rfind("stopped")) << "it stopped once, at the eject:\n" << output;
  EXPECT_NE(output.find("the domain's registration ended"), std::string::npos) << output;
  EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(ProviderExecutableTest, MountsTheRoomWhereTheUserSeesIt) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  signIn();
  service.addFolder(kSite, root, "Contracts");
  service.addFile(kSite, root, "terms.txt", "signed");
  const auto mountRoot = home_ / "mounts";
  auto env = environment();
  env.push_back("CORVANE_MOUNT_ROOT=" + mountRoot.string());
  Child child({CORVANE_PROVIDER_EXECUTABLE, domain.identifier}, env);
  ASSERT_TRUE(child.started());
  auto output = child.readUntil([](const std::string& text) {
    return text.find("info: mounted ") != std::string::npos || text.find("cannot mount") != std::string::npos;
  });
  if (output.find("cannot mount") != std::string::npos) {
    child.signal(SIGTERM);
    child.exitCode();
    GTEST_SKIP() << "mounting is not permitted here: " << output;
  }
  ASSERT_NE(output.find("info: mounted " + domain.identifier + " at " + (mountRoot / "Room 7").string()),
            std::string::npos)
      << output;

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mountRoot / "Room 7")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Contracts", "terms.txt"}));
  std::ifstream file(mountRoot / "Room 7" / "terms.txt");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  EXPECT_EQ(content, "signed");

  child.signal(SIGTERM);
  EXPECT_EQ(child.exitCode(), 0);
  // Unmounted, and the emptied folder is removed.
  EXPECT_FALSE(std::filesystem::exists(mountRoot / "Room 7"));
  EXPECT_TRUE(std::filesystem::exists(mountRoot));
}

TEST_F(ProviderExecutableTest, FetchesTheRoomAgainWhenTheServiceWasDownAtStart) {
  signIn();
  service.script("GET", "/sites/7", Reply::serviceError(503, 50300, "down for maintenance"), 2);
  Child child({CORVANE_PROVIDER_EXECUTABLE, "--no-mount", domain.identifier}, environment());
  ASSERT_TRUE(child.started());
  auto output = child.readUntil([](const std::string& text) { return text.find("state 0") != std::string::npos; });
  EXPECT_NE(output.find("state 2 (error)"), std::string::npos) << output;
  EXPECT_NE(output.find("the room could not be fetched; trying again in 1000 ms"), std::string::npos) << output;
  EXPECT_NE(output.find("trying again in 2000 ms"), std::string::npos) << output;
  EXPECT_NE(output.find("state 0 (ready)"), std::string::npos) << output;
  child.signal(SIGTERM);
  EXPECT_EQ(child.exitCode(), 0);
}

// A provider that mounts the room, with its content store and journal in
// the test's home.
class MountingProviderTest : public ProviderExecutableTest {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    signIn();
    env_ = environment();
    env_.push_back("CORVANE_MOUNT_ROOT=" + (home_ / "mounts").string());
    env_.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
    // Listings through the mount convert the service's dates on many threads
    // at once; with TZ unset the C library re-reads its zone data each time.
    env_.push_back("TZ=UTC");
  }
  void TearDown() override {
    // Never leave a dead mount behind for the folder's removal.
    ::umount2((home_ / "mounts" / "Room 7").c_str(), MNT_DETACH);
  }

  // Starts a provider and waits until it mounted (or skips the test).
  std::unique_ptr<Child> startMounted() {
    auto child = std::make_unique<Child>(std::vector<std::string>{CORVANE_PROVIDER_EXECUTABLE, domain.identifier}, env_);
    EXPECT_TRUE(child->started());
    auto output = child->readUntil([](const std::string& text) {
      return text.find("info: mounted ") != std::string::npos || text.find("cannot mount") != std::string::npos;
    });
    EXPECT_NE(output.find("info: mounted "), std::string::npos) << output;
    return child;
  }

  bool uploadRequest(const testsupport::RecordedRequest& r) const {
    return r.method == "POST" && r.apiPath.find("/upload-session") != std::string::npos;
  }

  std::vector<std::string> rootFileNames() {
    std::vector<std::string> names;
    for (const auto& f : service.files(kSite, root)) names.push_back(f["fileName"].get<std::string>());
    return names;
  }

  std::filesystem::path room() const { return home_ / "mounts" / "Room 7"; }
  // The room's journal in the cache folder (empty when there is none yet).
  std::filesystem::path journalFile() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "cache", ec)) {
      if (entry.path().filename() == "journal.sqlite") return entry.path();
    }
    return {};
  }
#if CORVANE_WITH_FUSE_JOURNAL
  // Whether the journal holds no change (every one ended).
  static bool journalEmpty(const std::filesystem::path& path) {
    auto journal = platform::fileprovider::fuse::detail::Journal::open(path);
    return journal.ok() && (*journal)->changes().empty();
  }
#endif
  std::vector<std::string> env_;
};

TEST_F(MountingProviderTest, AChangeWrittenBeforeTheProviderWasKilledLandsOnceAfterTheRestart) {
  service.script([this](const testsupport::RecordedRequest& r) { return uploadRequest(r); }, Reply::dropped(), -1);
  auto first = startMounted();
  {
    std::ofstream out(room() / "draft.txt");
    out << "written before the crash";
  }
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto& r : service.requests()) if (uploadRequest(r)) return true;
    return false;
  }));
  first->signal(SIGKILL);
  first->exitCode();
  struct stat st {};
  EXPECT_NE(::stat((room() / "draft.txt").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN) << "the killed provider left its mount behind";

  service.clearScripts();
  auto second = startMounted();  // detaches the dead mount, resumes the journal
  ASSERT_TRUE(pumpUntil([&] {
    auto names = rootFileNames();
    return std::count(names.begin(), names.end(), "draft.txt") == 1;
  }));
  second->signal(SIGTERM);
  EXPECT_EQ(second->exitCode(), 0) << second->readUntil([](const std::string&) { return true; });
  auto names = rootFileNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "draft.txt"), 1);
  for (const auto& f : service.files(kSite, root)) {
    if (f["fileName"] == "draft.txt") {
      EXPECT_EQ(service.fileContent(kSite, f["fileId"].get<std::int64_t>()), "written before the crash");
    }
  }
}

#if CORVANE_WITH_FUSE_JOURNAL
// A file removed while its create is under way stays removed across a
// kill -9 of the provider: the removal is journaled with the create. After
// the restart the create is checked against the service: what it made there
// (the upload completed after the kill) is removed, and a create that never
// landed is dropped, never sent again.
TEST_F(MountingProviderTest, AFileRemovedWhileItsCreateWasUnderWayStaysRemovedAfterTheProviderWasKilled) {
  struct Case {
    const char* what;
    bool landed;  // the held request completes the upload after the kill
  };
  for (const Case& c : {Case{"landed", true}, Case{"never landed", false}}) {
    SCOPED_TRACE(c.what);
    service.clearLog();
    // Held: the upload's status request (which completes it on the service),
    // or its session request (it never completes).
    auto held = service.hold([landed = c.landed](const testsupport::RecordedRequest& r) {
      const bool status = r.method == "GET" && r.apiPath.find("/upload-session/") != std::string::npos;
      const bool session = r.method == "POST" && r.apiPath.find("/upload-session/request") != std::string::npos;
      return landed ? status : session;
    });
    auto first = startMounted();
    {
      std::ofstream out(room() / "scratch.txt");
      out << "scratch work";
    }
    ASSERT_TRUE(held->waitForHeld(1, 60s));
    ASSERT_EQ(::unlink((room() / "scratch.txt").c_str()), 0);
    first->signal(SIGKILL);
    first->exitCode();
    held->release();
    if (c.landed) {
      ASSERT_TRUE(pumpUntil([&] {
        auto names = rootFileNames();
        return std::count(names.begin(), names.end(), "scratch.txt") == 1;
      })) << "the upload completed on the service after the kill";
    }
    const auto journalPath = journalFile();
    ASSERT_FALSE(journalPath.empty()) << "the killed provider left its journal";
    auto second = startMounted();
    // The create is checked and ends (the removal, when it landed, follows it).
    ASSERT_TRUE(pumpUntil([&] { return journalEmpty(journalPath); }, 60s));
    ASSERT_TRUE(pumpUntil([&] {
      auto names = rootFileNames();
      return std::count(names.begin(), names.end(), "scratch.txt") == 0;
    }));
    struct stat st {};
    EXPECT_NE(::stat((room() / "scratch.txt").c_str(), &st), 0) << "the mount does not show it again";
    std::size_t sessions = 0;
    for (const auto& r : service.requests()) {
      sessions += r.method == "POST" && r.apiPath.find("/upload-session/request") != std::string::npos;
    }
    EXPECT_EQ(sessions, 1u) << "never sent again";
    second->signal(SIGTERM);
    EXPECT_EQ(second->exitCode(), 0);
  }
}
#endif

#if CORVANE_WITH_FUSE_JOURNAL
// A new file renamed or moved while its create waits to be tried again (the
// service could not be reached) keeps the name and folder it was given across
// a kill -9 of the provider: after the restart the service holds it once,
// under the new name in the new folder, and the mount shows it there only.
TEST_F(MountingProviderTest, ANewFileRenamedBeforeItLandedKeepsItsNewNameAfterTheProviderWasKilled) {
  const auto archive = service.addFolder(kSite, root, "Archive");
  struct Case {
    const char* what;
    const char* newPath;  // in the room
    std::int64_t folder;  // where it ends on the service
  };
  for (const Case& c : {Case{"renamed", "minutes final.txt", root}, Case{"moved", "Archive/agenda.txt", archive}}) {
    SCOPED_TRACE(c.what);
    const std::string firstName = std::string("draft ") + c.what + ".txt";
    const std::string contents = std::string("the words of the ") + c.what + " draft";
    const auto newName = std::filesystem::path(c.newPath).filename().string();
    service.clearLog();
    service.script([this](const testsupport::RecordedRequest& r) { return uploadRequest(r); }, Reply::dropped(), -1);
    auto first = startMounted();
    {
      std::ofstream out(room() / firstName);
      out << contents;
    }
    ASSERT_TRUE(pumpUntil([&] {
      for (const auto& r : service.requests()) if (uploadRequest(r)) return true;
      return false;
    }));
    ASSERT_EQ(::rename((room() / firstName).c_str(), (room() / c.newPath).c_str()), 0) << std::strerror(errno);
    first->signal(SIGKILL);
    first->exitCode();
    service.clearScripts();
    auto named = [&](std::int64_t folder, const std::string& name) {
      std::vector<std::int64_t> ids;
      for (const auto& f : service.files(kSite, folder)) {
        if (f["fileName"] == name) ids.push_back(f["fileId"].get<std::int64_t>());
      }
      return ids;
    };

    auto second = startMounted();
    ASSERT_TRUE(pumpUntil([&] { return named(c.folder, newName).size() == 1 && named(root, firstName).empty(); }, 60s))
        << named(c.folder, newName).size() << " under the new name, " << named(root, firstName).size()
        << " under the first";
    const auto journalPath = journalFile();
    ASSERT_TRUE(pumpUntil([&] { return journalEmpty(journalPath); }, 60s)) << "the journal ends empty";
    EXPECT_EQ(named(c.folder, newName).size(), 1u) << "made once";
    EXPECT_EQ(service.fileContent(kSite, named(c.folder, newName).at(0)), contents);
    {
      std::ifstream in(room() / c.newPath);
      std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(shown, contents);
    }
    struct stat st {};
    EXPECT_NE(::stat((room() / firstName).c_str(), &st), 0) << "shown under its first name too";
    second->signal(SIGTERM);
    EXPECT_EQ(second->exitCode(), 0);
  }
}
#endif

#if CORVANE_WITH_FUSE_JOURNAL
// A folder made while the service could not be reached, with a file saved in
// it, renamed before it landed, and the provider killed (kill -9): after the
// restart the service holds the folder once, under its new name, with the
// file in it; nothing under the first name, nothing to recover.
TEST_F(MountingProviderTest, ANewFolderRenamedBeforeItLandedKeepsItsNameAndContentsAfterTheProviderWasKilled) {
  std::atomic<bool> down{false};
  std::atomic<int> asked{0};
  const auto folderCreate = [](const testsupport::RecordedRequest& r) {
    return r.method == "PUT" && r.apiPath.find("/folders/") != std::string::npos && r.json().value("action", "") == "add";
  };
  service.script([&](const testsupport::RecordedRequest& r) { return down && folderCreate(r); }, Reply::dropped(), -1);
  service.script([&](const testsupport::RecordedRequest& r) { return down && r.method == "GET" && ++asked > 0; },
                 Reply::dropped(), -1);
  auto first = startMounted();
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(room())) {
  }  // the room's folder listed while the service answers
  down = true;
  ASSERT_EQ(::mkdir((room() / "Plans").c_str(), 0755), 0) << std::strerror(errno);
  {
    std::ofstream out(room() / "Plans" / "budget.txt");
    out << "the budget";
  }
  // Tried, and the service asked whether it made it: it cannot be reached.
  ASSERT_TRUE(pumpUntil([&] { return asked >= 1; }, 60s));
  ASSERT_EQ(::rename((room() / "Plans").c_str(), (room() / "Plans 2027").c_str()), 0) << std::strerror(errno);
  first->signal(SIGKILL);
  first->exitCode();
  down = false;

  auto second = startMounted();
  auto folderNamed = [&](const std::string& name) -> std::optional<std::int64_t> {
    for (const auto& f : service.subfolders(kSite, root)) {
      if (f["folderName"] == name) return f["folderId"].get<std::int64_t>();
    }
    return std::nullopt;
  };
  ASSERT_TRUE(pumpUntil([&] {
    auto plans = folderNamed("Plans 2027");
    return plans && service.files(kSite, *plans).size() == 1;
  }, 60s)) << "the folder and its file land under the new name";
  const auto journalPath = journalFile();
  ASSERT_TRUE(pumpUntil([&] { return journalEmpty(journalPath); }, 60s)) << "the journal ends empty";
  EXPECT_FALSE(folderNamed("Plans")) << "nothing under the first name";
  const auto plans = folderNamed("Plans 2027");
  ASSERT_TRUE(plans);
  const auto files = service.files(kSite, *plans);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["fileName"], "budget.txt");
  EXPECT_EQ(service.fileContent(kSite, files[0]["fileId"].get<std::int64_t>()), "the budget");
  {
    std::ifstream in(room() / "Plans 2027" / "budget.txt");
    std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(shown, "the budget");
  }
  struct stat st {};
  EXPECT_NE(::stat((room() / "Plans").c_str(), &st), 0) << "shown under its first name too";
  second->signal(SIGTERM);
  EXPECT_EQ(second->exitCode(), 0);
}
#endif

#if CORVANE_WITH_FUSE_JOURNAL
// Our edit lands on top of a colleague's version saved while it was on its
// way, and the provider is killed before that is settled (while their
// version's bytes are fetched): the restart settles it alike, never sends
// ours again on top. Theirs is the file's current version again, ours a
// conflict copy beside it, and the user is told.
TEST_F(MountingProviderTest, AnEditThatLandedOnAColleaguesVersionIsSettledAfterTheProviderWasKilled) {
  const auto report = service.addFile(kSite, root, "report.txt", "quarterly figures");
  auto first = startMounted();
  {
    std::ifstream in(room() / "report.txt");
    std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(shown, "quarterly figures");
  }
  // Held: our upload's status request, which completes it on the service.
  auto landing = service.hold([](const testsupport::RecordedRequest& r) {
    return r.method == "GET" && r.apiPath.find("/upload-session/") != std::string::npos;
  });
  {
    std::ofstream out(room() / "report.txt", std::ios::trunc);
    out << "my figures";
  }
  ASSERT_TRUE(landing->waitForHeld(1, 60s));
  ASSERT_TRUE(service.addVersion(kSite, report, "their figures"));  // version 2
  // Held: the fetch of their version, which settles the conflict.
  auto fetch = service.hold([](const testsupport::RecordedRequest& r) {
    return r.method == "GET" && r.apiPath.find("/binary/export") != std::string::npos &&
           r.queryValue("versionNo") == std::optional<std::string>("2");
  });
  landing->release();  // ours lands as version 3
  ASSERT_TRUE(fetch->waitForHeld(1, 60s));
  first->signal(SIGKILL);
  first->exitCode();
  fetch->release();
  ASSERT_EQ(service.fileContent(kSite, report), "my figures") << "ours landed on top of theirs before the kill";

  auto second = startMounted();
  auto copies = [&] {
    std::vector<std::int64_t> found;
    for (const auto& f : service.files(kSite, root)) {
      if (f["fileName"].get<std::string>().rfind("report (conflict ", 0) == 0) found.push_back(f["fileId"]);
    }
    return found;
  };
  ASSERT_TRUE(pumpUntil([&] { return service.fileContent(kSite, report) == "their figures" && copies().size() == 1; },
                        60s))
      << service.fileContent(kSite, report).value_or("(none)");
  auto output = second->readUntil([](const std::string& text) { return text.find("a conflict copy") != std::string::npos; });
  EXPECT_NE(output.find("a conflict copy"), std::string::npos) << output;
  second->signal(SIGTERM);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(service.fileContent(kSite, report), "their figures") << "ours is never sent again on top";
  EXPECT_EQ(service.file(kSite, report)->at("versionNo"), 4) << "theirs made current again, once";
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(service.fileContent(kSite, copies()[0]), "my figures");
}
#endif

#if CORVANE_WITH_FUSE_JOURNAL
// Our edit landed on top of a colleague's version, and the provider dies at
// a later step of settling it: inside the step that makes ours the conflict
// copy and theirs current again (the provider ends itself there, as a crash
// would), or after that step while theirs is on its way back. The restart
// ends in the same state as without the kill: theirs current again, once;
// ours a conflict copy beside it, once.
TEST_F(MountingProviderTest, AConflictFoundLateEndsAlikeWhereverTheProviderDiesWhileSettlingIt) {
  struct Case {
    const char* step;
    bool crashesItself;  // the provider ends itself at the step (CORVANE_TEST_CRASH_AT)
  };
  for (const Case& c : {Case{"settle-between-writes", true}, Case{"theirs on its way back", false}}) {
    SCOPED_TRACE(c.step);
    const auto report = service.addFile(kSite, root, std::string("report ") + c.step + ".txt", "quarterly figures");
    const auto name = std::string("report ") + c.step + ".txt";
    const auto env = env_;
    if (c.crashesItself) env_.push_back(std::string("CORVANE_TEST_CRASH_AT=") + c.step);
    auto first = startMounted();
    env_ = env;
    {
      std::ifstream in(room() / name);
      std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(shown, "quarterly figures");
    }
    auto landing = service.hold([](const testsupport::RecordedRequest& r) {
      return r.method == "GET" && r.apiPath.find("/upload-session/") != std::string::npos;
    });
    {
      std::ofstream out(room() / name, std::ios::trunc);
      out << "my figures";
    }
    ASSERT_TRUE(landing->waitForHeld(1, 60s));
    ASSERT_TRUE(service.addVersion(kSite, report, "their figures"));  // version 2
    std::shared_ptr<testsupport::HeldRequests> back;
    if (!c.crashesItself) {
      // Held: the next uploads (theirs sent back, ours as a copy).
      back = service.hold([](const testsupport::RecordedRequest& r) {
        return r.method == "POST" && r.apiPath.find("/upload-session/request") != std::string::npos;
      });
    }
    landing->release();  // ours lands as version 3
    if (c.crashesItself) {
      EXPECT_NE(first->exitCode(), 0);
    } else {
      ASSERT_TRUE(back->waitForHeld(1, 60s));
      first->signal(SIGKILL);
      first->exitCode();
      back->release();
    }
    ASSERT_EQ(service.fileContent(kSite, report), "my figures") << "ours landed on top of theirs before the end";

    auto second = startMounted();
    const auto copyStem = std::string("report ") + c.step + " (conflict ";
    auto copies = [&] {
      std::vector<std::int64_t> found;
      for (const auto& f : service.files(kSite, root)) {
        if (f["fileName"].get<std::string>().rfind(copyStem, 0) == 0) found.push_back(f["fileId"]);
      }
      return found;
    };
    ASSERT_TRUE(pumpUntil([&] { return service.fileContent(kSite, report) == "their figures" && copies().size() == 1; },
                          60s))
        << service.fileContent(kSite, report).value_or("(none)") << ", " << copies().size() << " copies";
    second->signal(SIGTERM);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(service.fileContent(kSite, report), "their figures");
    EXPECT_EQ(service.file(kSite, report)->at("versionNo"), 4) << "theirs made current again, once";
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(service.fileContent(kSite, copies()[0]), "my figures");
  }
}
#endif

#if CORVANE_WITH_FUSE_JOURNAL
// A program opens a file for writing while the file's last save is on its
// way (it writes to a copy of its own) and still holds it when the provider
// is killed (kill -9). A copy it never wrote to holds nothing unsaved: after
// the restart nothing goes to the recovery folder and the user is told
// nothing, whether the save was still on its way at the kill or had landed
// and been kept. A copy it wrote to and never closed holds unsaved work: it
// is kept in the recovery folder, and the user is told.
TEST_F(MountingProviderTest, AWritersCopyIsRecoveredAfterAKillOnlyWhenItWasWrittenTo) {
  struct Case {
    const char* what;
    bool landed;   // the save landed and was kept before the kill
    bool written;  // the program wrote to its copy
  };
  const auto recovered = [this] {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(home_ / "corvane" / "Recovered", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    return files;
  };
  for (const Case& c : {Case{"never written, the save on its way", false, false},
                        Case{"never written, the save landed", true, false},
                        Case{"written, never closed", false, true}}) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.what) + ".txt";
    service.clearLog();
    auto landing = service.hold([](const testsupport::RecordedRequest& r) {
      return r.method == "GET" && r.apiPath.find("/upload-session/") != std::string::npos;
    });
    auto first = startMounted();
    {
      std::ofstream out(room() / name);
      out << "saved notes";
    }
    ASSERT_TRUE(landing->waitForHeld(1, 60s));
    // Opened while the save is on its way: the program gets a copy of its own.
    const int fd = ::open((room() / name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (c.written) {
      ASSERT_EQ(::pwrite(fd, "SAVED", 5, 0), 5) << std::strerror(errno);
    }
    const auto journalPath = journalFile();
    ASSERT_FALSE(journalPath.empty());
    if (c.landed) {
      landing->release();
      // Landed and kept: its change leaves the journal.
      ASSERT_TRUE(pumpUntil([&] { return journalEmpty(journalPath); }, 60s));
    }
    first->signal(SIGKILL);
    first->exitCode();
    ::close(fd);
    landing->release();

    auto second = startMounted();
    ASSERT_TRUE(pumpUntil([&] { return journalEmpty(journalPath); }, 60s));
    second->signal(SIGTERM);
    EXPECT_EQ(second->exitCode(), 0);
    const auto output = second->readUntil([](const std::string&) { return true; });
    const auto kept = recovered();
    if (c.written) {
      ASSERT_EQ(kept.size(), 1u) << output;
      std::ifstream in(kept[0]);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, "SAVED notes");
      EXPECT_NE(output.find("written before an unexpected stop and not yet saved are kept in the recovery folder at " +
                            kept[0].string()),
                std::string::npos)
          << output;
    } else {
      EXPECT_TRUE(kept.empty()) << kept.front() << "\n" << output;
      EXPECT_EQ(output.find("not yet saved"), std::string::npos) << output;
      EXPECT_EQ(output.find("recovery folder"), std::string::npos) << output;
    }
    for (const auto& file : kept) std::filesystem::remove(file);
    std::size_t landed = 0;
    for (const auto& f : service.files(kSite, root)) {
      if (f["fileName"] == name) {
        ++landed;
        EXPECT_EQ(service.fileContent(kSite, f["fileId"].get<std::int64_t>()), "saved notes");
      }
    }
    EXPECT_EQ(landed, 1u) << "the save lands once";
  }
}
#endif

TEST_F(MountingProviderTest, AnEjectSendsWhatWasWrittenBeforeTheRoomGoes) {
  // The first attempts fail: the change is still to go when the eject comes.
  service.script([this](const testsupport::RecordedRequest& r) { return uploadRequest(r); }, Reply::dropped(), 2);
  auto child = startMounted();
  {
    std::ofstream out(room() / "last words.txt");
    out << "saved just before the eject";
  }
  auto removed = makeCompletion<std::optional<platform::Error>>();
  fp::Manager::removeDomain(domain, removed->callback());
  ASSERT_TRUE(removed->wait(60s));
  // The removal is done once the room is: its process ended (it wrote its
  // last line) after the change went to the service, and the emptied mount
  // folder is gone.
  EXPECT_NE(child->outputSoFar().find("corvane-provider: stopped"), std::string::npos);
  auto names = rootFileNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "last words.txt"), 1);
  EXPECT_FALSE(std::filesystem::exists(room()));
  auto output = child->readUntil([](const std::string& text) { return text.find("stopped") != std::string::npos; });
  EXPECT_EQ(child->exitCode(), 0) << output;
}

TEST_F(MountingProviderTest, AnUnmountFromOutsideEndsTheProviderAsAnEjectDoes) {
  // The first attempts fail: the change is still to go when the mount goes.
  service.script([this](const testsupport::RecordedRequest& r) { return uploadRequest(r); }, Reply::dropped(), 2);
  auto child = startMounted();
  {
    std::ofstream out(room() / "kept.txt");
    out << "written just before the unmount";
  }
  ASSERT_EQ(std::system(("fusermount3 -u '" + room().string() + "'").c_str()), 0);
  auto output =
      child->readUntil([](const std::string& text) { return text.find("stopped") != std::string::npos; }, 60s);
  EXPECT_NE(output.find("unmounted from outside"), std::string::npos) << output;
  // One line for the one unmount.
  EXPECT_EQ(output.find("unmounted"), output.rfind("unmounted")) << output;
  EXPECT_EQ(child->exitCode(), 0) << output;
  // The room shows as not mounted, what was written reached the service,
  // and no empty folder is left behind.
  EXPECT_FALSE(fp::host::registrationGeneration(domain.identifier));
  auto names = rootFileNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "kept.txt"), 1) << output;
  EXPECT_FALSE(std::filesystem::exists(room()));
}

// A provider killed (kill -9) while a program waits in its mount, and while
// a notice to the kernel waits for the folder that program holds (a file of
// it removed elsewhere): that thread never ends by itself, the killed
// process keeps the mount's connection open, and the program would sleep in
// the kernel for good. The mount lets go all the same: the program gets an
// error, the process ends, and the next start detaches the dead mount.
TEST_F(MountingProviderTest, AProviderKilledWhileAProgramWaitsInItsMountLetsTheProgramGo) {
  const auto work = service.addFolder(kSite, root, "Work");
  service.addFolder(kSite, work, "Sub");
  const auto file = service.addFile(kSite, work, "x.txt", "x");
  auto provider = startMounted();
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 1; }));
  struct stat st {};
  ASSERT_EQ(::stat((room() / "Work" / "x.txt").c_str(), &st), 0);
  ASSERT_EQ(::stat((room() / "Work" / "Sub").c_str(), &st), 0);
  ASSERT_EQ(::stat(room().c_str(), &st), 0);
  const auto abortFile = "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";
  auto held = service.hold([](const testsupport::RecordedRequest& r) {
    if (r.method == "GET") return false;
    const auto action = r.json().value("action", "");
    return action == "delete" || action == "remove";
  });
  // The program removes Sub: it holds Work in the kernel until it is answered.
  Child rmdir({"/bin/rmdir", (room() / "Work" / "Sub").string()}, {});
  ASSERT_TRUE(held->waitForHeld(1, 60s));
  ASSERT_TRUE(service.removeFile(kSite, file));
  hub.push(testsupport::fileChangeCall(kSite, work, file, 0));
  // The provider tells the kernel to forget x.txt, which waits for Work.
  auto noticeWaits = [&] {
    std::error_code ec;
    const auto tasks = "/proc/" + std::to_string(provider->pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "stack");
      std::string stack((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (stack.find("fuse_reverse_inval_entry") != std::string::npos) return true;
    }
    return false;
  };
  if (!pumpUntil(noticeWaits, 60s)) {
    held->release();
    GTEST_SKIP() << "no notice seen waiting (the kernel's stacks cannot be read here?)";
  }
  provider->signal(SIGKILL);
  const auto status = rmdir.exitCode();
  EXPECT_TRUE(status.has_value()) << "the program still waits in the mount of the killed provider";
  if (status) {
    EXPECT_NE(*status, 0);
  } else {
    std::ofstream(abortFile) << "1\n";  // nothing stays hanging
  }
  rmdir.exitCode();
  EXPECT_TRUE(provider->exitCode().has_value()) << "the killed provider's process did not end";
  held->release();
  auto next = startMounted();  // detaches the dead mount
  EXPECT_EQ(::stat((room() / "Work").c_str(), &st), 0);
  next->signal(SIGTERM);
  EXPECT_EQ(next->exitCode(), 0);
}

TEST_F(MountingProviderTest, AFolderThatIsNotEmptyIsNotMountedOver) {
  std::filesystem::create_directories(room());
  std::ofstream(room() / "mine.txt") << "written while the room was not mounted";
  Child child({CORVANE_PROVIDER_EXECUTABLE, domain.identifier}, env_);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.exitCode(), 1);
  const auto output = child.readUntil([](const std::string&) { return true; });
  EXPECT_NE(output.find("is not empty"), std::string::npos) << output;
  // Nothing hides the file, and the room does not show as mounted.
  std::ifstream kept(room() / "mine.txt");
  std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "written while the room was not mounted");
  EXPECT_FALSE(fp::host::registrationGeneration(domain.identifier));
}

TEST_F(ProviderExecutableTest, RefusesADomainThatIsNotRegistered) {
  Child child({CORVANE_PROVIDER_EXECUTABLE, "--no-mount", "production-99"}, environment());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.exitCode(), 1);
  EXPECT_NE(child.readUntil([](const std::string&) { return true; }).find("no domain \"production-99\" is registered"),
            std::string::npos);

  Child usage({CORVANE_PROVIDER_EXECUTABLE}, environment());
  EXPECT_EQ(usage.exitCode(), 2);
}

}  // namespace
}  // namespace corvane::provider::extension_testing
