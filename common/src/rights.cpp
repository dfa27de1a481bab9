#include "corvane/common/rights.h"

namespace corvane::common {
namespace {

bool isLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool textValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isLeadingSpace(text[i])) ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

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

bool boolValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return textValue(value.get_ref<const std::string&>());
    default: return false;
  }
}

bool canView(const nlohmann::json& rightEntry) { return entryValue(rightEntry, "view"); }
bool canPrint(const nlohmann::json& rightEntry) { return entryValue(rightEntry, "print"); }
bool canSave(const nlohmann::json& rightEntry) { return entryValue(rightEntry, "save"); }
bool canModify(const nlohmann::json& rightEntry) { return entryValue(rightEntry, "modify"); }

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
