// FUSE host of the File Provider stand-in: makes a domain served by an
// extension object a real mount point. Every file-system call becomes one or
// more requests to the extension (enumerate, fetch contents, create, modify,
// delete); every wait on an extension has a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider.h"
#include "platform/foundation.h"

namespace platform::fileprovider::fuse {

struct Settings {
  // Longest wait for fetching, creating or modifying contents.
  std::chrono::milliseconds contentTimeout{std::chrono::seconds(120)};
  // Longest wait for a folder listing and for metadata requests (rename,
  // delete, make folder, change enumeration).
  std::chrono::milliseconds listingTimeout{std::chrono::seconds(30)};
  // How long a folder listing is served from memory before it is
  // enumerated again.
  std::chrono::milliseconds listingLifetime{std::chrono::seconds(3)};
  // How long the kernel may keep names and attributes (seconds, may be 0).
  double kernelCacheSeconds = 1.0;
  // Where written files are staged before they go to the extension; the
  // domain's temporary directory when not set.
  std::optional<std::filesystem::path> stagingDirectory;
  // Upper bound of the threads that serve kernel requests at once.
  unsigned maxThreads = 16;
  // How long unmount waits for the kernel to release files and folders
  // that were closed just before.
  std::chrono::milliseconds releaseGrace{std::chrono::seconds(1)};
  // How long unmount waits for the session to end before it aborts the
  // kernel connection (files still held open by other processes).
  std::chrono::milliseconds unmountGrace{std::chrono::seconds(5)};
};

class FuseHost {
 public:
  FuseHost(Domain domain, std::shared_ptr<ReplicatedExtension> extension, std::shared_ptr<Enumerating> enumerating,
           std::shared_ptr<CustomAction> actions, std::filesystem::path mountPoint, Settings settings = {});

  // An object that implements all three extension interfaces.
  template <class Extension>
  FuseHost(Domain domain, std::shared_ptr<Extension> extension, std::filesystem::path mountPoint,
           Settings settings = {})
      : FuseHost(std::move(domain), std::static_pointer_cast<ReplicatedExtension>(extension),
                 std::static_pointer_cast<Enumerating>(extension), std::static_pointer_cast<CustomAction>(extension),
                 std::move(mountPoint), std::move(settings)) {}

  ~FuseHost();
  FuseHost(const FuseHost&) = delete;
  FuseHost& operator=(const FuseHost&) = delete;

  // Creates the mount point folder when missing, mounts and starts serving
  // on threads of its own. Errors (POSIX domain): ENODEV without /dev/fuse,
  // EPERM/EACCES when mounting is not permitted, EBUSY when something is
  // mounted there already or this host is mounted, others as the kernel says.
  std::optional<Error> mount();
  // Stops serving and detaches the mount; does nothing when not mounted.
  void unmount();
  bool isMounted() const;

  const std::filesystem::path& mountPoint() const;
  const Domain& domain() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The errno a file-system call answers for an error of the extension.
int errnoForError(const Error& error);

// The file name under which an item name from the service is served: "/"
// becomes U+2215 (division slash); nothing for names that cannot be a file
// name at all (empty, ".", "..", or holding NUL), which are not served.
std::optional<std::string> servedFileName(std::string_view itemName);

}  // namespace platform::fileprovider::fuse
