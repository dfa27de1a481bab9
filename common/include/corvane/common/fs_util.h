// Queries over the cached room model: which room or folder an item belongs
// to, an item's chain of parents, whether clipboard-style actions are allowed
// by the room's rights and settings, and a log of a room's folder tree.
// Nothing here issues a request; only what the model has cached is read.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include "corvane/common/room_model.h"

namespace corvane::common {

// One item or a list of items (one item counts as a one-element list).
class HalviskItemList {
 public:
  HalviskItemList(HalviskItems items) : items_(std::move(items)) {}
  template <std::derived_from<HalviskItem> T>
  HalviskItemList(std::shared_ptr<T> item) : items_{std::move(item)} {}

  const HalviskItems& items() const { return items_; }

 private:
  HalviskItems items_;
};

class HalviskFSUtil {
 public:
  HalviskFSUtil() = delete;

  // The room whose siteId equals that of the (first) item; nothing when none
  // matches, the list is empty or its first element is itself a room.
  static HalviskRoomPtr findRoomForItem(const HalviskItemList& items, const HalviskRooms& rooms);

  // The folder with that id among `folders`, else depth-first through each
  // folder's cached children in order.
  static HalviskFolderPtr findFolder(std::optional<std::int64_t> folderId, const HalviskItems& folders);

  // Searches `parent` (a folder or a room) for `item`; when found, appends
  // the item's parents to `path`, nearest first, ending with `parent`.
  static bool pathForDriveItem(const HalviskItemPtr& item, const HalviskItemPtr& parent, HalviskItems& path);

  // The parents of the first item within its room, or an empty list.
  static HalviskItems findParentPathInItems(const HalviskItemList& items, const HalviskRooms& rooms);

  // Always empty.
  static HalviskItems getPathForItem(const HalviskItemPtr& item, const HalviskRooms& rooms);

  static bool canCopy(const HalviskItemList& items, const HalviskRoomPtr& room);
  static bool canCut(const HalviskItemList& items, const HalviskRoomPtr& room);
  static bool canRename(const HalviskItemPtr& item, const HalviskRoomPtr& room);
  static bool canDelete(const HalviskItemList& items, const HalviskRoomPtr& room);
  static bool canDownload(const HalviskItemList& items, const HalviskRoomPtr& room);
  static bool canPasteTo(const HalviskItemList& items, const HalviskRoomPtr& room);

  // Logs "+", `depth` dashes, a blank and the name of the room or folder, then
  // the same for each cached sub-folder one level deeper (files are skipped).
  static void printTree(const HalviskItemPtr& item, int depth);
};

}  // namespace corvane::common
