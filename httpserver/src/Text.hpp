// Text helpers shared inside the library (UTF-8, trimming, case).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver::text {

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t codePoint);
// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool isValidUtf8(std::string_view bytes);
inline bool isValidUtf8(std::span<const uint8_t> bytes) {
  return isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Removes white space (tab, space and the Unicode space separators) at both ends.
std::string_view trim(std::string_view text);
// Lower-cases ASCII and Latin-1 capital letters of UTF-8 text.
std::string toLower(std::string_view text);
// Whether two texts are equal when ASCII letters are compared without case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Splits at every occurrence of the separator, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator);
// Decodes %XX escapes; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace httpserver::text
