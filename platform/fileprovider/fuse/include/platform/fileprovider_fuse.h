// FUSE host of the File Provider stand-in: makes a domain served by an
// extension object a real mount point. Listings and metadata changes
// (rename, move, delete, make folder) go to the extension as the calls come;
// contents are fetched once per item version into the domain's content store
// and written locally: a written file is journaled before close() returns
// and handed to the extension afterwards, retried until it is taken (see
// README.md beside this folder). Every wait on an extension has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // enumerated again, counted from its arrival, while changes made elsewhere
  // do not reach the host as they happen (see setChangesArriveLive).
  std::chrono::milliseconds listingLifetime{std::chrono::seconds(3)};
  // The same while they do: a listing is kept until the extension announces
  // a change of its folder (or of the working set), and is enumerated again
  // once it is this old, in case a change was never announced.
  std::chrono::milliseconds liveListingLifetime{std::chrono::minutes(5)};
  // A kept listing of a folder that the extension heard of a change in
  // (Manager::signalChangeHeard) is served as it is while the extension's
  // own listing of the folder, asked for after the change, is awaited
  // (Manager::describeContainer): that listing replaces it. Past this wait
  // the folder is enumerated again when next used.
  std::chrono::milliseconds describeWait{std::chrono::seconds(2)};
  // How long the kernel may keep names and attributes (seconds, may be 0).
  double kernelCacheSeconds = 1.0;
  // The domain's content store and journal; "$XDG_CACHE_HOME/corvane/<domain>"
  // (default "~/.cache/corvane/<domain>") when not set.
  std::optional<std::filesystem::path> cacheDirectory;
  // Bytes of fetched contents kept after their last close.
  std::uint64_t cacheBudget = std::uint64_t{2} << 30;
  // Where contents the extension refused for good are kept for the user;
  // "$XDG_DATA_HOME/corvane/Recovered/<domain>" (default
  // "~/.local/share/corvane/Recovered/<domain>") when not set.
  std::optional<std::filesystem::path> recoveryDirectory;
  // How long a written file stays quiet after its last writer closed before
  // it goes to the extension (saves in quick succession become one: an
  // editor renames its temporary file over the original right after the
  // close).
  std::chrono::milliseconds writeBackDelay{200};
  // Pause before the first retry of a change the extension could not take
  // for now; doubled with every further attempt up to retryDelayCap.
  std::chrono::milliseconds retryDelay{std::chrono::seconds(1)};
  std::chrono::milliseconds retryDelayCap{std::chrono::minutes(1)};
  // Changes handed to the extension at once. An upload spends most of its
  // time waiting for the service to assemble the file, not transferring.
  unsigned maxUploads = 32;
  // Of them, uploads of files larger than 8 MiB (each holds a chunk of the
  // file in memory while it is sent).
  unsigned maxLargeUploads = 4;
  // Uploads of files up to 64 KiB under way at once, beside maxUploads. Each
  // is one short request and then mostly the service's fixed pause of about
  // two seconds before the upload's status is asked: with few at once that
  // pause, not the transfer, sets how fast many small files land.
  unsigned maxSmallUploads = 128;
  // A change the extension has not answered within this time counts as
  // lost: the service is checked before it is sent again.
  std::chrono::milliseconds changeTimeout{std::chrono::hours(1)};
  // Upper bound of the threads that serve kernel requests at once.
  unsigned maxThreads = 16;
  // How long unmount waits for the kernel to release files and folders
  // that were closed just before.
  std::chrono::milliseconds releaseGrace{std::chrono::seconds(1)};
  // How long unmount waits for the session to end before it aborts the
  // kernel connection (files still held open by other processes).
  std::chrono::milliseconds unmountGrace{std::chrono::seconds(5)};
  // Called (on a thread of the host) when the mount went away while it was
  // served: unmounted from outside (`fusermount3 -u`, a file manager's
  // eject). unmount() is still to be called; it keeps what is pending.
  std::function<void()> onUnmountedElsewhere;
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
  // Files still open for writing are journaled and go to the extension at
  // the next mount.
  void unmount();
  bool isMounted() const;

  // Waits until every change written in the mount was taken by the
  // extension or set aside in the recovery folder; false when some are
  // still pending at the deadline. Files without contents (which the
  // service cannot hold) wait for contents and are not counted.
  bool waitForPendingChanges(std::chrono::milliseconds timeout);
  // Changes written in the mount and not yet taken by the extension.
  std::size_t pendingChanges() const;
  // For tests: how many entries each record the host keeps per item or per
  // folder holds now ("listings", "listed items", "heard changes", "folder
  // dates", "served versions", "opened versions", "kernel folders",
  // "inodes"). Each drops an entry when its item or folder goes.
  std::map<std::string, std::size_t> keptEntries() const;

  // Whether changes made elsewhere reach the host as they happen: the
  // extension hears of them at once (its live connection to the service is
  // open) and signals them. Told by whoever runs the extension whenever that
  // connection opens, closes or is being made again; not live until told.
  // While live, listings are kept for liveListingLifetime, else for
  // listingLifetime; listings kept from before the connection (re)opened are
  // enumerated again, each when it is next used.
  void setChangesArriveLive(bool live);
  // Folders a change made elsewhere was heard of in (the extension signals
  // new, renamed and removed items, never a new version of one): their kept
  // listings are enumerated again, each once, when next used. For an
  // extension that tells the host of the changes it hears and describes
  // the folders it lists for them (Manager::signalChangeHeard and
  // describeContainer), nobody needs to call this: the host takes its
  // listings instead of asking for its own.
  void foldersChanged(const std::vector<ItemIdentifier>& folders);
  // Whether every signal of the extension heard so far had its changes
  // applied: the working set's changes enumerated and taken, and the
  // kernel told of them (for tests, which wait for it).
  bool signalledChangesApplied() const;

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
