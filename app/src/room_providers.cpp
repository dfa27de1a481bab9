/*
 * Watches the file provider domain registry and waits for a room's folder to become a mount point.
 * DomainRegistryWatch::start watches the registry's folder with inotify, creates an eventfd used
 * as a stop signal, and runs run() on a thread of its own. run calls the change callback on that
 * thread once for each batch of events that names the registry file. The destructor signals the
 * eventfd and joins the thread before closing both descriptors. waitForMount polls the mount table
 * until the folder is mounted, the deadline passes or the provider stops.
 */
#include "corvane/app/room_providers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "corvane/app/provider_supervisor.h"
#include "corvane/app/room_list.h"

namespace corvane::app {

namespace fp = platform::fileprovider;

// --- The registry watch ------------------------------------------------------------

std::unique_ptr<DomainRegistryWatch> DomainRegistryWatch::start(const std::filesystem::path& registryFile,
                                                                std::function<void()> changed) {
  // Non-blocking, so the read loop in run drains the queue until read fails instead of blocking.
  const int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd < 0) {
    appLog().error(std::string("the domain registry cannot be watched: ") + std::strerror(errno));
    return nullptr;
  }
  // The registry is replaced by a rename into its folder; the folder is watched.
  const auto folder = registryFile.parent_path();
  if (::inotify_add_watch(inotifyFd, folder.c_str(),
                          IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE) < 0) {
    appLog().error("the domain registry in " + folder.string() + " cannot be watched: " + std::strerror(errno));
    ::close(inotifyFd);
    return nullptr;
  }
  // When the eventfd cannot be made, the inotify descriptor is closed and nothing is logged.
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    ::close(inotifyFd);
    return nullptr;
  }
  std::unique_ptr<DomainRegistryWatch> watch(
      new DomainRegistryWatch(inotifyFd, stopFd, registryFile.filename().string(), std::move(changed)));
  // The thread uses the raw pointer; the destructor joins it before the object's members go.
  watch->thread_ = std::thread([raw = watch.get()] { raw->run(); });
  return watch;
}

DomainRegistryWatch::DomainRegistryWatch(int inotifyFd, int stopFd, std::string fileName,
                                         std::function<void()> changed)
    : inotifyFd_(inotifyFd), stopFd_(stopFd), fileName_(std::move(fileName)), changed_(std::move(changed)) {}

DomainRegistryWatch::~DomainRegistryWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotifyFd_);
  ::close(stopFd_);
}

void DomainRegistryWatch::run() {
  // Room for 16 events carrying the longest possible names.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request ends the thread before pending events are read, so those events are dropped.
    if (fds[1].revents != 0) return;
    bool registryChanged = false;
    for (;;) {
      const auto length = ::read(inotifyFd_, buffer, sizeof buffer);
      if (length <= 0) break;
      for (const char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Events that carry no name, or name another file in the folder, are ignored.
        if (event->len > 0 && fileName_ == event->name) registryChanged = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    // A burst of events (a write of the whole file) is one change.
    if (registryChanged) changed_();
  }
}

// --- Providers -----------------------------------------------------------------------

bool isMountPoint(const std::filesystem::path& folder) {
  // A folder is a mount point when its device differs from its parent's. If either stat fails, the
  // answer is false.
  struct stat here {}, above {};
  return ::stat(folder.c_str(), &here) == 0 && ::stat(folder.parent_path().c_str(), &above) == 0 &&
         here.st_dev != above.st_dev;
}

bool waitForMount(const std::filesystem::path& folder, const fp::DomainIdentifier& identifier,
                  std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + patience;
  // The mount table signals every change (POLLPRI) until it is read again.
  const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  char buffer[4096];
  for (;;) {
    if (isMountPoint(folder)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !providerRuns(identifier)) break;
    // A provider that ends without a mount changes no table: it is looked
    // for at least once a second.
    pollfd p{table, POLLPRI, 0};
    // The wait is capped at one second: with 2500 ms left it waits 1000, with 300 ms left it waits
    // 300.
    if (::poll(&p, table >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0) {
      ::lseek(table, 0, SEEK_SET);
      // Reading the table to its end rearms POLLPRI for the next change.
      while (::read(table, buffer, sizeof buffer) > 0) {
      }
    }
  }
  if (table >= 0) ::close(table);
  // The result is checked once more, so a mount that lands right at the deadline still counts.
  return isMountPoint(folder);
}

}  // namespace corvane::app
