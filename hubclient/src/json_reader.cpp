// A direct reader for the JSON text that records usually hold. It builds the
// same values nlohmann-json builds, without its lexer's per-byte bookkeeping,
// and gives up on anything unusual (an error, a \u escape, malformed UTF-8,
// an integer out of range, a double that over- or underflows, deep nesting):
// nlohmann-json then reads the text again, so its values and its errors are
// the outcome there.
#include <charconv>
#include <cstdint>

#include "hubclient/json_coding.h"

namespace hubclient {

namespace {

class DirectReader {
 public:
  explicit DirectReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text as one value; false when the reader gives up.
  bool readDocument(nlohmann::json& out) {
    if (!readValue(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  // Beyond this depth nlohmann-json reads the text; it nests without recursion.
  static constexpr int kMaxDepth = 64;

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Consumes `c` after optional whitespace.
  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool readValue(nlohmann::json& out, int depth) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return depth < kMaxDepth && readObject(out, depth + 1);
      case '[':
        return depth < kMaxDepth && readArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!readString(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return readLiteral("true", out, true);
      case 'f':
        return readLiteral("false", out, false);
      case 'n':
        return readLiteral("null", out, nullptr);
      default:
        return readNumber(out);
    }
  }

  template <class V>
  bool readLiteral(std::string_view word, nlohmann::json& out, V value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = value;
    return true;
  }

  bool readObject(nlohmann::json& out, int depth) {
    ++p_;  // '{'
    out = nlohmann::json::object();
    auto& members = *out.get_ptr<nlohmann::json::object_t*>();
    if (take('}')) return true;
    do {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!readString(key) || !take(':')) return false;
      // A repeated key keeps its last value, as nlohmann-json does.
      if (!readValue(members[std::move(key)], depth)) return false;
    } while (take(','));
    return take('}');
  }

  bool readArray(nlohmann::json& out, int depth) {
    ++p_;  // '['
    out = nlohmann::json::array();
    auto& elements = *out.get_ptr<nlohmann::json::array_t*>();
    if (take(']')) return true;
    do {
      if (!readValue(elements.emplace_back(), depth)) return false;
    } while (take(','));
    return take(']');
  }

  // Well-formed UTF-8 and the one-letter escapes; control characters,
  // \u escapes and malformed UTF-8 are left to nlohmann-json.
  bool readString(std::string& out) {
    ++p_;  // '"'
    const char* run = p_;
    bool ascii = true;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return ascii || isValidUTF8(out);
      }
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
          out += *p_;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return false;
      }
      run = ++p_;
    }
    return false;
  }

  bool readDigits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // JSON's number grammar. An integer becomes an unsigned number, or a
  // signed one when negative; a number with a fraction or an exponent a
  // double. An integer out of range, a double that overflows or underflows
  // is left to nlohmann-json.
  bool readNumber(nlohmann::json& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!readDigits()) {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!readDigits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!readDigits()) return false;
    }
    if (integer && *start == '-') return convert<std::int64_t>(start, out);
    if (integer) return convert<std::uint64_t>(start, out);
    return convert<double>(start, out);
  }

  template <class N>
  bool convert(const char* start, nlohmann::json& out) {
    N value{};
    const auto [end, error] = std::from_chars(start, p_, value);
    if (error != std::errc() || end != p_) return false;
    out = value;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

nlohmann::json parseJSONText(std::string_view text) {
  nlohmann::json value;
  if (DirectReader(text).readDocument(value)) return value;
  return nlohmann::json::parse(text.begin(), text.end());
}

}  // namespace hubclient
