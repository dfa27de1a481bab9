// Reading: contents come from the content store; an item version that is
// not kept there is fetched once, however many programs open it at once,
// and kept for the next open.
//
// A program that only reads need not wait for the whole fetch: the
// extension's download writes the file from its first byte to its last, in
// a folder of its own in the process's temporary directory, and bytes
// below the size that file has reached are final. While exactly one fetch
// runs in the process, the one file it has open for writing there is that
// fetch's download; reads are served from it as its bytes arrive. A read
// that reaches the end of the file is served only once the fetch has
// succeeded, so a download that fails half-way answers EIO and never passes
// for a complete file. Readers of a fetch that cannot be told apart from
// another wait for the whole contents, as before.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

using FileIdentity = std::pair<dev_t, ino_t>;

// Contents being fetched, as readers see them.
struct Growing {
  enum class State { arriving, complete, failed };
  std::uint64_t expected = 0;  // the size the kernel was told
  std::mutex mu;
  std::condition_variable cv;
  LocalFilePtr file;                  // guarded by mu; the download's file, then the kept contents
  State state = State::arriving;      // guarded by mu
  std::uint64_t finalSize = 0;        // guarded by mu; once complete
};

// One fetch of an item version.
struct Fetch {
  std::shared_ptr<Waits::Slot<FetchReply>> reply;
  std::shared_ptr<Growing> growing = std::make_shared<Growing>();
  std::uint64_t serial = 0;  // its place among the process's fetches
  // The files open for writing in the temporary directory when it began.
  std::set<FileIdentity> before;
};

}  // namespace detail

namespace {

FileIdentity identityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// The fetches of this process, whatever host started them.
struct FetchCount {
  std::mutex mu;
  std::uint64_t started = 0;  // guarded by mu
  int running = 0;            // guarded by mu
};

FetchCount& fetchCount() {
  static auto* count = new FetchCount();  // outlives completions still running at exit
  return *count;
}

// Counts one fetch as running until its completion came (or the extension
// let go of the completion without calling it).
class FetchTicket {
 public:
  FetchTicket() {
    std::lock_guard lock(fetchCount().mu);
    serial_ = ++fetchCount().started;
    ++fetchCount().running;
  }
  ~FetchTicket() { end(); }
  FetchTicket(const FetchTicket&) = delete;
  FetchTicket& operator=(const FetchTicket&) = delete;
  std::uint64_t serial() const { return serial_; }
  void end() {
    if (ended_.exchange(true)) return;
    std::lock_guard lock(fetchCount().mu);
    --fetchCount().running;
  }

 private:
  std::uint64_t serial_ = 0;
  std::atomic<bool> ended_{false};
};

// Whether the fetch numbered `serial` is the only one that ran in the
// process since it started: then a download file open now is its own.
bool aloneSince(std::uint64_t serial) {
  std::lock_guard lock(fetchCount().mu);
  return fetchCount().running == 1 && fetchCount().started == serial;
}

// The access mode the descriptor `fd` of this process was opened with; -1
// when unknown.
int accessModeOf(const std::string& fd) {
  std::ifstream info("/proc/self/fdinfo/" + fd);
  std::string field;
  while (info >> field) {
    if (field == "flags:") {
      std::string octal;
      info >> octal;
      return static_cast<int>(std::strtol(octal.c_str(), nullptr, 8) & O_ACCMODE);
    }
  }
  return -1;
}

// A regular file this process has open for writing in a folder of the
// temporary directory.
struct WrittenFile {
  fs::path path;
  FileIdentity identity;
};

std::vector<WrittenFile> filesWrittenInTemporary() {
  std::vector<WrittenFile> files;
  std::error_code ec;
  const fs::path temporary = fs::weakly_canonical(fs::temp_directory_path(ec), ec);
  if (ec || temporary.empty()) return files;
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return files;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    char link[PATH_MAX];
    ssize_t n = ::readlinkat(::dirfd(folder), entry->d_name, link, sizeof link);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof link) || link[0] != '/') continue;
    fs::path path(std::string(link, static_cast<std::size_t>(n)));
    if (path.parent_path().parent_path() != temporary) continue;
    const int mode = accessModeOf(entry->d_name);
    if (mode != O_WRONLY && mode != O_RDWR) continue;
    WrittenFile file;
    // By its name under /proc: the descriptor is another thread's, which
    // may close it at any moment.
    struct stat st {};
    if (::fstatat(::dirfd(folder), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    file.path = std::move(path);
    file.identity = {st.st_dev, st.st_ino};
    files.push_back(std::move(file));
  }
  ::closedir(folder);
  return files;
}

// The one file this process opened for writing in a folder of the temporary
// directory since `before` was taken, opened again for reading; nothing when
// there is none or more than one.
LocalFilePtr openDownloadFile(const std::set<FileIdentity>& before) {
  std::optional<WrittenFile> found;
  for (auto& file : filesWrittenInTemporary()) {
    if (before.count(file.identity)) continue;
    if (found) return nullptr;
    found = std::move(file);
  }
  if (!found) return nullptr;
  // The descriptor may have been closed (and its number reused) meanwhile:
  // the file opened by name must be the one it referred to.
  int fd = ::open(found->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<LocalFile>();
  file->fd = fd;
  file->path = found->path;
  if (identityOf(fd) != found->identity) return nullptr;
  return file;
}

// How often a wait for a download's file or for more of its bytes looks again.
constexpr auto kGrowthPoll = std::chrono::milliseconds(1);

}  // namespace

std::shared_ptr<Fetch> FuseHost::Impl::fetchOf(const ItemPtr& item, LocalFilePtr& kept) {
  const auto key = std::make_pair(item->itemIdentifier(), item->itemVersion().contentVersion);
  if ((kept = store->open(key.first, key.second))) return nullptr;
  std::shared_ptr<Fetch> fetch;
  std::shared_ptr<FetchTicket> ticket;
  {
    MutexLock lock(fetchMu);
    // The fetch may have ended between the look into the store and here.
    if ((kept = store->open(key.first, key.second))) return nullptr;
    auto& entry = fetches[key];
    if (!entry) {
      entry = std::make_shared<Fetch>();
      entry->reply = slot<FetchReply>();
      entry->growing->expected = item->documentSize().value_or(0);
      ticket = std::make_shared<FetchTicket>();
      entry->serial = ticket->serial();
      for (const auto& file : filesWrittenInTemporary()) entry->before.insert(file.identity);
    }
    fetch = entry;
  }
  if (ticket) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto temporary = domainTemporaryDirectory;
    extension->fetchContents(
        item->itemIdentifier(), item->itemVersion(), Request{},
        [weak, key, temporary, ticket](std::optional<fs::path> url, ItemPtr, std::optional<Error> error) {
          // The download has closed its file by now.
          ticket->end();
          if (auto self = weak.lock()) return self->fetched(key, std::move(url), std::move(error));
          // Nobody waits any more: what the extension put into the
          // domain's temporary directory is ours to remove.
          if (url && temporary && isInside(*url, *temporary)) ::unlink(url->c_str());
        });
  }
  return fetch;
}

namespace {

LocalFilePtr fileOf(const FetchReply& reply, const ItemPtr& item) {
  if (reply.error) failWith(*reply.error, "fetch " + item->itemIdentifier());
  if (!reply.file) fail(EIO);
  return reply.file;
}

}  // namespace

LocalFilePtr FuseHost::Impl::contentsOf(const ItemPtr& item) {
  LocalFilePtr kept;
  auto fetch = fetchOf(item, kept);
  if (kept) return kept;
  // A fetch that outlives this wait still lands in the store.
  return fileOf(fetch->reply->awaitShared(settings.contentTimeout), item);
}

void FuseHost::Impl::openForReading(const ItemPtr& item, Handle& handle) {
  LocalFilePtr kept;
  auto fetch = fetchOf(item, kept);
  if (kept) {
    handle.file = std::move(kept);
    return;
  }
  auto& growing = *fetch->growing;
  const auto deadline = Clock::now() + settings.contentTimeout;
  for (;;) {
    {
      std::unique_lock lock(growing.mu);
      if (growing.file && growing.state == Growing::State::arriving) {
        handle.growing = fetch->growing;
        return;
      }
      if (growing.state != Growing::State::arriving) break;
    }
    if (waits->cancelled()) fail(EIO);
    if (Clock::now() >= deadline) fail(ETIMEDOUT);
    const bool alone = aloneSince(fetch->serial);
    if (alone) {
      auto file = openDownloadFile(fetch->before);
      // Looked at again: no other fetch may have begun while the file was
      // looked for.
      if (file && aloneSince(fetch->serial)) {
        std::lock_guard lock(growing.mu);
        if (!growing.file && growing.state == Growing::State::arriving) growing.file = std::move(file);
        continue;
      }
    }
    std::unique_lock lock(growing.mu);
    growing.cv.wait_for(lock, alone ? kGrowthPoll : std::chrono::milliseconds(100),
                        [&] { return growing.state != Growing::State::arriving; });
  }
  handle.file = fileOf(fetch->reply->awaitShared(settings.contentTimeout), item);
}

int FuseHost::Impl::readGrowing(Growing& growing, fuse_bufvec** out, size_t size, off_t offset,
                                LocalFilePtr& source) {
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
  LocalFilePtr file;
  {
    std::uint64_t seen = 0;
    auto lastGrowth = Clock::now();
    std::unique_lock lock(growing.mu);
    for (;;) {
      if (growing.state == Growing::State::failed) return -EIO;
      if (growing.state == Growing::State::complete) {
        // The kernel reads up to the size it was told: contents of another
        // size cannot be read whole through this descriptor.
        if (growing.finalSize != growing.expected && end >= std::min(growing.finalSize, growing.expected))
          return -EIO;
        file = growing.file;
        break;
      }
      // The end of the file is served once the whole fetch succeeded.
      struct stat st {};
      if (end < growing.expected && ::fstat(growing.file->fd, &st) == 0) {
        const auto written = static_cast<std::uint64_t>(st.st_size);
        if (written >= end) {
          file = growing.file;
          break;
        }
        if (written > seen) {
          seen = written;
          lastGrowth = Clock::now();
        }
      }
      if (waits->cancelled()) return -EIO;
      if (Clock::now() - lastGrowth > settings.contentTimeout) return -ETIMEDOUT;
      growing.cv.wait_for(lock, kGrowthPoll);
    }
  }
  // The fetch's end replaces the growing file with the kept one at any
  // moment (the same bytes; the same file when the store is on the same file
  // system): the caller holds this one open until libfuse has sent the
  // bytes from it. Bytes below `end` never change once written.
  source = file;
  return referTo(*file, size, offset, out);
}

void FuseHost::Impl::fetched(const std::pair<ItemIdentifier, Bytes>& key, std::optional<fs::path> url,
                             std::optional<Error> error) {
  FetchReply reply;
  if (error) {
    reply.error = std::move(error);
  } else if (!url) {
    reply.error = posixError(EIO);
  } else {
    // Files the extension put into the domain's temporary directory are
    // handed over to us; anything else is copied.
    bool owned = domainTemporaryDirectory && isInside(*url, *domainTemporaryDirectory);
    auto adopted = store->adopt(key.first, key.second, *url, owned);
    if (adopted.ok()) {
      reply.file = *adopted;
    } else {
      logger().error("fetched contents of " + key.first + " cannot be kept: " + adopted.error().debugDescription());
      if (owned) ::unlink(url->c_str());
      reply.error = adopted.error();
    }
  }
  std::shared_ptr<Fetch> fetch;
  {
    MutexLock lock(fetchMu);
    auto it = fetches.find(key);
    if (it == fetches.end()) return;
    fetch = std::move(it->second);
    fetches.erase(it);
  }
  {
    auto& growing = *fetch->growing;
    std::lock_guard lock(growing.mu);
    struct stat kept {};
    if (reply.file && ::fstat(reply.file->fd, &kept) == 0) {
      growing.state = Growing::State::complete;
      growing.finalSize = static_cast<std::uint64_t>(kept.st_size);
      // The download's file becomes the kept contents by renames; a copy
      // happens only between file systems.
      if (growing.file) {
        const auto read = identityOf(growing.file->fd);
        if (read != FileIdentity{kept.st_dev, kept.st_ino} && read.first == kept.st_dev) {
          logger().error("contents of " + key.first + " were read from another file than the one fetched");
          growing.state = Growing::State::failed;
        }
      }
      growing.file = reply.file;
    } else {
      growing.state = Growing::State::failed;
    }
  }
  fetch->growing->cv.notify_all();
  fetch->reply->deliver(std::move(reply));
}

}  // namespace platform::fileprovider::fuse
