// The host's settings (state and mount folders) and its enumerator-signal
// handlers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "host_internal.h"
#include "platform/fileprovider.h"

namespace platform::fileprovider {
namespace {

constexpr const char* kSharedAppGroup = "QZ4T7MB2KD.com.corvane.Halvisk.CorvaneCommon";

// All fields are read and written only under mu. Handlers and watchers draw tokens from the one
// counter, so a token never names entries in both maps.
struct HostState {
  std::mutex mu;
  std::optional<std::filesystem::path> stateDirectory;  // guarded by mu
  std::optional<std::filesystem::path> mountRoot;       // guarded by mu
  std::map<int, host::SignalHandler> handlers;          // guarded by mu
  std::map<int, host::ChangeWatcher> watchers;          // guarded by mu
  int nextToken = 1;                                    // guarded by mu
  host::ProviderLauncher launcher;                      // guarded by mu
};

HostState& state() {
  static auto* s = new HostState();  // outlives work still running at exit
  return *s;
}

std::filesystem::path defaultStateDirectory() {
  if (auto container = applicationGroupContainer(kSharedAppGroup)) return *container / "FileProvider";
  // No home folder: keep the state in a private folder of the temporary directory.
  return std::filesystem::temp_directory_path() / "corvane-fileprovider";
}

std::filesystem::path defaultMountRoot() {
  // An empty CORVANE_MOUNT_ROOT or HOME counts as unset; without HOME the root falls under the
  // temporary directory.
  if (const char* root = std::getenv("CORVANE_MOUNT_ROOT"); root && *root) return root;
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && *home) ? std::filesystem::path(home) : std::filesystem::temp_directory_path();
  return base / "Corvane Drive";
}

}  // namespace

namespace host {

void setStateDirectory(std::filesystem::path folder) {
  std::lock_guard lock(state().mu);
  state().stateDirectory = std::move(folder);
}

std::filesystem::path stateDirectory() {
  std::lock_guard lock(state().mu);
  // The default is computed on first read and cached, so later environment changes do not move it.
  // A later setStateDirectory still replaces it.
  if (!state().stateDirectory) state().stateDirectory = defaultStateDirectory();
  return *state().stateDirectory;
}

void setMountRoot(std::filesystem::path folder) {
  std::lock_guard lock(state().mu);
  state().mountRoot = std::move(folder);
}

std::filesystem::path mountRoot() {
  std::lock_guard lock(state().mu);
  if (!state().mountRoot) state().mountRoot = defaultMountRoot();
  return *state().mountRoot;
}

int addSignalHandler(SignalHandler handler) {
  std::lock_guard lock(state().mu);
  // Tokens start at 1 and only grow; removing an unknown token does nothing.
  int token = state().nextToken++;
  state().handlers.emplace(token, std::move(handler));
  return token;
}

void removeSignalHandler(int token) {
  std::lock_guard lock(state().mu);
  state().handlers.erase(token);
}

int addChangeWatcher(ChangeWatcher watcher) {
  std::lock_guard lock(state().mu);
  int token = state().nextToken++;
  state().watchers.emplace(token, std::move(watcher));
  return token;
}

void removeChangeWatcher(int token) {
  std::lock_guard lock(state().mu);
  state().watchers.erase(token);
}

void setProviderLauncher(ProviderLauncher launcher) {
  std::lock_guard lock(state().mu);
  state().launcher = std::move(launcher);
}

ProviderLauncher processLauncher(std::filesystem::path executable, ProviderEnded ended) {
  // The lambda keeps its own copies of executable and ended; each call spawns one process.
  return [executable = std::move(executable), ended = std::move(ended)](const Domain& domain) {
    std::string program = executable.string();
    std::string identifier = domain.identifier;
    // argv points into the local strings, which live until posix_spawn returns. The process
    // receives the executable path and the domain identifier.
    char* argv[] = {program.data(), identifier.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Every descriptor above standard error is closed, whether or not it was
    // opened close-on-exec: the caller's own and those it inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // A session of its own, the signals a process normally starts with.
    sigset_t none, defaults;
    // The empty mask unblocks every signal in the child. The default set resets these signals, so
    // one the caller ignores, such as SIGPIPE, stays handled normally in the child.
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without the SETSIGMASK and SETSIGDEF flags the mask and default set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno. Both attribute objects are
    // destroyed before any throw, so the failure path releases them too.
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, ::environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "starting " + program);
    // The process outlives this one when it must; while both run, its end is
    // collected here so that it leaves no zombie.
    std::thread([pid, domain, ended] {
      int status = 0;
      // An interrupted wait is retried. Any other failure, such as the child already reaped
      // elsewhere, ends the thread without calling ended.
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return;
      }
      // ended gets the raw wait status; decode it with WIFEXITED and related macros.
      if (ended) ended(domain, status);
    }).detach();
  };
}

}  // namespace host

namespace detail {
// Copies are taken under the lock and called without it, so a handler may add or remove handlers
// without deadlock. A handler removed after the copy may still be called once.
std::vector<host::SignalHandler> signalHandlers() {
  std::lock_guard lock(state().mu);
  std::vector<host::SignalHandler> out;
  out.reserve(state().handlers.size());
  for (const auto& [token, handler] : state().handlers) out.push_back(handler);
  return out;
}

// Same copying rule as signalHandlers, for change watchers.
std::vector<host::ChangeWatcher> changeWatchers() {
  std::lock_guard lock(state().mu);
  std::vector<host::ChangeWatcher> out;
  out.reserve(state().watchers.size());
  for (const auto& [token, watcher] : state().watchers) out.push_back(watcher);
  return out;
}

// The launcher is copied under the lock and run outside it. With none installed nothing happens. A
// std::exception is logged and swallowed; anything else propagates.
void launchProvider(const Domain& domain) {
  host::ProviderLauncher launcher;
  {
    std::lock_guard lock(state().mu);
    launcher = state().launcher;
  }
  if (!launcher) return;
  try {
    launcher(domain);
  } catch (const std::exception& e) {
    std::cerr << "fileprovider: starting the provider of " << domain.identifier << " failed: " << e.what() << "\n";
  }
}
bool detachMount(const std::filesystem::path& folder) {
  // A lazy detach lets programs still inside the mount keep running. It needs privilege, so only
  // EPERM falls back to fusermount3 with unmount, quiet and lazy flags; other errors answer false.
  if (::umount2(folder.c_str(), MNT_DETACH) == 0) return true;
  if (errno != EPERM) return false;
  std::string program = "fusermount3";
  std::string path = folder.string();
  std::string unmount = "-u", quiet = "-q", lazy = "-z";
  char* argv[] = {program.data(), unmount.data(), quiet.data(), lazy.data(), path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH; if fusermount3 cannot be started the answer is false.
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, ::environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // True only when fusermount3 exited normally with status 0; a signal or nonzero exit counts as
  // failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace detail

}  // namespace platform::fileprovider
