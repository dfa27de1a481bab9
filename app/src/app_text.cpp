/*
 * Folds UTF-8 text to lower case for searching. The text is decoded to code points, each byte that
 * does not decode becomes a marker of its own, and letters are lowered in a locale chosen once.
 * lowercased encodes the result back, turning each marker into its byte again, so malformed input
 * passes through unchanged.
 */
#include "app_text.h"

#include <langinfo.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

namespace corvane::app::text {
namespace {

// Bytes that do not decode map to a private range so they never equal a
// real character.
constexpr char32_t kInvalidByteBase = 0xDC00;

locale_t foldingLocale() {
  // Chosen on first use: the user's locale when its codeset is UTF-8, else C.UTF-8, else plain C.
  static const locale_t locale = [] {
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (user != static_cast<locale_t>(0) && std::strcmp(nl_langinfo_l(CODESET, user), "UTF-8") == 0) return user;
    if (user != static_cast<locale_t>(0)) freelocale(user);
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 != static_cast<locale_t>(0) ? utf8 : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the count of continuation bytes. For "é" (C3 A9), 0xC3 >> 5 is 0x6, so
    // one byte follows, and cp becomes (0x03 << 6) | 0x29 = 0xE9.
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    // A sequence cut off by the end of the text, or with a byte not of the form 10xxxxxx, marks
    // only its lead byte. Decoding resumes at the next byte, and each stray continuation byte then
    // gets a marker of its own.
    bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < utf8.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!valid) {
      out.push_back(kInvalidByteBase + lead);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  // An ASCII byte always decodes, so markers stand only for bytes 0x80 and above, which are
  // written back unchanged.
  if (cp >= kInvalidByteBase && cp < kInvalidByteBase + 0x100 && cp - kInvalidByteBase >= 0x80) {
    out.push_back(static_cast<char>(cp - kInvalidByteBase));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t lower(char32_t cp) {
  // Markers skip towlower_l, so lowering cannot turn one into another value.
  if (cp >= kInvalidByteBase && cp < kInvalidByteBase + 0x100) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), foldingLocale()));
}

}  // namespace

std::u32string foldCase(std::string_view utf8) {
  auto chars = decode(utf8);
  std::transform(chars.begin(), chars.end(), chars.begin(), lower);
  return chars;
}

bool contains(const std::u32string& haystack, const std::u32string& needle) {
  return haystack.find(needle) != std::u32string::npos;
}

std::string lowercased(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char32_t cp : foldCase(utf8)) encode(cp, out);
  return out;
}

}  // namespace corvane::app::text
