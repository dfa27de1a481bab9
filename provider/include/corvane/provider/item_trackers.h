// Process-wide stores kept beside the provider items: the containers that a
// folder enumerator has listed, the last seen children of each listed folder
// (and what changed since), and the dates that the system set locally.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fileprovider.h"

namespace corvane::provider {

namespace fp = platform::fileprovider;

// Every container a folder enumerator has been made for, until it is gone
// from the service.
class HVContainerVisitTracker {
 public:
  static HVContainerVisitTracker& defaultTracker();

  void trackContainer(const fp::ItemIdentifier& identifier);
  // Keeps the container: a folder listed once stays listed for change handling.
  void untrackContainer(const fp::ItemIdentifier& identifier);
  // The containers are gone (removed, or moved out of the room, with what
  // was below them): change handling lists them no more.
  void forgetContainers(const std::vector<fp::ItemIdentifier>& identifiers);
  // Every tracked identifier, in no particular order.
  std::vector<fp::ItemIdentifier> trackedContainerIds() const;
  bool isTracked(const fp::ItemIdentifier& identifier) const;
  // Forgets every container (the room they belong to is no longer served).
  void forgetAll();

 private:
  HVContainerVisitTracker();
  mutable std::mutex mu_;
  std::unordered_set<fp::ItemIdentifier> containerIds_;  // guarded by mu_
};

// The last seen item of every identifier, and the difference of a container's
// new listing to what was seen before.
class HVItemChangeTracker {
 public:
  static HVItemChangeTracker& defaultTracker();

  void trackItem(const fp::ItemPtr& item);
  // trackItem for each, in order. The items are stored off the caller's path:
  // every later call of this tracker sees them.
  void trackItems(const std::vector<fp::ItemPtr>& items);
  // The same for a list the tracker may keep as it is.
  void trackItems(std::shared_ptr<const std::vector<fp::ItemPtr>> items);
  // Fills `deletedItems` with the stored children of `container` missing from
  // `latestChildren`, and `modifiedItems` with the latest children that are new
  // or renamed (letter case aside), in listing order; then the store holds the
  // latest children in place of the deleted ones. What was stored below a
  // deleted folder goes with it; `goneBelow`, when given, learns those
  // identifiers.
  void findChangesInContainer(const fp::ItemIdentifier& container, const std::vector<fp::ItemPtr>& latestChildren,
                              std::vector<fp::ItemPtr>& deletedItems, std::vector<fp::ItemPtr>& modifiedItems,
                              std::vector<fp::ItemIdentifier>* goneBelow = nullptr);
  // The stored item of an identifier, or null.
  fp::ItemPtr trackedItem(const fp::ItemIdentifier& identifier) const;
  // Replaces each of `items` that is alike (sameItem) to the stored item of
  // its identifier by the stored one: a new listing of a folder whose items
  // mostly stayed as they were then shares them with the store (and with
  // whoever holds the earlier listing) instead of holding a copy of each.
  void reuseStoredItems(std::vector<fp::ItemPtr>& items) const;
  // Forgets every item, stored or queued (the room they belong to is no
  // longer served).
  void forgetAll();

 private:
  using Batch = std::vector<fp::ItemPtr>;
  HVItemChangeTracker() = default;
  // Stores the batches trackItems left, oldest first; the items they replace
  // are let go once the lock is released.
  void storePendingLocked(std::vector<fp::ItemPtr>& replaced) const;
  void storePending() const;
  // Stores the item under its identifier (and in its parent's children);
  // the item it replaces, if any, goes to `replaced`.
  void storeLocked(const fp::ItemPtr& item, std::vector<fp::ItemPtr>& replaced) const;
  void eraseLocked(const fp::ItemIdentifier& identifier) const;
  // Erases what is stored below the folder, adding it to `gone`.
  void eraseBelowLocked(const fp::ItemIdentifier& folder, std::vector<fp::ItemIdentifier>& gone) const;

  mutable std::mutex mu_;
  mutable std::unordered_map<fp::ItemIdentifier, fp::ItemPtr> items_;  // guarded by mu_
  // The identifiers of the stored items by parent: finding a container's
  // earlier children is no walk over every item stored.
  mutable std::unordered_map<fp::ItemIdentifier, std::unordered_set<fp::ItemIdentifier>> children_;  // guarded by mu_
  mutable std::vector<std::shared_ptr<const Batch>> pending_;           // guarded by mu_
  mutable bool storeScheduled_ = false;                                 // guarded by mu_
};

// Last-used and modification dates set locally, answered in place of the
// service's dates until the working set reports the item.
class HVItemLocalDateTracker {
 public:
  static HVItemLocalDateTracker& defaultTracker();

  // Stores a present date; an empty one leaves what was stored.
  void trackLastUsedDate(std::optional<fp::Date> date, const fp::ItemIdentifier& itemId);
  std::optional<fp::Date> lastUsedDateForItem(const fp::ItemIdentifier& itemId) const;
  // Stores the date, or removes the override when none is given.
  void trackModifiedDate(std::optional<fp::Date> date, const fp::ItemIdentifier& itemId);
  std::optional<fp::Date> modifiedDateForItem(const fp::ItemIdentifier& itemId) const;
  // Forgets every last-used date (modification dates stay).
  void reset();

 private:
  HVItemLocalDateTracker() = default;
  mutable std::mutex mu_;
  std::map<fp::ItemIdentifier, fp::Date> lastUsedDateMap_;  // guarded by mu_
  std::map<fp::ItemIdentifier, fp::Date> modifiedDateMap_;  // guarded by mu_
};

// Folders gone from a listing (`deleted`) and what was stored below them
// (`below`, as findChangesInContainer learnt it) are listed no more.
void forgetGoneContainers(const std::vector<fp::ItemPtr>& deleted, std::vector<fp::ItemIdentifier> below);

// Compares two texts the way the file manager matches names: letter case
// aside (Unicode simple case folding; bytes as they are when not UTF-8).
bool equalIgnoringCase(std::string_view a, std::string_view b);

}  // namespace corvane::provider
