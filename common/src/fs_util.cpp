/*
 * Helpers over the item model: they find an item's room and folders, trace an item's path through
 * cached children, and answer permission questions. The lookups walk only what items already hold
 * in cachedChildren and never fetch; a room stands for its cached root folder. Permission checks
 * combine the item's right entry, found in the room's rights dictionary under the item's right id,
 * with the room's settings. A missing room gives a null right and default settings.
 */
#include "corvane/common/fs_util.h"

#include <algorithm>
#include <typeinfo>

#include "corvane/common/log_sink.h"

namespace corvane::common {
namespace {

// The cached children of a folder, or of a room's cached root folder.
std::optional<HalviskItems> cachedChildrenOf(const HalviskItem& container) {
  // A room without a cached root yields an empty list, while an item that is neither folder nor
  // room yields nothing, which callers treat as having no children.
  if (const auto* folder = dynamic_cast<const HalviskFolder*>(&container)) return folder->cachedChildren();
  if (const auto* room = dynamic_cast<const HalviskRoom*>(&container)) {
    if (auto root = room->cachedRootFolder()) return root->cachedChildren();
    return HalviskItems{};
  }
  return std::nullopt;
}

// Rooms and any other item kinds have no right id.
std::optional<std::string> rightIdOf(const HalviskItem& item) {
  if (const auto* folder = dynamic_cast<const HalviskFolder*>(&item)) return folder->rightId();
  if (const auto* file = dynamic_cast<const HalviskFile*>(&item)) return file->rightId();
  return std::nullopt;
}

// The right-type entry the room holds for the item; null when there is none.
nlohmann::json rightOf(const HalviskItem& item, const HalviskRoomPtr& room) {
  auto rightId = rightIdOf(item);
  // The null right is passed on as it is to canSave or canModify.
  if (!rightId || !room) return nullptr;
  const nlohmann::json rights = room->rights();
  if (!rights.is_object()) return nullptr;
  auto it = rights.find(*rightId);
  return it == rights.end() ? nlohmann::json(nullptr) : *it;
}

// A null room yields default-constructed settings.
RoomSettings settingsOf(const HalviskRoomPtr& room) { return room ? room->settings() : RoomSettings{}; }

bool isRoom(const HalviskItemPtr& item) { return dynamic_cast<const HalviskRoom*>(item.get()) != nullptr; }

// Dynamic types must match exactly, so a file never equals a folder with the same number, and an
// id absent on both sides is no match.
bool sameItem(const HalviskItem& child, const HalviskItem& item) {
  if (typeid(child) != typeid(item)) return false;
  auto sameId = [](const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
    return a.has_value() && a == b;
  };
  if (const auto* file = dynamic_cast<const HalviskFile*>(&child)) {
    return sameId(file->fileId(), static_cast<const HalviskFile&>(item).fileId());
  }
  if (const auto* folder = dynamic_cast<const HalviskFolder*>(&child)) {
    return sameId(folder->folderId(), static_cast<const HalviskFolder&>(item).folderId());
  }
  return false;
}

// A null entry fails the check; an empty list passes, as std::all_of does.
template <class Pred>
bool allItems(const HalviskItemList& items, Pred pred) {
  return std::all_of(items.items().begin(), items.items().end(),
                     [&](const HalviskItemPtr& item) { return item && pred(*item); });
}

}  // namespace

// Only the first item is used, matched by site id. A first item that is null, a room, or without a
// site id gives null.
HalviskRoomPtr HalviskFSUtil::findRoomForItem(const HalviskItemList& items, const HalviskRooms& rooms) {
  if (items.items().empty()) return nullptr;
  const HalviskItemPtr& first = items.items().front();
  if (!first || isRoom(first)) return nullptr;
  auto siteId = first->siteId();
  if (!siteId) return nullptr;
  for (const auto& room : rooms) {
    if (room && room->siteId() == siteId) return room;
  }
  return nullptr;
}

// Each level is scanned for a direct match before descending, folder by folder, into cached
// children.
HalviskFolderPtr HalviskFSUtil::findFolder(std::optional<std::int64_t> folderId, const HalviskItems& folders) {
  if (!folderId) return nullptr;
  for (const auto& item : folders) {
    auto folder = std::dynamic_pointer_cast<HalviskFolder>(item);
    if (folder && folder->folderId() == folderId) return folder;
  }
  for (const auto& item : folders) {
    auto folder = std::dynamic_pointer_cast<HalviskFolder>(item);
    if (!folder) continue;
    if (auto found = findFolder(folderId, folder->cachedChildren())) return found;
  }
  return nullptr;
}

// Depth-first over cached children, appending only on success, nearest parent first. For example,
// an item in folder B inside folder A of room R gives [B, A, R]. On failure nothing is appended.
bool HalviskFSUtil::pathForDriveItem(const HalviskItemPtr& item, const HalviskItemPtr& parent, HalviskItems& path) {
  if (!item || !parent) return false;
  auto children = cachedChildrenOf(*parent);
  if (!children) return false;
  for (const auto& child : *children) {
    if (!child) continue;
    if (sameItem(*child, *item)) {
      path.push_back(parent);
      return true;
    }
    if (dynamic_cast<const HalviskFolder*>(child.get()) != nullptr && pathForDriveItem(item, child, path)) {
      path.push_back(parent);
      return true;
    }
  }
  return false;
}

// Only the first item's path is traced; the result is empty when there is no room or no cached
// route.
HalviskItems HalviskFSUtil::findParentPathInItems(const HalviskItemList& items, const HalviskRooms& rooms) {
  auto room = findRoomForItem(items, rooms);
  if (!room) return {};
  HalviskItems path;
  if (!pathForDriveItem(items.items().front(), room, path)) return {};
  return path;
}

HalviskItems HalviskFSUtil::getPathForItem(const HalviskItemPtr&, const HalviskRooms&) { return {}; }

// An empty list yields true; each item's right entry is checked through canSave.
bool HalviskFSUtil::canCopy(const HalviskItemList& items, const HalviskRoomPtr& room) {
  return allItems(items, [&](const HalviskItem& item) { return canSave(rightOf(item, room)); });
}

bool HalviskFSUtil::canCut(const HalviskItemList& items, const HalviskRoomPtr& room) { return canCopy(items, room); }

// Needs both the item's modify right and the room's edit setting for its kind; rooms and other
// kinds are refused.
bool HalviskFSUtil::canRename(const HalviskItemPtr& item, const HalviskRoomPtr& room) {
  if (!item) return false;
  const bool isFolder = dynamic_cast<const HalviskFolder*>(item.get()) != nullptr;
  const bool isFile = dynamic_cast<const HalviskFile*>(item.get()) != nullptr;
  if (!isFolder && !isFile) return false;
  if (!canModify(rightOf(*item, room))) return false;
  const RoomSettings settings = settingsOf(room);
  return isFolder ? canEditFolder(settings) : canEditDocuments(settings);
}

// Items that are neither folder nor file pass on the modify right alone.
bool HalviskFSUtil::canDelete(const HalviskItemList& items, const HalviskRoomPtr& room) {
  const RoomSettings settings = settingsOf(room);
  return allItems(items, [&](const HalviskItem& item) {
    if (!canModify(rightOf(item, room))) return false;
    if (dynamic_cast<const HalviskFolder*>(&item) != nullptr) return canDeleteFolder(settings);
    if (dynamic_cast<const HalviskFile*>(&item) != nullptr) return canDeleteDocuments(settings);
    return true;
  });
}

bool HalviskFSUtil::canDownload(const HalviskItemList& items, const HalviskRoomPtr& room) {
  // Any room in the list refuses the whole download; otherwise the copy check decides.
  if (std::any_of(items.items().begin(), items.items().end(), isRoom)) return false;
  return canCopy(items, room);
}

bool HalviskFSUtil::canPasteTo(const HalviskItemList&, const HalviskRoomPtr&) { return true; }

// Logs "+", then `depth` dashes (a negative depth counts as 0), then the name. Only folder
// children are followed, so files below the first item are not printed.
void HalviskFSUtil::printTree(const HalviskItemPtr& item, int depth) {
  if (!item) return;
  logLine("+" + std::string(static_cast<std::size_t>(std::max(depth, 0)), '-') + " " +
          item->name().value_or("(null)"));
  auto children = cachedChildrenOf(*item);
  if (!children) return;
  for (const auto& child : *children) {
    if (dynamic_cast<const HalviskFolder*>(child.get()) != nullptr) printTree(child, depth + 1);
  }
}

}  // namespace corvane::common
