// UUIDs, the service's time stamps and property lists.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/foundation/result.h"

namespace platform {

// A new random (version 4) UUID in canonical upper-case text.
std::string makeUUID();

// Standard Base64 (RFC 4648) with padding, on one line.
std::string base64Encode(std::string_view bytes);

// True for canonical UUID text (either case).
bool isUUID(std::string_view text);

using SystemTime = std::chrono::system_clock::time_point;

// The service's time stamp format "yyyy-MM-dd'T'HH:mm:ss.SSS", in the local
// time zone (the service's stamps carry no zone). Text that does not match the
// format exactly, or names no valid date, gives nothing.
std::optional<SystemTime> parseServiceTimestamp(std::string_view text);
std::string formatServiceTimestamp(SystemTime time);

// Property lists (XML or binary) to JSON and back. Dates become text in ISO
// 8601, data becomes Base64 text; JSON null cannot be written.
Result<nlohmann::json> parsePropertyList(std::string_view bytes);
Result<std::string> writeXMLPropertyList(const nlohmann::json& value);

}  // namespace platform
