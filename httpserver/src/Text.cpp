/*
 * Byte-level UTF-8 helpers built on decodeOne, which reads one scalar and checks it fully.
 * isValidUtf8 and percentDecode use it to accept or reject input, trim uses it to step over
 * Unicode space scalars at both ends, and toLower uses it to find the Latin-1 capitals it folds.
 * No function keeps state between calls.
 */
#include "Text.hpp"

namespace httpserver::text {

// Picks the 1-to-4-byte form by range; e.g. U+00E9 gives 0xC3 0xA9, the lead byte carrying the top
// bits and each continuation byte six bits under the 0x80 marker.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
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

namespace {

// Decodes one scalar at text[i]; returns its length, 0 when malformed.
size_t decodeOne(std::string_view s, size_t i, char32_t& cp) {
  // The caller must ensure i < s.size(). Example: E2 82 AC sets len 3 and cp 0x2, the continuation
  // bytes build 0x82 then 0x20AC, which passes the 0x800 minimum; an overlong C0 80 decodes to 0
  // and fails its 0x80 minimum.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the view counts as malformed instead of being read past the
  // end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Line breaks such as 0x0A and 0x0D are not in the set, so trim leaves them in place.
bool isSpaceScalar(char32_t cp) {
  return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = decodeOne(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const size_t n = decodeOne(s, begin, cp);
    // Also stops at the first malformed byte, so bytes that are not UTF-8 are never trimmed.
    if (n == 0 || !isSpaceScalar(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const size_t n = decodeOne(s, start, cp);
    // The start + n == end test rejects a backward step that lands on a lead byte whose sequence
    // does not end exactly at end, as with stray continuation bytes.
    if (n == 0 || start + n != end || !isSpaceScalar(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = decodeOne(s, i, cp);
    // Malformed bytes are copied unchanged, one at a time, instead of failing the call.
    if (n == 0) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // U+00C0 to U+00DE, minus the multiplication sign U+00D7, are the Latin-1 capitals; each
    // lower-case form is 0x20 higher, e.g. U+00C9 becomes U+00E9.
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) {
      appendUtf8(out, cp + 0x20);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Example: "a,,b" gives "a", "" and "b"; an empty text gives one empty piece. The pieces are views
// into text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two more characters: for "a%4" i is 1 and i + 2 equals the size, so it fails. A
    // '+' is kept as it is.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Escapes can form any bytes, so the joined result is checked once: "%C3%A9" passes, while a
  // lone "%FF" does not.
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII is folded; bytes of 0x80 and up must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

} // namespace httpserver::text
