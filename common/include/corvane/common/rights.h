// Yes/no answers from a room's right types and settings.
//
// A right-type entry is a JSON object with the keys "view", "print", "save"
// and "modify"; the room's right table maps right ids (text) to entries.
// Room settings map integer setting ids to the service's values.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/foundation/value.h"

namespace corvane::common {

using RoomSettings = std::map<std::int64_t, nlohmann::json>;

// The platform's truthiness (a number when non-zero; a text by its first
// character after white space), shared by every reader of the service's flags.
using platform::boolValue;

// Asked of one right-type entry; false when the key is absent.
bool canView(const nlohmann::json& rightEntry);
bool canPrint(const nlohmann::json& rightEntry);
bool canSave(const nlohmann::json& rightEntry);
bool canModify(const nlohmann::json& rightEntry);

// Setting ids.
inline constexpr std::int64_t kSettingAddFolder = 14;
inline constexpr std::int64_t kSettingDeleteFolder = 15;
inline constexpr std::int64_t kSettingEditFolder = 16;
inline constexpr std::int64_t kSettingMoveFolder = 17;
inline constexpr std::int64_t kSettingUploadDocuments = 18;
inline constexpr std::int64_t kSettingDeleteDocuments = 19;
inline constexpr std::int64_t kSettingEditDocuments = 20;
inline constexpr std::int64_t kSettingMoveDocuments = 21;
inline constexpr std::int64_t kSettingViewPreviousVersion = 30;

// Asked of the room settings; false when the setting is absent.
bool canAddFolder(const RoomSettings& settings);
bool canDeleteFolder(const RoomSettings& settings);
bool canEditFolder(const RoomSettings& settings);
bool canMoveFolder(const RoomSettings& settings);
bool canUploadDocuments(const RoomSettings& settings);
bool canDeleteDocuments(const RoomSettings& settings);
bool canEditDocuments(const RoomSettings& settings);
bool canMoveDocuments(const RoomSettings& settings);
bool viewPreviousVersion(const RoomSettings& settings);

}  // namespace corvane::common
