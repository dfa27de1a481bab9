// The platform's reading of a JSON value as a yes/no answer or as an integer,
// as its number and text objects answer `boolValue` and `integerValue`. Every
// reader of the service's flags and counts goes through these two, so they
// agree everywhere and never throw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// A number (or boolean) is true when non-zero; a text is true when, after
// leading white space, it begins with "Y", "y", "T", "t" or a digit 1 to 9
// ("yes", "true", " 1", "10"); anything else ("no", "0", "-1", "", an array,
// an object, null) is false.
bool boolValue(const nlohmann::json& value);
bool boolValue(std::string_view text);
inline bool boolValue(const std::string& text) { return boolValue(std::string_view(text)); }
inline bool boolValue(const char* text) { return boolValue(std::string_view(text)); }

// A number as a signed 64-bit integer (fractions cut toward zero, values out
// of range clamped, NaN 0; a boolean 1 or 0); a text by skipping leading white
// space, then an optional sign and the decimal digits up to the first other
// character ("  42abc" is 42; "abc" and "" are 0; out of range clamps);
// anything else 0.
std::int64_t integerValue(const nlohmann::json& value);
std::int64_t integerValue(std::string_view text);
inline std::int64_t integerValue(const std::string& text) { return integerValue(std::string_view(text)); }
inline std::int64_t integerValue(const char* text) { return integerValue(std::string_view(text)); }

}  // namespace platform
