/*
 * A strict JSON reader: Reader walks the text once by recursive descent, building nlohmann::json
 * values. It refuses anything outside the JSON grammar, invalid UTF-8 or lone surrogates in
 * strings, nesting beyond kMaxDepth, and trailing text. Integers that fit 64 bits are converted
 * directly; other numbers go to nlohmann's parser over their own bytes. readJSONText gives nothing
 * on any refusal.
 */
#include "platform/foundation/json_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform {
namespace {

using Json = nlohmann::json;

// Deeper texts go to nlohmann's parser, which does not recurse.
constexpr int kMaxDepth = 200;

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text must be one value with only white space around it; "1 2" or "{} x" fail because
  // p_ stops short of end_.
  bool document(Json& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }

  bool value(Json& out, int depth) {
    if (p_ >= end_) return false;
    // The first byte picks the kind; anything that is not a brace, bracket, quote, t, f or n is
    // tried as a number, which refuses it if it is not one.
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return literal("true", out, Json(true));
      case 'f':
        return literal("false", out, Json(false));
      case 'n':
        return literal("null", out, Json(nullptr));
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, Json& out, Json value) {
    // Only the word's own bytes are compared, so "trueX" passes here and then fails at the
    // separator or end-of-text check.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  bool object(Json& out, int depth) {
    // Depth counts containers: the outermost one is depth 1, so 200 nested containers are accepted
    // and the 201st is refused.
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      // After a comma a quoted name is required, so {"a":1,} is refused.
      if (p_ >= end_ || *p_ != '"') return false;
      std::string name;
      if (!string(name)) return false;
      skipSpace();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      Json member;
      if (!value(member, depth)) return false;
      members.insert_or_assign(std::move(name), std::move(member));  // a repeated name: the last counts
      skipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      // emplace_back adds a null slot that value() fills in place. After a comma value() must
      // succeed, so [1,] is refused when ']' reaches number().
      if (!value(elements.emplace_back(), depth)) return false;
      skipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // A string at the opening quote; the text is valid UTF-8 or refused.
  bool string(std::string& out) {
    ++p_;
    // Plain bytes are copied in runs, from run up to p_, not one at a time; valid UTF-8 sequences
    // stay inside the run, and run restarts after each escape.
    const char* run = p_;  // start of the bytes not yet copied
    for (;;) {
      // The common bytes: printable ASCII other than the quote and the backslash.
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      // Raw control bytes below 0x20 must be escaped in JSON, so a literal newline inside a string
      // is refused.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8Sequence()) return false;
        continue;
      }
      out.append(run, p_);
      if (!escape(out)) return false;
      run = p_;
    }
  }

  // One multi-byte UTF-8 sequence at p_ (well-formed as RFC 3629 has it).
  bool utf8Sequence() {
    const auto at = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
    const std::ptrdiff_t left = end_ - p_;
    const unsigned char b0 = at(0);
    int length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // The first byte fixes the length and the range of the second byte: E0 needs A0–BF (no
    // overlong forms), ED needs 80–9F (no surrogates), F0 needs 90–BF and F4 needs 80–8F (nothing
    // above U+10FFFF). C0, C1, F5–FF and continuation bytes are never valid leads.
    if (in(b0, 0xC2, 0xDF)) {
      length = 2;
    } else if (b0 == 0xE0) {
      length = 3, lo = 0xA0;
    } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
      length = 3;
    } else if (b0 == 0xED) {
      length = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
      length = 4, lo = 0x90;
    } else if (in(b0, 0xF1, 0xF3)) {
      length = 4;
    } else if (b0 == 0xF4) {
      length = 4, hi = 0x8F;
    } else {
      return false;
    }
    // left is checked before any byte after the first is read, so a sequence cut off by the end of
    // the text is refused without reading past end_.
    if (left < length || !in(at(1), lo, hi)) return false;
    for (int i = 2; i < length; ++i)
      if (!in(at(i), 0x80, 0xBF)) return false;
    p_ += length;
    return true;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    out = v;
    return true;
  }

  // An escape at the backslash, appended decoded.
  bool escape(std::string& out) {
    ++p_;
    if (p_ >= end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    // The code point is written as UTF-8 in one to four bytes; 0xE9 takes the two-byte branch and
    // gives C3 A9.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return true;
  }

  // Integers that fit are read here; other numbers by nlohmann's parser, from
  // their own text, so that they convert exactly as it converts them.
  bool number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_) return false;
    // A leading zero ends the integer part, so "01" reads 0 here and then fails at the stray 1;
    // "-" alone or "-x" is refused.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ >= end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    // Negative integers go through int64 and others through uint64, so values up to 2^64-1 keep
    // every digit. from_chars reports out-of-range for anything larger, such as
    // 18446744073709551616, which then falls through to nlohmann's parser.
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    // With exceptions off, a refusal shows as a discarded value instead of a throw.
    Json parsed = Json::parse(start, p_, nullptr, false);
    if (parsed.is_discarded()) return false;
    out = std::move(parsed);
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

std::optional<nlohmann::json> readJSONText(std::string_view text) {
  Json out;
  if (!Reader(text).document(out)) return std::nullopt;
  return out;
}

}  // namespace platform
