// The FUSE host's state, shared by its layers:
//   mount.cpp        mount lifecycle (detach a dead mount, mount, unmount once)
//   session.cpp      the kernel's requests by inode, answered through the
//                    operations by path (inodes.h: the inode numbers)
//   operations.cpp   the file system operations (thin: translate, never wait
//                    on the network for a write)
//   metadata.cpp     mkdir, unlink, rmdir, rename and move, and the requests
//                    to the extension they make
//   item_table.cpp   folder listings by name (as the service compares names)
//   announced_changes.cpp  the changes the extension announces, applied to
//                    the listings
//   basics.cpp       names, dates, paths and failures every layer uses
//   contents.cpp     reading: one fetch per item version into the content store
//   local_nodes.cpp  files written and folders made in the mount
//   write_back_queue.cpp  WriteBackQueue (write_back_queue.h): local changes
//                    journaled at close, sent afterwards by its thread,
//                    retried, recovered if refused
//   write_back_intake.cpp  what the operations and the local nodes tell the
//                    queue (a save, a rename, a removal, a new folder ...)
//   settling.cpp     Settling (settling.h): what a change's end does: the
//                    check acted on, a landing, a conflict found late
//                    settled, work whose item went
//   host_access.cpp  HostView (host_view.h): what the queue and its rules
//                    ask of the host
//   verdict.cpp      ChangeCheck (verdict.h): the check of a change against
//                    the service before it is sent, through ServiceView
//   recovery.cpp     the recovery folder, and Recovering (recovery.h): what
//                    the service refused for good goes there
//   journal_replay.cpp  the queue resumed from the journal at start
//
// Locks, and the order they nest in (an outer one may be held while an inner
// one is taken, never the other way round). Every mutex below is a
// detail::Mutex; what it guards carries CORVANE_GUARDED_BY, a function that
// needs it held CORVANE_REQUIRES and the suffix "Locked"; clang checks them
// (CORVANE_THREAD_SAFETY).
//
//   lifecycleMu   mount and unmount, outermost. Unmount joins threads that
//                 call the extension while holding it; no such thread takes it.
//   Node::materializing  one node's contents being made (a fetch may run
//                 under it); taken before nodes.mu, never under it.
//   DirReading::mu  one open folder's rows; taken before Enumeration::mu and
//                 nodes.mu (never both at once).
//   nodes.mu      LocalNodes (local_nodes.h): the node table, every Node
//                 field, hidden and lately removed items; and the entries,
//                 counters and wake-up of the WriteBackQueue (whether a change
//                 may go depends on its node; the queue knows the lock as
//                 nodes_.mu). Inside it only:
//       cacheMu       listings and enumerations (applyToListings,
//                     removeItemLocked, the generation in lookup and readdir)
//       sentDatesMu   dates of the versions sent (fill)
//       Journal::mu_  the journal's database (journalLocked, recordLocked)
//       ContentStore::mu_  the store's index (a copy for a new writer)
//   fetchMu       fetches under way; ContentStore::mu_ inside it.
//   handlesMu, foldersMu, loopMu, FolderDates::mu_, Enumeration::mu,
//   Growing::mu, Waits, KernelNotes::mu_: leaves, nothing is taken under them.
//
// The kernel and the host wait on each other, and the waits must never close
// into a cycle. A program's request holds the kernel's lock of its folder
// (and of the entry) until it is answered: rmdir, unlink, rename, create and
// mkdir the folder's lock, a listing holds it shared. A notice to the kernel
// that drops a name or a folder's cached contents (libfuse's
// notify_inval_entry, notify_inval_inode) takes that lock, so it waits for
// every request of that folder under way. Hence:
//   - notices are made on the notices' thread only (KernelNotes,
//     kernel_notes.h), with no host lock held, never while answering a
//     request; everyone else posts them (invalidateKernel), which never waits;
//   - no request, and no lock a request takes, ever waits on that thread:
//     nothing is ever needed of a notice for a request to be answered (the
//     kernel's names time out after kernelCacheSeconds anyway), and the
//     write-back, which requests wait on (a rename of a folder on its way),
//     only posts them;
//   - only the unmount waits on it, with a grace: a notice still waiting
//     then (a program whose request the session will not answer any more)
//     is ended by aborting the connection, which answers every request.
// Checked at run time: a notice made with a host lock held or on a request's
// thread, or a request that waits on the notices' thread, is reported by
// kernelRuleBroken (an assertion in builds with assertions; tests fail on it).
//
// No host mutex is held while the extension is called, while a whole file
// is copied or while the journal is replayed: the caller collects what it
// needs under the lock, lets go, calls or copies, then takes the lock again
// and finds its change by sequence number (WriteBackQueue::send and the
// check before a resend; its deferred work for copies into the content
// store and the recovery folder; resumeJournal reads and checks the journal
// first and only then fills the nodes and the queue under nodes.mu).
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

#include "annotated_mutex.h"
#include "connection_watch.h"
#include "content_store.h"
#include "folder_dates.h"
#include "inodes.h"
#include "kernel_notes.h"
#include "basics.h"
#include "host_view.h"
#include "journal.h"
#include "local_nodes.h"
#include "notices.h"
#include "recovery.h"
#include "platform/dispatch.h"
#include "platform/fileprovider_fuse.h"
#include "verdict.h"
#include "waits.h"
#include "write_back_queue.h"

namespace platform::fileprovider::fuse {

namespace detail {

using Clock = std::chrono::steady_clock;

// The longest name the mount takes, in bytes (NAME_MAX, as statfs says).
constexpr std::size_t kNameMax = 255;

std::shared_ptr<ItemTemplate> rootItem();
timespec toTimespec(Date date);
Date fromTimespec(const timespec& ts);
std::pair<std::string, std::string> splitPath(std::string_view path);
bool isInside(const std::filesystem::path& file, const std::filesystem::path& folder);

// Whether a path of the mount names this folder or a place inside it, names
// compared as the service compares them.
bool isSameOrWithin(std::string_view path, std::string_view folder);

// A folder's items by folded served name, immutable once built.
struct Listing {
  std::map<std::string, ItemPtr> byName;
  Clock::time_point asked;    // when its enumeration began
  Clock::time_point fetched;  // when it arrived: its age counts from here
  bool announcedChanged = false;  // a change of its folder was announced since: enumerated again when next used
};
using ListingPtr = std::shared_ptr<const Listing>;

// A folder being enumerated: its items as they arrive, for readers that go
// along, and the listing it ends in.
struct Enumeration {
  Mutex mu;
  std::condition_variable_any cv;
  std::vector<ItemPtr> items CORVANE_GUARDED_BY(mu);  // the first pass, in the order they came
  bool streamed CORVANE_GUARDED_BY(mu) = false;  // the first pass ended
  std::optional<int> streamError CORVANE_GUARDED_BY(mu);  // an errno, when the first pass failed
  ListingPtr streamedListing CORVANE_GUARDED_BY(mu);  // the first pass as kept, if it was
  bool done CORVANE_GUARDED_BY(mu) = false;
  ListingPtr listing CORVANE_GUARDED_BY(mu);  // once done without error
  std::optional<int> error CORVANE_GUARDED_BY(mu);  // an errno
  std::atomic<bool> announcedChanged = false;  // a change of the folder was announced while it ran
};
using EnumerationPtr = std::shared_ptr<Enumeration>;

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
  // The folder's new files and folders when the reading started (while rows
  // come from an enumeration): one that lands meanwhile shows as its item.
  std::vector<NodePtr> newAtStart;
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
// contents (a kept copy in the content store, or one still arriving). A
// reader of a node keeps the node's contents it opened in `file` as well.
struct Handle {
  NodePtr node;
  ItemPtr item;
  LocalFilePtr file;
  std::shared_ptr<Growing> growing;
  bool writable = false;
  std::uint64_t ino = 0;  // the inode it was opened as; guarded by Impl::handlesMu
};
using HandlePtr = std::shared_ptr<Handle>;

struct FetchReply {
  LocalFilePtr file;
  std::optional<Error> error;
};

// Reads `size` bytes at `offset` of `file` into memory the buffer vector
// owns, for contents that may change before libfuse has sent the reply
// (local contents being written); answers 0 or a negated errno.
int copyOut(const LocalFile& file, size_t size, off_t offset, fuse_bufvec** out);
// A buffer vector naming `size` bytes at `offset` of `file` by its
// descriptor: libfuse moves them into the kernel from the file itself
// (splicing where it can), so the file must stay open until the reply is
// sent; answers 0 or a negated errno.
int referTo(const LocalFile& file, size_t size, off_t offset, fuse_bufvec** out);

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
  // Tells the user when work went somewhere other than where they put it.
  const std::unique_ptr<detail::Notices> notices;
  // "<room>: <what happened>", as a notice's summary.
  std::string noticeSummary(const std::string& what) const;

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
  mutable detail::Mutex lifecycleMu;
  struct fuse_session* session CORVANE_GUARDED_BY(lifecycleMu) = nullptr;
  std::thread loop CORVANE_GUARDED_BY(lifecycleMu);
  std::optional<dev_t> device CORVANE_GUARDED_BY(lifecycleMu);
  int signalToken CORVANE_GUARDED_BY(lifecycleMu) = 0;
  // Aborts the connection should this process die while mounted.
  detail::ConnectionWatch connectionWatch;
  std::atomic<bool> serving{false};
  detail::Mutex loopMu;
  std::condition_variable_any loopCv;
  bool loopEnded CORVANE_GUARDED_BY(loopMu) = false;

  std::optional<Error> mount();
  void unmount();
  std::optional<Error> prepareStorage();
  void removeLeftovers();
  void runLoop(struct fuse_session* se);
  bool waitLoopEnd(std::chrono::milliseconds grace);
  void detach();
  void wakeLoop();
  void abortConnection(dev_t dev);

  // ---- item_table.cpp: listings; announced_changes.cpp: announced changes
  detail::Mutex cacheMu CORVANE_ACQUIRED_AFTER(nodes.mu);
  std::map<ItemIdentifier, detail::ListingPtr> listings CORVANE_GUARDED_BY(cacheMu);
  std::uint64_t generation CORVANE_GUARDED_BY(cacheMu) = 0;
  // Whether changes made elsewhere arrive as they happen, and since when:
  // a listing asked for before that may lack a change nobody announced.
  bool changesLive CORVANE_GUARDED_BY(cacheMu) = false;
  Clock::time_point liveSince CORVANE_GUARDED_BY(cacheMu);
  void setChangesLive(bool live) CORVANE_EXCLUDES(cacheMu);
  void foldersChanged(const std::vector<ItemIdentifier>& folders) CORVANE_EXCLUDES(cacheMu);
  // Whether the folder's kept listing may be served as it is.
  bool currentLocked(const ItemIdentifier& container, const detail::Listing& listing) const
      CORVANE_REQUIRES(cacheMu);
  // Folders whose kept listing (or enumeration under way) may lack a change
  // the extension heard of, at the time it was last heard: served as they are
  // until the extension describes them with a listing asked for since then,
  // for describeWait at most.
  std::unordered_map<ItemIdentifier, Clock::time_point> heardChanges CORVANE_GUARDED_BY(cacheMu);
  // When this mount last changed a kept listing with its own work: a listing
  // the extension asked for before then may lack it.
  Clock::time_point lastOwnChange CORVANE_GUARDED_BY(cacheMu);
  int changeWatchToken CORVANE_GUARDED_BY(lifecycleMu) = 0;
  // The extension heard of changes in these folders.
  void changesHeard(const std::vector<ItemIdentifier>& folders) CORVANE_EXCLUDES(cacheMu);
  // The extension listed the container, asked for at `asked` (no items: it
  // failed), for a change it heard of: it replaces a kept listing that
  // awaits it (unless what is kept is newer, or this mount changed listings
  // since: then the folder is enumerated again when next used).
  void containerDescribed(const ItemIdentifier& container, const std::optional<std::vector<ItemPtr>>& items,
                          Clock::time_point asked) CORVANE_EXCLUDES(cacheMu, nodes.mu);
  // Whether a description of the container asked for at `asked` replaces
  // its kept listing now.
  bool descriptionUsableLocked(const ItemIdentifier& container, Clock::time_point asked) CORVANE_REQUIRES(cacheMu);
  std::optional<SyncAnchor> anchor;                       // only touched on changesQueue
  // The extension's signals heard, and the last one whose changes were
  // applied (enumerated and taken into the listings): with every notice to
  // the kernel posted so far made, all of them are (for tests, which wait
  // for it).
  std::atomic<std::uint64_t> signalsHeard{0};
  std::atomic<std::uint64_t> signalsApplied{0};
  bool signalledChangesApplied() const;

  std::map<ItemIdentifier, detail::EnumerationPtr> enumerations CORVANE_GUARDED_BY(cacheMu);
  // Where each folder listed in this mount was last seen (its folder and
  // name), also after it went: a folder someone removed while work saved
  // in it waited is made again there.
  std::map<ItemIdentifier, std::pair<ItemIdentifier, std::string>> folderPlaces CORVANE_GUARDED_BY(cacheMu);
  void noteFolderPlacesLocked(const ItemIdentifier& container, const detail::Listing& listing)
      CORVANE_REQUIRES(cacheMu);
  std::optional<std::pair<ItemIdentifier, std::string>> folderPlace(const ItemIdentifier& folder)
      CORVANE_EXCLUDES(cacheMu);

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
  // Where each item shows in the kept listings: its folders and folded
  // names there. Kept with the listings, so that finding what a changed item
  // touches is never a walk over every entry of every listing.
  std::unordered_map<ItemIdentifier, std::vector<std::pair<ItemIdentifier, std::string>>> listedAt
      CORVANE_GUARDED_BY(cacheMu);
  // Keeps `listing` as the folder's (nothing: drops it), and the index with it.
  void keepListingLocked(const ItemIdentifier& container, detail::ListingPtr listing) CORVANE_REQUIRES(cacheMu);
  void unlistLocked(const ItemIdentifier& identifier, const ItemIdentifier& container) CORVANE_REQUIRES(cacheMu);
  // The item enters its folder's kept listing; with `replace`, in place of
  // whatever showed under its name there.
  void addToListingLocked(const ItemPtr& item, bool replace) CORVANE_REQUIRES(cacheMu);
  // The folder's kept listing is enumerated again when next used.
  void markChangedLocked(const ItemIdentifier& folder) CORVANE_REQUIRES(cacheMu);
  // Items this mount changed lately, by identifier: when, and where the
  // service's answer put them (nowhere for an identifier the item left: a
  // file's identifier names its folder, so a moved file has a new one; and
  // for a removed item). The extension's announced changes, and a listing
  // asked for before then, may still show them where they were.
  struct OwnPlace {
    Clock::time_point when;
    ItemIdentifier folder;  // empty: the identifier shows nowhere now
    std::string name;       // folded
  };
  std::unordered_map<ItemIdentifier, OwnPlace> leftBehind CORVANE_GUARDED_BY(cacheMu);
  // Whether a listing asked for at `asked`, or a change the extension
  // announces, showing the item in `folder` under `name` may be from before
  // this mount's own change of it.
  bool leftBehindLocked(const ItemIdentifier& identifier, const ItemIdentifier& folder, const std::string& folded,
                        Clock::time_point asked = Clock::time_point::max()) const CORVANE_REQUIRES(cacheMu);
  void pruneLeftBehindLocked(Clock::time_point now) CORVANE_REQUIRES(cacheMu);
  // Leaves out of a new listing what left it after it was asked for.
  void settleLeftBehindLocked(const ItemIdentifier& container, detail::Listing& listing) CORVANE_REQUIRES(cacheMu);
  // A change this mount made was answered: the item known as `was` is
  // `item` now. It leaves every kept listing it showed in and enters its
  // folder's under its name; never shown where it was again.
  void ownChange(const ItemPtr& item, const ItemIdentifier& was) CORVANE_EXCLUDES(cacheMu);
  // This mount removed the item on the service.
  void ownRemoval(const ItemIdentifier& identifier) CORVANE_EXCLUDES(cacheMu);
  // Whether this mount's change of the item was answered lately with the
  // place it has now (an item that keeps its identifier where it goes: a
  // folder moved, a file renamed in its folder). A removal the extension
  // reports of it may be its own move seen from its old folder: the folders
  // it shows in are listed again when next used instead.
  bool placedHereLately(const ItemIdentifier& identifier) CORVANE_EXCLUDES(cacheMu);
  // A change the extension announced (kept listings and local files); false
  // when it may be from before this mount's own change of the item (not
  // applied: its folder is enumerated again when next used).
  bool applyItem(const ItemPtr& item);
  // Whether the kernel knows the item's name where the item is (announced_changes.cpp).
  bool kernelShowsAsIs(const Item& item);
  // The listings only (callable with nodes.mu held): the item as the service
  // answered a change of it, known before as `was` when given.
  void applyToListings(const ItemPtr& item, const ItemIdentifier& was = {});
  // The item was removed on the service: it leaves the listings, and a
  // folder goes with everything kept below it (their listings and dates;
  // callable with nodes.mu held). Answers the items gone: the item and
  // what was listed below it and shows nowhere else.
  std::vector<ItemIdentifier> removeItem(const ItemIdentifier& identifier);
  void removeItemLocked(const ItemIdentifier& identifier) CORVANE_REQUIRES(cacheMu);
  // The kept listings of the folder and of every folder listed below it
  // go; what they held that shows in no other kept listing is added to
  // `gone` (a folder moved elsewhere, and what is below it, stays).
  void dropTreeLocked(const ItemIdentifier& folder, std::vector<ItemIdentifier>& gone) CORVANE_REQUIRES(cacheMu);
  // Items gone from their folder's new listing, with no other place in the
  // kept listings: they and what was kept below them go.
  void forgetVanishedLocked(const std::vector<ItemIdentifier>& vanished, std::vector<ItemIdentifier>& gone)
      CORVANE_REQUIRES(cacheMu);
  // What is kept per item of these items, gone from the service, goes:
  // folders' dates, the versions last served.
  void forgetGone(const std::vector<ItemIdentifier>& gone) CORVANE_EXCLUDES(cacheMu, nodes.mu);
  // The versions last served of these items go (removeItem forgot their dates).
  void forgetServed(const std::vector<ItemIdentifier>& gone) CORVANE_EXCLUDES(nodes.mu);
  ItemPtr find(const ItemIdentifier& container, const std::string& name);
  ItemPtr resolve(std::string_view path);
  ItemIdentifier resolveFolder(std::string_view path);
  void onSignal(const ItemIdentifier& container);
  void guardChanges(const std::function<void()>& work);
  std::shared_ptr<Enumerator> workingSet();
  void fetchAnchor();
  void syncChanges();

  // ---- contents.cpp: one fetch per item version
  detail::Mutex fetchMu;
  std::map<std::pair<ItemIdentifier, Bytes>, std::shared_ptr<detail::Fetch>> fetches CORVANE_GUARDED_BY(fetchMu);
  std::map<ItemIdentifier, Bytes> lastOpenedVersion CORVANE_GUARDED_BY(fetchMu);

  // The whole contents of the item's version (fetched when not kept).
  detail::LocalFilePtr contentsOf(const ItemPtr& item);
  // For reading only: the kept contents, or, while a fetch is under way,
  // the bytes that already arrived (the rest is waited for as it is read).
  void openForReading(const ItemPtr& item, detail::Handle& handle);
  // `source` is the file the reply's bytes come from, held by the caller
  // until the reply is sent.
  int readGrowing(detail::Growing& growing, fuse_bufvec** out, size_t size, off_t offset,
                  detail::LocalFilePtr& source);
  std::shared_ptr<detail::Fetch> fetchOf(const ItemPtr& item, detail::LocalFilePtr& kept);
  void fetched(const std::pair<ItemIdentifier, Bytes>& key, std::optional<std::filesystem::path> url,
               std::optional<Error> error);

  // ---- local_nodes.cpp, write_back_queue.cpp, verdict.cpp, journal_replay.cpp:
  // local contents and the queue of changes
  // Local nodes and their lock (nodes.mu), which guards the queue too.
  detail::LocalNodes nodes{settings.listingTimeout};
  // What the check of a change asks of the service, answered through the
  // extension (item_table.cpp; no host lock held).
  struct ServiceAccess final : detail::ServiceView {
    explicit ServiceAccess(Impl& h) : host(h) {}
    detail::LookedUp lookUp(const ItemIdentifier& identifier) override;
    std::vector<ItemPtr> list(const ItemIdentifier& folder) override;
    detail::LocalFilePtr bytesOf(const ItemPtr& item) override;
    std::optional<std::pair<ItemIdentifier, std::string>> placeOf(const ItemIdentifier& folder) override;
    bool sentHere(const Item& item) override;
    Impl& host;
  };
  ServiceAccess service{*this};
  // The check of a change against the service, before it is sent.
  detail::ChangeCheck check{service, nodes};
  // What the write-back queue and the rules of a change's end ask of the
  // host (host_access.cpp).
  struct HostAccess final : detail::HostView {
    explicit HostAccess(Impl& h) : host(h) {}
    const Settings& settings() const override;
    detail::Journal& journal() override;
    detail::ContentStore& store() override;
    const std::filesystem::path& recoveryDirectory() const override;
    bool cancelled() const override;
    void tell(Logger::Level level, const std::string& what, const std::string& body) override;
    void applyToListings(const ItemPtr& item, const ItemIdentifier& was) override;
    void removeFromListings(const ItemIdentifier& identifier) override;
    void folderLanded(const ItemIdentifier& local, const ItemIdentifier& served) override;
    void localFolderGone(const ItemIdentifier& local) override;
    void forgetListing(const ItemIdentifier& folder) override;
    ItemPtr listedIn(const ItemIdentifier& folder, const ItemIdentifier& identifier) override;
    std::optional<std::pair<ItemIdentifier, std::string>> folderPlace(const ItemIdentifier& folder) override;
    int moveItem(const ItemPtr& item, const ItemIdentifier& folder, const std::string& name) override;
    void rememberSentDate(const Item& item, Date modified) override;
    void forgetSentDate(const ItemIdentifier& identifier) override;
    void invalidateKernel(std::vector<ItemIdentifier> entries, std::vector<ItemIdentifier> folders) override;
    Impl& host;
  };
  HostAccess hostAccess{*this};
  // The write-back queue: its entries, its thread and its journal records.
  // It hands changes over through sendChange.
  detail::WriteBackQueue writeBack{hostAccess, nodes, check, [this](const detail::Outgoing& change, auto answer) {
                                     sendChange(change, std::move(answer));
                                   }};
  // Calls the extension for a change (metadata.cpp, no host lock held); `answer` gets the
  // reply unless the host went meanwhile.
  void sendChange(const detail::Outgoing& change, std::function<void(detail::ChangeReply)> answer);
  // Items gone from a folder's listing whose local change still waits keep
  // showing there, with their local contents (asked by the item table).
  void keepShowingGoneLocalWork(const ItemIdentifier& container, const detail::Listing& listing)
      CORVANE_EXCLUDES(nodes.mu);
  // The dates of the versions this mount sent. The service dates a version
  // by its arrival; programs here saw the date of their last write (or the
  // one they set) and keep seeing it, or an editor takes its own save for a
  // change made elsewhere, and a copy that kept dates seems changed.
  struct SentDate {
    Bytes contentVersion;
    Date modified;
  };
  mutable detail::Mutex sentDatesMu CORVANE_ACQUIRED_AFTER(nodes.mu);
  std::map<ItemIdentifier, SentDate> sentDates CORVANE_GUARDED_BY(sentDatesMu);
  // Kept in the journal as well, and read from it at mount.
  void rememberSentDate(const Item& item, Date modified);
  void forgetSentDate(const ItemIdentifier& identifier);
  // The date of the item's version when this mount sent that version.
  std::optional<Date> sentDateOf(const Item& item) const CORVANE_EXCLUDES(sentDatesMu);

  void resumeJournal() CORVANE_EXCLUDES(nodes.mu);
  detail::Entry lookup(const ItemIdentifier& folder, const std::string& name) CORVANE_EXCLUDES(nodes.mu);
  // What the item table asks of the local nodes (each takes nodes.mu):
  // a folder made here under `name` in `folder` (as an item), if there is one;
  ItemPtr localFolderNamed(const ItemIdentifier& folder, const std::string& name) CORVANE_EXCLUDES(nodes.mu);
  // the latest name and folder of an item for the file with local contents;
  void localItemChanged(const ItemPtr& item) CORVANE_EXCLUDES(nodes.mu);
  // an item just removed on the service (listings fetched before may still show it).
  void noteRemoved(const ItemIdentifier& identifier) CORVANE_EXCLUDES(nodes.mu);
  // A local folder as an item (for paths and rights).
  ItemPtr localFolderItemLocked(const detail::Node& node) const CORVANE_REQUIRES(nodes.mu);
  // What the operations and the local nodes tell the write-back queue, with
  // nodes.mu held (write_back_queue.h says what each means). The queue knows
  // the lock as its own nodes_.mu: nodesHeld() tells the analysis they are one.
  bool queueNewFolderLocked(const ItemIdentifier& parent, const std::string& name) CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    return writeBack.newFolderLocked(parent, name);
  }
  void queueRenamedLocked(std::int64_t seq, const ItemIdentifier& parent, const std::string& name)
      CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    writeBack.renamedLocked(seq, parent, name);
  }
  void queueDatedLocked(std::int64_t seq, Date modified) CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    writeBack.datedLocked(seq, modified);
  }
  bool queueDroppedLocked(std::int64_t seq) CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    return writeBack.droppedLocked(seq);
  }
  void queueNodeReplacedLocked(std::int64_t seq, const detail::NodePtr& old, const detail::NodePtr& fresh)
      CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    writeBack.nodeReplacedLocked(seq, old, fresh);
  }
  void queueRemoveLocked(const ItemPtr& item, std::int64_t after) CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    writeBack.removeLocked(item, after);
  }
  void recordLocked(const detail::NodePtr& node) CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    writeBack.recordLocked(node);
  }
  bool inFlightLocked(std::int64_t seq) const CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    return writeBack.inFlightLocked(seq);
  }
  bool retryingLocked(std::int64_t seq) const CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    return writeBack.retryingLocked(seq);
  }
  bool carriesLocked(std::int64_t seq, const detail::LocalFilePtr& contents) const CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    return writeBack.carriesLocked(seq, contents);
  }
  bool awaitQueueLocked(detail::MutexLock& lock, const std::function<bool()>& busy) CORVANE_REQUIRES(nodes.mu) {
    writeBack.nodesHeld();
    return writeBack.awaitLocked(lock, busy);
  }
  void releaseWriter(const detail::NodePtr& node) CORVANE_EXCLUDES(nodes.mu) { writeBack.writerReleased(node); }
  void materialize(const detail::NodePtr& node, bool empty) CORVANE_EXCLUDES(nodes.mu);
  void record(const detail::NodePtr& node) CORVANE_EXCLUDES(nodes.mu);
  // fsync: the node's contents and its journal entry on the disk.
  void syncNode(const detail::NodePtr& node) CORVANE_EXCLUDES(nodes.mu);
  void discardLocked(detail::NodePtr node) CORVANE_REQUIRES(nodes.mu);
  detail::NodePtr detachOpenedLocked(const detail::NodePtr& node) CORVANE_REQUIRES(nodes.mu);
  detail::NodePtr nodeOf(const detail::Handle& handle) CORVANE_EXCLUDES(nodes.mu);
  // One more writer of the node. Contents on their way to the extension or
  // into the store stay as they were sent: the writer gets a copy, made by
  // ownContents after the lock, of the contents this returns (if any).
  detail::LocalFilePtr addWriterLocked(const detail::NodePtr& node) CORVANE_REQUIRES(nodes.mu);
  void ownContents(const detail::NodePtr& node, const detail::LocalFilePtr& shared) CORVANE_EXCLUDES(nodes.mu);
  void journalOpenWriters() CORVANE_EXCLUDES(nodes.mu);
  void fillNodeLocked(const detail::Node& node, struct stat* st) const CORVANE_REQUIRES(nodes.mu);

  // ---- requests to the extension (metadata.cpp)
  template <class T>
  std::shared_ptr<detail::Waits::Slot<T>> slot() {
    return detail::Waits::slot<T>(waits);
  }
  ItemPtr modify(std::shared_ptr<ItemTemplate> tmpl, ItemVersion base, ItemFields fields,
                 std::chrono::milliseconds timeout);
  // Removes the item on the service; a file only while it is at the version
  // of `item` (else someone else's version stays, shows again, and the user
  // is told: false).
  bool remove(const Item& item);
  // A change of the item known as `was` was answered with `item`.
  ItemPtr afterChange(ItemPtr item, const ItemIdentifier& folder, const ItemIdentifier& was);

  // ---- session.cpp: inode numbers and open folders
  detail::Inodes inodes;
  // Tells the kernel what changed elsewhere, in order, from a thread of its
  // own (kernel_notes.h); started and stopped with the session.
  detail::KernelNotes kernelNotes;

  // The kernel forgets the names of these items (removed or changed
  // elsewhere) and what it keeps of these folders; later, on the notices'
  // thread, since a request under way may hold the folder the kernel must
  // lock. Returns at once; callable with any host lock held.
  void invalidateKernel(std::vector<ItemIdentifier> entries, std::vector<ItemIdentifier> folders);
  // Makes one notice (on the notices' thread).
  void tellKernel(struct fuse_session* se, const detail::KernelNote& note);
  detail::Mutex foldersMu;
  // The rows an open folder was read as, by its handle.
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::DirReading>> folders CORVANE_GUARDED_BY(foldersMu);
  std::uint64_t nextFolder CORVANE_GUARDED_BY(foldersMu) = 1;
  // What the kernel was last shown of each folder it read to the end.
  struct KernelFolder {
    detail::ListingPtr listing;
    std::size_t localState = 0;
    Clock::time_point readAt;
  };
  std::unordered_map<std::uint64_t, KernelFolder> kernelFolders CORVANE_GUARDED_BY(foldersMu);

  // ---- operations.cpp
  detail::Mutex handlesMu;
  std::condition_variable_any handlesCv;
  std::unordered_map<std::uint64_t, detail::HandlePtr> handles CORVANE_GUARDED_BY(handlesMu);
  std::uint64_t nextHandle CORVANE_GUARDED_BY(handlesMu) = 1;
  int openFolders CORVANE_GUARDED_BY(handlesMu) = 0;

  // When this mount made, removed or renamed an entry of a folder (or the
  // extension announced such a change): its modification and change times,
  // which a listing fetched later never moves back (folder_dates.h). Each
  // goes with its folder.
  detail::FolderDates folderDates;
  void entriesChanged(const ItemIdentifier& folder);
  // The folders whose kept listings hold the item, with its name there (as
  // compared; announced_changes.cpp).
  std::vector<std::pair<ItemIdentifier, std::string>> placesOf(const ItemIdentifier& item) CORVANE_EXCLUDES(cacheMu);
  // The folders whose entries an announced change of the item changes: the
  // ones it left, and the one it is in, unless it was there under that name.
  std::vector<ItemIdentifier> foldersChangedBy(const Item& item) CORVANE_EXCLUDES(cacheMu);
  // The date a folder shows: `listed` (the service's), or a later change made
  // or announced here.
  Date folderDate(const ItemIdentifier& folder, Date listed) const;
  void fill(const Item& item, struct stat* st) const;
  void fillEntry(const detail::Entry& entry, struct stat* st) const;
  void hand(fuse_file_info* fi, detail::HandlePtr handle);
  detail::HandlePtr handleOf(const fuse_file_info* fi);
  detail::HandlePtr takeHandle(const fuse_file_info* fi);
  void setHandleInode(const fuse_file_info* fi, std::uint64_t ino);
  // An open handle of the inode (a writable one if there is), null for
  // none. The caller holds it: a release meanwhile does not take it away.
  detail::HandlePtr handleOfInode(std::uint64_t ino);
  void countFolder(int change);
  void awaitReleases(std::chrono::milliseconds grace);
  void dropHandles();
  // By `handle` when given (an open file), else by `path`. `identifier`,
  // when given, learns the item shown (empty for a new file).
  int getattr(const char* path, struct stat* st, const detail::HandlePtr& handle,
              ItemIdentifier* identifier = nullptr);
  std::shared_ptr<detail::DirReading> readdir(const char* path);
  // Makes rows until there are `want` or the folder is complete; waits for
  // the listing's pages only when `wait`. Fails with the listing's error.
  void readRows(detail::DirReading& reading, std::size_t want, bool wait);
  // `localFiles`: whether the folder holds new local files (which hide
  // items of their name).
  void addRowLocked(detail::DirReading& reading, const ItemPtr& item, const std::string& folded, bool localFiles) CORVANE_REQUIRES(nodes.mu);
  bool hasNewFilesLocked(const ItemIdentifier& folder) const CORVANE_REQUIRES(nodes.mu);
  void addNewFilesLocked(detail::DirReading& reading) CORVANE_REQUIRES(nodes.mu);
  // The new files and folders of the reading's start that landed while its
  // pages came, and are in none of its rows.
  void addLandedLocked(detail::DirReading& reading) CORVANE_REQUIRES(nodes.mu);
  // What the names of a folder depend on here: its kept listing (if fresh)
  // and the state of the local files in it.
  std::pair<detail::ListingPtr, std::size_t> folderState(const ItemIdentifier& folder);
  std::size_t localStateLocked(const ItemIdentifier& folder) const CORVANE_REQUIRES(nodes.mu);
  int open(const char* path, fuse_file_info* fi);
  // The folder at `parentPath` when the user may add `name` to it; else
  // -ENOTDIR, -EACCES or -EEXIST.
  int folderForNewEntry(std::string_view parentPath, const std::string& name, ItemPtr& folder);
  int create(const char* path, fuse_file_info* fi);
  // The node of a new file `name` written where an item left by a rename
  // moments before (an editor's backup): that item's, when it took its name
  // back; else nothing.
  detail::NodePtr saveThroughBackup(const ItemIdentifier& folder, const std::string& name,
                                    const detail::LocalFilePtr& contents);
  // The bytes of a read as a buffer vector; when it names a descriptor,
  // `source` holds its file, which the caller keeps open until the reply is
  // sent.
  int readBuf(fuse_file_info* fi, fuse_bufvec** out, size_t size, off_t offset, detail::LocalFilePtr& source);
  int write(fuse_file_info* fi, const char* buf, size_t size, off_t offset);
  int truncate(const char* path, off_t size, const detail::HandlePtr& handle);
  int fallocate(fuse_file_info* fi, int mode, off_t offset, off_t length);
  int flush(fuse_file_info* fi);
  int fsync(fuse_file_info* fi);
  int release(fuse_file_info* fi);
  // metadata.cpp
  int mkdir(const char* path);
  int unlink(const char* path);
  int rmdir(const char* path);
  // `moveName` moves the name among the kernel's inodes; a rename over an
  // existing name calls it right after the contents went over (no request
  // pairs a path's attributes with an inode in between), the caller
  // otherwise.
  int rename(const char* from, const char* to, unsigned int flags, const std::function<void()>& moveName);
  int renameEntry(const char* from, const char* to, unsigned int flags, const std::function<void()>& moveName);
  int renameOver(const detail::Entry& source, const detail::Entry& target, const std::function<void()>& moveName);
  int moveItem(const ItemPtr& item, const ItemIdentifier& toFolder, const std::string& toName);
  // A folder's name as the user knows it (for log lines).
  std::string folderName(const ItemIdentifier& folder);
  int utimens(const char* path, const timespec tv[2], const detail::HandlePtr& handle);
  int statfs(struct statvfs* st);
};

const fuse_lowlevel_ops& sessionOperations();

}  // namespace platform::fileprovider::fuse
