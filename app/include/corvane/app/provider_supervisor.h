// The application starts a provider process for each room it mounts, and
// stands in for the system that keeps it running: a provider that ends
// unexpectedly (a crash, the kernel's OOM killer, kill -9, a failure) while
// its room is still mounted is started again after a short pause, a few
// times within some minutes at most; its dead mount is detached first, and
// the new provider resumes the room's journal, so what was written goes to
// the service without the user doing anything. A provider that ended because
// the room was ejected, the user signed out or it was stopped (SIGTERM, an
// unmount) is left ended. The supervisor is held by its owner only: the ends
// and pauses it waits on hold it weakly, and do nothing once it is gone.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fileprovider.h"

namespace corvane::app {

// How a provider that ended unexpectedly is started again.
struct RestartLimits {
  // The pause before it is started again.
  std::chrono::milliseconds pause{std::chrono::seconds(2)};
  // Restarts within `window`; the next end gives up.
  int restarts = 3;
  std::chrono::milliseconds window{std::chrono::minutes(5)};
};

// Whether a provider that ended with `waitStatus` ended unexpectedly: by a
// signal other than SIGTERM or SIGINT, or with a status other than 0.
bool endedUnexpectedly(int waitStatus);

// What the supervisor uses of the system; tests give their own.
struct SupervisorHooks {
  using Clock = std::chrono::steady_clock;
  // Starts the domain's provider; `ended` gets its wait status once it has
  // ended, from any thread. Throws when the provider cannot be started.
  std::function<void(const platform::fileprovider::Domain& domain, std::function<void(int waitStatus)> ended)> start;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Runs `work` once `pause` has passed, from any thread.
  std::function<void(std::chrono::milliseconds pause, std::function<void()> work)> later;
};

// The alert's text when the provider of `roomName` was given up: it ended
// unexpectedly again and again; `log` says where its log is.
std::string providerStoppedMessage(const std::string& roomName, const std::string& log);

class ProviderSupervisor : public std::enable_shared_from_this<ProviderSupervisor> {
 public:
  using Clock = SupervisorHooks::Clock;
  static std::shared_ptr<ProviderSupervisor> make(SupervisorHooks hooks, RestartLimits limits = {});

  // Starts the provider of a registered domain, unless one this supervisor
  // started for it runs or is about to be started again. A domain that a
  // provider of an earlier launch serves is watched instead: when that
  // provider ends and leaves a dead mount (it was killed), it is started
  // again as one of its own.
  void launch(const platform::fileprovider::Domain& domain);
  // Whether a provider this supervisor started (or watches) for the domain
  // runs, or is about to be started again.
  bool supervises(const platform::fileprovider::DomainIdentifier& identifier) const;

 private:
  // A domain whose provider this supervisor started.
  struct Supervised {
    platform::fileprovider::Domain domain;
    std::string generation;                // the registration it serves
    std::deque<Clock::time_point> starts;  // restarts within the window
  };

  ProviderSupervisor(SupervisorHooks hooks, RestartLimits limits);
  void start(const platform::fileprovider::Domain& domain, const std::string& generation);
  void watch(const platform::fileprovider::Domain& domain, const std::string& generation);
  void ended(const platform::fileprovider::Domain& domain, const std::string& generation, int waitStatus);
  // What follows the end of a provider: `how` it ended, whether its dead
  // mount was `detached`, and whether it ended `unexpectedly`.
  void afterEnd(const platform::fileprovider::Domain& domain, const std::string& generation, const std::string& how,
                bool detached, bool unexpectedly);
  // The part of `ended` that needs the lock: whether to start it again.
  enum class Next { leave, restart, giveUp };
  Next nextAfterEndLocked(const platform::fileprovider::Domain& domain, const std::string& generation,
                          std::string& why);
  void restart(const platform::fileprovider::Domain& domain, const std::string& generation);
  // Lets the domain go, unless it was registered anew meanwhile.
  void forget(const platform::fileprovider::DomainIdentifier& identifier, const std::string& generation);

  SupervisorHooks hooks_;
  RestartLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Supervised> supervised_;  // guarded by mu_; by domain identifier
};

// A supervisor of `executable` processes (one per domain, started with
// platform::fileprovider::host::processLauncher; restarts from the global
// queue), and the launcher that hands it the domains. The supervisor is also
// the one providerRuns asks from then on.
platform::fileprovider::host::ProviderLauncher providerLauncher(std::filesystem::path executable,
                                                                RestartLimits limits = {});

// The supervisor the last providerLauncher made. It lives as long as its
// launcher (or a callback of it that is running): the ends of providers it
// hears of after that are no longer its to act on.
std::weak_ptr<ProviderSupervisor> installedProviderSupervisor();

// Whether a provider that the last providerLauncher started for the domain
// runs, or is about to be started again.
bool providerRuns(const platform::fileprovider::DomainIdentifier& identifier);

}  // namespace corvane::app
