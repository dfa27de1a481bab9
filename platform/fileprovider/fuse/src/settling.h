// What a change's end means: the check before a send acted on, a landing
// (the item's new version kept, a folder's contents moved into it), a
// conflict found late settled, and the rules for work whose item or folder
// someone removed or changed meanwhile (the work done here wins, or goes
// beside theirs as a conflict copy).
//
// The write-back queue owns it and hands it its entries; it reaches the
// host only through HostView and the service only through the ChangeCheck.
// Functions named "...Locked" are called with the nodes lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "annotated_mutex.h"
#include "host_view.h"
#include "journal.h"
#include "local_nodes.h"
#include "verdict.h"
#include "write_back_queue.h"

namespace platform::fileprovider::fuse::detail {

// A rename to make on the service after the lock: the change landed under
// the name or in the folder it had before a rename here, or before a rename
// by someone else.
struct FollowRename {
  ItemPtr item;
  ItemIdentifier parent;
  std::string name;
  // Someone else's rename, which this mount did not show: the user is told
  // where the change made here went.
  bool theirs = false;
};

class Settling {
  using Queued = WriteBackQueue::Queued;

 public:
  Settling(HostView& host, LocalNodes& nodes, ChangeCheck& check, WriteBackQueue& queue)
      : host_(host), nodes_(nodes), check_(check), writeBack_(queue) {}
  Settling(const Settling&) = delete;
  Settling& operator=(const Settling&) = delete;

  // Tells the analysis that the caller holds the nodes lock it knows by
  // another name; checked at run time in builds with assertions.
  void nodesHeld() const CORVANE_ASSERT_CAPABILITY(nodes_.mu) { nodes_.mu.assertHeld(); }

  // The check before a send (`verdict`, of `change` as it was sent to the
  // check) acted on: whether the change goes now; `follow` learns a rename
  // to make after the lock.
  bool checkedLocked(Queued& q, const PendingChange& change, const Verdict& verdict,
                     std::optional<FollowRename>& follow) CORVANE_REQUIRES(nodes_.mu);
  void followRename(const FollowRename& follow) CORVANE_EXCLUDES(nodes_.mu);
  // A conflict found late: their version's bytes are fetched, then made the
  // item's next version, and ours becomes a conflict copy beside it.
  void settleLate(std::int64_t seq) CORVANE_EXCLUDES(nodes_.mu);

  // `late`: whether someone else's version may be among the versions after
  // ours began (read before the landing is settled). `theirsAfter`, when
  // given: `item`, the current version, is someone else's, saved after ours
  // (the version that holds ours; none when none does).
  void landedLocked(Queued& q, const ItemPtr& item, bool late = true,
                    const std::optional<std::optional<Bytes>>& theirsAfter = std::nullopt) CORVANE_REQUIRES(nodes_.mu);
  // A removal here of the file `name` (in `parent`) that someone else
  // changed on the service since (`theirs`): not carried out; the file shows
  // again, with theirs, and the user is told.
  void removalDroppedLocked(const std::string& name, const ItemIdentifier& identifier, const ItemIdentifier& parent,
                            const ItemPtr& theirs) CORVANE_REQUIRES(nodes_.mu);

 private:
  // A landing read from the service that needs no conflict copy: ours is
  // current, or someone else's came after it (then theirs stays current).
  void landedAfterReadingLocked(Queued& q, const ItemPtr& landed, const LandingRead& read)
      CORVANE_REQUIRES(nodes_.mu);
  // A conflict found late whose other version the service refuses for good:
  // ours, landed as `landed`, stays the item's current version; told.
  void refusedLateLocked(Queued& q, const ItemPtr& landed, const Error& error) CORVANE_REQUIRES(nodes_.mu);
  void folderLandedLocked(Queued& q, const ItemPtr& item) CORVANE_REQUIRES(nodes_.mu);

  // The local folder that stands for a removed folder of the service (made
  // now, journaled, when there is none yet); empty when its place is not
  // known (then the work in it goes to the recovery folder).
  ItemIdentifier remakeFolderLocked(const ItemIdentifier& gone) CORVANE_REQUIRES(nodes_.mu);
  // A change whose folder went: it waits for the folder made in its place.
  bool followRemadeFolderLocked(Queued& q, const ItemIdentifier& gone) CORVANE_REQUIRES(nodes_.mu);
  // A new version of an item someone removed meanwhile: sent as a new file.
  void sendAsNewLocked(Queued& q) CORVANE_REQUIRES(nodes_.mu);
  // A new version of an item whose version moved on meanwhile (someone
  // else's): sent as a conflict copy beside it, which keeps the other one.
  // `taken`: the names of the folder as the service listed it (folded).
  void sendAsConflictCopyLocked(Queued& q, const ItemPtr& theirs, const std::set<std::string>& taken)
      CORVANE_REQUIRES(nodes_.mu);
  // A removal queued here of an item someone else changed since: dropped,
  // and the item shows again.
  void keepChangedElsewhereLocked(Queued& q, const ItemPtr& theirs) CORVANE_REQUIRES(nodes_.mu);
  // The change's node becomes a new file `name` in `folder`.
  void becomeNewFileLocked(Queued& q, const std::string& name, ItemIdentifier folder) CORVANE_REQUIRES(nodes_.mu);
  // A new file's or folder's change (and its node) goes into `folder`.
  void moveIntoFolderLocked(Queued& q, const ItemIdentifier& folder) CORVANE_REQUIRES(nodes_.mu);

  HostView& host_;
  LocalNodes& nodes_;
  ChangeCheck& check_;
  WriteBackQueue& writeBack_;  // its entries, guarded by the same lock (writeBack_.nodesHeld())
};

}  // namespace platform::fileprovider::fuse::detail
