// What the application keeps in step with the rooms' providers: a watch of
// the domain registry (a provider ends its registration when its room is
// unmounted from outside or cannot be mounted, and a provider may have been
// started by an earlier instance of the application), and the wait for a
// provider's mount. The providers themselves are started and kept running
// by provider_supervisor.h.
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

// Whether something is mounted on `folder` (it lies on another file system
// than its parent).
bool isMountPoint(const std::filesystem::path& folder);

// Waits until `folder` is a mount point, no provider this application started
// for the domain runs any more, or `patience` has passed. True when mounted.
// The mount table's changes wake it.
bool waitForMount(const std::filesystem::path& folder, const platform::fileprovider::DomainIdentifier& identifier,
                  std::chrono::milliseconds patience);

}  // namespace corvane::app
