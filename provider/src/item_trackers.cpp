// The item trackers.
#include "corvane/provider/item_trackers.h"

#include "corvane/provider/provider_items.h"
#include "platform/dispatch.h"

#include <algorithm>
#include <chrono>
#include <locale>
#include <utility>

namespace corvane::provider {
namespace {

// How long queued batches wait before a worker stores them.
constexpr auto kStoreDelay = std::chrono::milliseconds(100);

}  // namespace

// Keeps three process-wide, mutex-guarded registries: identifiers of visited containers, the last
// known item per identifier together with a parent-to-children index, and per-item last-used and
// modified dates. Listings hand their items to the change tracker in batches. The tracker queues
// each batch and indexes it kStoreDelay later on a utility worker, or sooner in whichever call
// next reads or changes the store, because each such call first drains the queue under the lock.
// findChangesInContainer compares a fresh listing with the stored children and drops deleted items
// with everything below them. forgetGoneContainers then removes those identifiers from the visit
// tracker. equalIgnoringCase compares UTF-8 names with lower-case folding per code point.
HVContainerVisitTracker::HVContainerVisitTracker() { containerIds_.reserve(10); }

HVContainerVisitTracker& HVContainerVisitTracker::defaultTracker() {
  // The tracker is allocated and never deleted, so it outlives static destruction, and threads
  // still running at exit find it intact.
  static auto* tracker = new HVContainerVisitTracker();  // lives for the whole process
  return *tracker;
}

void HVContainerVisitTracker::trackContainer(const fp::ItemIdentifier& identifier) {
  std::lock_guard lock(mu_);
  // The identifiers are kept as a set, so tracking a container twice has no further effect.
  containerIds_.insert(identifier);
}

void HVContainerVisitTracker::forgetAll() {
  std::lock_guard lock(mu_);
  containerIds_.clear();
}

void HVContainerVisitTracker::untrackContainer(const fp::ItemIdentifier&) {}

void HVContainerVisitTracker::forgetContainers(const std::vector<fp::ItemIdentifier>& identifiers) {
  std::lock_guard lock(mu_);
  for (const auto& identifier : identifiers) containerIds_.erase(identifier);
}

bool HVContainerVisitTracker::isTracked(const fp::ItemIdentifier& identifier) const {
  std::lock_guard lock(mu_);
  return containerIds_.count(identifier) > 0;
}

std::vector<fp::ItemIdentifier> HVContainerVisitTracker::trackedContainerIds() const {
  std::lock_guard lock(mu_);
  // Returns a copy so the caller can iterate without the lock. The order is the set's order, not
  // the order of visits.
  return {containerIds_.begin(), containerIds_.end()};
}

HVItemChangeTracker& HVItemChangeTracker::defaultTracker() {
  static auto* tracker = new HVItemChangeTracker();
  return *tracker;
}

void HVItemChangeTracker::trackItem(const fp::ItemPtr& item) {
  if (!item) return;
  // Declared before the lock so that items displaced from the store are released only after the
  // mutex is unlocked.
  std::vector<fp::ItemPtr> replaced;
  std::lock_guard lock(mu_);
  // Queued batches are stored first. Otherwise an older queued version of this item could later
  // overwrite the one being tracked now.
  storePendingLocked(replaced);
  storeLocked(item, replaced);
}

// Stores or replaces one item and keeps the children index in step. If an item X moves from parent
// A to parent B, X leaves children_[A], which is erased once it is empty, and joins children_[B].
// A missing parent is indexed under a default-constructed identifier. The item being replaced is
// handed to the caller through replaced.
void HVItemChangeTracker::storeLocked(const fp::ItemPtr& item, std::vector<fp::ItemPtr>& replaced) const {
  const auto& identifier = item->itemIdentifier();
  const auto parent = item->parentItemIdentifier().value_or(fp::ItemIdentifier());
  auto [it, added] = items_.try_emplace(identifier, item);
  if (!added) {
    const auto before = it->second->parentItemIdentifier().value_or(fp::ItemIdentifier());
    if (before != parent) {
      auto children = children_.find(before);
      if (children != children_.end() && children->second.erase(identifier) && children->second.empty())
        children_.erase(children);
    }
    replaced.push_back(std::exchange(it->second, item));
  }
  children_[parent].insert(identifier);
}

// Removes one item and its entry in its parent's child set. An unknown identifier does nothing,
// and the item's own children index is left for eraseBelowLocked.
void HVItemChangeTracker::eraseLocked(const fp::ItemIdentifier& identifier) const {
  auto it = items_.find(identifier);
  if (it == items_.end()) return;
  auto children = children_.find(it->second->parentItemIdentifier().value_or(fp::ItemIdentifier()));
  if (children != children_.end() && children->second.erase(identifier) && children->second.empty())
    children_.erase(children);
  items_.erase(it);
}

// Walks the subtree depth-first with an explicit stack. Each child set is moved out and erased
// before its members are visited, so every identifier is handled once. Every descendant is
// appended to gone, but the starting folder itself is not.
void HVItemChangeTracker::eraseBelowLocked(const fp::ItemIdentifier& folder,
                                           std::vector<fp::ItemIdentifier>& gone) const {
  std::vector<fp::ItemIdentifier> folders{folder};
  while (!folders.empty()) {
    auto children = children_.find(folders.back());
    folders.pop_back();
    // Files and empty folders have no children entry and end here.
    if (children == children_.end()) continue;
    const auto below = std::move(children->second);
    children_.erase(children);
    for (const auto& identifier : below) {
      items_.erase(identifier);
      gone.push_back(identifier);
      folders.push_back(identifier);
    }
  }
}

// A listing's items are tracked after it succeeded and before its observer
// hears of them: the caller only queues the batch; indexing thousands of
// items by identifier happens a moment later on another thread, or in the
// next call that reads the store, whichever comes first.
void HVItemChangeTracker::trackItems(const std::vector<fp::ItemPtr>& items) {
  // An empty listing queues nothing and schedules no store.
  if (!items.empty()) trackItems(std::make_shared<const Batch>(items));
}

void HVItemChangeTracker::trackItems(std::shared_ptr<const std::vector<fp::ItemPtr>> batch) {
  if (!batch || batch->empty()) return;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(batch));
    // Only the first batch since the last store schedules a worker; later batches join the queue
    // that the pending store will drain.
    if (storeScheduled_) return;
    storeScheduled_ = true;
  }
  // Later, not now: a worker woken now competes with the caller for its CPU.
  auto queue = platform::dispatch::globalQueue(platform::dispatch::QoS::utility);
  queue->asyncAfter(kStoreDelay, [this] { storePending(); });
}

void HVItemChangeTracker::storePendingLocked(std::vector<fp::ItemPtr>& replaced) const {
  for (const auto& batch : pending_) {
    items_.reserve(items_.size() + batch->size());
    for (const auto& item : *batch) {
      // Null entries in a batch are skipped.
      if (item) storeLocked(item, replaced);
    }
  }
  pending_.clear();
}

void HVItemChangeTracker::storePending() const {
  std::vector<fp::ItemPtr> replaced;  // let go after the lock
  std::lock_guard lock(mu_);
  // The flag is cleared under the lock before draining, so a batch queued after this point
  // schedules a fresh store.
  storeScheduled_ = false;
  storePendingLocked(replaced);
}

fp::ItemPtr HVItemChangeTracker::trackedItem(const fp::ItemIdentifier& identifier) const {
  std::vector<fp::ItemPtr> replaced;
  std::lock_guard lock(mu_);
  // Draining first makes an item that was only queued visible to this look-up.
  storePendingLocked(replaced);
  auto it = items_.find(identifier);
  return it == items_.end() ? nullptr : it->second;
}

// Swaps each incoming item for the stored one when the two differ in pointer but sameItem says
// they match, so callers keep the same object for an unchanged item. The incoming copies are
// released after the lock.
void HVItemChangeTracker::reuseStoredItems(std::vector<fp::ItemPtr>& items) const {
  std::vector<fp::ItemPtr> dropped;  // let go after the lock
  dropped.reserve(items.size());
  std::lock_guard lock(mu_);
  storePendingLocked(dropped);
  for (auto& item : items) {
    if (!item) continue;
    auto stored = items_.find(item->itemIdentifier());
    if (stored == items_.end() || stored->second == item || !sameItem(*stored->second, *item)) continue;
    dropped.push_back(std::exchange(item, stored->second));
  }
}

void HVItemChangeTracker::forgetAll() {
  // The maps are swapped out under the lock and destroyed after it is released. The children index
  // is simply cleared in place.
  decltype(items_) items;  // let go after the lock
  decltype(pending_) pending;
  std::lock_guard lock(mu_);
  items.swap(items_);
  pending.swap(pending_);
  children_.clear();
}

// Compares a fresh listing of container with what is stored. For example, with {a, b} stored and a
// listing of {b renamed, c new}, modifiedItems is {b, c} and deletedItems is {a}. Only a new
// identifier or a changed filename counts as modified. If goneBelow is given, it receives the
// descendants of the deleted items.
void HVItemChangeTracker::findChangesInContainer(const fp::ItemIdentifier& container,
                                                 const std::vector<fp::ItemPtr>& latestChildren,
                                                 std::vector<fp::ItemPtr>& deletedItems,
                                                 std::vector<fp::ItemPtr>& modifiedItems,
                                                 std::vector<fp::ItemIdentifier>* goneBelow) {
  deletedItems.clear();
  modifiedItems.clear();
  std::vector<fp::ItemPtr> replaced;
  std::lock_guard lock(mu_);
  storePendingLocked(replaced);
  std::unordered_set<fp::ItemIdentifier> latestIds;
  for (const auto& child : latestChildren) {
    if (!child) continue;
    auto id = child->itemIdentifier();
    latestIds.insert(id);
    auto stored = items_.find(id);
    if (stored == items_.end() || stored->second->filename() != child->filename()) {
      modifiedItems.push_back(child);
    }
  }
  if (auto children = children_.find(container); children != children_.end()) {
    for (const auto& id : children->second) {
      // at() relies on the children index and items_ agreeing, which storeLocked and eraseLocked
      // maintain together.
      if (!latestIds.count(id)) deletedItems.push_back(items_.at(id));
    }
  }
  // Sorted by identifier so that callers get a stable order from the unordered child set.
  std::sort(deletedItems.begin(), deletedItems.end(),
            [](const fp::ItemPtr& a, const fp::ItemPtr& b) { return a->itemIdentifier() < b->itemIdentifier(); });
  std::vector<fp::ItemIdentifier> below;
  for (const auto& item : deletedItems) {
    // Each deleted item is removed first and then its whole subtree, so goneBelow holds only
    // descendants, not the deleted items themselves.
    eraseLocked(item->itemIdentifier());
    eraseBelowLocked(item->itemIdentifier(), below);
  }
  if (goneBelow) *goneBelow = std::move(below);
  // The listing is stored last, so its items become the container's new child set.
  for (const auto& child : latestChildren) {
    if (child) storeLocked(child, replaced);
  }
}

// below is taken by value so the deleted identifiers can be appended to it. When nothing was
// deleted, nothing is forgotten, even if below is not empty.
void forgetGoneContainers(const std::vector<fp::ItemPtr>& deleted, std::vector<fp::ItemIdentifier> below) {
  if (deleted.empty()) return;
  for (const auto& item : deleted) below.push_back(item->itemIdentifier());
  HVContainerVisitTracker::defaultTracker().forgetContainers(below);
}

HVItemLocalDateTracker& HVItemLocalDateTracker::defaultTracker() {
  static auto* tracker = new HVItemLocalDateTracker();
  return *tracker;
}

void HVItemLocalDateTracker::trackLastUsedDate(std::optional<fp::Date> date, const fp::ItemIdentifier& itemId) {
  // An absent date leaves any stored last-used date as it is, while trackModifiedDate erases the
  // stored date instead.
  if (!date) return;
  std::lock_guard lock(mu_);
  lastUsedDateMap_[itemId] = *date;
}

std::optional<fp::Date> HVItemLocalDateTracker::lastUsedDateForItem(const fp::ItemIdentifier& itemId) const {
  std::lock_guard lock(mu_);
  auto it = lastUsedDateMap_.find(itemId);
  if (it == lastUsedDateMap_.end()) return std::nullopt;
  return it->second;
}

void HVItemLocalDateTracker::trackModifiedDate(std::optional<fp::Date> date, const fp::ItemIdentifier& itemId) {
  std::lock_guard lock(mu_);
  if (date)
    modifiedDateMap_[itemId] = *date;
  else
    modifiedDateMap_.erase(itemId);
}

std::optional<fp::Date> HVItemLocalDateTracker::modifiedDateForItem(const fp::ItemIdentifier& itemId) const {
  std::lock_guard lock(mu_);
  auto it = modifiedDateMap_.find(itemId);
  if (it == modifiedDateMap_.end()) return std::nullopt;
  return it->second;
}

// Only last-used dates are cleared; modified dates remain.
void HVItemLocalDateTracker::reset() {
  std::lock_guard lock(mu_);
  lastUsedDateMap_.clear();
}

namespace {

// Decodes UTF-8 into code points; nothing for malformed text.
std::optional<std::u32string> decodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the count of continuation bytes. For "é", encoded 0xC3 0xA9: 0xC3 >> 5
    // is 0x6, so extra is 1. The payload is 0xC3 & 0x1f = 0x03, and (0x03 << 6) | (0xA9 & 0x3f) =
    // 0xE9.
    int extra = byte < 0x80 ? 0 : (byte >> 5) == 0x6 ? 1 : (byte >> 4) == 0xe ? 2 : (byte >> 3) == 0x1e ? 3 : -1;
    if (extra < 0) return std::nullopt;
    char32_t cp = extra == 0 ? byte : byte & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
      // A sequence cut short at the end of the text makes the whole text invalid.
      if (i + static_cast<std::size_t>(k) >= text.size()) return std::nullopt;
      auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3f);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

const std::ctype<wchar_t>* unicodeCType() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Building the locale throws where it is not installed. The lambda runs once, so the outcome
      // of that attempt is cached for the process.
      static const std::locale locale("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(locale);
    } catch (...) {
      return nullptr;  // no UTF-8 locale: ASCII folding only
    }
  }();
  return facet;
}

char32_t fold(char32_t c) {
  // ASCII is folded directly without touching the locale.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (const auto* facet = unicodeCType()) return static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(c)));
  return c;
}

}  // namespace

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  auto da = decodeUTF8(a);
  auto db = decodeUTF8(b);
  // If either side is not valid UTF-8, the two are compared byte for byte.
  if (!da || !db) return a == b;
  // Lengths are compared in code points. Folding maps one code point to one, so "ß" and "SS" never
  // match.
  if (da->size() != db->size()) return false;
  for (std::size_t i = 0; i < da->size(); ++i) {
    if (fold((*da)[i]) != fold((*db)[i])) return false;
  }
  return true;
}

}  // namespace corvane::provider
