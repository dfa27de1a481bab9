// The FUSE host: a high-level libfuse session whose callbacks resolve paths
// to items by enumerating their folders, serve contents from fetched local
// files and stage writes in local files until they go to the extension.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/dispatch.h"
#include "platform/fileprovider_fuse.h"
#include "waits.h"

// Passed to posix_spawnp in detach, so fusermount3 runs with this process's environment.
extern char** environ;

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using detail::FsError;
using detail::Waits;

namespace {

// A function-local static, built on first use; the language makes that initialization thread-safe.
const Logger& logger() {
  static const Logger logger("com.corvane.fileprovider", "fuse");
  return logger;
}

// Callbacks report failures by throwing a positive errno; serve turns it into the negative return
// value libfuse expects.
[[noreturn]] void fail(int code) { throw FsError{code}; }

// Logs the extension's error, then throws whatever errnoForError picks for it: ENOENT for a
// missing item, EIO for an error it does not know.
[[noreturn]] void failWith(const Error& error, std::string_view what) {
  logger().error(std::string(what) + ": " + error.debugDescription());
  fail(errnoForError(error));
}

// Only the exact folder type counts as a folder; every other content type is served as a regular
// file.
bool isFolder(const Item& item) { return item.contentType() == UTType::folder(); }

// A template carrying every property of `item`, for modify requests.
std::shared_ptr<ItemTemplate> templateOf(const Item& item) {
  // Every property is copied so that a modify request naming one changed field still carries the
  // item's current state; callers overwrite only the fields they change.
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = item.itemIdentifier();
  t->parent = item.parentItemIdentifier();
  t->name = item.filename();
  t->caps = item.capabilities();
  t->version = item.itemVersion();
  t->type = item.contentType();
  t->created = item.creationDate();
  t->modified = item.contentModificationDate();
  t->lastUsed = item.lastUsedDate();
  t->size = item.documentSize();
  return t;
}

// Built anew on each call and never asked of the extension: readable and writable, with no dates,
// so fill shows mountedAt for it.
std::shared_ptr<ItemTemplate> rootItem() {
  auto root = std::make_shared<ItemTemplate>();
  root->identifier = kRootContainerItemIdentifier;
  root->name = "/";
  root->type = UTType::folder();
  root->caps = capability::kReading | capability::kWriting;
  return root;
}

timespec toTimespec(Date date) {
  // Nanoseconds since the epoch are split into seconds and a nonnegative nanosecond part.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Integer division truncates toward zero, so a date 1.5 s before the epoch first gives tv_sec -1
  // and tv_nsec -500000000; this corrects it to tv_sec -2 and tv_nsec 500000000.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

Date fromTimespec(const timespec& ts) {
  // The sum is cast to Date's own duration, so precision finer than Date keeps is truncated.
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

// "/a/b/c" -> ("/a/b", "c"); "/c" -> ("/", "c").
std::pair<std::string, std::string> splitPath(std::string_view path) {
  // Expects an absolute path, as libfuse passes; when the last slash is the leading one, the
  // parent is "/".
  auto slash = path.rfind('/');
  std::string parent(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  return {parent, std::string(path.substr(slash + 1))};
}

// True only when every component of `folder` prefixes `file` and `file` has at least one more, so
// a folder is not inside itself; a path that cannot be canonicalized counts as outside.
bool isInside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  auto f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  auto d = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto [fEnd, dEnd] = std::mismatch(f.begin(), f.end(), d.begin(), d.end());
  return dEnd == d.end() && fEnd != f.end();
}

// A fetched local copy of an item's contents, shared by the read handles of
// one item version; removed at the end when the host owns the file.
struct LocalFile {
  // Opened read-only in fetch; -1 until then, so the destructor closes nothing.
  int fd = -1;
  fs::path path;
  bool owned = false;
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    // Only files the host owns are deleted; removal errors are ignored through the error_code.
    if (owned) fs::remove(path, ec);
  }
};

// One open file: reads come from the fetched copy, or from the staging file
// once the file is opened for writing (then every handle of the item shares
// it, so reads see the writes).
struct OpenFile : std::enable_shared_from_this<OpenFile> {
  // libfuse runs callbacks on several threads, so writes, flushes, renames and date changes on one
  // file meet here.
  std::mutex mu;
  ItemPtr item;             // guarded by mu; nothing until a new file is created
  ItemIdentifier parent;    // guarded by mu; the folder of a new file
  std::string name;         // guarded by mu; the name of a new file
  bool dirty = false;       // guarded by mu
  bool discarded = false;   // guarded by mu; a new file unlinked before it was created
  std::optional<Date> modified;  // guarded by mu; a date set on a file not created yet
  std::shared_ptr<LocalFile> fetched;  // set at open, read-only handles
  int stagingFd = -1;                  // set at open, writable handles
  fs::path stagingPath;

  // stagingFd is set only by makeStaged, so a handle is writable exactly when it has a staging
  // file.
  bool writable() const { return stagingFd >= 0; }
  // A handle without a staging file must have `fetched` set; open provides it for every read-only
  // handle that shares no writer.
  int readFd() const { return writable() ? stagingFd : fetched->fd; }

  ~OpenFile() {
    // The staging file is deleted with the last reference, sent or not; commit has to run before
    // then.
    if (stagingFd >= 0) {
      ::close(stagingFd);
      std::error_code ec;
      fs::remove(stagingPath, ec);
    }
  }
};
using OpenFilePtr = std::shared_ptr<OpenFile>;

// What a create or modify completion hands the waiting thread; `item` can be null even when
// `error` is empty.
struct ChangeReply {
  ItemPtr item;
  std::optional<Error> error;
};

// One page of a listing, or the error that ended it.
struct ListingReply {
  std::vector<ItemPtr> items;
  std::optional<Page> nextPage;
  std::optional<Error> error;
};

// One batch of working-set changes; `moreComing` tells syncChanges to ask again from the new
// anchor.
struct ChangesReply {
  std::vector<ItemPtr> updated;
  std::vector<ItemIdentifier> deleted;
  SyncAnchor anchor;
  bool moreComing = false;
  std::optional<Error> error;
};

// Collects one page of an enumeration.
class ListingObserver : public EnumerationObserver {
 public:
  // The slot is shared with the thread awaiting it; delivery happens on whatever thread the
  // extension finishes on.
  explicit ListingObserver(std::shared_ptr<Waits::Slot<ListingReply>> slot) : slot_(std::move(slot)) {}
  // A page can arrive in several calls before the finish; null items are dropped.
  void didEnumerateItems(std::vector<ItemPtr> items) override {
    std::lock_guard lock(mu_);
    for (auto& item : items) {
      if (item) items_.push_back(std::move(item));
    }
  }
  void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
    // Hands over everything collected, leaving the observer's item list empty.
    slot_->deliver(ListingReply{takeItems(), std::move(nextPage), std::nullopt});
  }
  // Items collected before the error are not delivered.
  void finishEnumeratingWithError(Error error) override { slot_->deliver(ListingReply{{}, std::nullopt, error}); }

 private:
  std::vector<ItemPtr> takeItems() {
    std::lock_guard lock(mu_);
    // Moved out under the lock, so a late didEnumerateItems does not race with the handover.
    return std::move(items_);
  }
  std::shared_ptr<Waits::Slot<ListingReply>> slot_;
  std::mutex mu_;
  std::vector<ItemPtr> items_;  // guarded by mu_
};

// Collects one batch of changes.
class ChangesObserver : public ChangeObserver {
 public:
  explicit ChangesObserver(std::shared_ptr<Waits::Slot<ChangesReply>> slot) : slot_(std::move(slot)) {}
  void didUpdateItems(std::vector<ItemPtr> items) override {
    std::lock_guard lock(mu_);
    for (auto& item : items) {
      if (item) reply_.updated.push_back(std::move(item));
    }
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    std::lock_guard lock(mu_);
    reply_.deleted.insert(reply_.deleted.end(), identifiers.begin(), identifiers.end());
  }
  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
    // The accumulated updates and deletions are taken under the lock, then the anchor is attached.
    ChangesReply reply;
    {
      std::lock_guard lock(mu_);
      reply = std::move(reply_);
    }
    reply.anchor = std::move(anchor);
    reply.moreComing = moreComing;
    slot_->deliver(std::move(reply));
  }
  void finishEnumeratingWithError(Error error) override {
    // Updates and deletions collected so far are not delivered; syncChanges then fails and
    // guardChanges resets the anchor.
    ChangesReply reply;
    reply.error = std::move(error);
    slot_->deliver(std::move(reply));
  }

 private:
  std::shared_ptr<Waits::Slot<ChangesReply>> slot_;
  std::mutex mu_;
  ChangesReply reply_;  // guarded by mu_
};

// A folder's items by served name, immutable once built.
struct Listing {
  // Keyed by the served name, the one the kernel asks for; shared as pointer-to-const, so a reader
  // keeps a whole snapshot while the cache swaps in edited copies.
  std::map<std::string, ItemPtr> byName;
  // Compared with listingLifetime in listing() to decide whether this snapshot is still used.
  Clock::time_point fetched;
};
using ListingPtr = std::shared_ptr<const Listing>;

}  // namespace

// Held by shared_ptr, so queued change work and the signal handler keep only weak references and
// do nothing once the host is gone.
struct FuseHost::Impl : std::enable_shared_from_this<FuseHost::Impl> {
  Impl(Domain d, std::shared_ptr<ReplicatedExtension> e, std::shared_ptr<Enumerating> en,
       std::shared_ptr<CustomAction> a, fs::path mp, Settings s)
      : domain(std::move(d)),
        extension(std::move(e)),
        enumerating(std::move(en)),
        actions(std::move(a)),
        mountPoint(std::move(mp)),
        settings(std::move(s)),
        changesQueue(dispatch::makeSerialQueue("com.corvane.fileprovider.fuse.changes")) {}

  const Domain domain;
  const std::shared_ptr<ReplicatedExtension> extension;
  const std::shared_ptr<Enumerating> enumerating;
  const std::shared_ptr<CustomAction> actions;
  const fs::path mountPoint;
  const Settings settings;
  // A serial queue: fetchAnchor and syncChanges run one at a time, which is why `anchor` needs no
  // lock.
  const dispatch::QueuePtr changesQueue;

  // Set while mounted; read by the callbacks, which run only then.
  fs::path stagingDirectory;
  // Set at mount when the domain's temporary directory is known; fetched files inside it are owned
  // and deleted after use.
  std::optional<fs::path> domainTemporaryDirectory;
  uid_t uid = 0;
  gid_t gid = 0;
  Date mountedAt;
  // Each awaited reply takes its slot from this; mount resets it and unmount calls cancelAll on it
  // before ending the session.
  const std::shared_ptr<Waits> waits = std::make_shared<Waits>();

  // Lifecycle.
  mutable std::mutex lifecycleMu;
  // Non-null exactly while mounted; isMounted reports this.
  struct fuse* session = nullptr;  // guarded by lifecycleMu
  // Runs runLoop; joined in unmount before the session is destroyed.
  std::thread loop;                // guarded by lifecycleMu
  // The mount's device, whose minor number names the kernel connection to abort if unmounting
  // stalls.
  std::optional<dev_t> device;     // guarded by lifecycleMu
  // Returned by addSignalHandler at mount and handed back to removeSignalHandler at unmount.
  int signalToken = 0;             // guarded by lifecycleMu
  // Set only once mount has finished and cleared first in unmount, so onSignal queues no work
  // outside that window.
  std::atomic<bool> serving{false};
  std::mutex loopMu;
  std::condition_variable loopCv;
  // Lets unmount wait on loopCv with a deadline instead of joining the loop blindly.
  bool loopEnded = false;  // guarded by loopMu

  // Folder listings and the change anchor.
  std::mutex cacheMu;
  // Cached folder listings by folder identifier; each value is replaced, never edited in place.
  std::map<ItemIdentifier, ListingPtr> listings;  // guarded by cacheMu
  // Bumped by each invalidation or removal, so a listing fetched while a change happened is served
  // once but not cached.
  std::uint64_t generation = 0;                   // guarded by cacheMu
  std::optional<SyncAnchor> anchor;               // only touched on changesQueue

  // Open files: new files by (folder, name), written items by identifier,
  // fetched copies by (identifier, content version).
  std::mutex filesMu;
  // Files created here but not yet sent, by folder and served name, so getattr, readdir and open
  // find them first; weak entries expire with the last handle and lookupLocked prunes them lazily.
  std::map<std::pair<ItemIdentifier, std::string>, std::weak_ptr<OpenFile>> newFiles;  // guarded by filesMu
  // One staging file per existing item, so every writable handle, and reads through them, see the
  // same bytes.
  std::map<ItemIdentifier, std::weak_ptr<OpenFile>> writers;                          // guarded by filesMu
  // The content version is part of the key: a new version is fetched anew while handles on the old
  // one keep their copy.
  std::map<std::pair<ItemIdentifier, Bytes>, std::weak_ptr<LocalFile>> fetched;       // guarded by filesMu
  // The content version each item was last opened read-only with; open uses it to decide
  // keep_cache.
  std::map<ItemIdentifier, Bytes> lastOpenedVersion;                                  // guarded by filesMu
  // The kernel's file handles; what is left at unmount was never released.
  std::mutex handlesMu;
  std::condition_variable handlesCv;
  // Each number given to the kernel owns its OpenFile until release.
  std::unordered_map<std::uint64_t, OpenFilePtr> handles;  // guarded by handlesMu
  // Starts at 1 because getattr, truncate and utimens treat fh 0 as no handle.
  std::uint64_t nextHandle = 1;                            // guarded by handlesMu
  // Raised by opendir and lowered by releasedir; awaitReleases waits for it to reach 0.
  int openFolders = 0;                                     // guarded by handlesMu

  // ---------------------------------------------------------------------------
  // Listings

  template <class T>
  std::shared_ptr<Waits::Slot<T>> slot() {
    // A fresh slot tied to this mount's Waits.
    return Waits::slot<T>(waits);
  }

  // Asks page after page until no next page comes, all under one listingTimeout deadline: with 10
  // s allowed, a page asked for after 7 s gets 3 s.
  std::vector<ItemPtr> enumerateFolder(const ItemIdentifier& container) {
    std::optional<Error> error;
    auto enumerator = enumerating->enumerator(container, Request{}, &error);
    // An enumerator refused without an error becomes a Cocoa error with the code errnoForError
    // maps to ENOTSUP.
    if (!enumerator) failWith(error.value_or(Error(std::string(kCocoaErrorDomain), 3328)), "enumerator " + container);
    std::vector<ItemPtr> items;
    auto deadline = Clock::now() + settings.listingTimeout;
    Page page;
    for (;;) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The deadline can pass between pages; then no further page is asked for.
      if (remaining.count() <= 0) fail(ETIMEDOUT);
      // Each page gets its own slot and observer, so a reply to one page is never taken for
      // another.
      auto s = slot<ListingReply>();
      enumerator->enumerateItems(std::make_shared<ListingObserver>(s), page);
      ListingReply reply;
      try {
        reply = s->await(remaining);
      } catch (const FsError&) {
        // A wait that throws still invalidates the enumerator before the error goes on.
        enumerator->invalidate();
        throw;
      }
      if (reply.error) {
        enumerator->invalidate();
        failWith(*reply.error, "listing " + container);
      }
      // Pages are appended in the order they arrive.
      std::move(reply.items.begin(), reply.items.end(), std::back_inserter(items));
      if (!reply.nextPage) break;
      page = std::move(*reply.nextPage);
    }
    enumerator->invalidate();
    return items;
  }

  // Items whose names cannot be served are skipped; of two items with one served name, the first
  // added stays, for example "a/b" and "a∕b", which both serve as "a∕b".
  static void addServed(std::map<std::string, ItemPtr>& byName, ItemPtr item) {
    auto name = servedFileName(item->filename());
    if (!name) {
      logger().notice("item " + item->itemIdentifier() + " has a name that cannot be a file name; not shown");
      return;
    }
    if (!byName.emplace(*name, item).second) {
      logger().notice("two items named \"" + *name + "\" in one folder; " + item->itemIdentifier() + " not shown");
    }
  }

  // Returns the cached listing while it is younger than listingLifetime; otherwise enumerates
  // without holding cacheMu, since that can take up to listingTimeout.
  ListingPtr listing(const ItemIdentifier& container) {
    std::uint64_t startGeneration;
    {
      std::lock_guard lock(cacheMu);
      auto it = listings.find(container);
      if (it != listings.end() && Clock::now() - it->second->fetched < settings.listingLifetime) return it->second;
      // Recorded before enumerating, to spot invalidations that happen during it.
      startGeneration = generation;
    }
    auto fresh = std::make_shared<Listing>();
    fresh->fetched = Clock::now();
    for (auto& item : enumerateFolder(container)) addServed(fresh->byName, std::move(item));
    std::lock_guard lock(cacheMu);
    // A change made meanwhile may be missing from this listing: serve it
    // once, keep it for nobody.
    if (generation == startGeneration) listings[container] = fresh;
    return fresh;
  }

  void forgetListing(const ItemIdentifier& container) {
    std::lock_guard lock(cacheMu);
    ++generation;
    listings.erase(container);
  }

  void forgetAllListings() {
    std::lock_guard lock(cacheMu);
    ++generation;
    listings.clear();
  }

  // Caller holds cacheMu. Drops the item's own listing if it has one and removes the item from
  // every cached folder, each edited as a copy so readers of the old snapshot are unaffected; the
  // cost grows with all cached entries.
  void removeItemLocked(const ItemIdentifier& identifier) {
    ++generation;
    listings.erase(identifier);
    for (auto& [container, list] : listings) {
      auto it = std::find_if(list->byName.begin(), list->byName.end(),
                             [&](const auto& entry) { return entry.second->itemIdentifier() == identifier; });
      if (it == list->byName.end()) continue;
      auto copy = std::make_shared<Listing>(*list);
      copy->byName.erase(it->first);
      list = copy;
    }
  }

  // Puts the item's latest state into the cached listings: out of the
  // folder it was in, into its current folder.
  void applyItem(const ItemPtr& item) {
    std::lock_guard lock(cacheMu);
    // Removing first covers both a rename inside one folder and a move between folders.
    removeItemLocked(item->itemIdentifier());
    auto parent = item->parentItemIdentifier();
    // An item without a parent is only removed.
    if (!parent) return;
    auto it = listings.find(*parent);
    // An uncached folder needs nothing: its next listing comes from the extension.
    if (it == listings.end()) return;
    auto copy = std::make_shared<Listing>(*it->second);
    addServed(copy->byName, item);
    it->second = copy;
  }

  void removeItem(const ItemIdentifier& identifier) {
    std::lock_guard lock(cacheMu);
    removeItemLocked(identifier);
  }

  // Can enumerate the folder, and so throw.
  ItemPtr find(const ItemIdentifier& container, const std::string& name) {
    auto list = listing(container);
    auto it = list->byName.find(name);
    return it == list->byName.end() ? nullptr : it->second;
  }

  // The item at a path; ENOENT when there is none, ENOTDIR when a step is
  // not a folder.
  ItemPtr resolve(std::string_view path) {
    // Walks from the root, one listing per component: "/a/b" looks for "a" in the root's listing,
    // then for "b" in a's; "/" returns the root without listing anything.
    ItemPtr current = rootItem();
    std::size_t pos = 1;
    while (pos < path.size()) {
      auto end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      // Checked before looking inside, so "/file/x" fails with ENOTDIR, not ENOENT.
      if (!isFolder(*current)) fail(ENOTDIR);
      current = find(current->itemIdentifier(), std::string(path.substr(pos, end - pos)));
      if (!current) fail(ENOENT);
      pos = end + 1;
    }
    return current;
  }

  // For paths that must name a folder, such as the parent half of splitPath.
  ItemIdentifier resolveFolder(std::string_view path) {
    auto item = resolve(path);
    if (!isFolder(*item)) fail(ENOTDIR);
    return item->itemIdentifier();
  }

  // ---------------------------------------------------------------------------
  // Requests to the extension

  ChangeReply awaitChange(const std::shared_ptr<Waits::Slot<ChangeReply>>& s, std::chrono::milliseconds timeout,
                          std::string_view what) {
    // Throws the mapped errno when the extension answered an error.
    auto reply = s->await(timeout);
    if (reply.error) failWith(*reply.error, what);
    return reply;
  }

  static ItemChangeCompletion changeCompletion(std::shared_ptr<Waits::Slot<ChangeReply>> s) {
    // The returned fields and the flag are ignored; the slot is captured by shared_ptr, so a
    // completion that comes late still has somewhere to deliver.
    return [s](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
      s->deliver(ChangeReply{std::move(item), std::move(error)});
    };
  }

  // `tmpl->parent` must be set: it names the folder to invalidate when no item comes back.
  ItemPtr create(std::shared_ptr<ItemTemplate> tmpl, ItemFields fields, std::optional<fs::path> contents,
                 std::chrono::milliseconds timeout) {
    auto s = slot<ChangeReply>();
    extension->createItem(tmpl, fields, std::move(contents), Request{}, changeCompletion(s));
    return afterChange(awaitChange(s, timeout, "create " + tmpl->name).item, *tmpl->parent);
  }

  ItemPtr modify(std::shared_ptr<ItemTemplate> tmpl, ItemVersion base, ItemFields fields,
                 std::optional<fs::path> contents, std::chrono::milliseconds timeout) {
    auto s = slot<ChangeReply>();
    extension->modifyItem(tmpl, std::move(base), fields, std::move(contents), Request{}, changeCompletion(s));
    auto item = awaitChange(s, timeout, "modify " + tmpl->itemIdentifier()).item;
    // A template without a parent invalidates the root listing when no item comes back.
    return afterChange(std::move(item), tmpl->parent.value_or(kRootContainerItemIdentifier));
  }

  // The cache learns the changed item; without one the folder is listed anew.
  ItemPtr afterChange(ItemPtr item, const ItemIdentifier& folder) {
    if (item) {
      applyItem(item);
    } else {
      forgetListing(folder);
    }
    return item;
  }

  // Deletes with the version the host saw, waiting up to listingTimeout; only success removes the
  // item from the cached listings.
  void remove(const Item& item) {
    auto s = slot<std::optional<Error>>();
    extension->deleteItem(item.itemIdentifier(), item.itemVersion(), Request{},
                          [s](std::optional<Error> error) { s->deliver(std::move(error)); });
    if (auto error = s->await(settings.listingTimeout)) failWith(*error, "delete " + item.itemIdentifier());
    removeItem(item.itemIdentifier());
  }

  // Reuses a live copy of the same identifier and content version; otherwise asks the extension
  // and opens what it returns. Two threads missing at once both fetch: each keeps its own copy and
  // the later one takes the map entry.
  std::shared_ptr<LocalFile> fetch(const ItemPtr& item) {
    auto key = std::make_pair(item->itemIdentifier(), item->itemVersion().contentVersion);
    {
      std::lock_guard lock(filesMu);
      auto it = fetched.find(key);
      if (it != fetched.end()) {
        if (auto cached = it->second.lock()) return cached;
      }
    }
    auto s = slot<std::pair<std::optional<fs::path>, std::optional<Error>>>();
    extension->fetchContents(item->itemIdentifier(), item->itemVersion(), Request{},
                             [s](std::optional<fs::path> url, ItemPtr, std::optional<Error> error) {
                               s->deliver({std::move(url), std::move(error)});
                             });
    // Waits up to contentTimeout, since whole contents may have to be downloaded.
    auto [url, error] = s->await(settings.contentTimeout);
    if (error) failWith(*error, "fetch " + item->itemIdentifier());
    // A success without a file cannot be served.
    if (!url) fail(EIO);
    auto local = std::make_shared<LocalFile>();
    local->path = *url;
    // Files the extension put into the domain's temporary directory are
    // handed over to us; anything else stays where it is.
    local->owned = domainTemporaryDirectory && isInside(*url, *domainTemporaryDirectory);
    local->fd = ::open(url->c_str(), O_RDONLY | O_CLOEXEC);
    if (local->fd < 0) {
      logger().error("fetched contents of " + item->itemIdentifier() + " cannot be opened: " + std::strerror(errno));
      fail(EIO);
    }
    std::lock_guard lock(filesMu);
    // Expired entries are pruned on each insert, so versions nobody reads do not pile up.
    std::erase_if(fetched, [](const auto& entry) { return entry.second.expired(); });
    fetched[key] = local;
    return local;
  }

  // ---------------------------------------------------------------------------
  // Open files

  template <class Key>
  static OpenFilePtr lookupLocked(std::map<Key, std::weak_ptr<OpenFile>>& table, const Key& key) {
    // Caller holds filesMu. A stale entry is erased the first time it is found expired.
    auto it = table.find(key);
    if (it == table.end()) return nullptr;
    auto file = it->second.lock();
    if (!file) table.erase(it);
    return file;
  }

  OpenFilePtr newFile(const ItemIdentifier& folder, const std::string& name) {
    std::lock_guard lock(filesMu);
    return lookupLocked(newFiles, std::make_pair(folder, name));
  }

  OpenFilePtr writer(const ItemIdentifier& identifier) {
    std::lock_guard lock(filesMu);
    return lookupLocked(writers, identifier);
  }

  OpenFilePtr makeStaged() {
    auto file = std::make_shared<OpenFile>();
    // mkostemp replaces the X's in place with the name it chose, so `pattern` then holds the
    // staging file's path.
    std::string pattern = (stagingDirectory / "staged-XXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      logger().error("cannot stage a write in " + stagingDirectory.string() + ": " + std::strerror(errno));
      fail(EIO);
    }
    file->stagingFd = fd;
    file->stagingPath = pattern;
    return file;
  }

  // Copies in 64 KiB chunks with pread and pwrite at explicit offsets, leaving both descriptors'
  // positions untouched; a 150 KiB file takes reads of 64, 64 and 22 KiB, then a read of 0 ends
  // it.
  static void copyAll(int from, int to) {
    char buffer[1 << 16];
    for (off_t offset = 0;;) {
      ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
      // Retrying keeps the same offset, so an interrupted read loses nothing.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(EIO);
      if (n == 0) return;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::pwrite(to, buffer + done, static_cast<size_t>(n - done), offset + done);
        if (w < 0 && errno == EINTR) continue;
        // Write errors keep their errno, such as ENOSPC in the staging folder; read errors become
        // EIO.
        if (w < 0) fail(errno);
        done += w;
      }
      offset += n;
    }
  }

  // The shared writable file of an existing item, its contents fetched
  // unless they are about to be truncated away.
  OpenFilePtr openForWriting(const ItemPtr& item, bool truncate) {
    // The fetch and copy below run without filesMu, since fetching can take up to contentTimeout.
    if (auto existing = writer(item->itemIdentifier())) return existing;
    auto file = makeStaged();
    file->item = item;
    // Without truncation the staging file starts as a full copy of the current contents, so
    // partial writes keep the rest.
    if (!truncate) copyAll(fetch(item)->fd, file->stagingFd);
    std::lock_guard lock(filesMu);
    // Another thread may have won the race: share its file.
    if (auto other = lookupLocked(writers, item->itemIdentifier())) return other;
    writers[item->itemIdentifier()] = file;
    return file;
  }

  // Sends staged contents to the extension: a new file is created, an
  // existing one gets its contents modified.
  void commitLocked(OpenFile& file) {
    // Caller holds file.mu. Nothing clean and nothing discarded is sent; `dirty` is cleared only
    // at the end, so a failing send leaves it set and the next flush or release tries again.
    if (!file.dirty || file.discarded) return;
    struct stat st {};
    if (::fstat(file.stagingFd, &st) != 0) fail(EIO);
    auto now = std::chrono::system_clock::now();
    if (!file.item) {
      auto tmpl = std::make_shared<ItemTemplate>();
      tmpl->parent = file.parent;
      tmpl->name = file.name;
      // The type comes from the name's extension: "notes.txt" gives "txt"; a name without one, or
      // an unknown extension, gives plain data.
      auto suffix = fs::path(file.name).extension().string();
      if (!suffix.empty()) suffix.erase(0, 1);
      tmpl->type = UTType::withFilenameExtension(suffix).value_or(UTType::data());
      tmpl->size = static_cast<std::uint64_t>(st.st_size);
      tmpl->created = now;
      // A date set by utimens before creation wins over the time of creation.
      tmpl->modified = file.modified.value_or(now);
      auto item = create(tmpl, field::kContents | field::kFilename | field::kParentItemIdentifier,
                         file.stagingPath, settings.contentTimeout);
      if (!item) {
        logger().error("the extension created " + file.name + " without answering an item");
        fail(EIO);
      }
      file.item = item;
      std::lock_guard lock(filesMu);
      // The file moves from the pending table to the writers under its new identifier, so later
      // opens of the item share its staging file.
      newFiles.erase({file.parent, file.name});
      writers[item->itemIdentifier()] = file.weak_from_this();
    } else {
      auto tmpl = templateOf(*file.item);
      tmpl->size = static_cast<std::uint64_t>(st.st_size);
      tmpl->modified = now;
      // Sends contents only, based on the version the file last knew; if no item comes back, the
      // old one stays.
      auto item = modify(tmpl, file.item->itemVersion(), field::kContents, file.stagingPath, settings.contentTimeout);
      if (item) file.item = item;
    }
    file.dirty = false;
  }

  void commit(OpenFile& file) {
    // Lock order is file.mu, then filesMu inside commitLocked, as in discardNewFile and
    // renameNewFile.
    std::lock_guard lock(file.mu);
    commitLocked(file);
  }

  // ---------------------------------------------------------------------------
  // Attributes

  void fill(const Item& item, struct stat* st) const {
    *st = {};
    // Mode bits come from capabilities: a readable, writable folder gets 0755, a read-only file
    // 0444; folders always keep 0111 so paths through them resolve.
    auto caps = item.capabilities();
    bool read = caps & capability::kReading;
    bool write = caps & capability::kWriting;
    if (isFolder(item)) {
      st->st_mode = S_IFDIR | (read ? 0555 : 0111) | (write ? 0200 : 0);
      st->st_nlink = 2;
    } else {
      st->st_mode = S_IFREG | (read ? 0444 : 0) | (write ? 0200 : 0);
      st->st_nlink = 1;
      st->st_size = static_cast<off_t>(item.documentSize().value_or(0));
    }
    // Every item belongs to the mounting user and group, matching default_permissions' checks
    // against these modes.
    st->st_uid = uid;
    st->st_gid = gid;
    st->st_blksize = 4096;
    // 512-byte units rounded up: 1000 bytes give 2 blocks; folders stay at 0.
    st->st_blocks = (st->st_size + 511) / 512;
    // The modification date falls back to creation, then to mountedAt; ctime repeats it and atime
    // falls back to it.
    auto modified = item.contentModificationDate().value_or(item.creationDate().value_or(mountedAt));
    st->st_mtim = toTimespec(modified);
    st->st_ctim = st->st_mtim;
    st->st_atim = toTimespec(item.lastUsedDate().value_or(modified));
  }

  // The size comes from the descriptor reads use, so stat during writing shows what was written; a
  // file not created yet shows 0644 and the date utimens set, or now.
  void fillOpen(OpenFile& file, struct stat* st) {
    std::lock_guard lock(file.mu);
    if (file.item) {
      fill(*file.item, st);
    } else {
      *st = {};
      st->st_mode = S_IFREG | 0644;
      st->st_nlink = 1;
      st->st_uid = uid;
      st->st_gid = gid;
      st->st_blksize = 4096;
      auto now = toTimespec(file.modified.value_or(std::chrono::system_clock::now()));
      st->st_mtim = st->st_ctim = st->st_atim = now;
    }
    struct stat local {};
    if (::fstat(file.readFd(), &local) == 0) {
      st->st_size = local.st_size;
      st->st_blocks = local.st_blocks;
    }
  }

  // ---------------------------------------------------------------------------
  // Callbacks

  int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    // An open handle is answered from its file, without resolving the path.
    if (fi && fi->fh) {
      fillOpen(*handleOf(fi), st);
      return 0;
    }
    if (std::string_view(path) == "/") {
      fill(*rootItem(), st);
      return 0;
    }
    auto [parentPath, name] = splitPath(path);
    auto folder = resolveFolder(parentPath);
    // A file created here and not sent yet is found before the listing is consulted.
    if (auto file = newFile(folder, name)) {
      fillOpen(*file, st);
      return 0;
    }
    auto item = find(folder, name);
    if (!item) return -ENOENT;
    // An item being written reports its staging file's size instead of the listed one.
    if (auto file = writer(item->itemIdentifier())) {
      fillOpen(*file, st);
    } else {
      fill(*item, st);
    }
    return 0;
  }

  int readdir(const char* path, void* buf, fuse_fill_dir_t filler, fuse_readdir_flags flags) {
    // Entries are passed with offset 0, so libfuse takes the whole folder at once; a nonzero
    // return from the filler means its buffer is full.
    auto folder = resolveFolder(path);
    auto list = listing(folder);
    // Attributes count as complete for the kernel only when it asked for readdirplus.
    auto plus = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags(0);
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const auto& [name, item] : list->byName) {
      struct stat st {};
      fill(*item, &st);
      if (filler(buf, name.c_str(), &st, 0, plus)) return 0;
    }
    std::vector<std::string> pending;
    {
      std::lock_guard lock(filesMu);
      for (const auto& [key, weak] : newFiles) {
        // Expired entries and names already in the listing are skipped, so a file does not show
        // twice around its creation.
        if (key.first == folder && !weak.expired() && !list->byName.count(key.second)) pending.push_back(key.second);
      }
    }
    for (const auto& name : pending) {
      if (filler(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags(0))) break;
    }
    return 0;
  }

  // The kernel's handle keeps the open file alive until release.
  void hand(fuse_file_info* fi, OpenFilePtr file) {
    // The number only grows, so an fh is never reused while the kernel might still use the old
    // one.
    std::lock_guard lock(handlesMu);
    fi->fh = nextHandle++;
    handles.emplace(fi->fh, std::move(file));
  }

  OpenFilePtr handleOf(const fuse_file_info* fi) {
    std::lock_guard lock(handlesMu);
    auto it = handles.find(fi->fh);
    // An fh the table does not hold fails with EBADF.
    if (it == handles.end()) fail(EBADF);
    return it->second;
  }

  OpenFilePtr takeHandle(const fuse_file_info* fi) {
    std::lock_guard lock(handlesMu);
    auto node = handles.extract(fi->fh);
    if (!node) fail(EBADF);
    // Wakes awaitReleases, which waits for the table to empty.
    handlesCv.notify_all();
    return std::move(node.mapped());
  }

  // Folders are read by libfuse itself; they are counted so unmount can
  // wait for the kernel to release them too.
  void countFolder(int change) {
    std::lock_guard lock(handlesMu);
    // Notifies for the same reason as takeHandle.
    openFolders += change;
    handlesCv.notify_all();
  }

  // The kernel releases closed files after close has returned: give those
  // releases (and the writes they send) a moment before the session ends.
  void awaitReleases(std::chrono::milliseconds grace) {
    std::unique_lock lock(handlesMu);
    // Returns once every file and folder is released or `grace` has passed, whichever comes first.
    handlesCv.wait_for(lock, grace, [&] { return handles.empty() && openFolders == 0; });
  }

  // Handles the kernel did not release before the session ended.
  void dropHandles() {
    // Swapped out under the lock, so the checks below run without handlesMu.
    std::unordered_map<std::uint64_t, OpenFilePtr> left;
    {
      std::lock_guard lock(handlesMu);
      left.swap(handles);
    }
    // Dropping these references deletes the staging files of handles held nowhere else, with
    // whatever was not sent.
    for (auto& [fh, file] : left) {
      std::lock_guard lock(file->mu);
      if (file->dirty && !file->discarded) {
        logger().error("a file still open at unmount kept writes that were not sent: " +
                       (file->item ? file->item->filename() : file->name));
      }
    }
  }

  int open(const char* path, fuse_file_info* fi) {
    // A writable open shares the item's staging file, made now if needed; a read-only open shares
    // a writer's staging file when there is one, so it sees writes in progress, and otherwise
    // reads the fetched copy.
    bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
    bool truncate = writing && (fi->flags & O_TRUNC);
    auto [parentPath, name] = splitPath(path);
    auto folder = resolveFolder(parentPath);
    OpenFilePtr file = newFile(folder, name);
    ItemPtr item;
    if (!file) {
      item = find(folder, name);
      if (!item) return -ENOENT;
      if (isFolder(*item)) return -EISDIR;
      file = writing ? openForWriting(item, truncate) : writer(item->itemIdentifier());
    }
    if (file) {
      std::lock_guard lock(file->mu);
      // Only writable files reach truncation here, since `truncate` needs a writable open and such
      // opens always yield a staging file.
      if (truncate && ::ftruncate(file->stagingFd, 0) == 0) file->dirty = true;
    } else {
      file = std::make_shared<OpenFile>();
      file->item = item;
      file->fetched = fetch(item);
    }
    // The kernel limits reads to the size it was told; when the contents
    // turn out to have another size, reads bypass that limit.
    struct stat local {};
    // When the item is listed at 100 bytes but its contents hold 120, direct_io lets reads go past
    // 100; `item` is null for files not created yet.
    if (item && ::fstat(file->readFd(), &local) == 0 &&
        static_cast<std::uint64_t>(local.st_size) != item->documentSize().value_or(0)) {
      fi->direct_io = 1;
    }
    // The kernel may keep what it read of the same contents version; a
    // file being written starts over.
    if (item) {
      std::lock_guard lock(filesMu);
      if (file->writable()) {
        lastOpenedVersion.erase(item->itemIdentifier());
      } else {
        auto& last = lastOpenedVersion[item->itemIdentifier()];
        // Opening version V a second time keeps the kernel's page cache; a new version, or any
        // open with direct_io, drops it.
        fi->keep_cache = last == item->itemVersion().contentVersion && !fi->direct_io;
        last = item->itemVersion().contentVersion;
      }
    }
    hand(fi, std::move(file));
    return 0;
  }

  // The new file exists only here until commit; `dirty` is set, so even an empty file is created
  // when it is closed; the mode from create is ignored.
  int create(const char* path, fuse_file_info* fi) {
    auto [parentPath, name] = splitPath(path);
    auto folder = resolveFolder(parentPath);
    // A name is taken when it is in the listing or pending as a new file.
    if (newFile(folder, name) || find(folder, name)) return -EEXIST;
    auto file = makeStaged();
    file->parent = folder;
    file->name = name;
    file->dirty = true;
    {
      std::lock_guard lock(filesMu);
      newFiles[{folder, name}] = file;
    }
    hand(fi, std::move(file));
    return 0;
  }

  // Reads are answered from the local file itself: libfuse moves the bytes
  // into the kernel (by splicing where it can) without copying them here.
  int readBuf(fuse_file_info* fi, fuse_bufvec** out, size_t size, off_t offset) {
    auto file = handleOf(fi);
    // Allocated with malloc because libfuse frees the returned buffer with free.
    auto* vec = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (!vec) return -ENOMEM;
    *vec = FUSE_BUFVEC_INIT(size);
    // With FUSE_BUF_FD_SEEK libfuse reads at `pos`, not at the descriptor's current position,
    // which handles sharing one descriptor depend on.
    vec->buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    vec->buf[0].fd = file->readFd();
    vec->buf[0].pos = offset;
    *out = vec;
    return 0;
  }

  int write(fuse_file_info* fi, const char* buf, size_t size, off_t offset) {
    auto file = handleOf(fi);
    return write(*file, buf, size, offset);
  }

  static int write(OpenFile& file, const char* buf, size_t size, off_t offset) {
    // Handles opened read-only have no staging file to write into.
    if (!file.writable()) return -EBADF;
    std::lock_guard lock(file.mu);
    size_t done = 0;
    // Retries short writes and EINTR until all bytes are written, then returns the count, as
    // libfuse expects of a write.
    while (done < size) {
      ssize_t n = ::pwrite(file.stagingFd, buf + done, size - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -errno;
      done += static_cast<size_t>(n);
    }
    file.dirty = true;
    return static_cast<int>(done);
  }

  // Works by handle, or by path on a pending or existing file; by path it skips fetching the
  // contents when truncating to 0.
  int truncate(const char* path, off_t size, fuse_file_info* fi) {
    OpenFilePtr file;
    bool temporary = false;
    if (fi && fi->fh) {
      file = handleOf(fi);
    } else {
      auto [parentPath, name] = splitPath(path);
      auto folder = resolveFolder(parentPath);
      file = newFile(folder, name);
      if (!file) {
        auto item = find(folder, name);
        if (!item) return -ENOENT;
        if (isFolder(*item)) return -EISDIR;
        file = openForWriting(item, size == 0);
        temporary = true;
      }
    }
    if (!file->writable()) return -EBADF;
    std::lock_guard lock(file->mu);
    // May grow the file as well as shrink it.
    if (::ftruncate(file->stagingFd, size) != 0) return -errno;
    file->dirty = true;
    // A truncate by path has no close to follow it: send it now.
    if (temporary) commitLocked(*file);
    return 0;
  }

  int flush(fuse_file_info* fi) {
    // Called when a descriptor is closed and, through fsync, on sync: errors from sending reach
    // the caller of close or fsync.
    auto file = handleOf(fi);
    if (file->writable()) commit(*file);
    return 0;
  }

  int release(fuse_file_info* fi) {
    // The handle leaves the table first, so awaitReleases sees it gone; the file itself lives on
    // through `file`.
    auto file = takeHandle(fi);
    if (file->writable()) {
      try {
        // Anything thrown here is caught, since the result of release does not reach the process.
        commit(*file);
      } catch (const FsError& e) {
        logger().error(std::string("contents written to a closed file were not taken: ") + std::strerror(e.code));
      }
    }
    return 0;
  }

  // Folders are created at once, waiting up to listingTimeout; the mode is ignored.
  int mkdir(const char* path) {
    auto [parentPath, name] = splitPath(path);
    auto folder = resolveFolder(parentPath);
    if (newFile(folder, name) || find(folder, name)) return -EEXIST;
    auto tmpl = std::make_shared<ItemTemplate>();
    tmpl->parent = folder;
    tmpl->name = name;
    tmpl->type = UTType::folder();
    tmpl->created = tmpl->modified = std::chrono::system_clock::now();
    create(tmpl, field::kFilename | field::kParentItemIdentifier, std::nullopt, settings.listingTimeout);
    return 0;
  }

  // A new file not created yet at the path: dropped without the extension.
  bool discardNewFile(const ItemIdentifier& folder, const std::string& name) {
    auto file = newFile(folder, name);
    if (!file) return false;
    std::lock_guard lock(file->mu);
    file->discarded = true;
    std::lock_guard files(filesMu);
    newFiles.erase({folder, name});
    return true;
  }

  int unlink(const char* path) {
    auto [parentPath, name] = splitPath(path);
    auto folder = resolveFolder(parentPath);
    // A pending new file is dropped locally; the extension never hears of it.
    if (discardNewFile(folder, name)) return 0;
    auto item = find(folder, name);
    if (!item) return -ENOENT;
    if (isFolder(*item)) return -EISDIR;
    remove(*item);
    return 0;
  }

  int rmdir(const char* path) {
    // The root cannot be removed; anything else must be a folder.
    auto item = resolve(path);
    if (item->itemIdentifier() == kRootContainerItemIdentifier) return -EBUSY;
    if (!isFolder(*item)) return -ENOTDIR;
    // Deleting a folder on the service takes its contents along: make sure
    // with a fresh listing that there are none.
    forgetListing(item->itemIdentifier());
    if (!listing(item->itemIdentifier())->byName.empty()) return -ENOTEMPTY;
    remove(*item);
    // Bumps the generation again, so a listing of the deleted folder fetched meanwhile is not
    // cached.
    forgetListing(item->itemIdentifier());
    return 0;
  }

  // Exchanging two entries is not supported; renaming onto the same item succeeds without a
  // request.
  int rename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    auto [fromParentPath, fromName] = splitPath(from);
    auto [toParentPath, toName] = splitPath(to);
    auto fromFolder = resolveFolder(fromParentPath);
    auto toFolder = resolveFolder(toParentPath);
    if (auto file = newFile(fromFolder, fromName)) return renameNewFile(file, fromFolder, fromName, toFolder, toName);
    auto item = find(fromFolder, fromName);
    if (!item) return -ENOENT;
    // A file target is deleted first, then the renamed item is modified.
    if (auto target = find(toFolder, toName)) {
      if (target->itemIdentifier() == item->itemIdentifier()) return 0;
      if (flags & RENAME_NOREPLACE) return -EEXIST;
      // Replacing works for files; folders stay where they are.
      if (isFolder(*target) || isFolder(*item)) return -EEXIST;
      remove(*target);
    }
    // The extension acts on one kind of change per request: the name
    // first, then the folder.
    if (toName != fromName) {
      // Moving /a/x to /b/y renames x to y inside a, then moves y from a to b.
      auto tmpl = templateOf(*item);
      tmpl->name = toName;
      item = modify(tmpl, item->itemVersion(), field::kFilename, std::nullopt, settings.listingTimeout);
      // Without an answered item the move continues from the template, which carries the new name
      // and the old version.
      if (!item) item = tmpl;
    }
    if (toFolder != fromFolder) {
      auto tmpl = templateOf(*item);
      tmpl->parent = toFolder;
      auto moved = modify(tmpl, item->itemVersion(), field::kParentItemIdentifier, std::nullopt,
                          settings.listingTimeout);
      // The move request invalidates the target folder; without an answered item, the source
      // folder is listed anew too.
      if (!moved) forgetListing(fromFolder);
    }
    return 0;
  }

  // A file not created yet only changes its name and folder here; its creation uses them.
  int renameNewFile(const OpenFilePtr& file, const ItemIdentifier& fromFolder, const std::string& fromName,
                    const ItemIdentifier& toFolder, const std::string& toName) {
    if (find(toFolder, toName) || newFile(toFolder, toName)) return -EEXIST;
    std::lock_guard lock(file->mu);
    if (file->item) return -EBUSY;  // created meanwhile; the caller sees it on retry
    file->parent = toFolder;
    file->name = toName;
    std::lock_guard files(filesMu);
    newFiles.erase({fromFolder, fromName});
    newFiles[{toFolder, toName}] = file;
    return 0;
  }

  // Only the modification time is used; the access time is ignored.
  int utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    if (tv[1].tv_nsec == UTIME_OMIT) return 0;
    Date modified = tv[1].tv_nsec == UTIME_NOW ? std::chrono::system_clock::now() : fromTimespec(tv[1]);
    OpenFilePtr file = fi && fi->fh ? handleOf(fi) : nullptr;
    ItemPtr item;
    if (!file) {
      auto [parentPath, name] = splitPath(path);
      // The root's dates cannot change; the request succeeds without effect.
      if (std::string_view(path) == "/") return 0;
      auto folder = resolveFolder(parentPath);
      file = newFile(folder, name);
      if (!file) item = find(folder, name);
      if (!file && !item) return -ENOENT;
    }
    if (file) {
      std::lock_guard lock(file->mu);
      // A file not created yet keeps the date for its creation.
      if (!file->item) {
        file->modified = modified;
        return 0;
      }
      item = file->item;
    }
    auto tmpl = templateOf(*item);
    tmpl->modified = modified;
    auto changed = modify(tmpl, item->itemVersion(), field::kContentModificationDate, std::nullopt,
                          settings.listingTimeout);
    // An open file learns the item's new version, so its next content commit is based on it.
    if (file && changed) {
      std::lock_guard lock(file->mu);
      file->item = changed;
    }
    return 0;
  }

  // ---------------------------------------------------------------------------
  // Changes announced by the extension

  void onSignal(const ItemIdentifier& container) {
    // The signaled folder's listing is dropped at once; the working set has no listing of its own,
    // so only the sync below handles it.
    if (!serving) return;
    if (container != kWorkingSetContainerItemIdentifier) forgetListing(container);
    std::weak_ptr<Impl> weak = weak_from_this();
    changesQueue->async([weak] {
      if (auto self = weak.lock()) self->guardChanges([&] { self->syncChanges(); });
    });
  }

  template <class F>
  void guardChanges(F&& work) {
    try {
      work();
    } catch (const FsError& e) {
      logger().error(std::string("changes could not be enumerated: ") + std::strerror(e.code));
      forgetAllListings();
      anchor.reset();
    } catch (const std::exception& e) {
      logger().error(std::string("changes could not be enumerated: ") + e.what());
      forgetAllListings();
      anchor.reset();
    } catch (...) {
      logger().error("changes could not be enumerated");
      forgetAllListings();
      anchor.reset();
    }
  }

  std::shared_ptr<Enumerator> workingSet() {
    std::optional<Error> error;
    auto enumerator = enumerating->enumerator(kWorkingSetContainerItemIdentifier, Request{}, &error);
    if (!enumerator) failWith(error.value_or(Error(std::string(kCocoaErrorDomain), 3328)), "working set");
    return enumerator;
  }

  // Runs on changesQueue, which is why it can write `anchor`; if the extension answers no anchor,
  // the next sync fetches one again.
  void fetchAnchor() {
    auto enumerator = workingSet();
    auto s = slot<std::optional<SyncAnchor>>();
    enumerator->currentSyncAnchor([s](std::optional<SyncAnchor> a) { s->deliver(std::move(a)); });
    anchor = s->await(settings.listingTimeout);
    enumerator->invalidate();
  }

  // Applies batch after batch until moreComing is false, advancing the anchor after each; in a
  // batch, updates go before deletions.
  void syncChanges() {
    if (!anchor) {
      // Without a starting point every listing may be out of date.
      forgetAllListings();
      fetchAnchor();
      return;
    }
    auto enumerator = workingSet();
    for (bool more = true; more;) {
      auto s = slot<ChangesReply>();
      enumerator->enumerateChanges(std::make_shared<ChangesObserver>(s), *anchor);
      auto reply = s->await(settings.listingTimeout);
      if (reply.error) {
        enumerator->invalidate();
        failWith(*reply.error, "working set changes");
      }
      for (const auto& item : reply.updated) applyItem(item);
      for (const auto& identifier : reply.deleted) removeItem(identifier);
      anchor = std::move(reply.anchor);
      more = reply.moreComing;
    }
    enumerator->invalidate();
  }

  // ---------------------------------------------------------------------------
  // Session

  void runLoop(struct fuse* f) {
    fuse_loop_config* config = fuse_loop_cfg_create();
    // At least two threads, even when settings ask for fewer.
    fuse_loop_cfg_set_max_threads(config, std::max(2u, settings.maxThreads));
    int rc = fuse_loop_mt(f, config);
    fuse_loop_cfg_destroy(config);
    // Runs after fuse_exit or after the connection was aborted.
    if (rc != 0) logger().notice("the session of " + mountPoint.string() + " ended with " + std::to_string(rc));
    {
      std::lock_guard lock(loopMu);
      loopEnded = true;
    }
    loopCv.notify_all();
  }

  bool waitLoopEnd(std::chrono::milliseconds grace) {
    std::unique_lock lock(loopMu);
    // True if the loop ended within `grace`.
    return loopCv.wait_for(lock, grace, [&] { return loopEnded; });
  }

  // Detaches the mount even while it is busy; lazily as an unprivileged user.
  void detach() {
    // EINVAL and ENOENT mean there is nothing mounted to detach.
    if (::umount2(mountPoint.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT) return;
    if (errno != EPERM) {
      logger().error("unmounting " + mountPoint.string() + " failed: " + std::strerror(errno));
      return;
    }
    // For an unprivileged user: -u unmounts, -z lazily, -q quietly.
    std::string tool = "fusermount3";
    std::vector<std::string> args{tool, "-u", "-q", "-z", mountPoint.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      logger().error("fusermount3 could not be started to unmount " + mountPoint.string());
      return;
    }
    int status = 0;
    // Waits for the helper, retrying EINTR; its exit status is not checked.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // The loop's threads notice the end of the session only after a request:
  // one is sent from a thread of its own, which a stalled session must not
  // hold up.
  void wakeLoop() {
    // The path is copied, since the detached thread can outlive this object.
    std::thread([path = mountPoint] {
      if (DIR* dir = ::opendir(path.c_str())) ::closedir(dir);
    }).detach();
  }

  // Ends a kernel connection whose session does not stop by itself; the
  // control file system is mounted for it when it is not yet.
  void abortConnection(dev_t dev) {
    const fs::path connections = "/sys/fs/fuse/connections";
    // The connection's folder is named by the device's minor number; writing to its abort file
    // ends the connection.
    auto file = connections / std::to_string(minor(dev)) / "abort";
    std::error_code ec;
    if (!fs::exists(file, ec)) ::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
    std::ofstream out(file);
    if (out) out << "1\n";
    if (!out) logger().error("the connection of " + mountPoint.string() + " could not be aborted");
  }
};

// -----------------------------------------------------------------------------
// The callbacks libfuse calls: each one enters the host here and nothing
// thrown inside gets further.

namespace {

// The user data given to fuse_new, returned again by opInit and handed back by libfuse in each
// context.
FuseHost::Impl& host() { return *static_cast<FuseHost::Impl*>(fuse_get_context()->private_data); }

template <class F>
int serve(const char* operation, const char* path, F&& work) noexcept {
  try {
    return work(host());
  } catch (const FsError& e) {
    return -e.code;
  } catch (const std::exception& e) {
    logger().error(std::string(operation) + " " + (path ? path : "") + " failed: " + e.what());
  } catch (...) {
    logger().error(std::string(operation) + " " + (path ? path : "") + " failed");
  }
  return -EIO;
}

void* opInit(fuse_conn_info* conn, fuse_config* cfg) {
  // Splice is requested only where the kernel supports it.
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  auto& h = host();
  cfg->entry_timeout = h.settings.kernelCacheSeconds;
  // The kernel caches names and attributes for kernelCacheSeconds.
  cfg->attr_timeout = h.settings.kernelCacheSeconds;
  // Missing names are not cached, so an item the extension adds shows at the next lookup.
  cfg->negative_timeout = 0;
  // Unlinking removes the file at once, even while it is still open, instead of hiding it under a
  // temporary name.
  cfg->hard_remove = 1;
  // Every callback gets a path.
  cfg->nullpath_ok = 0;
  return &h;
}

// Built once by an immediately invoked lambda; lambdas without captures convert to the C function
// pointers libfuse takes.
const fuse_operations kOperations = [] {
  fuse_operations ops{};
  ops.init = opInit;
  ops.getattr = [](const char* path, struct stat* st, fuse_file_info* fi) {
    return serve("getattr", path, [&](FuseHost::Impl& h) { return h.getattr(path, st, fi); });
  };
  ops.readdir = [](const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
                   fuse_readdir_flags flags) {
    return serve("readdir", path, [&](FuseHost::Impl& h) { return h.readdir(path, buf, filler, flags); });
  };
  ops.open = [](const char* path, fuse_file_info* fi) {
    return serve("open", path, [&](FuseHost::Impl& h) { return h.open(path, fi); });
  };
  ops.create = [](const char* path, mode_t, fuse_file_info* fi) {
    return serve("create", path, [&](FuseHost::Impl& h) { return h.create(path, fi); });
  };
  ops.read_buf = [](const char* path, fuse_bufvec** out, size_t size, off_t offset, fuse_file_info* fi) {
    return serve("read", path, [&](FuseHost::Impl& h) { return h.readBuf(fi, out, size, offset); });
  };
  ops.write = [](const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return serve("write", path,
                 [&](FuseHost::Impl& h) { return h.write(fi, buf, size, offset); });
  };
  ops.truncate = [](const char* path, off_t size, fuse_file_info* fi) {
    return serve("truncate", path, [&](FuseHost::Impl& h) { return h.truncate(path, size, fi); });
  };
  ops.flush = [](const char* path, fuse_file_info* fi) {
    return serve("flush", path, [&](FuseHost::Impl& h) { return h.flush(fi); });
  };
  ops.fsync = [](const char* path, int, fuse_file_info* fi) {
    // Sync sends staged contents the way flush does.
    return serve("fsync", path, [&](FuseHost::Impl& h) { return h.flush(fi); });
  };
  ops.release = [](const char* path, fuse_file_info* fi) {
    return serve("release", path, [&](FuseHost::Impl& h) { return h.release(fi); });
  };
  ops.opendir = [](const char* path, fuse_file_info*) {
    // The count lets unmount wait for folder releases too.
    return serve("opendir", path, [&](FuseHost::Impl& h) {
      h.countFolder(1);
      return 0;
    });
  };
  ops.releasedir = [](const char* path, fuse_file_info*) {
    return serve("releasedir", path, [&](FuseHost::Impl& h) {
      h.countFolder(-1);
      return 0;
    });
  };
  ops.mkdir = [](const char* path, mode_t) {
    return serve("mkdir", path, [&](FuseHost::Impl& h) { return h.mkdir(path); });
  };
  ops.unlink = [](const char* path) {
    return serve("unlink", path, [&](FuseHost::Impl& h) { return h.unlink(path); });
  };
  ops.rmdir = [](const char* path) {
    return serve("rmdir", path, [&](FuseHost::Impl& h) { return h.rmdir(path); });
  };
  ops.rename = [](const char* from, const char* to, unsigned int flags) {
    return serve("rename", from, [&](FuseHost::Impl& h) { return h.rename(from, to, flags); });
  };
  ops.utimens = [](const char* path, const timespec tv[2], fuse_file_info* fi) {
    return serve("utimens", path, [&](FuseHost::Impl& h) { return h.utimens(path, tv, fi); });
  };
  ops.statfs = [](const char*, struct statvfs* st) {
    *st = {};
    st->f_bsize = st->f_frsize = 4096;
    st->f_namemax = 255;
    return 0;
  };
  return ops;
}();

Error mountError(int code, const std::string& description) {
  return Error::withDescription(kPOSIXErrorDomain, code, description);
}

}  // namespace

// -----------------------------------------------------------------------------

FuseHost::FuseHost(Domain domain, std::shared_ptr<ReplicatedExtension> extension,
                   std::shared_ptr<Enumerating> enumerating, std::shared_ptr<CustomAction> actions,
                   fs::path mountPoint, Settings settings)
    : impl_(std::make_shared<Impl>(std::move(domain), std::move(extension), std::move(enumerating),
                                   std::move(actions), std::move(mountPoint), std::move(settings))) {}

// Unmounting is a no-op when nothing is mounted.
FuseHost::~FuseHost() { unmount(); }

const fs::path& FuseHost::mountPoint() const { return impl_->mountPoint; }
const Domain& FuseHost::domain() const { return impl_->domain; }

bool FuseHost::isMounted() const {
  std::lock_guard lock(impl_->lifecycleMu);
  return impl_->session != nullptr;
}

// Checks, in order: not mounted yet, an extension to serve, a usable /dev/fuse, and a mount point
// that exists, is a folder and has nothing mounted on it yet.
std::optional<Error> FuseHost::mount() {
  auto& h = *impl_;
  std::lock_guard lock(h.lifecycleMu);
  const std::string where = h.mountPoint.string();
  if (h.session) return mountError(EBUSY, where + " is mounted already");
  if (!h.extension || !h.enumerating) return mountError(EINVAL, "no extension to serve " + where);
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    // A missing /dev/fuse is reported as ENODEV.
    int code = errno == ENOENT ? ENODEV : errno;
    return mountError(code, std::string("/dev/fuse cannot be used: ") + std::strerror(errno));
  }
  std::error_code ec;
  fs::create_directories(h.mountPoint, ec);
  if (ec) return mountError(ec.value(), "the mount point " + where + " cannot be created: " + ec.message());
  struct stat here {}, above {};
  if (::stat(where.c_str(), &here) != 0) {
    // ENOTCONN on stat is reported as EBUSY.
    return mountError(errno == ENOTCONN ? EBUSY : errno, where + " cannot be used: " + std::strerror(errno));
  }
  if (!S_ISDIR(here.st_mode)) return mountError(ENOTDIR, where + " is not a folder");
  // A mount point on another device than its parent is itself mounted on.
  if (::stat((h.mountPoint / "..").c_str(), &above) == 0 && above.st_dev != here.st_dev) {
    return mountError(EBUSY, "something is mounted at " + where + " already");
  }
  auto temporary = Manager(h.domain).temporaryDirectoryURL();
  h.domainTemporaryDirectory.reset();
  if (temporary) h.domainTemporaryDirectory = *temporary;
  if (h.settings.stagingDirectory) {
    h.stagingDirectory = *h.settings.stagingDirectory;
    fs::create_directories(h.stagingDirectory, ec);
    if (ec) return mountError(ec.value(), "the staging folder cannot be created: " + ec.message());
  } else {
    // Without a staging folder in the settings, the domain's temporary directory is required.
    if (!temporary) return temporary.error();
    h.stagingDirectory = *temporary;
  }
  h.uid = ::getuid();
  h.gid = ::getgid();
  h.mountedAt = std::chrono::system_clock::now();
  // A fresh session starts with no pending waits and no cached listings.
  h.waits->reset();
  h.forgetAllListings();

  // default_permissions makes the kernel enforce the modes fill reports.
  std::vector<std::string> args{"corvane-drive", "-o", "fsname=corvane,subtype=corvane,default_permissions"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse* session = fuse_new(&fargs, &kOperations, sizeof kOperations, &h);
  fuse_opt_free_args(&fargs);
  if (!session) return mountError(EINVAL, "the FUSE session for " + where + " could not be set up");
  // Cleared so a failure that sets no errno is reported as EPERM.
  errno = 0;
  if (fuse_mount(session, where.c_str()) != 0) {
    int code = errno ? errno : EPERM;
    fuse_destroy(session);
    return mountError(code, "mounting " + where + " failed: " + std::strerror(code));
  }
  h.session = session;
  {
    std::lock_guard loopLock(h.loopMu);
    h.loopEnded = false;
  }
  // The loop thread refers to `h` by reference; unmount joins it before the session goes away.
  h.loop = std::thread([&h, session] { h.runLoop(session); });
  // The kernel connection's number, to abort it when unmounting stalls.
  struct stat mounted {};
  if (::stat(where.c_str(), &mounted) == 0) h.device = mounted.st_dev;

  std::weak_ptr<Impl> weak = impl_;
  // Signals for other domains are ignored; a host already gone is skipped through the weak
  // pointer.
  h.signalToken = host::addSignalHandler([weak](const Domain& domain, const ItemIdentifier& container) {
    auto self = weak.lock();
    if (self && domain.identifier == self->domain.identifier) self->onSignal(container);
  });
  // The first anchor is fetched in the background; a signal that arrives before it starts a sync
  // that clears every listing and fetches the anchor itself.
  h.changesQueue->async([weak] {
    if (auto self = weak.lock()) self->guardChanges([&] { self->fetchAnchor(); });
  });
  h.serving = true;
  logger().info("mounted " + h.domain.identifier + " at " + where);
  return std::nullopt;
}

void FuseHost::unmount() {
  // The order matters: signals stop, the kernel gets releaseGrace to release closed files so their
  // writes are sent, pending waits are cancelled, the loop is told to exit and woken, and a loop
  // that does not end within unmountGrace gets its mount detached and its connection aborted.
  auto& h = *impl_;
  std::lock_guard lock(h.lifecycleMu);
  if (!h.session) return;
  h.serving = false;
  host::removeSignalHandler(h.signalToken);
  // Before cancelAll, so commits from late releases can still reach the extension.
  h.awaitReleases(h.settings.releaseGrace);
  h.waits->cancelAll();
  fuse_exit(h.session);
  h.wakeLoop();
  if (!h.waitLoopEnd(h.settings.unmountGrace)) {
    logger().error("the session of " + h.mountPoint.string() + " does not end; aborting its connection");
    h.detach();
    if (h.device) h.abortConnection(*h.device);
  }
  h.loop.join();
  // After the join, no callback can still touch the handles.
  h.dropHandles();
  h.detach();
  // Closes the device: files still open in the mount fail from now on
  // instead of waiting for answers that no longer come.
  fuse_unmount(h.session);
  fuse_destroy(h.session);
  h.session = nullptr;
  h.device.reset();
  logger().info("unmounted " + h.mountPoint.string());
}

}  // namespace platform::fileprovider::fuse
