// The folder, working-set, trash and login enumerators.
#include "corvane/provider/enumerators.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <variant>

#include "corvane/common/halvisk_api_error.h"
#include "corvane/common/online_room_model.h"
#include "corvane/common/provider_identifiers.h"
#include "corvane/provider/item_trackers.h"
#include "corvane/provider/provider_items.h"
#include "platform/dispatch.h"

namespace corvane::provider {
namespace {

using common::Json;

fp::SyncAnchor bytesOf(const std::string& text) { return fp::SyncAnchor(text.begin(), text.end()); }

platform::Error serverUnreachable() {
  return platform::Error(std::string(platform::kFileProviderErrorDomain), fp::error_code::kServerUnreachable);
}

// One listing of a container: folders first, then files. Each page becomes
// items as it arrives, while the next page is on its way: a full page on
// another operation of the reply queue (so that pages do not wait for one
// another), the last one at once. The files are asked for once the last page
// of folders is in. The completion gets all items at the end, folders first,
// each kind in page order; with `keepTrackingCopy` it also gets a second
// list of the same items, made page by page as they are built.
struct Listing : std::enable_shared_from_this<Listing> {
  using Completion = HVProviderEnumerator::ListingCompletion;
  // The items of one page, and their copy for the tracker.
  struct Page {
    std::vector<fp::ItemPtr> items;
    std::vector<fp::ItemPtr> copy;
  };

  fp::ItemIdentifier itemID;
  SessionPtr session;
  HalviskRoomPtr room;
  std::int64_t siteId = 0;
  bool keepTrackingCopy = false;
  Completion completion;

  std::atomic<bool> filesAsked{false};
  std::mutex mu;
  // Pages in arrival order; a page is filled by its own build. Elements of a
  // deque stay where they are as more are added.
  std::deque<Page> folders;                    // guarded by mu (the sequence; each page by its build)
  std::deque<Page> files;                      // guarded by mu (likewise)
  int building = 0;                            // page builds running; guarded by mu
  bool foldersMade = false;                    // guarded by mu
  std::optional<OptionalError> filesFinished;  // guarded by mu
  bool finished = false;                       // guarded by mu

  // A failed listing: the login item when the token was rejected, else -1004.
  void fail(const OptionalError& error) const {
    if (error && common::isAuthenticationError(*error)) {
      completion(std::vector<fp::ItemPtr>{std::make_shared<HVLoginActionItem>(itemID)}, std::nullopt, nullptr);
    } else {
      completion(std::nullopt, serverUnreachable(), nullptr);
    }
  }

  // A page of `kind` (folders or files), in the order pages are handed on.
  // `make` turns one entry into an item; the last page is built here, any
  // other by another operation of the current queue.
  template <class Make>
  void addPage(std::deque<Page> Listing::*kind, Json& entries, bool last, Make make) {
    Page* page = nullptr;
    {
      std::lock_guard lock(mu);
      page = &(this->*kind).emplace_back();
      ++building;
    }
    auto build = [this, page, entries = std::move(entries), make]() mutable {
      page->items.reserve(entries.size());
      for (auto& entry : entries) page->items.push_back(make(std::move(entry)));
      entries = Json();
      // Items that stayed as they were are the ones seen before: a listing
      // of a large folder then costs only what changed in it.
      HVItemChangeTracker::defaultTracker().reuseStoredItems(page->items);
      if (keepTrackingCopy) page->copy = page->items;  // while they are at hand
      {
        std::lock_guard lock(mu);
        --building;
      }
    };
    auto* queue = platform::dispatch::Queue::current();
    if (last || queue == nullptr) return build();
    queue->async([self = shared_from_this(), build = std::move(build)]() mutable {
      build();
      self->finish();
    });
  }

  // Called by each end (folders made, files listed, a page built); the one
  // that finds everything done answers.
  void finish() {
    std::optional<OptionalError> filesError;
    {
      std::lock_guard lock(mu);
      if (!foldersMade || !filesFinished || building > 0 || finished) return;
      finished = true;
      filesError = *filesFinished;
    }
    if (*filesError) return fail(*filesError);
    std::size_t count = 0;
    for (const auto* kind : {&folders, &files})
      for (const auto& page : *kind) count += page.items.size();
    std::vector<fp::ItemPtr> items;
    items.reserve(count);
    std::shared_ptr<std::vector<fp::ItemPtr>> copy;
    if (keepTrackingCopy) {
      copy = std::make_shared<std::vector<fp::ItemPtr>>();
      copy->reserve(count);
    }
    for (auto* kind : {&folders, &files}) {
      for (auto& page : *kind) {
        std::move(page.items.begin(), page.items.end(), std::back_inserter(items));
        if (copy) std::move(page.copy.begin(), page.copy.end(), std::back_inserter(*copy));
      }
      kind->clear();
    }
    completion(std::move(items), std::nullopt, std::move(copy));
  }
};

void listFiles(std::shared_ptr<Listing> listing, std::int64_t folderId) {
  auto client = listing->session->client();
  client->listFilesByPage(
      listing->siteId, folderId,
      [listing](Json& page, bool last) {
        listing->addPage(&Listing::files, page, last, [listing](Json info) -> fp::ItemPtr {
          common::HalviskOnlineFile file(listing->siteId, std::move(info));
          return std::make_shared<HVFileProviderItem>(*listing->room, file, listing->itemID);
        });
      },
      [listing](bool ok, Json, OptionalError error) {
        {
          std::lock_guard lock(listing->mu);
          listing->filesFinished = ok ? OptionalError() : OptionalError(error.value_or(serverUnreachable()));
        }
        listing->finish();
      });
}

// The files are asked for once: when the last page of folders has come (by
// its count, before it is parsed, or else when it is handed on).
void listFilesOnce(const std::shared_ptr<Listing>& listing, std::int64_t folderId) {
  if (!listing->filesAsked.exchange(true)) listFiles(listing, folderId);
}

void listFolders(std::shared_ptr<Listing> listing, std::int64_t folderId) {
  auto client = listing->session->client();
  client->listFoldersByPage(
      listing->siteId, folderId,
      [listing, folderId](Json& page, bool last) {
        if (last) listFilesOnce(listing, folderId);
        listing->addPage(&Listing::folders, page, last, [listing](Json info) -> fp::ItemPtr {
          common::HalviskOnlineFolder folder(listing->siteId, std::move(info));
          return std::make_shared<HVFolderProviderItem>(*listing->room, folder, listing->itemID);
        });
      },
      [listing](bool ok, Json, OptionalError error) {
        // A failure answers now; files asked for ahead of it are left unread.
        if (!ok) return listing->fail(error);
        {
          std::lock_guard lock(listing->mu);
          listing->foldersMade = true;
        }
        listing->finish();
      },
      [listing, folderId] { listFilesOnce(listing, folderId); });
}

// The folder id behind a container identifier, or the error to answer.
std::variant<std::int64_t, platform::Error> folderIdOf(const Listing& listing) {
  if (listing.itemID == fp::kRootContainerItemIdentifier) {
    if (!listing.room->cachedRootFolder()) {
      OptionalError loadError;
      listing.room->load(listing.session, true, &loadError);
      if (loadError) return *loadError;
    }
    auto root = listing.room->cachedRootFolder();
    if (!root || !root->folderId()) return serverUnreachable();
    return *root->folderId();
  }
  OptionalError parseError;
  auto info = common::HVProviderHelper::parseItemIdentifier(listing.itemID, &parseError);
  if (parseError || info.kind != common::kHVItemKindFolder) return fp::errorForNonExistentItem(listing.itemID);
  return static_cast<std::int64_t>(info.itemId);
}

}  // namespace

fp::SyncAnchor dateAnchor() { return bytesOf(dateDescription(std::chrono::system_clock::now())); }

fp::SyncAnchor workingSetAnchor() {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
  return bytesOf(std::string(buffer, end));
}

// --- Folder enumerator -------------------------------------------------------------------

HVProviderEnumerator::HVProviderEnumerator(fp::ItemIdentifier itemID, HalviskRoomPtr room, SessionPtr session)
    : itemID_(std::move(itemID)), session_(std::move(session)), room_(std::move(room)) {
  HVContainerVisitTracker::defaultTracker().trackContainer(itemID_);
}

HVProviderEnumerator::~HVProviderEnumerator() { HVContainerVisitTracker::defaultTracker().untrackContainer(itemID_); }

void HVProviderEnumerator::invalidate() { forceReload_ = true; }

void HVProviderEnumerator::enumerateItems(ItemsCompletion completion) {
  list(false, [completion = std::move(completion)](std::optional<std::vector<fp::ItemPtr>> items, OptionalError error,
                                                   std::shared_ptr<std::vector<fp::ItemPtr>>) {
    completion(std::move(items), std::move(error));
  });
}

void HVProviderEnumerator::list(bool keepTrackingCopy, ListingCompletion completion) {
  auto listing = std::make_shared<Listing>();
  listing->itemID = itemID_;
  listing->session = session_;
  listing->room = room_;
  listing->keepTrackingCopy = keepTrackingCopy;
  listing->completion = std::move(completion);
  platform::dispatch::globalQueue()->async([listing] {
    if (!listing->session || !listing->session->client() || !listing->room) {
      return listing->completion(std::nullopt, serverUnreachable(), nullptr);
    }
    listing->siteId = listing->room->siteId().value_or(0);
    auto folderId = folderIdOf(*listing);
    if (auto* error = std::get_if<platform::Error>(&folderId))
      return listing->completion(std::nullopt, *error, nullptr);
    listFolders(listing, std::get<std::int64_t>(folderId));
  });
}

namespace {

// Records a listing's items with the change tracker: the copy made while the
// items were built when there is one, else the items themselves.
void track(const std::vector<fp::ItemPtr>& items, std::shared_ptr<std::vector<fp::ItemPtr>> copy) {
  if (copy) {
    HVItemChangeTracker::defaultTracker().trackItems(std::move(copy));
  } else {
    HVItemChangeTracker::defaultTracker().trackItems(items);
  }
}

}  // namespace

void HVProviderEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
  list(true, [observer](std::optional<std::vector<fp::ItemPtr>> items, OptionalError error,
                        std::shared_ptr<std::vector<fp::ItemPtr>> copy) {
    if (!items) return observer->finishEnumeratingWithError(error.value_or(serverUnreachable()));
    track(*items, std::move(copy));
    observer->didEnumerateItems(std::move(*items));
    observer->finishEnumeratingUpToPage(std::nullopt);
  });
}

void HVProviderEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor) {
  auto anchor = dateAnchor();
  list(true, [observer, anchor](std::optional<std::vector<fp::ItemPtr>> items, OptionalError error,
                                std::shared_ptr<std::vector<fp::ItemPtr>> copy) {
    if (!items) return observer->finishEnumeratingWithError(error.value_or(serverUnreachable()));
    track(*items, std::move(copy));
    observer->didUpdateItems(std::move(*items));
    observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
  });
}

void HVProviderEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  if (completion) completion(std::nullopt);
}

// --- Working set -------------------------------------------------------------------------

std::shared_ptr<HVWorkingSetEnumerator> HVWorkingSetEnumerator::defaultEnumerator() {
  static auto* shared = new std::shared_ptr<HVWorkingSetEnumerator>(new HVWorkingSetEnumerator());
  return *shared;
}

void HVWorkingSetEnumerator::addItem(const fp::ItemPtr& item, const fp::ItemIdentifier& identifier) {
  std::lock_guard lock(mu_);
  itemsToUpdateOrAdd_[identifier] = item;
}

void HVWorkingSetEnumerator::deleteItem(const fp::ItemIdentifier& identifier) {
  std::lock_guard lock(mu_);
  itemsToDelete_[identifier] = true;
}

void HVWorkingSetEnumerator::reset() {
  std::lock_guard lock(mu_);
  itemsToUpdateOrAdd_.clear();
  itemsToDelete_.clear();
}

void HVWorkingSetEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
  std::lock_guard lock(mu_);
  observer->didEnumerateItems({});
  observer->finishEnumeratingUpToPage(std::nullopt);
}

void HVWorkingSetEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor) {
  std::lock_guard lock(mu_);
  auto anchor = workingSetAnchor();
  if (!itemsToDelete_.empty()) {
    std::vector<fp::ItemIdentifier> deleted;
    for (const auto& [identifier, marker] : itemsToDelete_) deleted.push_back(identifier);
    observer->didDeleteItemsWithIdentifiers(std::move(deleted));
    itemsToDelete_.clear();
  }
  if (!itemsToUpdateOrAdd_.empty()) {
    std::vector<fp::ItemPtr> updated;
    for (const auto& [identifier, item] : itemsToUpdateOrAdd_) {
      HVItemLocalDateTracker::defaultTracker().trackModifiedDate(std::nullopt, identifier);
      updated.push_back(item);
    }
    observer->didUpdateItems(std::move(updated));
    itemsToUpdateOrAdd_.clear();
  }
  observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
}

void HVWorkingSetEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  if (completion) completion(workingSetAnchor());
}

// --- Trash and login ---------------------------------------------------------------------

void HVTrashEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
  observer->didEnumerateItems({});
  observer->finishEnumeratingUpToPage(std::nullopt);
}

void HVTrashEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor) {
  observer->finishEnumeratingChangesUpToSyncAnchor(dateAnchor(), false);
}

void HVTrashEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  if (completion) completion(dateAnchor());
}

void HVLoginEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
  observer->didEnumerateItems({std::make_shared<HVLoginActionItem>(parentId_)});
  observer->finishEnumeratingUpToPage(std::nullopt);
}

}  // namespace corvane::provider
