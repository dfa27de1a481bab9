// The folder, working-set, trash and login enumerators.
#include "corvane/provider/enumerators.h"

#include <atomic>
#include <charconv>
#include <chrono>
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

// One listing of a container: folders first, then files. The items of each
// page are made as the page arrives (one page at a time, in page order)
// while the next page is on its way; the files are asked for once the last
// page of folders is in, while that page becomes items. The observer gets
// all items at the end, folders first.
struct Listing {
  fp::ItemIdentifier itemID;
  SessionPtr session;
  HalviskRoomPtr room;
  std::int64_t siteId = 0;
  HVProviderEnumerator::ItemsCompletion completion;
  std::vector<fp::ItemPtr> folders;  // made by one page of folders at a time
  std::vector<fp::ItemPtr> files;    // made by one page of files at a time

  std::atomic<bool> filesAsked{false};
  std::mutex mu;
  bool foldersMade = false;                    // guarded by mu
  std::optional<OptionalError> filesFinished;  // guarded by mu
  bool finished = false;                       // guarded by mu

  // A failed listing: the login item when the token was rejected, else -1004.
  void fail(const OptionalError& error) const {
    if (error && common::isAuthenticationError(*error)) {
      completion(std::vector<fp::ItemPtr>{std::make_shared<HVLoginActionItem>(itemID)}, std::nullopt);
    } else {
      completion(std::nullopt, serverUnreachable());
    }
  }

  // The folders are made and the files listed: the one completion.
  void finish() {
    std::optional<OptionalError> filesError;
    {
      std::lock_guard lock(mu);
      // Both ends call this; the one that comes second answers.
      if (!foldersMade || !filesFinished || finished) return;
      finished = true;
      filesError = *filesFinished;
    }
    if (*filesError) return fail(*filesError);
    folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    files.clear();
    completion(std::move(folders), std::nullopt);
  }
};

void listFiles(std::shared_ptr<Listing> listing, std::int64_t folderId) {
  auto client = listing->session->client();
  client->listFilesByPage(
      listing->siteId, folderId,
      [listing](Json& page, bool) {
        listing->files.reserve(listing->files.size() + page.size());
        for (auto& info : page) {
          common::HalviskOnlineFile file(listing->siteId, std::move(info));
          listing->files.push_back(std::make_shared<HVFileProviderItem>(*listing->room, file, listing->itemID));
        }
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
        listing->folders.reserve(listing->folders.size() + page.size());
        for (auto& info : page) {
          common::HalviskOnlineFolder folder(listing->siteId, std::move(info));
          listing->folders.push_back(std::make_shared<HVFolderProviderItem>(*listing->room, folder, listing->itemID));
        }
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
  auto listing = std::make_shared<Listing>();
  listing->itemID = itemID_;
  listing->session = session_;
  listing->room = room_;
  listing->completion = std::move(completion);
  platform::dispatch::globalQueue()->async([listing] {
    if (!listing->session || !listing->session->client() || !listing->room) {
      return listing->completion(std::nullopt, serverUnreachable());
    }
    listing->siteId = listing->room->siteId().value_or(0);
    auto folderId = folderIdOf(*listing);
    if (auto* error = std::get_if<platform::Error>(&folderId)) return listing->completion(std::nullopt, *error);
    listFolders(listing, std::get<std::int64_t>(folderId));
  });
}

void HVProviderEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
  enumerateItems([observer](std::optional<std::vector<fp::ItemPtr>> items, OptionalError error) {
    if (!items) return observer->finishEnumeratingWithError(error.value_or(serverUnreachable()));
    HVItemChangeTracker::defaultTracker().trackItems(*items);
    observer->didEnumerateItems(std::move(*items));
    observer->finishEnumeratingUpToPage(std::nullopt);
  });
}

void HVProviderEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor) {
  auto anchor = dateAnchor();
  enumerateItems([observer, anchor](std::optional<std::vector<fp::ItemPtr>> items, OptionalError error) {
    if (!items) return observer->finishEnumeratingWithError(error.value_or(serverUnreachable()));
    HVItemChangeTracker::defaultTracker().trackItems(*items);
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
