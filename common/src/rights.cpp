/*
 * Answers access questions for rooms from two sources. One is a right entry, a JSON object with
 * the keys "view", "print", "save" and "modify". The other is the room settings, looked up by
 * numeric setting id. A missing key, a missing setting or an entry that is not an object answers
 * false; otherwise boolValue decides on the stored value.
 */
#include "corvane/common/rights.h"

namespace corvane::common {
namespace {

bool entryValue(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  return it != entry.end() && boolValue(*it);
}

bool settingValue(const RoomSettings& settings, std::int64_t id) {
  auto it = settings.find(id);
  return it != settings.end() && boolValue(it->second);
}

}  // namespace

bool canView(const nlohmann::json& rightEntry) { return entryValue(rightEntry, "view"); }
bool canPrint(const nlohmann::json& rightEntry) { return entryValue(rightEntry, "print"); }
bool canSave(const nlohmann::json& rightEntry) { return entryValue(rightEntry, "save"); }
bool canModify(const nlohmann::json& rightEntry) { return entryValue(rightEntry, "modify"); }

// Each room-setting check reads one setting id, so an empty RoomSettings denies every one of them.
bool canAddFolder(const RoomSettings& s) { return settingValue(s, kSettingAddFolder); }
bool canDeleteFolder(const RoomSettings& s) { return settingValue(s, kSettingDeleteFolder); }
bool canEditFolder(const RoomSettings& s) { return settingValue(s, kSettingEditFolder); }
bool canMoveFolder(const RoomSettings& s) { return settingValue(s, kSettingMoveFolder); }
bool canUploadDocuments(const RoomSettings& s) { return settingValue(s, kSettingUploadDocuments); }
bool canDeleteDocuments(const RoomSettings& s) { return settingValue(s, kSettingDeleteDocuments); }
bool canEditDocuments(const RoomSettings& s) { return settingValue(s, kSettingEditDocuments); }
bool canMoveDocuments(const RoomSettings& s) { return settingValue(s, kSettingMoveDocuments); }
bool viewPreviousVersion(const RoomSettings& s) { return settingValue(s, kSettingViewPreviousVersion); }

}  // namespace corvane::common
