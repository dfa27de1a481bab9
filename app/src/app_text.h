// Letter-case folding for the room search and the e-mail item: UTF-8 text
// folded character by character with the user's locale (C.UTF-8 when the
// user's locale is not a UTF-8 one), so capitals match beyond ASCII.
#pragma once

#include <string>
#include <string_view>

namespace corvane::app::text {

// The folded characters of `utf8`; bytes that are not valid UTF-8 stay
// distinct values of their own.
std::u32string foldCase(std::string_view utf8);

bool contains(const std::u32string& haystack, const std::u32string& needle);

// `utf8` in lower case, as UTF-8.
std::string lowercased(std::string_view utf8);

}  // namespace corvane::app::text
