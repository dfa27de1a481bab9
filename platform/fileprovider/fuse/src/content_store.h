// The content store of a mounted domain: the materialised contents of items,
// one file per (item identifier, content version), kept after the last close
// and reused while the version holds; least recently used contents go when
// the store grows past its budget, never while they are open. Contents
// written locally and not yet accepted by the extension live beside them in
// "pending/" and are never evicted.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fileprovider.h"

namespace platform::fileprovider::fuse::detail {

// A local file and a descriptor on it, valid while anyone holds it.
struct LocalFile {
  int fd = -1;
  std::filesystem::path path;
  // Removed when the last holder lets go (a file nobody keeps).
  std::atomic<bool> removeAtEnd{false};
  LocalFile() = default;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();
};
using LocalFilePtr = std::shared_ptr<LocalFile>;

// For tests: called with the file as adopt() starts to take it in, on the
// thread that adopts it (a test holds the copy there); nothing by default.
void setAdoptHookForTests(std::function<void(const std::filesystem::path&)> hook);

class ContentStore {
 public:
  ContentStore(std::filesystem::path root, std::uint64_t budget);

  // Creates the folders, removes what an interrupted copy left behind and
  // learns the kept contents.
  std::optional<Error> prepare();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path pendingFolder() const { return root_ / "pending"; }

  // The kept contents of (item, version), marked as used; nothing when none.
  LocalFilePtr open(const ItemIdentifier& item, const Bytes& version);
  // Takes `file` in as the contents of (item, version): renamed when `move`
  // and on the store's file system, else copied. Older versions of the item
  // that nobody holds are dropped.
  Result<LocalFilePtr> adopt(const ItemIdentifier& item, const Bytes& version, const std::filesystem::path& file,
                             bool move);
  // A fresh private file (mode 0600) for contents written locally.
  Result<LocalFilePtr> newPendingFile();
  // A private copy of `from` in "pending/".
  Result<LocalFilePtr> copyToPending(int fromFd);
  // Drops least recently used contents until the kept ones fit the budget;
  // contents somebody holds stay.
  void trim();
  // Bytes of kept contents (pending files not counted).
  std::uint64_t keptBytes() const;
  bool holds(const ItemIdentifier& item, const Bytes& version) const;
  // The kept contents of `size` bytes (of any item and version).
  std::vector<std::filesystem::path> keptOfSize(std::uint64_t size) const;

 private:
  struct Entry {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint64_t lastUse = 0;
    std::weak_ptr<LocalFile> open;
  };
  static std::string keyOf(const ItemIdentifier& item, const Bytes& version);
  static std::string prefixOf(const ItemIdentifier& item);
  LocalFilePtr openLocked(Entry& entry);
  void trimLocked();

  const std::filesystem::path root_;
  const std::uint64_t budget_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_; by key
  std::uint64_t tick_ = 0;                // guarded by mu_
  // Names files are being renamed to by adopt(), with how many adopts.
  std::map<std::filesystem::path, int> adopting_;  // guarded by mu_
};

// Copies every byte of one descriptor into another (from offset 0); errno or 0.
int copyContents(int from, int to);
// Whether two descriptors hold the same first `size` bytes (both at least
// that long).
bool sameContents(int a, int b, std::uint64_t size);

}  // namespace platform::fileprovider::fuse::detail
