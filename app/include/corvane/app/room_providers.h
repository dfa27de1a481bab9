// What the application keeps in step with the rooms' providers: a watch of
// the domain registry (a provider ends its registration when its room is
// unmounted from outside or cannot be mounted, and a provider may have been
// started by an earlier instance of the application), and the launcher that
// starts a provider for each added domain and sees it end.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/fileprovider.h"

namespace corvane::app {

// Calls `changed` (on a thread of its own) after every change of the domain
// registry file: a domain added, removed, or its registration ended or
// replaced. The registry's folder must exist. Stops when destroyed.
class DomainRegistryWatch {
 public:
  // Nothing when the folder cannot be watched (the reason is logged).
  static std::unique_ptr<DomainRegistryWatch> start(const std::filesystem::path& registryFile,
                                                    std::function<void()> changed);
  ~DomainRegistryWatch();
  DomainRegistryWatch(const DomainRegistryWatch&) = delete;
  DomainRegistryWatch& operator=(const DomainRegistryWatch&) = delete;

 private:
  DomainRegistryWatch(int inotifyFd, int stopFd, std::string fileName, std::function<void()> changed);
  void run();

  int inotifyFd_;
  int stopFd_;
  std::string fileName_;
  std::function<void()> changed_;
  std::thread thread_;
};

// Whether a process holds the domain's serving lock (the provider that
// serves it holds it for its whole life).
bool isDomainServed(const platform::fileprovider::Domain& domain);

// Called when a provider process ended with `waitStatus`, `generation` being
// the registration it was started for. A provider ends its registration
// itself when its room goes (an eject, an unmount from outside, a refused
// mount) and keeps it when it is stopped (a quit, a log-out): the next
// launch serves the room again. One that was killed (a crash, a kill
// signal) keeps it too; when nobody else serves the domain, the registration
// it was started for ends here, so the room shows as not mounted and opens
// again with a new provider. Logged in every case but a plain end.
void providerEnded(const platform::fileprovider::Domain& domain, const std::optional<std::string>& generation,
                   int waitStatus);

// The launcher of `executable` (platform::fileprovider::host::processLauncher)
// that notes the registration each provider is started for and hands its end
// to providerEnded.
platform::fileprovider::host::ProviderLauncher providerLauncher(std::filesystem::path executable);

// Whether a provider that providerLauncher started for the domain still runs.
bool providerRuns(const platform::fileprovider::DomainIdentifier& identifier);

// Whether something is mounted on `folder` (it lies on another file system
// than its parent).
bool isMountPoint(const std::filesystem::path& folder);

// Waits until `folder` is a mount point, no provider this application started
// for the domain runs any more, or `patience` has passed. True when mounted.
// The mount table's changes wake it.
bool waitForMount(const std::filesystem::path& folder, const platform::fileprovider::DomainIdentifier& identifier,
                  std::chrono::milliseconds patience);

}  // namespace corvane::app
