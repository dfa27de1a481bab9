// corvane-provider [--no-mount] <domain identifier>
//
// Serves one registered File Provider domain (a mounted room) in this
// process: makes the extension object for it, reports the room's state,
// mounts the room where the host shows it to the user (unless --no-mount, or
// when built without FUSE) and keeps the main queue running, so live changes
// are handled. It stops on SIGINT or SIGTERM, when the domain's
// registration is removed or replaced (an eject, or a remount after a new
// login, which starts a new provider), and when the mount is taken away from
// outside (`fusermount3 -u`, a file manager's eject), which ends the
// registration as an eject does; changes written in the mount are sent
// first then, for a bounded time, and what is left stays in the domain's
// journal for the next mount. The emptied mount folder is removed. A room
// that cannot be mounted (a folder that is not empty is refused) ends its
// registration, so the application shows it as not mounted. When the
// service cannot be reached as it starts, the room is fetched again with
// growing pauses. One process serves a domain: a second one for the same
// domain waits for the first to end.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvane/common/log_sink.h"
#include "corvane/provider/file_provider_extension.h"
#include "corvane/provider/live_change_service.h"
#include "corvane/provider/provider_items.h"
#include "platform/dispatch.h"
#include "platform/fileprovider.h"
#include "platform/foundation/system_log.h"
#ifdef CORVANE_HAVE_FUSE
#include "platform/fileprovider_fuse.h"
#endif

namespace fp = platform::fileprovider;
using Level = platform::Logger::Level;

namespace {

// One line of this process's log: on standard output (standard error for a
// problem), and in the system log where the user finds it later.
[[gnu::format(printf, 2, 3)]] void tell(Level level, const char* format, ...) {
  char line[2048];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  platform::systemlog::echo(level >= Level::error ? stderr : stdout, std::string("corvane-provider: ") + line);
  platform::systemlog::write(level, line);
}

std::atomic<bool> stopRequested{false};
std::atomic<bool> unmountedElsewhere{false};

// SIGINT and SIGTERM are taken by a thread of their own (sigwait) instead of a
// handler. Every other thread (the queues', libfuse's, libcurl's) keeps them
// blocked, so a stop never lands on a thread that is busy elsewhere or waits
// for a long time, and waking the main thread is plain code.
class StopSignals {
 public:
  // Call before any other thread starts: threads inherit the blocked set.
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this] {
      int received = 0;
      while (sigwait(&signals_, &received) != 0) {
      }
      if (closing_) return;
      stopRequested = true;
      platform::dispatch::mainQueue()->async([] {});  // wakes the main loop
    });
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    closing_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);  // ends the sigwait
    waiter_.join();
  }

 private:
  sigset_t signals_{};
  std::atomic<bool> closing_{false};
  std::thread waiter_;
};

#ifdef CORVANE_HAVE_FUSE
// Tells the mount whether changes made elsewhere reach it as they happen:
// whether the room's live-change connection is open now (the extension then
// signals every change it hears of, and tells the mount itself which folders
// each change names and what its listings for them found). The connection
// may open before the room is mounted, and opens, closes and reconnects on
// its own.
class LiveChangesToMount {
 public:
  LiveChangesToMount()
      : token_(platform::NotificationCenter::defaultCenter().addObserver(
            corvane::provider::LiveChangeNotifications::LiveChangeServiceConnectionNotification(),
            [this](const platform::Notification& notification) {
              const auto& info = notification.userInfo;
              update(info.is_object() && info.value("open", false));
            })) {}
  ~LiveChangesToMount() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  LiveChangesToMount(const LiveChangesToMount&) = delete;
  LiveChangesToMount& operator=(const LiveChangesToMount&) = delete;

  // The mount told from now on (none: nobody).
  void attach(fp::fuse::FuseHost* host) {
    std::lock_guard lock(mu_);
    host_ = host;
    if (host_) host_->setChangesArriveLive(open_);
  }

 private:
  void update(bool open) {
    std::lock_guard lock(mu_);
    if (open != open_) tell(Level::info, "live changes %s", open ? "arrive" : "do not arrive now");
    open_ = open;
    if (host_) host_->setChangesArriveLive(open);
  }

  std::mutex mu_;
  bool open_ = false;                   // guarded by mu_
  fp::fuse::FuseHost* host_ = nullptr;  // guarded by mu_
  platform::NotificationCenter::ObserverToken token_;
};
#endif

constexpr int kMallocArenas = 2;
constexpr auto kRegistrationCheckInterval = std::chrono::milliseconds(500);
constexpr auto kServingLockWait = std::chrono::seconds(15);
// Pauses between fetches of a room the service did not give.
constexpr auto kFirstRoomRetry = std::chrono::seconds(1);
constexpr auto kLastRoomRetry = std::chrono::seconds(60);
// How long an eject or a sign-out waits for changes still on their way.
constexpr auto kPendingChangesOnEject = std::chrono::seconds(30);

const char* stateName(int state) {
  switch (state) {
    case corvane::provider::kVantorelStateReady:
      return "ready";
    case corvane::provider::kVantorelStateMustLogin:
      return "must log in";
    default:
      return "error";
  }
}

// The registered domain with this identifier, or the reason there is none.
std::optional<fp::Domain> registeredDomain(const std::string& identifier, std::string& problem) {
  std::promise<std::optional<fp::Domain>> answer;
  fp::Manager::getDomains([&](std::vector<fp::Domain> domains, std::optional<platform::Error> error) {
    if (error) {
      problem = error->localizedDescription();
      answer.set_value(std::nullopt);
      return;
    }
    for (const auto& domain : domains) {
      if (domain.identifier == identifier) {
        answer.set_value(domain);
        return;
      }
    }
    problem = "no domain \"" + identifier + "\" is registered";
    answer.set_value(std::nullopt);
  });
  return answer.get_future().get();
}

// Holds the domain's serving lock (a file in its private temporary
// directory) for the life of the process. Waits while another process holds
// it, up to `patience`.
class ServingLock {
 public:
  bool acquire(const fp::Domain& domain, std::chrono::seconds patience, std::string& problem) {
    auto folder = fp::Manager(domain).temporaryDirectoryURL();
    if (!folder.ok()) {
      problem = folder.error().localizedDescription();
      return false;
    }
    fd_ = ::open((*folder / fp::host::kServingLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      problem = platform::posixError(errno).localizedDescription();
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline || stopRequested) {
        problem = "another process serves this domain";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  ~ServingLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

#ifdef CORVANE_HAVE_FUSE
std::optional<std::filesystem::path> userVisibleRoot(const fp::Domain& domain) {
  std::promise<std::optional<std::filesystem::path>> answer;
  fp::Manager(domain).getUserVisibleURL(fp::kRootContainerItemIdentifier,
                                        [&](std::optional<std::filesystem::path> url, std::optional<platform::Error>) {
                                          answer.set_value(std::move(url));
                                        });
  return answer.get_future().get();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Many threads wait at once here (each upload waits out the service's
  // pause on a thread of its own, each request runs on one): with an
  // allocation arena per thread, as many as eight per core, their freed
  // memory stays spread over dozens of arenas. A few arenas keep the
  // resident size near what is in use.
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  StopSignals stopSignals;
  // CORVANE_DEBUG=1 adds the lines meant for debugging (what each change
  // from the hub said, which folders are listed again) to the log.
  if (const char* debug = std::getenv("CORVANE_DEBUG"); debug && *debug && std::string(debug) != "0") {
    corvane::common::setLogLevel(corvane::common::LogLevel::debug);
  }
  bool mount = true;
  std::string identifier;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--no-mount" && identifier.empty()) {
      mount = false;
    } else if (identifier.empty() && !argument.empty() && argument[0] != '-') {
      identifier = argument;
    } else {
      identifier.clear();
      break;
    }
  }
  if (identifier.empty()) {
    std::fprintf(stderr, "usage: corvane-provider [--no-mount] <domain identifier>\n");
    return 2;
  }
  std::string problem;
  const auto domain = registeredDomain(identifier, problem);
  if (!domain) {
    tell(Level::error, "%s", problem.c_str());
    return 1;
  }

  // Each file written in the mount keeps its local contents open until the
  // service has it, and every request needs a socket: a copy of a few
  // thousand files must not run out of descriptors at the usual soft limit
  // of 1024 (nothing here uses select()).
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  ServingLock servingLock;
  if (!servingLock.acquire(*domain, kServingLockWait, problem)) {
    tell(Level::error, "%s", problem.c_str());
    return 1;
  }
  // The registration this process serves; a later add replaces it. An eject
  // that came while this process waited for the lock leaves nothing to serve.
  const auto registration = fp::host::registrationGeneration(domain->identifier);
  if (!registration) {
    tell(Level::notice, "the domain's registration ended before it was served");
    return 0;
  }

#ifdef CORVANE_HAVE_FUSE
  // Before the extension: its live-change connection starts with it.
  LiveChangesToMount liveChanges;
#endif
  auto extension = std::make_shared<corvane::provider::FileProviderExtension>(*domain);
  int state = extension->vantorelState();
  tell(Level::notice, "domain %s, room %lld, state %d (%s)", domain->identifier.c_str(),
       static_cast<long long>(extension->siteId()), state, stateName(state));
  // The service was not there: the room is fetched again, with growing pauses.
  for (auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRoomRetry);
       state == corvane::provider::kVantorelStateError && !stopRequested;
       pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastRoomRetry))) {
    tell(Level::notice, "the room could not be fetched; trying again in %lld ms",
         static_cast<long long>(pause.count()));
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + pause;
    platform::dispatch::runMainQueueUntil(
        [&] { return stopRequested || std::chrono::steady_clock::now() >= until; }, pause);
    if (stopRequested || fp::host::registrationGeneration(domain->identifier) != registration) break;
    extension.reset();
    platform::dispatch::drainMainQueue();
    extension = std::make_shared<corvane::provider::FileProviderExtension>(*domain);
    state = extension->vantorelState();
    tell(Level::notice, "domain %s, room %lld, state %d (%s)", domain->identifier.c_str(),
         static_cast<long long>(extension->siteId()), state, stateName(state));
  }

#ifdef CORVANE_HAVE_FUSE
  std::unique_ptr<fp::fuse::FuseHost> fuseHost;
  std::optional<std::filesystem::path> mountPoint;
  if (mount) {
    mountPoint = userVisibleRoot(*domain);
    if (!mountPoint) {
      tell(Level::error, "the domain has no place to show");
      return 1;
    }
    fp::fuse::Settings settings;
    settings.onUnmountedElsewhere = [] {
      unmountedElsewhere = true;
      platform::dispatch::mainQueue()->async([] {});  // wakes the main loop
    };
    fuseHost = std::make_unique<fp::fuse::FuseHost>(*domain, extension, *mountPoint, settings);
    if (auto error = fuseHost->mount()) {
      tell(Level::error, "cannot mount %s: %s", mountPoint->c_str(), error->localizedDescription().c_str());
      // Not mounted: the room must not show as mounted.
      if (fp::host::endRegistration(domain->identifier, *registration)) {
        tell(Level::error, "the room is not mounted; its registration ended");
      }
      std::fflush(nullptr);
      std::_Exit(1);
    }
    liveChanges.attach(fuseHost.get());  // the host logged where it mounted
  }
#else
  if (mount) tell(Level::notice, "built without FUSE; the domain is served without a mount");
#endif

  bool registrationEnded = false;
  auto nextCheck = std::chrono::steady_clock::now() + kRegistrationCheckInterval;
  auto stopping = [] { return stopRequested.load() || unmountedElsewhere.load(); };
  while (!stopping()) {
    platform::dispatch::runMainQueueUntil(stopping, std::chrono::milliseconds(200));
    if (unmountedElsewhere) {
      // As an eject (the host logged the unmount): the registration ends,
      // what is pending goes first.
      fp::host::endRegistration(domain->identifier, *registration);
      registrationEnded = true;
      break;
    }
    if (std::chrono::steady_clock::now() < nextCheck) continue;
    nextCheck = std::chrono::steady_clock::now() + kRegistrationCheckInterval;
    if (fp::host::registrationGeneration(domain->identifier) != registration) {
      tell(Level::notice, "the domain's registration ended");
      registrationEnded = true;
      break;
    }
  }
#ifdef CORVANE_HAVE_FUSE
  if (fuseHost && registrationEnded && fuseHost->pendingChanges() > 0) {
    // An eject or a sign-out: what was written goes to the service first.
    const std::size_t pending = fuseHost->pendingChanges();
    tell(Level::notice, "sending %zu change%s before the room goes", pending, pending == 1 ? "" : "s");
    const auto until = std::chrono::steady_clock::now() + kPendingChangesOnEject;
    bool settled = false;
    while (!(settled = fuseHost->waitForPendingChanges(std::chrono::milliseconds(100))) && !stopRequested &&
           std::chrono::steady_clock::now() < until) {
      platform::dispatch::runMainQueueUntil([] { return stopRequested.load(); }, std::chrono::milliseconds(100));
    }
    if (!settled) {
      const std::size_t left = fuseHost->pendingChanges();
      tell(Level::notice, "%zu change%s could not be sent; %s kept for the next mount", left, left == 1 ? "" : "s",
           left == 1 ? "it is" : "they are");
    }
  }
  liveChanges.attach(nullptr);
  if (fuseHost) fuseHost->unmount();
  fuseHost.reset();
  // The emptied mount folder goes too (a folder that holds something stays).
  if (mountPoint) ::rmdir(mountPoint->c_str());
#endif
  extension.reset();
  platform::dispatch::drainMainQueue();
  tell(Level::notice, "stopped");
  // Threads of the REST client may still be finishing replies that nobody
  // waits for: the process ends without destroying static objects under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
