// The inode numbers the kernel knows: each stands for a name in a folder
// (the name the kernel asked for) and lives until the kernel forgets it.
// The path of an inode is rebuilt from its folders, so renaming a folder
// moves everything below it at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::fileprovider::fuse::detail {

// For tests: called on the steps of a rename over an existing name
// ("contents swapped", before its name moves) and when a request waits for
// such a rename ("a request waits for a rename"), on the thread that takes
// the step (a test holds the rename there); nothing by default.
void setRenameHookForTests(std::function<void(std::string_view step)> hook);
void renameStep(std::string_view step);

class Inodes {
 public:
  using Ino = std::uint64_t;
  static constexpr Ino kRoot = 1;

  // Forgets every inode (a new session).
  void clear() {
    std::lock_guard lock(mu_);
    byIno_.clear();
    byName_.clear();
    byItem_.clear();
  }

  // The inode of `name` in `folder`, new when the kernel knows none yet;
  // the kernel holds one more reference to it. `item` is the identifier of
  // what it shows, when known.
  Ino learn(Ino folder, const std::string& name, const std::string& item = {}) {
    std::lock_guard lock(mu_);
    auto [it, added] = byName_.try_emplace({folder, name}, next_);
    if (added) {
      byIno_.emplace(next_, Node{folder, name, 0, true, {}});
      ++next_;
    }
    auto& node = byIno_.at(it->second);
    ++node.lookups;
    if (!item.empty() && node.item != item) {
      unlinkItemLocked(it->second, node);
      node.item = item;
      byItem_[item] = it->second;
    }
    return it->second;
  }

  // Where the kernel shows an item: its folder's inode and its name.
  std::optional<std::pair<Ino, std::string>> whereIs(const std::string& item) const {
    std::lock_guard lock(mu_);
    auto it = byItem_.find(item);
    if (it == byItem_.end()) return std::nullopt;
    const auto& node = byIno_.at(it->second);
    if (!node.attached) return std::nullopt;
    return std::make_pair(node.folder, node.name);
  }

  // The inode showing an item (a folder, say), if the kernel knows one.
  std::optional<Ino> inodeOf(const std::string& item) const {
    std::lock_guard lock(mu_);
    auto it = byItem_.find(item);
    if (it == byItem_.end()) return std::nullopt;
    return it->second;
  }

  // The inode shown as `name` in `folder`, if the kernel knows it.
  std::optional<Ino> at(Ino folder, const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = byName_.find({folder, name});
    if (it == byName_.end()) return std::nullopt;
    return it->second;
  }

  // "/" for the root, "/a/b" below it; nothing for an inode that was
  // removed (or one the kernel forgot).
  std::optional<std::string> path(Ino ino) const {
    std::lock_guard lock(mu_);
    return pathLocked(ino);
  }

  // The path an open of the inode reaches: its own, or, for one whose name
  // a rename over it gave to another file, that name (`replaced` tells
  // which). A program that looked the name up just before the rename opens
  // the file that replaced it, as on a local disk it opens the old one or
  // the new one, never nothing.
  std::optional<std::string> openPath(Ino ino, bool* replaced = nullptr) const {
    std::lock_guard lock(mu_);
    if (replaced) *replaced = false;
    if (auto own = pathLocked(ino)) return own;
    auto it = byIno_.find(ino);
    if (it == byIno_.end() || !it->second.replaced) return std::nullopt;
    if (replaced) *replaced = true;
    auto base = pathLocked(it->second.folder);
    if (!base) return std::nullopt;
    return (*base == "/" ? std::string() : *base) + "/" + it->second.name;
  }

  std::optional<std::string> path(Ino folder, const std::string& name) const {
    std::lock_guard lock(mu_);
    auto base = pathLocked(folder);
    if (!base) return std::nullopt;
    return (*base == "/" ? std::string() : *base) + "/" + name;
  }

  // The kernel dropped `count` references; true when that was its last
  // (the inode is gone, and so is what was kept of it). `item` then learns
  // the item it showed, when no other inode shows that item.
  bool forget(Ino ino, std::uint64_t count, std::string* item = nullptr) {
    std::lock_guard lock(mu_);
    auto it = byIno_.find(ino);
    if (it == byIno_.end()) return false;
    auto& node = it->second;
    node.lookups = node.lookups > count ? node.lookups - count : 0;
    if (node.lookups > 0) return false;
    if (node.attached) {
      auto named = byName_.find({node.folder, node.name});
      if (named != byName_.end() && named->second == ino) byName_.erase(named);
    }
    unlinkItemLocked(ino, node);
    if (item && !node.item.empty() && !byItem_.count(node.item)) *item = node.item;
    byIno_.erase(it);
    return true;
  }

  // Inodes the kernel holds.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return byIno_.size();
  }

  // Renames under way and done, counted: a request that overlapped one may
  // have met a file other than the one its inode stood for when the kernel
  // learned it (and whose size the kernel does not know for that inode).
  struct Moment {
    std::uint64_t started = 0;
    std::uint64_t ended = 0;
  };
  void renameStarts() { renamesStarted_.fetch_add(1); }
  void renameEnds() { renamesEnded_.fetch_add(1); }
  Moment moment() const {
    Moment m;
    m.ended = renamesEnded_.load();
    m.started = renamesStarted_.load();
    return m;
  }
  // Whether a rename was under way at `m` or started since.
  bool renamedSince(const Moment& m) const { return m.started != m.ended || renamesStarted_.load() != m.started; }

  // A rename over an existing name gives the name's item the renamed file's
  // contents, then moves the name to the renamed file's inode: both within
  // swapStarts() and swapEnds(). The kernel keeps the attributes a request
  // finds by path for the inode it names; a request that pairs the two
  // across a swap would have it keep the new contents' size for the
  // replaced inode, or the old size for the renamed one. Such a request
  // looks from quiet() (which waits for a swap under way, calling
  // `waiting` first) and keeps what it found only while calm() since.
  void swapStarts() {
    std::lock_guard lock(mu_);
    ++swapsStarted_;
  }
  void swapEnds() {
    {
      std::lock_guard lock(mu_);
      ++swapsEnded_;
    }
    swapCv_.notify_all();
  }
  std::uint64_t quiet(const std::function<void()>& waiting) {
    std::unique_lock lock(mu_);
    if (swapsStarted_ != swapsEnded_) {
      lock.unlock();
      if (waiting) waiting();
      lock.lock();
      swapCv_.wait(lock, [&] { return swapsStarted_ == swapsEnded_; });
    }
    return swapsStarted_;
  }
  bool calm(std::uint64_t since) const {
    std::lock_guard lock(mu_);
    return swapsStarted_ == since;
  }

  // The name is gone from the folder; its inode stays (open files) but no
  // longer has a path.
  void removed(Ino folder, const std::string& name) {
    std::lock_guard lock(mu_);
    detachLocked(folder, name);
  }

  // The entry moved; whatever the target name showed is gone.
  void renamed(Ino folder, const std::string& name, Ino toFolder, const std::string& toName) {
    std::lock_guard lock(mu_);
    auto it = byName_.find({folder, name});
    if (it == byName_.end()) {
      detachLocked(toFolder, toName);
      return;
    }
    Ino ino = it->second;
    byName_.erase(it);
    if (auto replaced = byName_.find({toFolder, toName}); replaced != byName_.end() && replaced->second != ino) {
      byIno_.at(replaced->second).replaced = true;
    }
    detachLocked(toFolder, toName);
    byName_[{toFolder, toName}] = ino;
    auto& node = byIno_.at(ino);
    node.folder = toFolder;
    node.name = toName;
  }

 private:
  struct Node {
    Ino folder;
    std::string name;
    std::uint64_t lookups;
    bool attached = true;
    std::string item;
    // Its name went to another file by a rename over it (it keeps its
    // folder and name: where that file shows now).
    bool replaced = false;
  };

  void unlinkItemLocked(Ino ino, const Node& node) {
    if (node.item.empty()) return;
    auto it = byItem_.find(node.item);
    if (it != byItem_.end() && it->second == ino) byItem_.erase(it);
  }

  void detachLocked(Ino folder, const std::string& name) {
    auto it = byName_.find({folder, name});
    if (it == byName_.end()) return;
    auto& node = byIno_.at(it->second);
    node.attached = false;
    byName_.erase(it);
  }

  std::optional<std::string> pathLocked(Ino ino) const {
    if (ino == kRoot) return std::string("/");
    std::string path;
    for (int depth = 0; ino != kRoot; ++depth) {
      auto it = byIno_.find(ino);
      if (it == byIno_.end() || !it->second.attached || depth > 4096) return std::nullopt;
      path.insert(0, "/" + it->second.name);
      ino = it->second.folder;
    }
    return path;
  }

  mutable std::mutex mu_;
  std::unordered_map<Ino, Node> byIno_;
  struct NameHash {
    std::size_t operator()(const std::pair<Ino, std::string>& key) const {
      return std::hash<std::string>()(key.second) ^ (key.first * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_map<std::pair<Ino, std::string>, Ino, NameHash> byName_;
  std::unordered_map<std::string, Ino> byItem_;
  Ino next_ = kRoot + 1;
  std::atomic<std::uint64_t> renamesStarted_{0};
  std::atomic<std::uint64_t> renamesEnded_{0};
  std::condition_variable swapCv_;
  std::uint64_t swapsStarted_ = 0;  // guarded by mu_
  std::uint64_t swapsEnded_ = 0;    // guarded by mu_
};

}  // namespace platform::fileprovider::fuse::detail
