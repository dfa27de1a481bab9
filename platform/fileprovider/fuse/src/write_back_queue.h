// The write-back queue: the changes made in the mount, journaled, in the
// order they were made, and the thread that hands them to the extension
// once they may go (a file's last writer closed a while ago, its folder
// landed), retries them, checks the service after a lost answer and keeps
// what the service refuses in the recovery folder.
//
// The host tells it what happened to a file or folder (a save, a writer
// released, a rename or move, a new date, a removal, a node taking another's
// place) and asks it a few things (whether a change is under way, retried,
// carrying given contents; whether everything settled). Nobody else sees its
// entries but the rules it hands them to: what a change's answer means
// (Settling, settling.h) and what a refusal for good does (Recovering,
// recovery.h).
//
// Its entries are guarded by the nodes lock (LocalNodes::mu): whether a
// change may go depends on its node's writers and contents, and what its
// answer does changes the node table. Functions named "...Locked" are called
// with that lock held; see host_impl.h for the order of the locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "annotated_mutex.h"
#include "host_view.h"
#include "journal.h"
#include "local_nodes.h"
#include "platform/fileprovider_fuse.h"
#include "verdict.h"

namespace platform::fileprovider::fuse::detail {

class Recovering;
class Settling;
struct FollowRename;

struct ChangeReply {
  ItemPtr item;
  std::optional<Error> error;
};

// A change as it goes to the extension.
struct Outgoing {
  PendingChange::Kind kind = PendingChange::Kind::create;
  std::shared_ptr<ItemTemplate> tmpl;  // create, modify, createFolder
  ItemVersion base;                    // modify, remove: the version it changes
  ItemIdentifier target;               // remove
  std::filesystem::path contents;      // create, modify
  std::string name;
};
// Hands a change to the extension; `answer` gets its reply once (on any
// thread, perhaps before this returns; never after the host went). Throws
// when the change could not be handed over.
using SendChange = std::function<void(const Outgoing& change, std::function<void(ChangeReply)> answer)>;

class WriteBackQueue {
 public:
  // `host` serves what the queue and a change's end need besides the queue
  // (settings, the journal, listings, notices); `nodes` is the host's node
  // table, whose lock guards the queue; `check` asks the service what it
  // holds of a change before it is sent; `send` hands a change over (called
  // without the lock).
  WriteBackQueue(HostView& host, LocalNodes& nodes, ChangeCheck& check, SendChange send);
  ~WriteBackQueue();
  WriteBackQueue(const WriteBackQueue&) = delete;
  WriteBackQueue& operator=(const WriteBackQueue&) = delete;

  // Tells the analysis that the caller holds the nodes lock it knows by
  // another name (the host's `nodes.mu`); checked at run time in builds
  // with assertions.
  void nodesHeld() const CORVANE_ASSERT_CAPABILITY(nodes_.mu) { nodes_.mu.assertHeld(); }

  // The thread that sends; stop() lets an attempt under way end first.
  void start() CORVANE_EXCLUDES(nodes_.mu);
  void stop() CORVANE_EXCLUDES(nodes_.mu);

  // The changes of the journal at start, each with its node (none for a
  // removal), in the journal's order. Replaces what the queue held.
  void resumeLocked(std::vector<std::pair<PendingChange, NodePtr>> changes) CORVANE_REQUIRES(nodes_.mu);

  // A save: the node's contents are journaled as a create or a modify (one
  // change per node; a later save replaces the one waiting).
  void recordLocked(const NodePtr& node) CORVANE_REQUIRES(nodes_.mu);
  // A writer of the node closed it (takes the nodes lock).
  void writerReleased(const NodePtr& opened) CORVANE_EXCLUDES(nodes_.mu);
  // A folder made here, journaled and shown in its parent at once; false
  // when the journal could not take it.
  bool newFolderLocked(const ItemIdentifier& parent, const std::string& name) CORVANE_REQUIRES(nodes_.mu);
  // The item is removed here (after the change `after`, 0 for none).
  void removeLocked(const ItemPtr& item, std::int64_t after) CORVANE_REQUIRES(nodes_.mu);
  // `seq` is a node's change (0 for none). A file not on the service yet
  // was renamed or moved here.
  void renamedLocked(std::int64_t seq, const ItemIdentifier& parent, const std::string& name)
      CORVANE_REQUIRES(nodes_.mu);
  // Its date was set here.
  void datedLocked(std::int64_t seq, Date modified) CORVANE_REQUIRES(nodes_.mu);
  // Its node was removed here: the change goes, unless it is under way or
  // a create the service may have made (its answer lost); such a create is
  // journaled as discarded and removed on the service if it landed.
  // Whether the change stays (as a discarded create, whose contents stay
  // with it for that check).
  bool droppedLocked(std::int64_t seq) CORVANE_REQUIRES(nodes_.mu);
  // Another node carries the change from now on.
  void nodeReplacedLocked(std::int64_t seq, const NodePtr& old, const NodePtr& fresh) CORVANE_REQUIRES(nodes_.mu);

  // Whether the change is on its way to the extension; whether its last
  // attempt failed for now (the service could not be reached); whether its
  // last attempt carried these contents.
  bool inFlightLocked(std::int64_t seq) const CORVANE_REQUIRES(nodes_.mu);
  bool retryingLocked(std::int64_t seq) const CORVANE_REQUIRES(nodes_.mu);
  bool carriesLocked(std::int64_t seq, const LocalFilePtr& contents) const CORVANE_REQUIRES(nodes_.mu);
  // Whether this entry of the folder (`folded`, its name as compared) may
  // be what the service made for a file or folder removed here whose create
  // is still on its way (it goes once the answer came).
  bool removedOnItsWayLocked(const ItemIdentifier& folder, const std::string& folded, const Item& entry) const
      CORVANE_REQUIRES(nodes_.mu);
  // Whether an item named `folded` in the folder is on its way out of the
  // service: its removal queued or under way, or its create on its way for
  // a file or folder removed here (its removal follows the answer). A new
  // file or folder of that name waits for it (except the change `except`
  // and what waits for it).
  bool nameLeavingLocked(const ItemIdentifier& folder, const std::string& folded, std::int64_t except = 0) const
      CORVANE_REQUIRES(nodes_.mu);
  // Waits for the queue to change while `busy` holds, at most the contents
  // time-out (and not past an unmount); whether it still holds. `lock`
  // holds the nodes lock.
  bool awaitLocked(MutexLock& lock, const std::function<bool()>& busy) CORVANE_REQUIRES(nodes_.mu);
  // Waits until every change went (or waits for contents the service
  // cannot hold without); false when some are still pending at the deadline.
  bool waitUntilSettled(std::chrono::milliseconds timeout) CORVANE_EXCLUDES(nodes_.mu);
  // Changes not yet taken by the extension.
  std::size_t size() const CORVANE_EXCLUDES(nodes_.mu);
  // A removal here of the file `name` (in `parent`) that someone else
  // changed on the service since (`theirs`): not carried out; the file shows
  // again, with theirs, and the user is told.
  void removalDroppedLocked(const std::string& name, const ItemIdentifier& identifier, const ItemIdentifier& parent,
                            const ItemPtr& theirs) CORVANE_REQUIRES(nodes_.mu);

 private:
  // What a change's answer means (settling.h), and the recovery folder's
  // rules (recovery.h), work on the entries.
  friend class Recovering;
  friend class Settling;

  // A change of the journal as the queue holds it.
  struct Queued {
    PendingChange change;
    NodePtr node;               // create and modify
    Clock::time_point due;      // not before (retries)
    bool inFlight = false;
    bool verify = false;        // its answer was lost: check the service first
    std::uint64_t token = 0;    // tells the answer of the current attempt
    std::uint64_t edits = 0;    // the node's edits the attempt carries
    LocalFilePtr sent;          // the contents the attempt carries
    bool large = false;         // counted in inFlightLarge_
    bool small = false;         // counted in inFlightSmall_
    bool retrying = false;      // its last attempt failed for now (the service could not be reached)
    // A refusal for good, held while the service is asked whether the item or
    // its folder went meanwhile (then it is no refusal).
    std::optional<Error> refusal;
    // The refusal held is a folder's create that failed "for now", as the
    // extension reports a refusal of one too: an outage when the service
    // does not answer the check either.
    bool refusalUnsure = false;
    // A folder's create whose attempt failed so while the service answered
    // the check right after; the next such failure is a refusal.
    bool failedWhileAnswering = false;
    Clock::time_point deadline;
    // A new version under way: when the service is asked next whether it has
    // it already, and how often it was asked (see probe()).
    Clock::time_point probeAt = Clock::time_point::max();
    int probes = 0;
    // A new version under way: the item as a probe found it, no longer
    // where ours was sent (renamed or moved by someone else). The service
    // files ours under the name it was sent with: the item takes that name
    // again once ours landed (Settling::landedLocked).
    ItemPtr seenElsewhere;
    // Ours landed as `landedAs` (change.landedRecord) while someone else
    // saved the file too: whose each version after the base is, is read
    // from the service, then settled (Settling::settleLate()): theirs made
    // current again and ours a conflict copy beside it, or theirs, saved
    // after ours, stays current.
    ItemPtr landedAs;
    // Reads of those versions that failed for good (not for now) while the
    // service answered of the item: after a few, the version counts as one
    // the service refuses.
    int unreadWhileAnswering = 0;
  };

  void loop() CORVANE_EXCLUDES(nodes_.mu);
  // The check before a send acted on (Settling::checkedLocked).
  bool checkedLocked(Queued& q, const PendingChange& change, const Verdict& verdict,
                     std::optional<FollowRename>& follow) CORVANE_REQUIRES(nodes_.mu);
  void send(std::int64_t seq) CORVANE_EXCLUDES(nodes_.mu);
  void answered(std::int64_t seq, std::uint64_t token, ChangeReply reply) CORVANE_EXCLUDES(nodes_.mu);
  // Asks the service whether the new version under way reached it already
  // (the extension may look for it long after, where the file was when it
  // was sent); if so, it landed, and the extension's answer counts no more.
  void probe(std::int64_t seq) CORVANE_EXCLUDES(nodes_.mu);

  // The journaled create of a folder made here, its node and its entry;
  // null when the journal could not take it. The caller wakes the loop.
  NodePtr folderCreateLocked(const ItemIdentifier& parent, const std::string& name) CORVANE_REQUIRES(nodes_.mu);
  // Whether the change waits for another one (its folder) to land.
  bool waitsLocked(const Queued& q) const CORVANE_REQUIRES(nodes_.mu);
  bool eligibleLocked(const Queued& q, Clock::time_point now) const CORVANE_REQUIRES(nodes_.mu);
  // Whether one more change like `q` may be under way now: small uploads
  // have a limit of their own beside the one of all other changes. Asked
  // before whether it may go (cheap, while every slot is taken).
  bool roomForLocked(const Queued& q) const CORVANE_REQUIRES(nodes_.mu);
  // An attempt ended (answered or given up).
  void endFlightLocked(Queued& q) CORVANE_REQUIRES(nodes_.mu);
  bool settledLocked() const CORVANE_REQUIRES(nodes_.mu);
  // Wakes whoever waits on the queue; the loop only when a change may go
  // (at `sendable`) before it would look again by itself.
  void changedLocked(Clock::time_point sendable = Clock::time_point::min()) CORVANE_REQUIRES(nodes_.mu);
  // The change leaves the queue, and the journal unless `fromJournal` is
  // false (the caller erases it there later).
  void eraseLocked(std::int64_t seq, bool fromJournal = true) CORVANE_REQUIRES(nodes_.mu);
  // A create whose file or folder was removed here ends (the service does not
  // have it, or it was removed there): its contents go.
  void endDiscardedLocked(Queued& q) CORVANE_REQUIRES(nodes_.mu);
  void journalLocked(const Queued& q) CORVANE_REQUIRES(nodes_.mu);

  // The extension cannot see the service (signed out): the queue waits, the
  // user is told once; a failure of the change says nothing of the service.
  // Whether `error` says so.
  bool signedOutLocked(Queued& q, const Error& error) CORVANE_REQUIRES(nodes_.mu);
  // The service answered again: the wait (if any) ends.
  void seenAgainLocked() CORVANE_REQUIRES(nodes_.mu);
  void retryLocked(Queued& q, const Error& error) CORVANE_REQUIRES(nodes_.mu);
  // A change refused for good: its contents (a folder's: what was made in
  // it, as a tree) go to the recovery folder, after the lock (Recovering).
  void recoverLocked(Queued& q, const Error& error) CORVANE_REQUIRES(nodes_.mu);

  // Long work a change's end leaves for after the nodes lock (whole-file
  // copies into the content store or the recovery folder); it takes the lock
  // again when done and finds its change by sequence number.
  void deferLocked(std::function<void()> work) CORVANE_REQUIRES(nodes_.mu);
  void finishDeferredLocked() CORVANE_REQUIRES(nodes_.mu);
  // Runs the deferred work (call without the nodes lock).
  void runDeferred() CORVANE_EXCLUDES(nodes_.mu);

  HostView& host_;
  LocalNodes& nodes_;
  ChangeCheck& check_;
  const SendChange send_;
  const std::unique_ptr<Settling> settling_;
  const std::unique_ptr<Recovering> recovering_;
  std::map<std::int64_t, Queued> queue_ CORVANE_GUARDED_BY(nodes_.mu);  // by seq
  // Of them, the changes that take an item away from its name: removals,
  // and creates on their way for files and folders removed here meanwhile
  // (their item goes once the answer came). A new file or folder of such a
  // name waits for them: it never lands on the item that is leaving.
  std::set<std::int64_t> leaving_ CORVANE_GUARDED_BY(nodes_.mu);
  unsigned inFlight_ CORVANE_GUARDED_BY(nodes_.mu) = 0;
  unsigned inFlightLarge_ CORVANE_GUARDED_BY(nodes_.mu) = 0;  // of them, uploads of large files
  unsigned inFlightSmall_ CORVANE_GUARDED_BY(nodes_.mu) = 0;  // of them, uploads of small files
  std::uint64_t nextToken_ CORVANE_GUARDED_BY(nodes_.mu) = 1;
  bool stopping_ CORVANE_GUARDED_BY(nodes_.mu) = false;
  bool signedOut_ CORVANE_GUARDED_BY(nodes_.mu) = false;  // waiting for a sign-in
  std::vector<std::function<void()>> afterLock_ CORVANE_GUARDED_BY(nodes_.mu);
  unsigned unfinished_ CORVANE_GUARDED_BY(nodes_.mu) = 0;  // deferred work not yet done
  std::condition_variable_any changedCv_;  // with the nodes lock: the queue changed
  std::condition_variable_any loopCv_;     // with the nodes lock: the loop has work before wake_
  // When the loop looks again by itself; min() while it is not waiting.
  Clock::time_point wake_ CORVANE_GUARDED_BY(nodes_.mu) = Clock::time_point::min();
  std::thread thread_;  // started and joined by the mount's lifecycle
};

}  // namespace platform::fileprovider::fuse::detail
