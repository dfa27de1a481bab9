/*
 * Wraps the JSON dictionaries the service returns for rooms, folders and files in record objects
 * whose accessors each read one key through the model_keys helpers. The helpers treat a non-object
 * dictionary, a missing key and a JSON null alike, returning an empty optional or, for
 * integerValue, zero. Folder and file records also carry a site id given at construction, which
 * isEqual compares along with the item's own id. Accessors parse the stored dictionary on every
 * call and cache nothing.
 */
#include "corvane/common/room_records.h"

#include "platform/foundation/value.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace corvane::common {

using Json = nlohmann::json;

namespace model_keys {
namespace {

// Returns a pointer into dict, or nullptr when dict is not an object, the key is absent or its
// value is null; every helper below goes through here, so an explicit null reads exactly like a
// missing key.
const Json* find(const Json& dict, const char* key) {
  if (!dict.is_object()) return nullptr;
  auto it = dict.find(key);
  return it == dict.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// Integers pass straight through; strings, booleans, arrays and objects give nullopt.
std::optional<std::int64_t> number(const Json& dict, const char* key) {
  const Json* v = find(dict, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A float counts only when finite, whole and below 9.2e18 in magnitude, just under the int64
    // limit, so the cast cannot overflow: 42.0 gives 42, while 42.5, NaN and 1e19 give nullopt.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Absent or null reads as 0, so unlike number() a caller cannot tell a missing key from a zero.
std::int64_t integerValue(const Json& dict, const char* key) {
  const Json* v = find(dict, key);
  return v == nullptr ? 0 : platform::integerValue(*v);
}

// Only a JSON string counts; a number stored under the key gives nullopt rather than its text.
std::optional<std::string> text(const Json& dict, const char* key) {
  const Json* v = find(dict, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Strings come back unchanged, booleans as "1" or "0", and numbers as their JSON text, so 7 gives
// "7" and 2.5 gives "2.5"; arrays and objects give nullopt.
std::optional<std::string> decimalText(const Json& dict, const char* key) {
  const Json* v = find(dict, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(v->get<bool>() ? "1" : "0");
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

// The value must be a string; whatever parseServiceTimestamp answers for it is returned as is.
std::optional<platform::SystemTime> date(const Json& dict, const char* key) {
  auto stamp = text(dict, key);
  if (!stamp) return std::nullopt;
  return platform::parseServiceTimestamp(*stamp);
}

// Puts displayString first, then a space, then the name: "3.1" and "Budget" give "3.1 Budget".
// Either one alone is returned unchanged, and neither gives nullopt.
std::optional<std::string> nameWithNumber(const Json& dict, const char* nameKey) {
  auto name = text(dict, nameKey);
  auto display = text(dict, "displayString");
  if (!display) return name;
  if (!name) return display;
  return *display + " " + *name;
}

// topLevelFolderId wins only when its integer value is above zero; a zero, negative, null or
// missing value falls back to rootFolderId, so topLevelFolderId 0 with rootFolderId 12 gives 12.
std::optional<std::int64_t> rootFolderId(const Json& roomInfo) {
  if (find(roomInfo, "topLevelFolderId") != nullptr && integerValue(roomInfo, "topLevelFolderId") > 0)
    return number(roomInfo, "topLevelFolderId");
  return number(roomInfo, "rootFolderId");
}

}  // namespace model_keys

// --- Room --------------------------------------------------------------------

HalviskRoomRecord::HalviskRoomRecord(const Json& data) : roomInfo_(data) {}

// Always engaged, holding the whole stored dictionary.
std::optional<Json> HalviskRoomRecord::roomInfo() const { return roomInfo_; }
std::optional<std::int64_t> HalviskRoomRecord::rootFolderId() const { return model_keys::rootFolderId(roomInfo_); }
std::optional<std::string> HalviskRoomRecord::name() const { return model_keys::text(roomInfo_, "siteName"); }
std::optional<std::int64_t> HalviskRoomRecord::siteId() const { return model_keys::number(roomInfo_, "siteID"); }
// Unlike the helpers, a siteOwner key that is present but null still reaches boolValue; a
// non-object room or a missing key gives false.
bool HalviskRoomRecord::isVTM() const {
  const Json* owner = roomInfo_.is_object() && roomInfo_.contains("siteOwner") ? &roomInfo_["siteOwner"] : nullptr;
  return owner != nullptr && boolValue(*owner);
}
std::optional<std::string> HalviskRoomRecord::slug() const { return model_keys::text(roomInfo_, "slug"); }

// --- Folder ------------------------------------------------------------------

HalviskFolderRecord::HalviskFolderRecord(std::optional<std::int64_t> siteId, const Json& data)
    : folderInfo_(data), siteId_(siteId) {}
HalviskFolderRecord::HalviskFolderRecord(std::optional<std::int64_t> siteId, Json&& data)
    : folderInfo_(std::move(data)), siteId_(siteId) {}

// Matches only another HalviskFolder with the same site id and folder id; a record lacking either
// id matches nothing, not even itself.
bool HalviskFolderRecord::isEqual(const HalviskItem& other) const {
  const auto* folder = dynamic_cast<const HalviskFolder*>(&other);
  if (folder == nullptr) return false;
  auto id = folderId();
  return siteId_.has_value() && id.has_value() && folder->siteId() == siteId_ && folder->folderId() == id;
}

// A parentId that is missing, null, zero or negative all read below 1 here, so each marks a root
// folder.
bool HalviskFolderRecord::isRootFolder() const { return model_keys::integerValue(folderInfo_, "parentId") < 1; }

std::optional<std::string> HalviskFolderRecord::name() const { return model_keys::text(folderInfo_, "folderName"); }
std::optional<std::string> HalviskFolderRecord::nameWithNumber() const {
  return model_keys::nameWithNumber(folderInfo_, "folderName");
}
std::optional<std::int64_t> HalviskFolderRecord::folderId() const { return model_keys::number(folderInfo_, "folderId"); }
std::optional<std::int64_t> HalviskFolderRecord::siteId() const { return siteId_; }
std::optional<std::string> HalviskFolderRecord::rightId() const {
  return model_keys::decimalText(folderInfo_, "effectiveRight");
}
std::int64_t HalviskFolderRecord::numberOfChildFiles() const {
  return model_keys::integerValue(folderInfo_, "numberOfDirectSubFiles");
}
std::int64_t HalviskFolderRecord::numberOfSubFolders() const {
  return model_keys::integerValue(folderInfo_, "numberOfDirectSubFolders");
}
std::optional<std::int64_t> HalviskFolderRecord::parentId() const { return model_keys::number(folderInfo_, "parentId"); }
std::optional<platform::SystemTime> HalviskFolderRecord::dateModified() const {
  return model_keys::date(folderInfo_, "dateModified");
}
std::optional<platform::SystemTime> HalviskFolderRecord::dateCreated() const {
  return model_keys::date(folderInfo_, "dateCreated");
}

// --- File --------------------------------------------------------------------

HalviskFileRecord::HalviskFileRecord(std::optional<std::int64_t> siteId, const Json& data)
    : fileInfo_(data), siteId_(siteId) {}
HalviskFileRecord::HalviskFileRecord(std::optional<std::int64_t> siteId, Json&& data)
    : fileInfo_(std::move(data)), siteId_(siteId) {}

bool HalviskFileRecord::isEqual(const HalviskItem& other) const {
  const auto* file = dynamic_cast<const HalviskFile*>(&other);
  if (file == nullptr) return false;
  auto id = fileId();
  return siteId_.has_value() && id.has_value() && file->siteId() == siteId_ && file->fileId() == id;
}

std::optional<std::string> HalviskFileRecord::name() const { return model_keys::text(fileInfo_, "fileName"); }
std::optional<std::string> HalviskFileRecord::nameWithNumber() const {
  return model_keys::nameWithNumber(fileInfo_, "fileName");
}
std::optional<std::int64_t> HalviskFileRecord::siteId() const { return siteId_; }
std::optional<std::int64_t> HalviskFileRecord::fileId() const { return model_keys::number(fileInfo_, "fileId"); }
std::optional<std::string> HalviskFileRecord::rightId() const {
  return model_keys::decimalText(fileInfo_, "effectiveRight");
}
// A file's parent is read from its "folderId" key, whereas folders read "parentId".
std::optional<std::int64_t> HalviskFileRecord::parentId() const { return model_keys::number(fileInfo_, "folderId"); }
std::optional<platform::SystemTime> HalviskFileRecord::dateModified() const {
  return model_keys::date(fileInfo_, "dateModified");
}
std::optional<platform::SystemTime> HalviskFileRecord::dateCreated() const {
  return model_keys::date(fileInfo_, "dateCreated");
}
std::optional<std::int64_t> HalviskFileRecord::versionNo() const { return model_keys::number(fileInfo_, "versionNo"); }
// A missing or null size gives 0; the signed value is reinterpreted as unsigned by the cast.
std::uint64_t HalviskFileRecord::bytes() const {
  return static_cast<std::uint64_t>(model_keys::integerValue(fileInfo_, "bytes"));
}

}  // namespace corvane::common
