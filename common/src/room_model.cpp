/*
 * Defines the room, folder and file items of the model and the out-of-line destructors of the item
 * and serializable bases. The constructors here ignore their JSON, and most accessors return empty
 * or fixed values. Room equality and withRightEntry hold the logic. withRightEntry hands one right
 * entry, in the shape the rights checks read, to a callback.
 */
#include "corvane/common/room_model.h"

namespace corvane::common {

HalviskItem::~HalviskItem() = default;
HalviskSerializable::~HalviskSerializable() = default;

// Rooms.

HalviskRoom::HalviskRoom(const nlohmann::json&) {}

bool HalviskRoom::isEqual(const HalviskItem& other) const {
  const auto* room = dynamic_cast<const HalviskRoom*>(&other);
  if (room == nullptr) return false;
  // Both rooms need a site id and the ids must match, so a room whose siteId() is empty equals no
  // room, not even itself.
  auto mine = siteId();
  return mine.has_value() && mine == room->siteId();
}

HalviskItems HalviskRoom::children(const SessionPtr&, bool, platform::OptionalError*) { return {}; }
std::optional<nlohmann::json> HalviskRoom::roomInfo() const { return std::nullopt; }
void HalviskRoom::reset() {}
void HalviskRoom::loadChildren(const SessionPtr&, ChildrenCallback) {}
void HalviskRoom::loadRights(const SessionPtr&, CompletionCallback) {}
void HalviskRoom::loadSettings(const SessionPtr&, CompletionCallback) {}
HalviskFolderPtr HalviskRoom::cachedRootFolder() const { return nullptr; }
HalviskFolderPtr HalviskRoom::loadRootFolder(const SessionPtr&, bool, platform::OptionalError*) { return nullptr; }
nlohmann::json HalviskRoom::rights() const { return nlohmann::json::object(); }
RoomSettings HalviskRoom::settings() const { return {}; }
// The callback sees settings() only for the length of the call. With HalviskRoom's own settings()
// it gets an empty map, so every room-setting check answers false.
void HalviskRoom::withSettings(const std::function<void(const RoomSettings&)>& use) const { use(settings()); }
void HalviskRoom::withRightEntry(const std::string& rightId,
                                 const std::function<void(const nlohmann::json&)>& use) const {
  // Copies the whole rights table before the lookup. The callback is not called when the table is
  // not an object or lacks rightId, so callers must treat no call as having no entry.
  const nlohmann::json table = rights();
  if (!table.is_object()) return;
  if (auto it = table.find(rightId); it != table.end()) use(*it);
}
void HalviskRoom::load(const SessionPtr&, bool, platform::OptionalError*) {}
void HalviskRoom::load(const SessionPtr&, CompletionCallback) {}
std::optional<RightsAndSettings> HalviskRoom::rightsAndSettings(const SessionPtr&, bool, platform::OptionalError*) {
  return std::nullopt;
}
// Returns an engaged -1, not an empty optional, so a has_value() check passes and the caller must
// test the number itself.
std::optional<std::int64_t> HalviskRoom::rootFolderId() const { return -1; }
std::optional<std::string> HalviskRoom::name() const { return std::nullopt; }
std::optional<std::int64_t> HalviskRoom::siteId() const { return std::nullopt; }
bool HalviskRoom::isVTM() const { return false; }
std::optional<std::string> HalviskRoom::slug() const { return std::nullopt; }

// Folders.

HalviskFolder::HalviskFolder(std::optional<std::int64_t>, const nlohmann::json&) {}

bool HalviskFolder::isEqual(const HalviskItem&) const { return false; }
bool HalviskFolder::isRootFolder() const { return false; }
void HalviskFolder::replaceChildren(const std::optional<HalviskItems>&) {}
HalviskItems HalviskFolder::children(const SessionPtr&, bool, platform::OptionalError*) { return {}; }
HalviskItems HalviskFolder::cachedChildren() const { return {}; }
void HalviskFolder::reset() {}
void HalviskFolder::loadChildren(const SessionPtr&, ChildrenCallback) {}
std::optional<std::string> HalviskFolder::name() const { return std::nullopt; }
std::optional<std::string> HalviskFolder::nameWithNumber() const { return std::nullopt; }
std::optional<std::int64_t> HalviskFolder::folderId() const { return std::nullopt; }
std::optional<std::int64_t> HalviskFolder::siteId() const { return std::nullopt; }
std::optional<std::string> HalviskFolder::rightId() const { return std::nullopt; }
std::int64_t HalviskFolder::numberOfChildFiles() const { return 0; }
std::int64_t HalviskFolder::numberOfSubFolders() const { return 0; }
std::optional<std::int64_t> HalviskFolder::parentId() const { return std::nullopt; }
// Gives the fixed kReferenceDate1970 rather than nothing, so a folder always reports a
// modification time.
std::optional<platform::SystemTime> HalviskFolder::dateModified() const { return kReferenceDate1970; }

// Files.

HalviskFile::HalviskFile(std::optional<std::int64_t>, const nlohmann::json&) {}

bool HalviskFile::isEqual(const HalviskItem&) const { return false; }
std::optional<std::string> HalviskFile::name() const { return std::nullopt; }
std::optional<std::string> HalviskFile::nameWithNumber() const { return std::nullopt; }
std::optional<std::int64_t> HalviskFile::siteId() const { return std::nullopt; }
std::optional<std::int64_t> HalviskFile::fileId() const { return std::nullopt; }
std::optional<std::string> HalviskFile::rightId() const { return std::nullopt; }
std::optional<std::int64_t> HalviskFile::parentId() const { return std::nullopt; }
// As for folders, a file reports kReferenceDate1970 here, while dateCreated gives nothing.
std::optional<platform::SystemTime> HalviskFile::dateModified() const { return kReferenceDate1970; }
std::optional<platform::SystemTime> HalviskFile::dateCreated() const { return std::nullopt; }
// Like rootFolderId, this is an engaged -1 rather than an empty optional.
std::optional<std::int64_t> HalviskFile::versionNo() const { return -1; }
std::uint64_t HalviskFile::bytes() const { return 0; }

}  // namespace corvane::common
