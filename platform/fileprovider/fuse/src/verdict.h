// The check of a change against the service: before a change is sent again
// (its answer was lost, an attempt failed) or a new version is sent, what
// the service holds of it. It reaches the service only through ServiceView
// (look an item up, list a folder, fetch a version's bytes) and the local
// nodes only for what they say of removals queued here; the queue acts on
// its verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "annotated_mutex.h"
#include "content_store.h"
#include "journal.h"
#include "local_nodes.h"
#include "platform/fileprovider_fuse.h"

namespace platform::fileprovider::fuse::detail {

// What the service holds of a change.
struct Verdict {
  // folderGone: the folder it goes into was removed on the service;
  // itemGone: the item it is a new version of was removed there;
  // conflict: the item's version moved on since the change began, to a
  // version this mount did not send, or a new file met someone else's file
  // of its name (`item`: theirs).
  enum class Kind { resend, landed, refused, later, folderGone, itemGone, conflict } kind = Kind::resend;
  ItemPtr item;                // landed: what the service holds; conflict: theirs
  std::optional<Error> error;  // refused, later
  bool elsewhere = false;      // landed under a name or in a folder it had before a rename here
  // conflict: the names in theirs' folder as the service lists it (folded),
  // which a conflict copy's name must not take
  std::set<std::string> taken;
  // resend of a modify: the item as it is now, moved or renamed elsewhere,
  // or at a version this mount sent
  ItemPtr moved;
};

// A landing read from the service: whose the versions after the change's
// base are.
struct LandingRead {
  // oursCurrent: the item's current version is ours, and only ours came
  // after the base; theirsAfter: someone else's version came after ours
  // (theirs stays current; ours is in the history as `ours`, empty when no
  // version holds our bytes); theirsBefore: ours is current, on top of
  // someone else's version `theirs` (made current again, ours goes beside
  // it as a conflict copy).
  enum class Kind { oursCurrent, theirsAfter, theirsBefore } kind = Kind::oursCurrent;
  Bytes ours;
  Bytes theirs;
};

// An item as the service answers a look-up of it.
struct LookedUp {
  ItemPtr item;
  std::optional<Error> error;
};

// What the check asks of the service, and of what this mount remembers of
// it. Each call waits for the service (never call it holding a host lock).
class ServiceView {
 public:
  virtual ~ServiceView() = default;
  // The item as the service has it now. The extension answers "no such
  // item" for a look-up that failed for any reason.
  virtual LookedUp lookUp(const ItemIdentifier& identifier) = 0;
  // The folder's items as the service lists them now; throws FsError when
  // it cannot be listed.
  virtual std::vector<ItemPtr> list(const ItemIdentifier& folder) = 0;
  // The whole bytes of the item's version (fetched when not kept; the
  // version is the item's own); throws FsError when they cannot be had.
  virtual LocalFilePtr bytesOf(const ItemPtr& item) = 0;
  // Where a folder listed in this mount was last seen (its folder and name).
  virtual std::optional<std::pair<ItemIdentifier, std::string>> placeOf(const ItemIdentifier& folder) = 0;
  // Whether the item's version is one this mount sent.
  virtual bool sentHere(const Item& item) = 0;
};

class ChangeCheck {
 public:
  ChangeCheck(ServiceView& service, LocalNodes& nodes) : service_(service), nodes_(nodes) {}
  ChangeCheck(const ChangeCheck&) = delete;
  ChangeCheck& operator=(const ChangeCheck&) = delete;

  // Tells the analysis that the caller holds the nodes lock it knows by
  // another name; checked at run time in builds with assertions.
  void nodesHeld() const CORVANE_ASSERT_CAPABILITY(nodes_.mu) { nodes_.mu.assertHeld(); }

  // The check before a send, of a change of `size` bytes. With `ours`, a
  // version of that size counts as ours only when it holds these bytes
  // (fetched to compare). Without, the size decides: for a look while the
  // extension's answer is still to come.
  Verdict before(const PendingChange& change, std::uint64_t size, const LocalFilePtr& ours = nullptr)
      CORVANE_EXCLUDES(nodes_.mu);

  // After a change of a file landed as `landed`: whether someone else's
  // version may be among the versions after its base (more than one came
  // after it; a new file's base is none), so that whose each is must be
  // read from the service (readLanding) before the landing is settled.
  bool othersMayHaveSaved(const PendingChange& change, const Item& landed) const;
  // Whose the versions after the change's base are, by their bytes as the
  // service serves them (never by their numbers): the first one holding
  // `ours` is ours. Throws FsError when a version cannot be had.
  LandingRead readLanding(const PendingChange& change, const ItemPtr& landed, const LocalFilePtr& ours)
      CORVANE_EXCLUDES(nodes_.mu);
  // Whether the item a new version goes to is still where the version was
  // sent (its folder and name, asked now): the extension finds the upload
  // there and answers by itself, so a probe need not fetch anything. When
  // the service answers with the item somewhere else (moved or renamed by
  // someone else), `elsewhere` learns it as the service has it now.
  bool stillWhereSent(const PendingChange& change, ItemPtr* elsewhere = nullptr) CORVANE_EXCLUDES(nodes_.mu);
  // Whether the service answers of the item now: a look-up finds it, or its
  // folder is listed without it (gone). False when that cannot be told (the
  // service unreachable, a sign-in needed).
  bool answersOf(const Item& item) CORVANE_EXCLUDES(nodes_.mu);
  // The names (folded) in the folder as the service lists it now; none when
  // it cannot be listed.
  std::set<std::string> namesIn(const ItemIdentifier& folder) CORVANE_EXCLUDES(nodes_.mu);
  // The bytes of the item's version `version` (fetched when not kept);
  // throws FsError when they cannot be had.
  LocalFilePtr bytesOf(const ItemPtr& item, const Bytes& version) CORVANE_EXCLUDES(nodes_.mu);

  // Whether the item (in `parent`, when known) is gone from the service,
  // asked now; a failure to tell (the service unreachable) throws FsError.
  bool goneFromService(const ItemIdentifier& identifier, const ItemIdentifier& parent, int depth = 0);
  // The same, once the extension said "no such item" for it.
  bool absentFromService(const ItemIdentifier& identifier, const ItemIdentifier& parent, int depth = 0);

  // The name of a conflict copy of `original` in `folder`, dated now:
  // "report (conflict 2026-12-13 1405).docx", numbered when taken: by a
  // name in `taken` (folded: the folder as the service listed it) or by a
  // file made here.
  std::string conflictCopyNameLocked(const ItemIdentifier& folder, const std::string& original,
                                     const std::set<std::string>& taken) const CORVANE_REQUIRES(nodes_.mu);

 private:
  // Whether the extension answers placeholders (it cannot see the service:
  // signed out) instead of the service's items; asked now.
  bool answersPlaceholders();

  ServiceView& service_;
  LocalNodes& nodes_;
};

}  // namespace platform::fileprovider::fuse::detail
