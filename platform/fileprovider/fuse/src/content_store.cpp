// The content store's files: "contents/<item>@<version>#<size>", "pending/" for
// local contents and "tmp/" for copies under way.
#include "content_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/foundation/url.h"

namespace platform::fileprovider::fuse::detail {

namespace fs = std::filesystem;

namespace {

std::mutex adoptHookMu;
std::function<void(const fs::path&)> adoptHook;  // guarded by adoptHookMu

}  // namespace

void setAdoptHookForTests(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(adoptHookMu);
  adoptHook = std::move(hook);
}

// This runs when the last shared holder lets go, so setting removeAtEnd on a file still held
// elsewhere removes it only once every holder is done; the descriptor is closed before the name is
// unlinked.
LocalFile::~LocalFile() {
  if (fd >= 0) ::close(fd);
  if (removeAtEnd) ::unlink(path.c_str());
}

// Uses pread and pwrite at explicit offsets, so neither descriptor's own position matters or
// moves. Short writes are continued, and EINTR is retried. For example, 300000 bytes with a
// 131072-byte buffer are read as 131072, 131072 and 37856, and the next read returns 0.
int copyContents(int from, int to) {
  std::vector<char> buffer(1 << 17);
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<size_t>(n - done), offset + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
    offset += n;
  }
}

// Any short or failed read on either side, or reads of different lengths, counts as different. A
// file shorter than `size` therefore gives false, while `size` 0 gives true without reading.
bool sameContents(int a, int b, std::uint64_t size) {
  std::vector<char> x(1 << 16);
  std::vector<char> y(x.size());
  for (std::uint64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(x.size(), size - at));
    const auto gotA = ::pread(a, x.data(), want, static_cast<off_t>(at));
    const auto gotB = ::pread(b, y.data(), want, static_cast<off_t>(at));
    if (gotA <= 0 || gotA != gotB || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(gotA)) != 0) {
      return false;
    }
    at += static_cast<std::uint64_t>(gotA);
  }
  return true;
}

namespace {

// Between a kept file's key and its size in its name (never in a key).
constexpr char kSizeMark = '#';

// Item identifiers and versions may hold any byte: everything but letters,
// digits and '-', '.', '_', '~' is written as %XX (so '@' and '/' never
// appear in a name of their own).
std::string escaped(std::string_view text) { return platform::percentEncode(text); }

// mkostemp rewrites the XXXXXX in `pattern` in place and creates the file exclusively with mode
// 0600, so the rewritten pattern is the file's path.
Result<LocalFilePtr> openPrivate(const fs::path& folder, const char* prefix) {
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return posixError(errno);
  auto file = std::make_shared<LocalFile>();
  file->fd = fd;
  file->path = pattern;
  return file;
}

}  // namespace

ContentStore::ContentStore(fs::path root, std::uint64_t budget) : root_(std::move(root)), budget_(budget) {}

// Escaping never yields '@' or '#', so every key of one item, and no other item's key, starts with
// this prefix. Adopt's range scan and prepare's split at the last '#' both rest on this.
std::string ContentStore::prefixOf(const ItemIdentifier& item) { return escaped(item) + "@"; }

std::string ContentStore::keyOf(const ItemIdentifier& item, const Bytes& version) {
  return prefixOf(item) + escaped(std::string_view(reinterpret_cast<const char*>(version.data()), version.size()));
}

std::optional<Error> ContentStore::prepare() {
  std::error_code ec;
  for (const char* sub : {"contents", "pending", "tmp"}) {
    fs::create_directories(root_ / sub, ec);
    if (ec) return posixError(ec.value());
    ::chmod((root_ / sub).c_str(), 0700);
  }
  ::chmod(root_.c_str(), 0700);
  // Anything in tmp/ is a copy that a previous run never finished renaming into contents/.
  for (const auto& entry : fs::directory_iterator(root_ / "tmp", ec)) fs::remove_all(entry.path(), ec);
  struct Found {
    std::string key;
    Entry entry;
    std::int64_t used;
  };
  std::vector<Found> found;
  for (const auto& entry : fs::directory_iterator(root_ / "contents", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A kept file is named with its size: one that lost its end (the disk
    // had not written it all when the machine went down) is fetched again.
    const std::string name = entry.path().filename().string();
    // Example: "a@v1#1024" whose file holds 1000 bytes is unlinked; with 1024 bytes its key is
    // "a@v1".
    const auto mark = name.rfind(kSizeMark);
    if (mark == std::string::npos || name.substr(mark + 1) != std::to_string(st.st_size)) {
      ::unlink(entry.path().c_str());
      continue;
    }
    Found f;
    f.key = name.substr(0, mark);
    f.entry.path = entry.path();
    f.entry.size = static_cast<std::uint64_t>(st.st_size);
    // openLocked touches the modification time on every use, so sorting by it restores the
    // last-use order across restarts.
    f.used = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    found.push_back(std::move(f));
  }
  // The modification time of a kept file is its last use.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used < b.used; });
  std::lock_guard lock(mu_);
  entries_.clear();
  for (auto& f : found) {
    // The oldest file gets the lowest tick, so trimLocked evicts it first.
    f.entry.lastUse = ++tick_;
    entries_.emplace(f.key, std::move(f.entry));
  }
  // Evicts at once if the kept contents exceed the budget.
  trimLocked();
  return std::nullopt;
}

// Caller holds mu_. The entry keeps only a weak pointer, so while anyone holds the file every open
// shares one descriptor, and trim sees the entry as held.
LocalFilePtr ContentStore::openLocked(Entry& entry) {
  entry.lastUse = ++tick_;
  ::utimensat(AT_FDCWD, entry.path.c_str(), nullptr, 0);
  if (auto held = entry.open.lock()) return held;
  int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<LocalFile>();
  file->fd = fd;
  file->path = entry.path;
  entry.open = file;
  return file;
}

LocalFilePtr ContentStore::open(const ItemIdentifier& item, const Bytes& version) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyOf(item, version));
  if (it == entries_.end()) return nullptr;
  auto file = openLocked(it->second);
  // The entry's file could not be opened, so the entry is dropped and a later fetch may keep the
  // version again.
  if (!file) entries_.erase(it);  // removed behind our back
  return file;
}

bool ContentStore::holds(const ItemIdentifier& item, const Bytes& version) const {
  std::lock_guard lock(mu_);
  return entries_.count(keyOf(item, version)) > 0;
}

std::vector<fs::path> ContentStore::keptOfSize(std::uint64_t size) const {
  std::lock_guard lock(mu_);
  std::vector<fs::path> kept;
  for (const auto& [key, entry] : entries_) {
    if (entry.size == size) kept.push_back(entry.path);
  }
  return kept;
}

Result<LocalFilePtr> ContentStore::adopt(const ItemIdentifier& item, const Bytes& version, const fs::path& file,
                                         bool move) {
  // The hook is copied under its mutex and called outside it, so a test's hook may block this
  // thread for as long as it likes while another thread replaces or clears the hook.
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(adoptHookMu);
    hook = adoptHook;
  }
  if (hook) hook(file);
  const std::string key = keyOf(item, version);
  // Named with its size, which a start checks (its bytes may reach the disk
  // after its name does).
  auto named = [&](off_t size) { return root_ / "contents" / (key + kSizeMark + std::to_string(size)); };
  fs::path target;
  bool moved = false;
  // While a file is renamed to its name, the name is in use: another adopt
  // that drops an older entry of that name meanwhile leaves it.
  auto claim = [&](const fs::path& name) {
    std::lock_guard lock(mu_);
    target = name;
    ++adopting_[target];
  };
  // Holds `target` by reference, so on every return it releases whatever name was claimed last, or
  // nothing if none was.
  struct Release {
    ContentStore& store;
    const fs::path& target;
    ~Release() {
      if (target.empty()) return;
      std::lock_guard lock(store.mu_);
      if (--store.adopting_[target] == 0) store.adopting_.erase(target);
    }
  } release{*this, target};
  struct stat source {};
  // If the stat or the rename fails (another file system, for one), the copy path below takes over
  // with the name already claimed.
  if (move && ::stat(file.c_str(), &source) == 0) {
    claim(named(source.st_size));
    moved = ::rename(file.c_str(), target.c_str()) == 0;
  }
  if (!moved) {
    int from = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return posixError(errno);
    auto copy = openPrivate(root_ / "tmp", "copy-");
    if (!copy.ok()) {
      ::close(from);
      return copy.error();
    }
    int failed = copyContents(from, (*copy)->fd);
    ::close(from);
    struct stat copied {};
    if (failed == 0 && ::fstat((*copy)->fd, &copied) != 0) failed = errno;
    // The copy may differ in size from what the stat of the source saw, so the claim moves to the
    // name matching the copied bytes.
    if (failed == 0 && target != named(copied.st_size)) {
      if (!target.empty()) {
        std::lock_guard lock(mu_);
        if (--adopting_[target] == 0) adopting_.erase(target);
      }
      claim(named(copied.st_size));
    }
    // tmp/ and contents/ share root_, so this rename stays on one file system.
    if (failed == 0 && ::rename((*copy)->path.c_str(), target.c_str()) != 0) failed = errno;
    if (failed != 0) {
      (*copy)->removeAtEnd = true;
      return posixError(failed);
    }
    // A requested move that ended up as a copy still removes the source.
    if (move) ::unlink(file.c_str());
  }
  ::chmod(target.c_str(), 0600);
  struct stat st {};
  ::stat(target.c_str(), &st);
  std::lock_guard lock(mu_);
  // Older versions of the item are of no more use.
  const std::string prefix = prefixOf(item);
  // The map keeps keys in order, so all of the item's keys lie together from lower_bound(prefix).
  // Versions that are still open stay.
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.rfind(prefix, 0) == 0;) {
    if (it->first != key && it->second.open.expired()) {
      // A file that another adopt is renaming to this path keeps its name, and only the entry
      // goes.
      if (!adopting_.count(it->second.path)) ::unlink(it->second.path.c_str());
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  auto& entry = entries_[key];
  entry.path = target;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  // The entry may have been replaced, so the reset makes openLocked open the new file rather than
  // share a descriptor on the old one.
  entry.open.reset();
  auto opened = openLocked(entry);
  if (!opened) return posixError(EIO);
  // The new entry is held through `opened`, so this trim never evicts it.
  trimLocked();
  return opened;
}

Result<LocalFilePtr> ContentStore::newPendingFile() { return openPrivate(pendingFolder(), "local-"); }

Result<LocalFilePtr> ContentStore::copyToPending(int fromFd) {
  auto file = newPendingFile();
  if (!file.ok()) return file;
  // Copies from offset 0 whatever the position of `fromFd`.
  if (int failed = copyContents(fromFd, (*file)->fd)) {
    (*file)->removeAtEnd = true;
    return posixError(failed);
  }
  return file;
}

void ContentStore::trim() {
  std::lock_guard lock(mu_);
  trimLocked();
}

// Oldest use goes first, and held entries are skipped. Example: budget 100 and entries A (60
// bytes, use 1), B (50 bytes, use 2, open) and C (30 bytes, use 3) total 140. A goes, the total
// becomes 80, and the loop stops. Erasing one map entry leaves the other sorted iterators valid.
void ContentStore::trimLocked() {
  std::uint64_t total = 0;
  for (const auto& [key, entry] : entries_) total += entry.size;
  if (total <= budget_) return;
  std::vector<std::map<std::string, Entry>::iterator> order;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(), [](auto a, auto b) { return a->second.lastUse < b->second.lastUse; });
  for (auto it : order) {
    if (total <= budget_) break;
    if (!it->second.open.expired()) continue;
    if (!adopting_.count(it->second.path)) ::unlink(it->second.path.c_str());
    total -= it->second.size;
    entries_.erase(it);
  }
}

// Only entries_ is summed, so files in pending/ are never counted.
std::uint64_t ContentStore::keptBytes() const {
  std::lock_guard lock(mu_);
  std::uint64_t total = 0;
  for (const auto& [key, entry] : entries_) total += entry.size;
  return total;
}

}  // namespace platform::fileprovider::fuse::detail
