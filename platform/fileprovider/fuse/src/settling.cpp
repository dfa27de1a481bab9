// What a change's end does (settling.h): the check before a send acted on,
// a landing, a conflict found late settled, and the rules for work whose
// item or folder someone removed or changed meanwhile.
#include "settling.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "basics.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// A version of someone else's that could not be read this many times, each
// time while the service answered of the item right after, counts as one
// the service refuses for good (the extension reports every failed fetch
// alike: a version it no longer serves, one this user may not see, a
// dropped connection).
constexpr int kUnreadVersionAsRefusal = 3;

// A change whose folder was removed on the service goes into the folder made
// in its place as if never sent: what the service answered about the removed
// folder (a refusal, an answer to check) says nothing about the new one.
template <class Queued>
void startAfresh(Queued& q) {
  q.refusal.reset();
  q.refusalUnsure = false;
  q.failedWhileAnswering = false;
  q.verify = false;
  q.change.sentAs.clear();
  q.change.state = PendingChange::State::pending;
  q.change.attempts = 0;
  q.retrying = false;
  q.due = Clock::now();
}

// A step of settling at which a test kills the process (named in
// CORVANE_TEST_CRASH_AT, set by tests only): what a crash there leaves.
void crashPointForTests(std::string_view step) {
  static const char* const at = std::getenv("CORVANE_TEST_CRASH_AT");
  if (at && step == at) ::_exit(137);
}

// Journal writes made as one step (Journal::begin): rolled back unless
// committed. When the journal cannot begin one, each write stands alone.
class JournalStep {
 public:
  explicit JournalStep(Journal& journal) : journal_(journal) {
    if (auto error = journal_.begin()) {
      logger().error(error->debugDescription());
    } else {
      open_ = true;
    }
  }
  ~JournalStep() {
    if (open_) journal_.rollback();
  }
  JournalStep(const JournalStep&) = delete;
  JournalStep& operator=(const JournalStep&) = delete;
  void commit() {
    if (!std::exchange(open_, false)) return;
    if (auto error = journal_.commit()) logger().error(error->debugDescription());
  }

 private:
  Journal& journal_;
  bool open_ = false;
};

// The item as this mount knows it now: as the kept listing of its folder
// shows it (a rename listed or announced since), else as its node has it.
ItemPtr knownNow(HostView& host, const Node& node, const Item& item) {
  const auto folder = item.parentItemIdentifier().value_or(kRootContainerItemIdentifier);
  if (auto listed = host.listedIn(folder, item.itemIdentifier())) return listed;
  return node.item && node.item->itemIdentifier() == item.itemIdentifier() ? node.item : nullptr;
}

// Tells the user that the change made to the file `ours` went to the name
// someone else gave it (`theirs`) while the change waited or was on its
// way, which this mount had not shown.
void tellTheirName(HostView& host, const std::string& ours, const std::string& theirs, bool onItsWay) {
  host.tell(Logger::Level::notice, "renamed by someone else",
            "\"" + ours + "\" was renamed to \"" + theirs + "\" on the service by someone else while a change made here " +
                (onItsWay ? "was on its way" : "waited") + "; the change made here is in \"" + theirs + "\"");
}

}  // namespace

bool Settling::checkedLocked(Queued& q, const PendingChange& change, const Verdict& verdict,
                             std::optional<FollowRename>& follow) {
  writeBack_.nodesHeld();
  const auto seq = q.change.seq;
  switch (verdict.kind) {
    case Verdict::Kind::landed: {
      q.refusal.reset();
      logger().info("the change of \"" + change.name + "\" had reached the service already");
      // Where it shows here now (it may have moved again meanwhile).
      const auto node = q.node;
      const auto parent = node ? node->parent : change.parent;
      const auto name = node ? node->name : change.name;
      const bool discarded = node && node->discarded;
      landedLocked(q, verdict.item);
      // It reached the service under the name it had then: it follows
      // the rename made here since, so that one file stays one file.
      if (verdict.elsewhere && !discarded) follow = FollowRename{verdict.item, parent, name};
      return false;
    }
    case Verdict::Kind::refused:
      writeBack_.recoverLocked(q, *verdict.error);
      return false;
    case Verdict::Kind::later:
      writeBack_.signedOutLocked(q, *verdict.error);
      // A folder's create that failed while the service does not answer
      // either: an outage, tried again.
      if (std::exchange(q.refusalUnsure, false)) q.refusal.reset();
      q.failedWhileAnswering = false;
      writeBack_.retryLocked(q, *verdict.error);
      return false;
    case Verdict::Kind::folderGone:
      q.refusal.reset();
      if (q.node && q.node->discarded) {
        // Removed here as well: nothing is left to keep.
        writeBack_.endDiscardedLocked(q);
        return false;
      }
      // Someone removed the folder while this waited: the work saved here
      // wins; the folder is made again where it was, and this goes into it.
      // (The folder by value: the change leaves it on the way.)
      if (!followRemadeFolderLocked(q, ItemIdentifier(q.change.parent))) {
        writeBack_.recoverLocked(q, Error::withDescription(kFileProviderErrorDomain, error_code::kNoSuchItem,
                                                           "its folder was removed on the service"));
      }
      return false;
    case Verdict::Kind::conflict:
      q.refusal.reset();
      if (q.change.kind == PendingChange::Kind::remove) {
        keepChangedElsewhereLocked(q, verdict.item);
        return false;
      }
      if (!q.node) {
        writeBack_.eraseLocked(seq);
        return false;
      }
      sendAsConflictCopyLocked(q, verdict.item, verdict.taken);
      break;
    case Verdict::Kind::itemGone:
      q.refusal.reset();
      if (!q.node) {
        writeBack_.eraseLocked(seq);
        return false;
      }
      sendAsNewLocked(q);
      break;
    case Verdict::Kind::resend:
      if (verdict.moved && q.node && q.change.kind == PendingChange::Kind::modify) {
        // It goes to the item as it is now.
        const auto& moved = verdict.moved;
        if (const auto shown = q.node->item;
            shown && shown->itemIdentifier() == moved->itemIdentifier() && shown->filename() != moved->filename()) {
          // Renamed by someone else, and this mount still showed the name
          // it had (nothing announced the rename, nothing listed the folder
          // since; a rename made here shows at once): it shows theirs from
          // now on, and the user learns where the change goes.
          const auto folder = moved->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
          host_.applyToListings(moved, ItemIdentifier());
          tellTheirName(host_, shown->filename(), moved->filename(), false);
          writeBack_.deferLocked([this, identifier = moved->itemIdentifier(), folder] {
            host_.invalidateKernel({identifier}, {folder});
            MutexLock lock(nodes_.mu);
            writeBack_.nodesHeld();
            writeBack_.finishDeferredLocked();
          });
        }
        nodes_.forgetItemLocked(q.change.item, q.node);
        q.node->item = verdict.moved;
        q.node->parent = verdict.moved->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
        q.node->name = servedFileName(verdict.moved->filename()).value_or(verdict.moved->filename());
        nodes_.setItemLocked(verdict.moved->itemIdentifier(), q.node);
        q.change.item = verdict.moved->itemIdentifier();
        q.change.parent = q.node->parent;
        q.change.name = verdict.moved->filename();
        q.change.itemRecord = itemToRecord(*verdict.moved);
        q.change.baseVersion = verdict.moved->itemVersion().contentVersion;
        q.node->base = q.change.baseVersion;
        writeBack_.journalLocked(q);
      }
      if (q.refusal && q.refusalUnsure && !std::exchange(q.failedWhileAnswering, true)) {
        // A folder's create failed, and the service answered right after
        // without it: a refusal, or a request lost on its way (a dropped
        // connection, which the extension reports alike). It goes once more
        // at once, untold; failing so again, it is refused.
        q.refusal.reset();
        q.refusalUnsure = false;
      }
      if (q.refusal) {
        // Its folder and item are there, and the service answered: it
        // refused the change.
        auto refusal = *q.refusal;
        q.refusal.reset();
        q.refusalUnsure = false;
        if (q.change.kind == PendingChange::Kind::createFolder && q.node && q.node->discarded) {
          // A folder removed here meanwhile: nothing is left to keep.
          writeBack_.endDiscardedLocked(q);
          return false;
        }
        writeBack_.recoverLocked(q, refusal);
        return false;
      }
      break;
  }
  if (q.change.kind == PendingChange::Kind::create && q.node && q.node->discarded) {
    // Removed here, and the service does not have it: nothing is left to do.
    writeBack_.endDiscardedLocked(q);
    return false;
  }
  q.verify = false;
  if (!q.change.sentAs.empty()) {
    q.change.sentAs.clear();  // it is in none of those places
    writeBack_.journalLocked(q);
  }
  return true;
}

void Settling::followRename(const FollowRename& follow) {
  try {
    if (int error = host_.moveItem(follow.item, follow.parent, follow.name)) throw FsError{-error};
    if (follow.theirs) {
      // The kernel may still show the name ours was sent with.
      host_.invalidateKernel({follow.item->itemIdentifier()},
                             {follow.item->parentItemIdentifier().value_or(kRootContainerItemIdentifier)});
      tellTheirName(host_, follow.item->filename(), follow.name, true);
    }
  } catch (const FsError& e) {
    logger().error("\"" + follow.item->filename() + "\" reached the service before it was renamed to \"" +
                   follow.name + "\" " + (follow.theirs ? "by someone else" : "here") + ", and the rename failed (" +
                   std::strerror(e.code) + "); it keeps the name it was sent with");
    host_.forgetListing(follow.parent);
  }
}

void Settling::landedLocked(Queued& q, const ItemPtr& item, bool late,
                            const std::optional<std::optional<Bytes>>& theirsAfter) {
  writeBack_.nodesHeld();
  writeBack_.seenAgainLocked();
  const auto seq = q.change.seq;
  if (q.change.kind == PendingChange::Kind::createFolder) {
    if (item && q.node) return folderLandedLocked(q, item);
    writeBack_.eraseLocked(seq);
    return;
  }
  if (q.change.kind == PendingChange::Kind::remove) {
    nodes_.unhideLocked(q.change.item);
    nodes_.noteRemovedLocked(q.change.item);
    const auto removed = q.change.item;
    writeBack_.eraseLocked(seq);
    host_.forgetSentDate(removed);
    host_.removeFromListings(removed);
    return;
  }
  auto node = q.node;
  auto sent = q.sent;
  if (!item || !node) {
    writeBack_.eraseLocked(seq);
    return;
  }
  // The item as this mount knew it before ours landed (for a rename made
  // meanwhile).
  const auto known = q.change.kind == PendingChange::Kind::modify ? knownNow(host_, *node, *item) : nullptr;
  // The listings learn the item before the local file stops showing it
  // (and drop it where it was, when it moved meanwhile).
  host_.applyToListings(item, node->item ? node->item->itemIdentifier() : ItemIdentifier());
  if (late && check_.othersMayHaveSaved(q.change, *item)) {
    // More than one version came after the one ours began from: whose each
    // is, is read from the service (by their bytes) before the landing is
    // settled (settleLate()). Ours stays in the journal until then, marked
    // landed: a restart settles it alike and never sends ours again.
    logger().notice("the change of \"" + q.change.name + "\" landed while someone else saved the file too");
    q.change.theirsVersion.clear();
    q.change.landedRecord = itemToRecord(*item);
    q.landedAs = item;
    q.verify = false;
    q.change.state = PendingChange::State::pending;
    q.due = Clock::now();
    writeBack_.journalLocked(q);
    writeBack_.changedLocked();
    return;
  }
  if (node->discarded) {
    // Removed in the mount while it was under way: it goes on the service too.
    writeBack_.endDiscardedLocked(q);
    writeBack_.removeLocked(item, 0);
    return;
  }
  // Renamed meanwhile (by someone else, as announced, or here) while ours
  // was on its way: the service files a new version under the name it is
  // sent with, so the item takes the name it had again once ours landed.
  // So does a rename by someone else that this mount never showed, found
  // by a look-up while ours was on its way (the user is told).
  std::optional<FollowRename> renameBack;
  const auto& seen = q.seenElsewhere;
  if (known && known->filename() != item->filename() && item->filename() == q.change.name) {
    renameBack = FollowRename{item, known->parentItemIdentifier().value_or(kRootContainerItemIdentifier),
                              known->filename()};
  } else if (seen && seen->filename() != item->filename() && item->filename() == q.change.name) {
    renameBack = FollowRename{item, seen->parentItemIdentifier().value_or(kRootContainerItemIdentifier),
                              seen->filename(), true};
  }
  if (renameBack) {
    writeBack_.deferLocked([this, renameBack] {
      followRename(*renameBack);
      MutexLock lock(nodes_.mu);
      writeBack_.nodesHeld();
      writeBack_.finishDeferredLocked();
    });
  }
  // A new file, or one that kept showing after its item went elsewhere.
  nodes_.unplaceIfLocked(node);
  if (node->item && node->item->itemIdentifier() != item->itemIdentifier()) {
    // Moved elsewhere meanwhile: it is known by its new identifier, there.
    nodes_.forgetItemLocked(node->item->itemIdentifier(), node);
    node->parent = item->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
    node->name = servedFileName(item->filename()).value_or(item->filename());
  }
  // Ours: the item's version, or the one someone else's came after (then
  // theirs stays current; a later save here began from ours, and meets
  // theirs as a conflict).
  const Bytes ours = theirsAfter ? theirsAfter->value_or(q.change.baseVersion) : item->itemVersion().contentVersion;
  if (theirsAfter && !*theirsAfter) sent.reset();  // no version holds our bytes: nothing to keep as one
  ItemPtr oursItem = item;
  if (ours != item->itemVersion().contentVersion) {
    auto at = templateOf(*item);
    at->version.contentVersion = ours;
    oursItem = at;
  }
  node->item = item;
  node->base = ours;  // what later saves start from
  nodes_.noteServedLocked(item->itemIdentifier(), ours);
  if (q.change.modifiedNs != 0 && !ours.empty()) {
    host_.rememberSentDate(*oursItem, Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(q.change.modifiedNs))));
  }
  nodes_.setItemLocked(item->itemIdentifier(), node);
  const bool newer = node->edits != q.edits || node->dirty;
  if (newer) {
    // A later save waits: it becomes a new version of the item.
    q.change.kind = PendingChange::Kind::modify;
    q.change.item = item->itemIdentifier();
    q.change.itemRecord = itemToRecord(*item);
    q.change.baseVersion = ours;
    q.change.state = PendingChange::State::pending;
    q.change.attempts = 0;
    q.due = Clock::now();
    writeBack_.journalLocked(q);
  } else {
    // Sent contents still to be kept stay in the journal until they are:
    // a crash meanwhile resumes the change (checked, found landed), and
    // never takes them for unsaved work.
    writeBack_.eraseLocked(seq, !sent);
  }
  if (!sent) {
    if (!newer && node->writers == 0) nodes_.dropLocked(node);
    return;
  }
  // What was sent is the item's new version: kept for the next open. It is
  // taken into the store after the lock (a copy may take a while); until
  // then the node shows it, and a writer that opens it meanwhile writes to
  // a copy of its own.
  const bool stillWritten = sent == node->contents && (newer || node->writers > 0);
  node->keeping = sent;
  const std::int64_t journaled = newer ? 0 : seq;
  writeBack_.deferLocked([this, node, sent, oursItem, stillWritten, journaled] {
    auto kept = host_.store().adopt(oursItem->itemIdentifier(), oursItem->itemVersion().contentVersion, sent->path,
                                   !stillWritten);
    if (!kept.ok()) logger().error("sent contents could not be kept: " + kept.error().debugDescription());
    MutexLock lock(nodes_.mu);
    writeBack_.nodesHeld();
    if (journaled) {
      if (auto error = host_.journal().erase(journaled)) logger().error(error->debugDescription());
    }
    if (node->keeping == sent) node->keeping.reset();
    if (!stillWritten && sent == node->contents) node->contents.reset();
    // Done with, unless written again meanwhile.
    if (!node->seq && !node->dirty && node->writers == 0) nodes_.dropLocked(node);
    writeBack_.finishDeferredLocked();
  });
}

void Settling::folderLandedLocked(Queued& q, const ItemPtr& item) {
  writeBack_.nodesHeld();
  const auto seq = q.change.seq;
  const auto name = q.change.name;
  auto node = q.node;
  const auto local = node->localId;
  const auto served = item->itemIdentifier();
  // The listing shows the folder before the local one stops showing it.
  host_.applyToListings(item, ItemIdentifier());
  // What waits in it (records and nodes) moves into the service's folder,
  // then the folder's change goes: one step in the journal.
  if (auto error = host_.journal().land(seq, local, served)) {
    logger().error(error->debugDescription());
    // Nothing moved: it is tried again as a change whose answer was lost.
    q.verify = true;
    q.due = Clock::now() + host_.settings().retryDelay;
    return;
  }
  const auto moved = nodes_.folderLandedLocked(local, served);
  host_.folderLanded(local, served);
  for (auto& [childSeq, child] : writeBack_.queue_) {
    if (child.change.parent == local) child.change.parent = served;
  }
  if (nodes_.namedLocked(node->parent, node->name) == node) nodes_.unplaceLocked(node);
  node->item = item;
  node->seq = 0;
  writeBack_.queue_.erase(seq);  // `q` goes with it
  writeBack_.leaving_.erase(seq);
  logger().info("the folder \"" + name + "\" is on the service (" + std::to_string(moved) +
                (moved == 1 ? " entry made in it follows)" : " entries made in it follow)"));
  if (node->discarded) {
    // Removed in the mount while it was on its way: it goes on the service too.
    writeBack_.removeLocked(item, 0);
  }
  writeBack_.changedLocked();
}

// ---------------------------------------------------------------------------
// Removed elsewhere: local work wins

void Settling::moveIntoFolderLocked(Queued& q, const ItemIdentifier& folder) {
  writeBack_.nodesHeld();
  q.change.parent = folder;
  q.change.after = nodes_.folderSeqLocked(folder);
  if (q.node) {
    nodes_.unplaceIfLocked(q.node);
    q.node->parent = folder;
    nodes_.placeLocked(q.node);
  }
  writeBack_.journalLocked(q);
}

ItemIdentifier Settling::remakeFolderLocked(const ItemIdentifier& gone) {
  writeBack_.nodesHeld();
  if (auto remade = nodes_.remadeLocked(gone); !remade.empty()) return remade;
  auto place = host_.folderPlace(gone);
  if (!place) return {};
  auto [parent, name] = *place;
  if (auto remade = nodes_.remadeLocked(parent); !remade.empty()) parent = remade;
  auto node = writeBack_.folderCreateLocked(parent, name);
  if (!node) return {};
  nodes_.setRemadeLocked(gone, node->localId);
  // What waits for the removed folder waits for the one made in its place.
  for (auto& [seq, q] : writeBack_.queue_) {
    if (seq == node->seq || q.change.parent != gone) continue;
    if (q.change.kind != PendingChange::Kind::create && q.change.kind != PendingChange::Kind::createFolder) continue;
    if (q.node && q.node->discarded) continue;  // removed here: it goes when its turn comes
    if (q.inFlight) {
      // Sent into the removed folder: its answer, whenever it comes, is dropped.
      q.inFlight = false;
      --writeBack_.inFlight_;
      writeBack_.endFlightLocked(q);
      q.token = 0;
    }
    startAfresh(q);
    moveIntoFolderLocked(q, node->localId);
  }
  nodes_.moveAllLocked(gone, node->localId);
  host_.tell(Logger::Level::notice, "a folder made again",
             "the folder \"" + name +
                 "\" was removed on the service while work saved in it here waited; it is made "
                 "again and that work goes into it");
  writeBack_.changedLocked();
  return node->localId;
}

bool Settling::followRemadeFolderLocked(Queued& q, const ItemIdentifier& gone) {
  writeBack_.nodesHeld();
  auto folder = remakeFolderLocked(gone);
  if (folder.empty()) return false;
  startAfresh(q);
  if (q.change.parent == gone) {
    moveIntoFolderLocked(q, folder);
  } else {
    writeBack_.journalLocked(q);
  }
  writeBack_.changedLocked();
  return true;
}

void Settling::becomeNewFileLocked(Queued& q, const std::string& name, ItemIdentifier folder) {
  auto node = q.node;
  if (auto remade = nodes_.remadeLocked(folder); !remade.empty()) folder = remade;
  std::vector<ItemIdentifier> forget;
  for (const auto& identifier : {node->item ? node->item->itemIdentifier() : ItemIdentifier(), q.change.item}) {
    if (identifier.empty()) continue;
    nodes_.forgetItemLocked(identifier, node);
    forget.push_back(identifier);
  }
  // It no longer shows where it showed as the item's local contents.
  nodes_.unplaceIfLocked(node);
  const auto before = node->parent;
  node->item = nullptr;
  node->base.reset();
  node->name = servedFileName(name).value_or(name);
  node->parent = folder;
  q.change.kind = PendingChange::Kind::create;
  q.change.item.clear();
  q.change.itemRecord.clear();
  q.change.baseVersion.clear();
  q.change.name = name;
  q.change.state = PendingChange::State::pending;
  q.change.attempts = 0;
  moveIntoFolderLocked(q, folder);
  host_.invalidateKernel(std::move(forget), {before, folder});
}

void Settling::sendAsNewLocked(Queued& q) {
  auto record = itemFromRecord(q.change.itemRecord);
  const ItemPtr item = q.node->item ? q.node->item : record;
  const auto name = item ? item->filename() : q.change.name;
  const auto folder = item ? item->parentItemIdentifier().value_or(kRootContainerItemIdentifier) : q.change.parent;
  becomeNewFileLocked(q, name, folder);
  host_.tell(Logger::Level::notice, "sent again as a new file",
             "\"" + name +
                 "\" was removed on the service while a change made here waited; the change is kept "
                 "and sent as a new file");
}

void Settling::sendAsConflictCopyLocked(Queued& q, const ItemPtr& theirs, const std::set<std::string>& taken) {
  const auto original = theirs->filename();
  const auto folder = theirs->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
  const bool added = q.change.kind == PendingChange::Kind::create;
  check_.nodesHeld();
  const auto name = check_.conflictCopyNameLocked(folder, original, taken);
  becomeNewFileLocked(q, name, folder);
  host_.tell(Logger::Level::notice, "a conflict copy",
             "\"" + original + "\" was " + (added ? "added" : "changed") +
                 " on the service by someone else while a change made here waited; theirs stays \"" + original +
                 "\", the change made here is kept beside it as \"" + name + "\"");
}

void Settling::keepChangedElsewhereLocked(Queued& q, const ItemPtr& theirs) {
  writeBack_.nodesHeld();
  const auto name = q.change.name;
  const auto identifier = q.change.item;
  const auto parent = q.change.parent;
  writeBack_.eraseLocked(q.change.seq);  // `q` goes with it
  removalDroppedLocked(name, identifier, parent, theirs);
}

void Settling::removalDroppedLocked(const std::string& name, const ItemIdentifier& identifier,
                                    const ItemIdentifier& parent, const ItemPtr& theirs) {
  nodes_.unhideLocked(identifier);
  host_.applyToListings(theirs, ItemIdentifier());
  host_.invalidateKernel({identifier}, {parent});
  host_.tell(Logger::Level::notice, "a removal dropped",
             "\"" + name +
                 "\" was changed on the service by someone else after it was removed here; it is "
                 "not removed and shows again");
}

void Settling::settleLate(std::int64_t seq) {
  ItemPtr landed;
  PendingChange change;
  LocalFilePtr ours;
  {
    MutexLock lock(nodes_.mu);
    writeBack_.nodesHeld();
    auto it = writeBack_.queue_.find(seq);
    if (it == writeBack_.queue_.end() || it->second.inFlight || !it->second.landedAs || !it->second.node) return;
    auto& q = it->second;
    // Under way meanwhile: nothing else sends it.
    q.inFlight = true;
    ++writeBack_.inFlight_;
    q.token = 0;
    q.deadline = Clock::now() + host_.settings().changeTimeout;
    landed = q.landedAs;
    change = q.change;
    // What landed (after a restart, the node holds it: nothing was written
    // since, or it would be a change of its own).
    ours = q.sent ? q.sent : q.node->contents;
  }
  const auto folder = landed->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
  LandingRead read;
  LocalFilePtr restored;
  std::optional<Error> failure;
  bool refused = false;
  bool answering = false;
  try {
    if (!change.theirsVersion.empty()) {
      // Read before a stop (as journaled then).
      read.kind = LandingRead::Kind::theirsBefore;
      read.theirs = change.theirsVersion;
    } else {
      read = check_.readLanding(change, landed, ours);
    }
    if (read.kind == LandingRead::Kind::theirsBefore) {
      auto bytes = check_.bytesOf(landed, read.theirs);
      auto copy = host_.store().copyToPending(bytes->fd);
      if (copy.ok()) {
        restored = *copy;
      } else {
        failure = copy.error();
      }
    }
  } catch (const FsError& e) {
    failure = posixError(e.code);
    // Refused by the service for good (not a failure for now, nor one that
    // says nothing of the service, nor a sign-in needed).
    refused = !e.transient && !isTransient(*failure) && e.code != EIO && e.code != EACCES;
    // One that says nothing of the service: whether it answers of the item
    // now tells a refusal from an outage.
    if (!refused && !e.transient && !isTransient(*failure)) answering = check_.answersOf(*landed);
  }
  std::set<std::string> taken;
  if (read.kind == LandingRead::Kind::theirsBefore) taken = check_.namesIn(folder);
  MutexLock lock(nodes_.mu);
  writeBack_.nodesHeld();
  auto it = writeBack_.queue_.find(seq);
  if (it == writeBack_.queue_.end() || !it->second.inFlight || it->second.token != 0) {
    if (restored) restored->removeAtEnd = true;
    return;
  }
  auto& q = it->second;
  q.inFlight = false;
  --writeBack_.inFlight_;
  if (failure && !refused && answering && ++q.unreadWhileAnswering >= kUnreadVersionAsRefusal) {
    refused = true;
    const auto times = counted(static_cast<std::uint64_t>(q.unreadWhileAnswering), "time", "times");
    failure = Error::withDescription(kPOSIXErrorDomain, EIO,
                                     "it could not be fetched " + times + " while the service answered");
  }
  if (failure && !refused) {
    // The versions cannot be had now (the service unreachable, a sign-in
    // needed): asked again later, with the queue's back-off.
    writeBack_.retryLocked(q, *failure);
    return;
  }
  if (failure) {
    // The service refuses their bytes for good: ours stays the item's
    // current version, theirs stays in its history; the user is told which.
    refusedLateLocked(q, landed, *failure);
    return;
  }
  if (read.kind != LandingRead::Kind::theirsBefore) {
    landedAfterReadingLocked(q, landed, read);
    return;
  }
  const auto original = landed->filename();
  const bool added = q.change.kind == PendingChange::Kind::create;
  const bool removed = q.node->discarded;
  check_.nodesHeld();
  const auto name = check_.conflictCopyNameLocked(folder, original, taken);
  // Ours beside theirs and theirs current again are one step in the
  // journal: a stop anywhere leaves both or neither (then settled again).
  JournalStep step(host_.journal());
  if (removed) {
    // Ours was removed here meanwhile: nothing of it is kept beside theirs.
    writeBack_.endDiscardedLocked(q);  // `q` goes with it
  } else {
    q.change.theirsVersion.clear();
    q.change.landedRecord.clear();
    q.landedAs.reset();
    // Ours: a conflict copy beside theirs.
    becomeNewFileLocked(q, name, folder);
    q.verify = false;
  }
  crashPointForTests("settle-between-writes");
  // Theirs: the item's next version, its current one again.
  auto node = nodes_.ofItemLocked(landed->itemIdentifier());
  if (node && (node->seq || node->writers > 0 || node->contents)) {
    // Written here again meanwhile: that change goes to the item as it is.
    restored->removeAtEnd = true;
    logger().error("\"" + original + "\" is written here again; the version someone else saved before ours is "
                   "left in its history");
  } else {
    if (!node) node = nodes_.forItemLocked(landed);
    node->item = landed;
    node->base = landed->itemVersion().contentVersion;
    node->contents = restored;
    node->dirty = true;
    writeBack_.recordLocked(node);
  }
  step.commit();
  if (removed) {
    host_.tell(Logger::Level::notice, "a removal dropped",
               "\"" + original + "\" was " + (added ? "added" : "changed") +
                   " on the service by someone else while a change made here was on its way, and removed "
                   "here since; theirs is not removed and shows again");
    writeBack_.changedLocked();
    return;
  }
  host_.tell(Logger::Level::notice, "a conflict copy",
             "\"" + original + "\" was " + (added ? "added" : "changed") +
                 " on the service by someone else while a change made here was on its way; theirs stays \"" + original +
                 "\" (made current again), the change made here is kept beside it as \"" + name + "\"");
  writeBack_.changedLocked();
}

void Settling::landedAfterReadingLocked(Queued& q, const ItemPtr& landed, const LandingRead& read) {
  writeBack_.nodesHeld();
  const auto name = landed->filename();
  const bool theirsAfter = read.kind == LandingRead::Kind::theirsAfter;
  const bool removed = q.node->discarded;
  q.change.theirsVersion.clear();
  q.change.landedRecord.clear();
  q.landedAs.reset();
  // Landed after a restart: the node holds what landed (no later edit).
  if (!q.sent) q.edits = q.node->edits;
  if (!theirsAfter) {
    landedLocked(q, landed, false);
  } else if (removed) {
    // Removed here meanwhile: theirs, saved after ours, is not removed.
    writeBack_.endDiscardedLocked(q);  // `q` goes with it
  } else {
    landedLocked(q, landed, false, read.ours.empty() ? std::optional<Bytes>() : read.ours);
  }
  if (theirsAfter) {
    // Their client settles its side (ours is the version theirs followed).
    host_.tell(Logger::Level::notice, "a newer version from someone else",
               "\"" + name +
                   "\" was changed on the service by someone else right after the change made here "
                   "reached it; theirs is the current version, the change made here is the one before it in the "
                   "version history" +
                   (removed ? "; it is not removed here and shows again" : ""));
  }
  writeBack_.changedLocked();
}

void Settling::refusedLateLocked(Queued& q, const ItemPtr& landed, const Error& error) {
  writeBack_.nodesHeld();
  const auto name = landed->filename();
  const bool removed = q.node->discarded;
  q.change.theirsVersion.clear();
  q.change.landedRecord.clear();
  q.landedAs.reset();
  // Landed after a restart: the node holds what landed (no later edit).
  if (!q.sent) q.edits = q.node->edits;
  if (removed) {
    // Removed here meanwhile: the item is not removed (theirs is in its
    // history); it shows again.
    writeBack_.endDiscardedLocked(q);  // `q` goes with it
  } else {
    landedLocked(q, landed, false);
  }
  host_.tell(Logger::Level::error, "a version left in the history",
             "\"" + name +
                 "\" was changed on the service by someone else while a change made here was "
                 "on its way; the service refuses their version (" +
                 error.debugDescription() + "), so the change made here stays \"" + name +
                 "\" and theirs is left in its version "
                 "history" +
                 (removed ? "; it is not removed here and shows again" : ""));
  writeBack_.changedLocked();
}

}  // namespace platform::fileprovider::fuse
