// The rooms' providers as the application keeps them: what follows a
// provider's end (a table, on a system the test plays), how often one is
// started again, and the whole road with real corvane-provider processes
// mounting rooms of the service double: opening a mounted room leaves it
// alone, a killed one is served again and sends what was pending, an eject,
// a sign-out and a quit are not undone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

#include "app_test_support.h"
#include "corvane/app/provider_supervisor.h"
#include "corvane/app/room_list.h"
#include "corvane/testsupport/test_hub.h"
#include "platform/foundation.h"
#include "platform/foundation/system_log.h"

using namespace corvane::app;
using namespace corvane::app::testing;
using corvane::testsupport::Json;

namespace {

Json roomInfo(std::int64_t siteId, const std::string& name) {
  return {{"siteID", siteId}, {"siteName", name}, {"siteOwner", true}, {"slug", "slug-" + std::to_string(siteId)}};
}

// The system as the supervisor sees it, played by the test: providers that
// run until the test ends them, a clock the test sets, and pauses that pass
// when the test says so.
class PlayedSystem {
 public:
  SupervisorHooks hooks() {
    SupervisorHooks hooks;
    hooks.start = [this](const fp::Domain&, std::function<void(int)> ended) {
      std::lock_guard lock(mu_);
      ends_.push_back(std::move(ended));
    };
    hooks.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    hooks.later = [this](std::chrono::milliseconds, std::function<void()> work) {
      std::lock_guard lock(mu_);
      paused_.push_back(std::move(work));
    };
    return hooks;
  }
  std::size_t starts() {
    std::lock_guard lock(mu_);
    return ends_.size();
  }
  // The provider started last ends with `waitStatus`.
  void end(int waitStatus) {
    std::function<void(int)> ended;
    {
      std::lock_guard lock(mu_);
      ended = ends_.back();
    }
    ended(waitStatus);
  }
  // The pauses under way pass.
  void pass() {
    std::vector<std::function<void()>> paused;
    {
      std::lock_guard lock(mu_);
      paused.swap(paused_);
    }
    for (auto& work : paused) work();
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void(int)>> ends_;         // guarded by mu_
  std::vector<std::function<void()>> paused_;          // guarded by mu_
  SupervisorHooks::Clock::time_point now_{};           // guarded by mu_
};

void removeDomainNow(const fp::Domain& domain) {
  auto result = awaitReply<platform::OptionalError>(
      [&](auto deliver) { fp::Manager::removeDomain(domain, [deliver](platform::OptionalError error) { deliver(error); }); });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result) << (*result)->localizedDescription();
}

class ProviderSupervisionTest : public AppFixture {};

// Only an unexpected end of a room still mounted, and served by nobody else,
// is followed by a new provider; a clean stop, an eject (also one during the
// pause) and a new registration are not undone.
TEST_F(ProviderSupervisionTest, OnlyAnUnexpectedEndOfARoomStillMountedIsStartedAgain) {
  const fp::Domain domain{"production-7", "Seven"};
  enum class Before { nothing, eject, anotherServes, reopen };
  struct Case {
    const char* name;
    int waitStatus;
    Before before;
    bool ejectDuringPause;
    bool startedAgain;
    bool stillRegistered;
  };
  const std::vector<Case> cases = {
      {"ended cleanly", W_EXITCODE(0, 0), Before::nothing, false, false, true},
      {"stopped (SIGTERM)", W_EXITCODE(0, SIGTERM), Before::nothing, false, false, true},
      {"interrupted (SIGINT)", W_EXITCODE(0, SIGINT), Before::nothing, false, false, true},
      {"killed (SIGKILL)", W_EXITCODE(0, SIGKILL), Before::nothing, false, true, true},
      {"crashed (SIGSEGV)", W_EXITCODE(0, SIGSEGV), Before::nothing, false, true, true},
      {"failed (status 1)", W_EXITCODE(1, 0), Before::nothing, false, true, true},
      {"killed after its eject", W_EXITCODE(0, SIGKILL), Before::eject, false, false, false},
      {"killed while another process serves", W_EXITCODE(0, SIGKILL), Before::anotherServes, false, false, true},
      {"killed after an eject and a new open", W_EXITCODE(0, SIGKILL), Before::reopen, false, false, true},
      {"killed, then ejected during the pause", W_EXITCODE(0, SIGKILL), Before::nothing, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayedSystem system;
    auto supervisor = ProviderSupervisor::make(system.hooks());
    addDomainNow(domain);
    supervisor->launch(domain);
    supervisor->launch(domain);  // opened again while it runs: no second one
    ASSERT_EQ(system.starts(), 1u);
    int servingLock = -1;
    switch (c.before) {
      case Before::nothing:
        break;
      case Before::eject:
        removeDomainNow(domain);
        break;
      case Before::anotherServes: {
        auto folder = fp::Manager(domain).temporaryDirectoryURL();
        ASSERT_TRUE(folder.ok());
        servingLock = ::open((*folder / fp::host::kServingLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(servingLock, LOCK_EX), 0);
        break;
      }
      case Before::reopen:
        removeDomainNow(domain);
        addDomainNow(domain);
        break;
    }
    system.end(c.waitStatus);
    if (c.ejectDuringPause) removeDomainNow(domain);
    system.pass();
    EXPECT_EQ(system.starts(), c.startedAgain ? 2u : 1u);
    EXPECT_EQ(supervisor->supervises(domain.identifier), c.startedAgain);
    EXPECT_EQ(fp::host::registrationGeneration(domain.identifier).has_value(), c.stillRegistered);
    if (servingLock >= 0) ::close(servingLock);
    if (fp::host::registrationGeneration(domain.identifier)) removeDomainNow(domain);
  }
  platform::dispatch::drainMainQueue();
  EXPECT_TRUE(alerts->shown().empty());
}

// A provider is started again at most `restarts` times within `window`;
// the next end gives it up: the room is no longer mounted and an alert
// names it and its log. Restarts older than the window no longer count.
TEST_F(ProviderSupervisionTest, RestartsWithinTheWindowAreLimitedThenTheRoomIsGivenUp) {
  const fp::Domain domain{"production-8", "Eight"};
  PlayedSystem system;
  RestartLimits limits;
  limits.restarts = 2;
  limits.window = 60s;
  auto supervisor = ProviderSupervisor::make(system.hooks(), limits);
  addDomainNow(domain);
  supervisor->launch(domain);
  // Killed at 0 s, 10 s, 65 s (the first restart is out of the window by
  // then) and 66 s.
  for (const auto& [after, startedAgain] :
       std::vector<std::pair<int, bool>>{{0, true}, {10, true}, {55, true}, {1, false}}) {
    SCOPED_TRACE(after);
    system.advance(std::chrono::seconds(after));
    const auto before = system.starts();
    system.end(W_EXITCODE(0, SIGKILL));
    system.pass();
    EXPECT_EQ(system.starts(), before + (startedAgain ? 1 : 0));
  }
  EXPECT_FALSE(supervisor->supervises(domain.identifier));
  EXPECT_FALSE(fp::host::registrationGeneration(domain.identifier));
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 1; }));
  const auto text = alerts->errorTexts()[0];
  EXPECT_EQ(text, providerStoppedMessage("Eight", platform::systemlog::whereLogged("corvane-provider")));
  EXPECT_NE(text.find("\"Eight\""), std::string::npos) << text;

  // Opened again, the room has its restarts afresh.
  addDomainNow(domain);
  supervisor->launch(domain);
  system.end(W_EXITCODE(0, SIGKILL));
  system.pass();
  EXPECT_TRUE(supervisor->supervises(domain.identifier));
  system.end(W_EXITCODE(0, 0));
  removeDomainNow(domain);
}

#ifdef CORVANE_PROVIDER_EXECUTABLE

// Rooms mounted by real providers that this test process starts through the
// launcher the application installs. The providers find the registry, the
// token and their settings where this process puts them.
class RealProvidersTest : public ProviderSupervisionTest {
 protected:
  void SetUp() override {
    ProviderSupervisionTest::SetUp();
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    // The providers read the registry where the host keeps it by default.
    fp::host::setStateDirectory(
        *platform::applicationGroupContainer(std::string(corvane::common::kHalviskCommonAppGroup)) / "FileProvider");
    std::ofstream(home.path() / "provider.plist")
        << platform::writeXMLPropertyList({{"HalviskBaseAPIURL", service.baseURL()}, {"HalviskHubURL", hub.url()}})
               .value();
    env_.emplace_back("CORVANE_INFO_PLIST", (home.path() / "provider.plist").string());
    env_.emplace_back("CORVANE_MOUNT_ROOT", (home.path() / "mounts").string());
    env_.emplace_back("XDG_CACHE_HOME", (home.path() / "cache").string());
    env_.emplace_back("XDG_STATE_HOME", (home.path() / "logs").string());
    env_.emplace_back("ASAN_OPTIONS", "detect_leaks=0");  // OpenSSL's leftovers in the child
    env_.emplace_back("TZ", "UTC");
    for (const auto& [name, value] : env_) scoped_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    RestartLimits limits;
    limits.pause = 100ms;
    fp::host::setProviderLauncher(providerLauncher(CORVANE_PROVIDER_EXECUTABLE, limits));
    storeToken();
  }
  void TearDown() override {
    // Every room goes, with its provider (the removal waits for it).
    for (const auto& domain : currentDomains()) removeDomainNow(domain);
    // The supervisor goes with its launcher once no callback of it runs: its
    // threads read the environment restored below (the log's folder, the
    // mount root) only while it lives.
    const auto supervisor = installedProviderSupervisor();
    fp::host::setProviderLauncher({});
    EXPECT_TRUE(pumpUntil([&] { return supervisor.expired(); }));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "mounts", ec)) {
      ::umount2(entry.path().c_str(), MNT_DETACH);  // never a mount left behind
    }
    scoped_.clear();
    ProviderSupervisionTest::TearDown();
  }

  std::shared_ptr<VantorelListView> signedInView() {
    auto view = VantorelListView::make();
    view->loadSessionAndRooms();
    EXPECT_TRUE(pumpUntil([&] { return view->state().isLoggedIn && !view->state().isLoading; }));
    return view;
  }

  // The process of corvane-provider serving `identifier` for this test (its
  // mount root is the test's), or 0. The watcher each provider forks at
  // mount shares its command line and environment; it is the provider's
  // child, so a match whose parent matches too is not the provider.
  pid_t providerProcess(const std::string& identifier) const {
    const std::string wanted = std::string(CORVANE_PROVIDER_EXECUTABLE) + '\0' + identifier + '\0';
    const std::string ours = std::string("CORVANE_MOUNT_ROOT=") + (home.path() / "mounts").string() + '\0';
    // A process may end while it is read: then it reads as empty.
    auto read = [](const std::string& file) {
      std::string out;
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return out;
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      return out;
    };
    auto parentOf = [&](pid_t pid) -> pid_t {
      const auto stat = read("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');  // "<pid> (<name>) <state> <ppid> ..."
      if (close == std::string::npos || close + 4 >= stat.size()) return 0;
      return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    };
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    std::vector<pid_t> matches;
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::string folder = "/proc/" + std::string(entry->d_name);
      if (read(folder + "/cmdline") == wanted && read(folder + "/environ").find(ours) != std::string::npos)
        matches.push_back(pid);
    }
    ::closedir(proc);
    for (pid_t pid : matches) {
      if (std::find(matches.begin(), matches.end(), parentOf(pid)) == matches.end()) return pid;
    }
    return 0;
  }

  // Opens the room of the row and waits until a provider has mounted it.
  pid_t openAndWaitForMount(const std::shared_ptr<VantorelListView>& view, std::size_t row) {
    const auto record = view->state().rooms.at(row);
    const auto identifier = domainIdentifierForRoom(record);
    view->openRoom(record);
    EXPECT_TRUE(pumpUntil(
        [&] {
          return view->state().rooms.at(row).isMounted && !view->state().isLoading && providerProcess(identifier) &&
                 isMountPoint(mountPointOf(record.name));
        },
        60s))
        << record.name << " was not mounted";
    return providerProcess(identifier);
  }

  // Waits until the room's root holds `name` with `content` on the service.
  bool landsOnTheService(std::int64_t siteId, std::int64_t root, const std::string& name, const std::string& content) {
    return pumpUntil(
        [&] {
          for (const auto& file : service.files(siteId, root)) {
            if (file.value("fileName", "") == name &&
                service.fileContent(siteId, file.value("fileId", std::int64_t{0})) == content) {
              return true;
            }
          }
          return false;
        },
        60s);
  }

  corvane::testsupport::TestHub hub;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// "Open in Finder" (or a double click) on a room that is mounted only shows
// its folder: its provider, its registration and the files open in it stay.
TEST_F(RealProvidersTest, OpeningAMountedRoomLeavesItsProviderAndOpenFilesAlone) {
  const auto root = service.addRoom(4, roomInfo(4, "Four"));
  auto view = signedInView();
  const pid_t provider = openAndWaitForMount(view, 0);
  ASSERT_GT(provider, 0);
  const auto registration = fp::host::registrationGeneration("production-4");
  const auto file = mountPointOf("Four") / "report.txt";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string first = "the first half, ", second = "and the second half";
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));

  const auto reveals = workspace->revealed().size();
  view->activateRoom(view->state().rooms[0]);  // a double click
  ASSERT_TRUE(pumpUntil([&] { return workspace->revealed().size() == reveals + 1 && !view->state().isLoading; }));
  EXPECT_EQ(workspace->revealed().back(), mountPointOf("Four").string());
  EXPECT_EQ(fp::host::registrationGeneration("production-4"), registration) << "the provider would end";

  EXPECT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size())) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(landsOnTheService(4, root, "report.txt", first + second));
  EXPECT_EQ(providerProcess("production-4"), provider);
  EXPECT_TRUE(view->state().rooms[0].isMounted);
  EXPECT_TRUE(alerts->shown().empty());
}

// kill -9 of a provider while a change waits for the service: the dead mount
// goes, a new provider serves the room, and the change lands without the
// user doing anything. The row shows the room mounted throughout.
TEST_F(RealProvidersTest, AKilledProviderIsServedAgainAndSendsWhatWasPending) {
  const auto root = service.addRoom(5, roomInfo(5, "Five"));
  auto view = signedInView();
  const pid_t killed = openAndWaitForMount(view, 0);
  ASSERT_GT(killed, 0);
  auto uploads = service.hold([](const corvane::testsupport::RecordedRequest& r) {
    return r.method == "POST" && r.apiPath.find("/upload-session/request") != std::string::npos;
  });
  std::ofstream(mountPointOf("Five") / "draft.txt") << "words still on their way";
  ASSERT_TRUE(uploads->waitForHeld(1, 30s));
  bool alwaysMounted = true;
  view->setChangeHandler([&] { alwaysMounted = alwaysMounted && view->state().rooms.at(0).isMounted; });
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  uploads->release();

  ASSERT_TRUE(pumpUntil(
      [&] {
        const pid_t now = providerProcess("production-5");
        return now != 0 && now != killed && isMountPoint(mountPointOf("Five"));
      },
      60s))
      << "not served again";
  EXPECT_TRUE(landsOnTheService(5, root, "draft.txt", "words still on their way"));
  std::ifstream in(mountPointOf("Five") / "draft.txt");
  const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, "words still on their way");
  EXPECT_TRUE(view->state().rooms[0].isMounted);
  EXPECT_TRUE(alwaysMounted);
  EXPECT_TRUE(alerts->shown().empty());
}

// A room served by a provider that an earlier launch of the application
// started (quitting leaves rooms served) is watched by the next launch: when
// that provider is killed, the room is served again.
TEST_F(RealProvidersTest, AProviderOfAnEarlierLaunchThatIsKilledIsServedAgain) {
  service.addRoom(7, roomInfo(7, "Seven"));
  const fp::Domain domain{"production-7", "Seven"};
  fp::host::setProviderLauncher({});  // the earlier launch
  addDomainNow(domain);
  fp::host::processLauncher(CORVANE_PROVIDER_EXECUTABLE)(domain);
  ASSERT_TRUE(pumpUntil([&] { return providerProcess("production-7") && isMountPoint(mountPointOf("Seven")); }, 60s));
  const pid_t earlier = providerProcess("production-7");

  RestartLimits limits;
  limits.pause = 100ms;
  fp::host::setProviderLauncher(providerLauncher(CORVANE_PROVIDER_EXECUTABLE, limits));
  fp::host::launchProviders();  // as the application does when it starts
  ASSERT_TRUE(pumpUntil([&] { return providerRuns("production-7"); }));
  auto view = signedInView();
  ASSERT_TRUE(view->state().rooms.at(0).isMounted);
  EXPECT_EQ(providerProcess("production-7"), earlier) << "a served room is not served twice";

  ASSERT_EQ(::kill(earlier, SIGKILL), 0);
  ASSERT_TRUE(pumpUntil(
      [&] {
        const pid_t now = providerProcess("production-7");
        return now != 0 && now != earlier && isMountPoint(mountPointOf("Seven"));
      },
      60s))
      << "not served again";
  EXPECT_TRUE(view->state().rooms.at(0).isMounted);
  EXPECT_TRUE(alerts->shown().empty());
}

// A provider given up (here at its first end) leaves no dead mount behind:
// the folder is a plain one again, and the row and an alert say the room is
// no longer mounted.
TEST_F(RealProvidersTest, AProviderGivenUpLeavesNoDeadMountBehind) {
  RestartLimits none;
  none.restarts = 0;
  fp::host::setProviderLauncher(providerLauncher(CORVANE_PROVIDER_EXECUTABLE, none));
  service.addRoom(6, roomInfo(6, "Six"));
  auto view = signedInView();
  const pid_t killed = openAndWaitForMount(view, 0);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(pumpUntil([&] { return !view->state().rooms[0].isMounted && alerts->errorTexts().size() == 1; }, 60s));
  EXPECT_FALSE(providerRuns("production-6"));
  struct statvfs space {};
  EXPECT_EQ(::statvfs(mountPointOf("Six").c_str(), &space), 0) << std::strerror(errno);
  EXPECT_FALSE(isMountPoint(mountPointOf("Six")));
  EXPECT_TRUE(currentDomains().empty());
}

// What the user ended stays ended: an eject and a sign-out end their
// providers for good, and quitting (the window's list goes) leaves the rooms
// served.
TEST_F(RealProvidersTest, EjectSignOutAndQuitAreNotUndone) {
  service.addRoom(5, roomInfo(5, "Five"));
  service.addRoom(6, roomInfo(6, "Six"));
  auto view = signedInView();
  const pid_t five = openAndWaitForMount(view, 0);
  const pid_t six = openAndWaitForMount(view, 1);
  ASSERT_GT(five, 0);
  ASSERT_GT(six, 0);

  view->ejectRoom(view->state().rooms[0]);
  ASSERT_TRUE(pumpUntil([&] { return !view->state().rooms[0].isMounted && !providerRuns("production-5"); }, 60s));
  EXPECT_EQ(providerProcess("production-5"), 0);
  EXPECT_FALSE(isMountPoint(mountPointOf("Five")));

  // Quit: the list goes, the room stays served by the same process.
  view.reset();
  platform::dispatch::drainMainQueue();
  EXPECT_EQ(providerProcess("production-6"), six);
  EXPECT_TRUE(isMountPoint(mountPointOf("Six")));
  view = signedInView();
  ASSERT_EQ(view->state().rooms.size(), 2u);
  EXPECT_FALSE(view->state().rooms[0].isMounted);
  EXPECT_TRUE(view->state().rooms[1].isMounted);

  alerts->answerNext(1);
  view->logout();
  ASSERT_TRUE(pumpUntil([&] { return currentDomains().empty() && !providerRuns("production-6"); }, 60s));
  EXPECT_EQ(providerProcess("production-6"), 0);
  EXPECT_EQ(providerProcess("production-5"), 0);
  EXPECT_FALSE(isMountPoint(mountPointOf("Six")));
  EXPECT_EQ(alerts->errorTexts(), std::vector<std::string>{});
}

#endif

}  // namespace
