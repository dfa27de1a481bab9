// The enumerators handed to the system: a room folder listed from the service,
// the shared working set through which the extension reports the changes it
// detects itself, the always-empty trash, and the login container. None pages:
// every listing comes in one batch. Sync anchors are texts of the current
// time and are never compared.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane/provider/provider_types.h"

namespace corvane::provider {

// Lists one room folder (or the root container): sub-folders, then files.
class HVProviderEnumerator : public fp::Enumerator {
 public:
  using ItemsCompletion = std::function<void(std::optional<std::vector<fp::ItemPtr>> items, OptionalError error)>;

  // Registers the container with the container visit tracker.
  HVProviderEnumerator(fp::ItemIdentifier itemID, HalviskRoomPtr room, SessionPtr session);
  ~HVProviderEnumerator() override;

  void invalidate() override;
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startingAt) override;
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) override;
  // Always nothing.
  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;

  // The container's items, listed on a global queue; the completion runs once
  // on the REST client's reply queue (or the global queue for early errors).
  // A rejected token gives the login item under the container, not an error;
  // any other failed listing gives a -1004 error.
  void enumerateItems(ItemsCompletion completion);

  const fp::ItemIdentifier& itemID() const { return itemID_; }

  // What a listing answers: the items or the error, and with a tracking copy
  // asked for, a second list of the same items for the change tracker.
  using ListingCompletion = std::function<void(std::optional<std::vector<fp::ItemPtr>> items, OptionalError error,
                                               std::shared_ptr<std::vector<fp::ItemPtr>> trackingCopy)>;

 private:
  void list(bool keepTrackingCopy, ListingCompletion completion);

  const fp::ItemIdentifier itemID_;
  const SessionPtr session_;
  const HalviskRoomPtr room_;
  std::atomic<bool> forceReload_{false};
};

// The process-wide working set: items added or renamed and identifiers
// deleted since the last change enumeration.
class HVWorkingSetEnumerator : public fp::Enumerator {
 public:
  static std::shared_ptr<HVWorkingSetEnumerator> defaultEnumerator();

  void addItem(const fp::ItemPtr& item, const fp::ItemIdentifier& identifier);
  void deleteItem(const fp::ItemIdentifier& identifier);
  void reset();

  void invalidate() override {}
  // An empty batch.
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startingAt) override;
  // Deletions first, then updates (dropping their local modification dates);
  // both are emptied.
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) override;
  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;

 private:
  HVWorkingSetEnumerator() = default;
  mutable std::recursive_mutex mu_;
  std::map<fp::ItemIdentifier, fp::ItemPtr> itemsToUpdateOrAdd_;  // guarded by mu_
  std::map<fp::ItemIdentifier, bool> itemsToDelete_;              // guarded by mu_ (value: a marker)
};

// The trash: always empty.
class HVTrashEnumerator : public fp::Enumerator {
 public:
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startingAt) override;
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) override;
  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;
};

// Any container of a room that needs a login: the login item only.
class HVLoginEnumerator : public HVTrashEnumerator {
 public:
  explicit HVLoginEnumerator(fp::ItemIdentifier parentId) : parentId_(std::move(parentId)) {}
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startingAt) override;

 private:
  const fp::ItemIdentifier parentId_;
};

// The anchor texts: a date for folders, trash and login; seconds since 1970
// for the working set.
fp::SyncAnchor dateAnchor();
fp::SyncAnchor workingSetAnchor();

}  // namespace corvane::provider
