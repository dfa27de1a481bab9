/*
 * Header lookup and Content-Disposition filename parsing for requests and responses. Header names
 * match case-insensitively. Lookups return the first match, and `setValue` overwrites the first
 * match or appends a new field. `suggestedFilename` chains three steps: the header lookup,
 * `contentDispositionFilename` (which prefers `filename*` and falls back to `filename`), and
 * `safeBaseName`, which reduces the name to one plain path component.
 */
#include <algorithm>
#include <cctype>
#include <strings.h>

#include "platform/foundation/url.h"
#include "platform/net/http.h"

namespace platform::net {
namespace {

// The length check comes first, so strncasecmp compares exactly `a.size()` bytes of two equally
// long views.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// When a name appears more than once, only the first value is returned.
std::optional<std::string> findValue(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of one parameter of a header value such as
// `attachment; filename="a b.txt"`; quotes and backslash escapes removed.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    // Text before the first ';' is never taken as a parameter. Each round starts just past the
    // next ';'.
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    std::string_view rest = value.substr(pos);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(rest.substr(0, eq));
    std::string_view v = rest.substr(eq + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    std::string out;
    std::size_t used = 0;
    if (!v.empty() && v.front() == '"') {
      std::size_t i = 1;
      // A backslash makes the next byte literal, so `\"` yields a quote. Without a closing quote,
      // the value runs to the end.
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
      used = std::min(i + 1, v.size());
    } else {
      // When there is no further ';', find returns npos, and min turns it into the value's size.
      used = std::min(v.find(';'), v.size());
      out = std::string(trim(v.substr(0, used)));
    }
    if (sameName(key, name)) return out;
    // Moves `pos` past this key and its whole value. In `a; x="1;2"; filename=f`, the ';' inside
    // the quotes is therefore never seen as a separator.
    pos += (v.data() - rest.data()) + used;
  }
  return std::nullopt;
}

}  // namespace

// A match keeps its position and its original spelling of the name.
void Request::setValue(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (sameName(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Request::value(std::string_view name) const { return findValue(headers, name); }

nlohmann::json Request::description() const { return {{"method", method}, {"url", url}}; }

std::optional<std::string> Response::value(std::string_view name) const { return findValue(headers, name); }

// Returns nullopt when the header is missing, no filename is found, or `safeBaseName` rejects the
// name.
std::optional<std::string> Response::suggestedFilename() const {
  auto disposition = value("Content-Disposition");
  if (!disposition) return std::nullopt;
  auto name = contentDispositionFilename(*disposition);
  if (!name) return std::nullopt;
  return safeBaseName(*name);
}

std::optional<std::string> contentDispositionFilename(std::string_view value) {
  // Only the text after the second quote is percent-decoded, and the charset is ignored. If the
  // quotes are missing or decoding fails, the plain `filename` is used.
  if (auto extended = parameter(value, "filename*")) {
    // charset'language'percent-encoded-text
    std::size_t first = extended->find('\'');
    std::size_t second = first == std::string::npos ? first : extended->find('\'', first + 1);
    if (second != std::string::npos) {
      if (auto decoded = percentDecode(std::string_view(*extended).substr(second + 1))) return decoded;
    }
  }
  return parameter(value, "filename");
}

// Keeps only the part after the last '/' or '\', then drops control bytes. For example,
// "../../etc/passwd" becomes "passwd".
std::optional<std::string> safeBaseName(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  std::string_view trimmed = trim(out);
  // An empty, ".", or ".." result is rejected. A longer result is cut to 255 bytes.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
  if (trimmed.size() > 255) trimmed = trimmed.substr(0, 255);
  return std::string(trimmed);
}

}  // namespace platform::net
