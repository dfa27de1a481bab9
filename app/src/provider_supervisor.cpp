/*
 * Runs one provider process per domain and restarts the ones that end unexpectedly. launch records
 * each domain with the registration generation it was launched for. It then either starts a
 * process through the start hook or, when a process from an earlier launch already serves the
 * domain, waits for that serving to end. Both kinds of end go through afterEnd, which drops
 * expected ends and, for unexpected ones, decides under mu_ whether to leave the domain, restart
 * it after a pause or give up on it. Restarts are counted per domain in a sliding window, and
 * callbacks hold only weak references, so they do nothing once the supervisor is gone.
 */
#include "corvane/app/provider_supervisor.h"

#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <utility>

#include "corvane/app/room_list.h"
#include "platform/dispatch.h"
#include "platform/foundation/system_log.h"

namespace corvane::app {

namespace fp = platform::fileprovider;

namespace {

// "ended with status 1", "was ended by signal 9 (Killed)".
std::string describeEnd(int waitStatus) {
  // A normal exit reports its code, so exit(1) gives "ended with status 1".
  if (WIFEXITED(waitStatus)) return "ended with status " + std::to_string(WEXITSTATUS(waitStatus));
  // A status that is neither an exit nor a signal gets a plain "ended".
  if (!WIFSIGNALED(waitStatus)) return "ended";
  const int signal = WTERMSIG(waitStatus);
  // sigdescr_np returns null for numbers it does not know, hence the "unknown" fallback.
  const char* description = ::sigdescr_np(signal);
  return "was ended by signal " + std::to_string(signal) + " (" + (description ? description : "unknown") + ")";
}

std::string whoServes(const fp::Domain& domain) {
  return "the provider of " + domain.identifier + " (\"" + domain.displayName + "\")";
}

std::string secondsOf(std::chrono::milliseconds pause) {
  // Rounds to the nearest tenth of a second: 1250 ms gives 13 tenths and "1.3 s", 2000 ms gives 20
  // tenths and "2 s" (a zero tenth is left out), and 40 ms gives "0 s".
  const auto tenths = (pause.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace

// Exit status 0, SIGTERM and SIGINT count as deliberate ends. Any other exit code or signal is
// unexpected, and any other kind of status is not.
bool endedUnexpectedly(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus) != 0;
  if (!WIFSIGNALED(waitStatus)) return false;
  const int signal = WTERMSIG(waitStatus);
  return signal != SIGTERM && signal != SIGINT;
}

std::string providerStoppedMessage(const std::string& roomName, const std::string& log) {
  return "\"" + roomName +
         "\" stopped unexpectedly again and again and is no longer mounted. What was written in it and not sent yet "
         "is kept and goes to the service when you open the room again. Its log: " +
         log;
}

// Built inside a shared_ptr because the callbacks capture weak_from_this(), which stays empty for
// an object not owned by a shared_ptr.
std::shared_ptr<ProviderSupervisor> ProviderSupervisor::make(SupervisorHooks hooks, RestartLimits limits) {
  return std::shared_ptr<ProviderSupervisor>(new ProviderSupervisor(std::move(hooks), limits));
}

ProviderSupervisor::ProviderSupervisor(SupervisorHooks hooks, RestartLimits limits)
    : hooks_(std::move(hooks)), limits_(limits) {}

void ProviderSupervisor::launch(const fp::Domain& domain) {
  // Launched once the registration is written: the one the provider serves.
  auto generation = fp::host::registrationGeneration(domain.identifier);
  // An empty result means the registration is gone, so nothing is started or watched.
  if (!generation) return;  // ejected meanwhile
  bool servedAlready = false;
  {
    std::lock_guard lock(mu_);
    // try_emplace inserts only when the identifier is absent. A new entry starts with no recorded
    // restarts.
    auto [it, added] = supervised_.try_emplace(domain.identifier, Supervised{domain, *generation, {}});
    if (!added) {
      // A second launch for the same generation is a duplicate and is ignored.
      if (it->second.generation == *generation) return;  // it runs, or starts again in a moment
      // The room was ejected and opened again while its provider ended.
      it->second = Supervised{domain, *generation, {}};
    } else {
      // Checked only for new entries: a replaced entry belongs to a provider that has just ended.
      servedAlready = fp::host::isServed(domain);  // by a provider of an earlier launch
    }
  }
  // mu_ is released before these calls. afterEnd and forget lock it themselves, and std::mutex is
  // not recursive.
  if (servedAlready) {
    watch(domain, *generation);
  } else {
    start(domain, *generation);
  }
}

bool ProviderSupervisor::supervises(const fp::DomainIdentifier& identifier) const {
  std::lock_guard lock(mu_);
  return supervised_.contains(identifier);
}

void ProviderSupervisor::start(const fp::Domain& domain, const std::string& generation) {
  try {
    // The callback carries copies of the domain and the generation, so an end is always matched
    // against the registration it was started for.
    hooks_.start(domain, [weak = weak_from_this(), domain, generation](int waitStatus) {
      if (auto self = weak.lock()) self->ended(domain, generation, waitStatus);
    });
  } catch (const std::exception& e) {
    // A failed start drops the entry only if it still has this generation, so a later launch can
    // try again.
    forget(domain.identifier, generation);
    appLog().error("could not start " + whoServes(domain) + ": " + e.what());
  }
}

void ProviderSupervisor::watch(const fp::Domain& domain, const std::string& generation) {
  const bool watching = fp::host::whenServingEnds(domain, [weak = weak_from_this(), domain, generation] {
    auto self = weak.lock();
    if (!self) return;
    // Its wait status is not this process's to see: a provider that stopped
    // cleanly unmounted its room, one that was killed left the mount dead.
    const bool detached = fp::host::detachDeadMount(domain);
    // detached is passed as both "detached" and "unexpectedly". A provider that stopped cleanly
    // unmounted its room and leaves nothing to detach, so its end is forgotten like an expected
    // one.
    self->afterEnd(domain, generation, "(started by an earlier launch) ended", detached, detached);
  });
  // A false return is taken to mean the serving has already ended, so a fresh process is started
  // at once.
  if (!watching) start(domain, generation);  // it has just ended
}

void ProviderSupervisor::ended(const fp::Domain& domain, const std::string& generation, int waitStatus) {
  // A provider that was killed leaves its mount behind, dead: programs in it
  // get "Transport endpoint is not connected" until it is detached.
  const bool detached = fp::host::detachDeadMount(domain);
  afterEnd(domain, generation, describeEnd(waitStatus), detached, endedUnexpectedly(waitStatus));
}

void ProviderSupervisor::afterEnd(const fp::Domain& domain, const std::string& generation, const std::string& how,
                                  bool detached, bool unexpectedly) {
  // Expected ends just drop the entry and are not logged.
  if (!unexpectedly) {
    forget(domain.identifier, generation);
    return;
  }
  std::string why;
  Next next;
  {
    std::lock_guard lock(mu_);
    // Only the decision is made under the lock. Logging, scheduling and the alert happen after it
    // is released.
    next = nextAfterEndLocked(domain, generation, why);
  }
  const std::string line = whoServes(domain) + " " + how + (detached ? "; its dead mount was detached" : "");
  switch (next) {
    case Next::leave:
      appLog().notice(line + why);
      return;
    case Next::restart:
      appLog().warning(line + "; it is started again in " + secondsOf(limits_.pause));
      // The pause runs through the later hook. restart checks the registration again before
      // starting anything.
      hooks_.later(limits_.pause,
                   [weak = weak_from_this(), domain, generation] {
                     if (auto self = weak.lock()) self->restart(domain, generation);
                   });
      return;
    case Next::giveUp:
      // The room shows as not mounted; its journal waits for the next open.
      fp::host::endRegistration(domain.identifier, generation);
      appLog().warning(line + why);
      // afterEnd can run off the main queue (restarts are scheduled on the global queue), so the
      // alert is posted to the main queue.
      platform::dispatch::mainQueue()->async(
          [text = providerStoppedMessage(domain.displayName, platform::systemlog::whereLogged("corvane-provider"))] {
            showErrorAlert(text);
          });
      return;
  }
}

ProviderSupervisor::Next ProviderSupervisor::nextAfterEndLocked(const fp::Domain& domain,
                                                                const std::string& generation, std::string& why) {
  auto it = supervised_.find(domain.identifier);
  // An entry that is missing or belongs to another generation is stale: leave it, with an empty
  // reason.
  if (it == supervised_.end() || it->second.generation != generation) return Next::leave;
  if (fp::host::registrationGeneration(domain.identifier) != generation) {
    why = "; its room is no longer mounted (ejected, signed out or not mountable)";
  } else if (fp::host::isServed(domain)) {
    why = "; another process serves its room";
  } else {
    auto& starts = it->second.starts;
    const auto now = hooks_.now();
    while (!starts.empty() && now - starts.front() >= limits_.window) starts.pop_front();
    if (static_cast<int>(starts.size()) < limits_.restarts) {
      starts.push_back(now);
      return Next::restart;
    }
    why = "; it is not started again (" + std::to_string(starts.size()) + " restarts within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.window).count()) +
          " s), and its room is no longer mounted";
    supervised_.erase(it);
    return Next::giveUp;
  }
  // The domain was ejected or is served by another process: its entry goes, so a later launch
  // starts fresh.
  supervised_.erase(it);
  return Next::leave;
}

void ProviderSupervisor::restart(const fp::Domain& domain, const std::string& generation) {
  // An eject, a sign-out or another process may have come during the pause.
  if (fp::host::registrationGeneration(domain.identifier) != generation || fp::host::isServed(domain)) {
    forget(domain.identifier, generation);
    return;
  }
  start(domain, generation);
}

// Only an entry with this generation is removed, so an entry added by a newer launch survives.
void ProviderSupervisor::forget(const fp::DomainIdentifier& identifier, const std::string& generation) {
  std::lock_guard lock(mu_);
  auto it = supervised_.find(identifier);
  if (it != supervised_.end() && it->second.generation == generation) supervised_.erase(it);
}

namespace {

std::mutex& installedMutex() {
  // Allocated and never freed, so the mutex stays usable by other threads while static objects are
  // destroyed at exit.
  static auto* mu = new std::mutex();
  return *mu;
}

std::weak_ptr<ProviderSupervisor>& installedSupervisor() {
  static auto* installed = new std::weak_ptr<ProviderSupervisor>();  // guarded by installedMutex()
  return *installed;
}

}  // namespace

fp::host::ProviderLauncher providerLauncher(std::filesystem::path executable, RestartLimits limits) {
  SupervisorHooks hooks;
  // Each start builds a process launcher for the domain and passes on only the wait status to the
  // supervisor's callback.
  hooks.start = [executable = std::move(executable)](const fp::Domain& domain, std::function<void(int)> ended) {
    fp::host::processLauncher(executable, [ended = std::move(ended)](const fp::Domain&, int waitStatus) {
      ended(waitStatus);
    })(domain);
  };
  hooks.later = [](std::chrono::milliseconds pause, std::function<void()> work) {
    platform::dispatch::globalQueue()->asyncAfter(pause, std::move(work));
  };
  auto supervisor = ProviderSupervisor::make(std::move(hooks), limits);
  {
    std::lock_guard lock(installedMutex());
    // A later providerLauncher call replaces the recorded supervisor. Because only a weak pointer
    // is kept, the returned launcher is what keeps the supervisor alive.
    installedSupervisor() = supervisor;
  }
  return [supervisor](const fp::Domain& domain) { supervisor->launch(domain); };
}

std::weak_ptr<ProviderSupervisor> installedProviderSupervisor() {
  std::lock_guard lock(installedMutex());
  return installedSupervisor();
}

bool providerRuns(const fp::DomainIdentifier& identifier) {
  std::shared_ptr<ProviderSupervisor> supervisor;
  {
    std::lock_guard lock(installedMutex());
    // The supervisor is locked into a shared_ptr under the mutex and queried after the mutex is
    // released.
    supervisor = installedSupervisor().lock();
  }
  return supervisor && supervisor->supervises(identifier);
}

}  // namespace corvane::app
