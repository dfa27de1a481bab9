// The FUSE host's state, shared by its layers:
//   mount.cpp        mount lifecycle (detach a dead mount, mount, unmount once)
//   session.cpp      the kernel's requests by inode, answered through the
//                    operations by path (inodes.h: the inode numbers)
//   operations.cpp   the file system operations (thin: translate, never wait
//                    on the network for a write)
//   item_table.cpp   folder listings by name (as the service compares names)
//                    and the changes the extension announces
//   contents.cpp     reading: one fetch per item version into the content store
//   write_back.cpp   local changes: journaled at close, sent afterwards,
//                    retried, checked after a lost answer, recovered if refused
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "content_store.h"
#include "inodes.h"
#include "journal.h"
#include "platform/dispatch.h"
#include "platform/fileprovider_fuse.h"
#include "waits.h"

namespace platform::fileprovider::fuse {

namespace detail {

using Clock = std::chrono::steady_clock;

const Logger& logger();
[[noreturn]] void fail(int code);
[[noreturn]] void failWith(const Error& error, std::string_view what);
// Whether a failed request may succeed later (the service unreachable or
// busy, a time-out, a login needed); anything else is a refusal for good.
bool isTransient(const Error& error);
bool isFolder(const Item& item);
std::shared_ptr<ItemTemplate> templateOf(const Item& item);
std::shared_ptr<ItemTemplate> rootItem();
timespec toTimespec(Date date);
Date fromTimespec(const timespec& ts);
std::pair<std::string, std::string> splitPath(std::string_view path);
bool isInside(const std::filesystem::path& file, const std::filesystem::path& folder);

// A folder made in the mount has a local identifier until the service
// created it: its files wait for it under that identifier.
ItemIdentifier localFolderId(std::int64_t seq);
bool isLocalFolderId(const ItemIdentifier& identifier);

// A name as the service compares names: letter case does not count.
std::string foldedName(std::string_view name);
// Whether a path of the mount names this folder or a place inside it, names
// compared as the service compares them.
bool isSameOrWithin(std::string_view path, std::string_view folder);

// A folder's items by folded served name, immutable once built.
struct Listing {
  std::map<std::string, ItemPtr> byName;
  Clock::time_point fetched;
};
using ListingPtr = std::shared_ptr<const Listing>;

// A folder being enumerated: its items as they arrive, for readers that go
// along, and the listing it ends in.
struct Enumeration {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ItemPtr> items;  // guarded by mu; the first pass, in the order they came
  bool streamed = false;            // guarded by mu; the first pass ended
  std::optional<int> streamError;  // guarded by mu; an errno, when the first pass failed
  ListingPtr streamedListing;      // guarded by mu; the first pass as kept, if it was
  bool done = false;               // guarded by mu
  ListingPtr listing;              // guarded by mu; once done without error
  std::optional<int> error;        // guarded by mu; an errno
};
using EnumerationPtr = std::shared_ptr<Enumeration>;

// A file with local contents: written in the mount, or open for writing;
// or a folder made in the mount that the service does not have yet.
// Guarded by Impl::nodesMu unless noted.
struct Node {
  bool folder = false;           // a new folder (no contents)
  ItemIdentifier localId;        // a new folder's local identifier
  ItemPtr item;                  // nothing for a new file the service does not have yet
  ItemIdentifier parent;         // where a new file shows
  std::string name;              // its served name
  LocalFilePtr contents;         // local contents; nothing until first needed
  std::mutex materializing;      // held while the contents are made (not under nodesMu)
  int writers = 0;
  bool dirty = false;            // written since the last journal record
  std::uint64_t edits = 0;       // journal records so far
  std::optional<Date> modified;  // a date set locally
  std::int64_t seq = 0;          // its change in the journal; 0 for none (a folder's once it landed)
  bool discarded = false;        // removed in the mount while its change was under way
  Clock::time_point quietSince;  // when its last writer closed
  // A file renamed over another while open: the node that took its place,
  // where its open handles read and write from then on.
  std::shared_ptr<Node> successor;
};
using NodePtr = std::shared_ptr<Node>;
// The node that stands for `node` now: itself, or the one that took its
// place when it was renamed over another file (call under Impl::nodesMu).
inline NodePtr currentNode(NodePtr node) {
  while (node && node->successor) node = node->successor;
  return node;
}

// What a name in a folder shows: an item of the service, a local file, or both.
struct Entry {
  ItemPtr item;
  NodePtr node;
};
// Whether it shows a folder: one of the service, or one made here (a
// node's kind never changes, so no lock is needed).
inline bool isFolder(const Entry& entry) {
  return (entry.item && isFolder(*entry.item)) || (entry.node && entry.node->folder);
}

// One row of a folder as the kernel is shown it.
struct DirRow {
  std::string name;
  struct stat st;
  ItemIdentifier item;  // empty for a file the service does not have yet
};

// A folder as one open handle reads it: rows from a kept listing at once,
// or from an enumeration as its pages arrive.
struct DirReading {
  std::mutex mu;  // held while the rows are read or grow
  ItemIdentifier folder;
  std::chrono::steady_clock::time_point started;
  std::size_t localState = 0;  // of the folder's local files when the reading started
  ListingPtr source;           // the kept listing the rows are, once complete (if they are one)
  EnumerationPtr enumeration;  // while rows still come from it
  std::size_t taken = 0;       // its items made rows so far
  std::unordered_set<std::string> shown;  // folded names
  std::vector<DirRow> rows;
  bool complete = false;
};

// Contents being fetched, readable while they arrive (contents.cpp).
struct Growing;
struct Fetch;

// An open file: its node (files with local contents) and/or read-only
// contents (a kept copy in the content store, or one still arriving).
struct Handle {
  NodePtr node;
  ItemPtr item;
  LocalFilePtr file;
  std::shared_ptr<Growing> growing;
  bool writable = false;
  std::uint64_t ino = 0;  // the inode it was opened as; guarded by Impl::handlesMu
};
using HandlePtr = std::shared_ptr<Handle>;

// A change of the journal as the write-back queue holds it.
struct Queued {
  PendingChange change;
  NodePtr node;               // create and modify
  Clock::time_point due;      // not before (retries)
  bool inFlight = false;
  bool verify = false;        // its answer was lost: check the service first
  std::uint64_t token = 0;    // tells the answer of the current attempt
  std::uint64_t edits = 0;    // the node's edits the attempt carries
  LocalFilePtr sent;          // the contents the attempt carries
  bool large = false;         // counted in Impl::inFlightLarge
  bool small = false;         // counted in Impl::inFlightSmall
  bool retrying = false;      // its last attempt failed for now (the service could not be reached)
  Clock::time_point deadline;
};

struct ChangeReply {
  ItemPtr item;
  std::optional<Error> error;
};

struct FetchReply {
  LocalFilePtr file;
  std::optional<Error> error;
};

// Reads `size` bytes at `offset` of `file` into memory the buffer vector
// owns, for contents whose descriptor may be closed before libfuse has sent
// the reply; answers 0 or a negated errno.
int copyOut(const LocalFile& file, size_t size, off_t offset, fuse_bufvec** out);

}  // namespace detail

struct FuseHost::Impl : std::enable_shared_from_this<FuseHost::Impl> {
  using Clock = detail::Clock;
  Impl(Domain d, std::shared_ptr<ReplicatedExtension> e, std::shared_ptr<Enumerating> en,
       std::shared_ptr<CustomAction> a, std::filesystem::path mp, Settings s);

  const Domain domain;
  const std::shared_ptr<ReplicatedExtension> extension;
  const std::shared_ptr<Enumerating> enumerating;
  const std::shared_ptr<CustomAction> actions;
  const std::filesystem::path mountPoint;
  const Settings settings;
  const dispatch::QueuePtr changesQueue;
  const std::shared_ptr<detail::Waits> waits = std::make_shared<detail::Waits>();

  // Set while mounted; read by the callbacks, which run only then.
  std::filesystem::path cacheDirectory;
  std::filesystem::path recoveryDirectory;
  std::optional<std::filesystem::path> domainTemporaryDirectory;
  std::unique_ptr<detail::ContentStore> store;
  std::unique_ptr<detail::Journal> journal;
  uid_t uid = 0;
  gid_t gid = 0;
  Date mountedAt;

  // ---- mount.cpp: lifecycle
  mutable std::mutex lifecycleMu;
  struct fuse_session* session = nullptr;  // guarded by lifecycleMu
  std::thread loop;                // guarded by lifecycleMu
  std::optional<dev_t> device;     // guarded by lifecycleMu
  int signalToken = 0;             // guarded by lifecycleMu
  std::atomic<bool> serving{false};
  std::mutex loopMu;
  std::condition_variable loopCv;
  bool loopEnded = false;  // guarded by loopMu

  std::optional<Error> mount();
  void unmount();
  std::optional<Error> prepareStorage();
  void removeLeftovers();
  void runLoop(struct fuse_session* se);
  bool waitLoopEnd(std::chrono::milliseconds grace);
  void detach();
  void wakeLoop();
  void abortConnection(dev_t dev);

  // ---- item_table.cpp: listings and announced changes
  std::mutex cacheMu;
  std::map<ItemIdentifier, detail::ListingPtr> listings;  // guarded by cacheMu
  std::uint64_t generation = 0;                           // guarded by cacheMu
  std::optional<SyncAnchor> anchor;                       // only touched on changesQueue

  std::map<ItemIdentifier, detail::EnumerationPtr> enumerations;  // guarded by cacheMu

  // The folder's items, page after page; `onItems` sees them as they come.
  std::vector<ItemPtr> enumerateFolder(const ItemIdentifier& container, std::chrono::milliseconds timeout,
                                       const std::function<void(const std::vector<ItemPtr>&)>& onItems = {});
  detail::ListingPtr listing(const ItemIdentifier& container);
  // A kept listing still fresh, or else the enumeration bringing one
  // (started unless one is running).
  std::pair<detail::ListingPtr, detail::EnumerationPtr> listingOrEnumeration(const ItemIdentifier& container);
  void runEnumeration(const ItemIdentifier& container, const detail::EnumerationPtr& enumeration);
  void forgetListing(const ItemIdentifier& container);
  void forgetAllListings();
  void applyItem(const ItemPtr& item);
  // The listings only (callable with nodesMu held).
  void applyToListings(const ItemPtr& item);
  void removeItem(const ItemIdentifier& identifier);
  void removeItemLocked(const ItemIdentifier& identifier);
  ItemPtr find(const ItemIdentifier& container, const std::string& name);
  ItemPtr resolve(std::string_view path);
  ItemIdentifier resolveFolder(std::string_view path);
  void onSignal(const ItemIdentifier& container);
  void guardChanges(const std::function<void()>& work);
  std::shared_ptr<Enumerator> workingSet();
  void fetchAnchor();
  void syncChanges();

  // ---- contents.cpp: one fetch per item version
  std::mutex fetchMu;
  std::map<std::pair<ItemIdentifier, Bytes>, std::shared_ptr<detail::Fetch>> fetches;  // guarded by fetchMu
  std::map<ItemIdentifier, Bytes> lastOpenedVersion;  // guarded by fetchMu

  // The whole contents of the item's version (fetched when not kept).
  detail::LocalFilePtr contentsOf(const ItemPtr& item);
  // For reading only: the kept contents, or, while a fetch is under way,
  // the bytes that already arrived (the rest is waited for as it is read).
  void openForReading(const ItemPtr& item, detail::Handle& handle);
  int readGrowing(detail::Growing& growing, fuse_bufvec** out, size_t size, off_t offset);
  std::shared_ptr<detail::Fetch> fetchOf(const ItemPtr& item, detail::LocalFilePtr& kept);
  void fetched(const std::pair<ItemIdentifier, Bytes>& key, std::optional<std::filesystem::path> url,
               std::optional<Error> error);

  // ---- write_back.cpp: local contents and the queue of changes
  mutable std::mutex nodesMu;
  std::condition_variable queueCv;  // with nodesMu: the queue changed
  std::condition_variable writeBackCv;  // with nodesMu: the loop has work before writeBackWake
  Clock::time_point writeBackWake = Clock::time_point::min();  // guarded by nodesMu; min() while the loop is not waiting
  std::map<ItemIdentifier, detail::NodePtr> nodesByItem;                       // guarded by nodesMu
  std::map<std::pair<ItemIdentifier, std::string>, detail::NodePtr> newNodes;  // guarded by nodesMu; (folder, folded name)
  std::set<ItemIdentifier> hidden;                  // guarded by nodesMu; items whose removal is queued
  // Items removed lately, until a listing fetched before the removal can no
  // longer show them (guarded by nodesMu).
  std::map<ItemIdentifier, Clock::time_point> removedLately;
  bool hiddenLocked(const ItemIdentifier& identifier) const;
  void noteRemovedLocked(const ItemIdentifier& identifier);
  // Folders made here that the service does not have yet, by local
  // identifier (their nodes are in newNodes too).
  std::map<ItemIdentifier, detail::NodePtr> localFolders;  // guarded by nodesMu
  // Where folders made here landed: local identifier -> the service's.
  std::map<ItemIdentifier, ItemIdentifier> landedFolders;  // guarded by nodesMu
  std::map<std::int64_t, detail::Queued> queue;     // guarded by nodesMu; by seq
  unsigned inFlight = 0;                            // guarded by nodesMu
  unsigned inFlightLarge = 0;                       // guarded by nodesMu; of them, uploads of large files
  unsigned inFlightSmall = 0;                       // guarded by nodesMu; of them, uploads of small files
  std::uint64_t nextToken = 1;                      // guarded by nodesMu
  bool stopping = false;                            // guarded by nodesMu
  std::thread writeBackThread;
  // The dates of the versions this mount sent. The service dates a version
  // by its arrival; programs here saw the date of their last write (or the
  // one they set) and keep seeing it, or an editor takes its own save for a
  // change made elsewhere, and a copy that kept dates seems changed.
  struct SentDate {
    Bytes contentVersion;
    Date modified;
  };
  mutable std::mutex sentDatesMu;
  std::map<ItemIdentifier, SentDate> sentDates;  // guarded by sentDatesMu
  void rememberSentDate(const Item& item, Date modified);

  void startWriteBack();
  void stopWriteBack();
  void resumeJournal();
  void writeBackLoop();
  detail::Entry lookup(const ItemIdentifier& folder, const std::string& name);
  detail::NodePtr newNodeLocked(const ItemIdentifier& folder, const std::string& name);
  // The folder as it is known now: the service's identifier of a local
  // folder that landed meanwhile, else the folder itself.
  ItemIdentifier currentFolderLocked(const ItemIdentifier& folder) const;
  // The change a new entry of the folder waits for: a local folder's create; else 0.
  std::int64_t folderSeqLocked(const ItemIdentifier& folder) const;
  // The node of a folder made here, from its journaled create, shown in its
  // parent at once.
  detail::NodePtr addLocalFolderLocked(const detail::PendingChange& create);
  // A local folder as an item (for paths and rights).
  ItemPtr localFolderItemLocked(const detail::Node& node) const;
  // Whether the change waits for another one (its folder) to land.
  bool waitsLocked(const detail::Queued& q) const;
  void folderLandedLocked(detail::Queued& q, const ItemPtr& item);
  void recoverFolderLocked(detail::Queued& q, const Error& error);
  detail::NodePtr nodeForItemLocked(const ItemPtr& item);
  void materialize(const detail::NodePtr& node, bool empty);
  void record(const detail::NodePtr& node);
  // fsync: the node's contents and its journal entry on the disk.
  void syncNode(const detail::NodePtr& node);
  void recordLocked(const detail::NodePtr& node);
  void releaseWriter(const detail::NodePtr& node);
  // Wakes whoever waits on the queue; the loop only when a change may go
  // (at `sendable`) before it would look again by itself.
  void queueChangedLocked(Clock::time_point sendable = Clock::time_point::min());
  // Waits on the queue while `busy` holds, at most `contentTimeout` (and
  // not past an unmount); whether it still holds.
  bool awaitQueueLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& busy);
  // By value: the caller's pointer may be one of the maps these erase from.
  void dropNodeLocked(detail::NodePtr node);
  void discardLocked(detail::NodePtr node);
  detail::NodePtr detachWritersLocked(const detail::NodePtr& node);
  detail::NodePtr nodeOf(const detail::Handle& handle);
  void queueRemoveLocked(const ItemPtr& item, std::int64_t after);
  bool eligibleLocked(const detail::Queued& q, Clock::time_point now) const;
  // An attempt ended (answered or given up).
  void endFlightLocked(detail::Queued& q);
  // Whether one more change like `q` may be under way now: small uploads
  // have a limit of their own beside the one of all other changes.
  bool roomForLocked(const detail::Queued& q) const;
  void send(std::int64_t seq);
  struct Verdict;
  Verdict verify(const detail::PendingChange& change, std::uint64_t size);
  void answered(std::int64_t seq, std::uint64_t token, detail::ChangeReply reply);
  void landedLocked(detail::Queued& q, const ItemPtr& item);
  void retryLocked(detail::Queued& q, const Error& error);
  void recoverLocked(detail::Queued& q, const Error& error);
  void eraseLocked(std::int64_t seq);
  void journalLocked(const detail::Queued& q);
  bool settledLocked() const;
  bool waitForPendingChanges(std::chrono::milliseconds timeout);
  void journalOpenWriters();
  void fillNodeLocked(const detail::Node& node, struct stat* st) const;

  // ---- requests to the extension (item_table.cpp)
  template <class T>
  std::shared_ptr<detail::Waits::Slot<T>> slot() {
    return detail::Waits::slot<T>(waits);
  }
  ItemPtr modify(std::shared_ptr<ItemTemplate> tmpl, ItemVersion base, ItemFields fields,
                 std::chrono::milliseconds timeout);
  void remove(const Item& item);
  ItemPtr afterChange(ItemPtr item, const ItemIdentifier& folder);

  // ---- session.cpp: inode numbers and open folders
  detail::Inodes inodes;
  const dispatch::QueuePtr kernelQueue;  // tells the kernel what changed elsewhere, in order
  std::mutex notifyMu;
  struct fuse_session* notifySession = nullptr;  // guarded by notifyMu; set while serving

  // The kernel forgets the names of these items (removed or changed
  // elsewhere) and what it keeps of these folders; asynchronously, since a
  // request under way may hold the folder the kernel must lock.
  void invalidateKernel(std::vector<ItemIdentifier> entries, std::vector<ItemIdentifier> folders);
  std::mutex foldersMu;
  // The rows an open folder was read as, by its handle.
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::DirReading>> folders;  // guarded by foldersMu
  std::uint64_t nextFolder = 1;                                                   // guarded by foldersMu
  // What the kernel was last shown of each folder it read to the end.
  struct KernelFolder {
    detail::ListingPtr listing;
    std::size_t localState = 0;
    Clock::time_point readAt;
  };
  std::unordered_map<std::uint64_t, KernelFolder> kernelFolders;  // guarded by foldersMu

  // ---- operations.cpp
  std::mutex handlesMu;
  std::condition_variable handlesCv;
  std::unordered_map<std::uint64_t, detail::HandlePtr> handles;  // guarded by handlesMu
  std::uint64_t nextHandle = 1;                                  // guarded by handlesMu
  int openFolders = 0;                                           // guarded by handlesMu

  void fill(const Item& item, struct stat* st) const;
  void fillEntry(const detail::Entry& entry, struct stat* st) const;
  void hand(fuse_file_info* fi, detail::HandlePtr handle);
  detail::HandlePtr handleOf(const fuse_file_info* fi);
  detail::HandlePtr takeHandle(const fuse_file_info* fi);
  void setHandleInode(const fuse_file_info* fi, std::uint64_t ino);
  // An open handle of the inode (a writable one if there is), 0 for none.
  std::uint64_t handleOfInode(std::uint64_t ino);
  void countFolder(int change);
  void awaitReleases(std::chrono::milliseconds grace);
  void dropHandles();
  // `identifier`, when given, learns the item shown (empty for a new file).
  int getattr(const char* path, struct stat* st, fuse_file_info* fi, ItemIdentifier* identifier = nullptr);
  std::shared_ptr<detail::DirReading> readdir(const char* path);
  // Makes rows until there are `want` or the folder is complete; waits for
  // the listing's pages only when `wait`. Fails with the listing's error.
  void readRows(detail::DirReading& reading, std::size_t want, bool wait);
  // `localFiles`: whether the folder holds new local files (which hide
  // items of their name).
  void addRowLocked(detail::DirReading& reading, const ItemPtr& item, const std::string& folded, bool localFiles);
  bool hasNewFilesLocked(const ItemIdentifier& folder) const;
  void addNewFilesLocked(detail::DirReading& reading);
  // What the names of a folder depend on here: its kept listing (if fresh)
  // and the state of the local files in it.
  std::pair<detail::ListingPtr, std::size_t> folderState(const ItemIdentifier& folder);
  std::size_t localStateLocked(const ItemIdentifier& folder) const;
  int open(const char* path, fuse_file_info* fi);
  // The folder at `parentPath` when the user may add `name` to it; else
  // -ENOTDIR, -EACCES or -EEXIST.
  int folderForNewEntry(std::string_view parentPath, const std::string& name, ItemPtr& folder);
  int create(const char* path, fuse_file_info* fi);
  int readBuf(fuse_file_info* fi, fuse_bufvec** out, size_t size, off_t offset);
  int write(fuse_file_info* fi, const char* buf, size_t size, off_t offset);
  int truncate(const char* path, off_t size, fuse_file_info* fi);
  int fallocate(fuse_file_info* fi, int mode, off_t offset, off_t length);
  int flush(fuse_file_info* fi);
  int fsync(fuse_file_info* fi);
  int release(fuse_file_info* fi);
  int mkdir(const char* path);
  int unlink(const char* path);
  int rmdir(const char* path);
  int rename(const char* from, const char* to, unsigned int flags);
  int renameOver(const detail::Entry& source, const detail::Entry& target);
  int moveItem(const ItemPtr& item, const ItemIdentifier& toFolder, const std::string& toName);
  int utimens(const char* path, const timespec tv[2], fuse_file_info* fi);
  int statfs(struct statvfs* st);
};

const fuse_lowlevel_ops& sessionOperations();

}  // namespace platform::fileprovider::fuse
