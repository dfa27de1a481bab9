/*
 * Parses URLs with libcurl's URL API into `URLComponents`, rebuilds full strings or origins from
 * the fields, and percent-encodes and percent-decodes text. `parse` loads the text into a CURLU
 * handle owned through `UrlDeleter`. It reads each part with `part`, which copies libcurl's string
 * and frees it. `percentEncode` keeps unreserved bytes and, depending on `PercentSet`, path
 * sub-delimiters and '?'; every other byte becomes "%XX".
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/foundation/url.h"

namespace platform {
namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* value = nullptr;
  // An absent part, such as a missing query, yields nullopt; callers turn required parts into "".
  if (curl_url_get(h, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string s(value);
  curl_free(value);
  return s;
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 out of `tolower`'s undefined negative range.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isAllowed(unsigned char c, PercentSet set) {
  if (isUnreserved(c)) return true;
  if (set == PercentSet::unreserved) return false;
  static constexpr std::string_view kPath = "!$&'()*+,;=:@/";
  if (kPath.find(static_cast<char>(c)) != std::string_view::npos) return true;
  // Any set other than `unreserved` allows the path characters; `queryAllowed` also allows '?'.
  // For example, '/' stays as is in a path set and becomes "%2F" with `unreserved`.
  return set == PercentSet::queryAllowed && c == '?';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view url) {
  // An embedded NUL is rejected because `c_str()` below would cut the URL short at it.
  if (url.empty() || url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return std::nullopt;
  std::string text(url);
  // Accepts schemes libcurl cannot fetch, and keeps "." and ".." path segments as written.
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) return std::nullopt;
  URLComponents c;
  c.scheme = part(h.get(), CURLUPART_SCHEME).value_or("");
  c.user = part(h.get(), CURLUPART_USER).value_or("");
  c.password = part(h.get(), CURLUPART_PASSWORD).value_or("");
  c.host = part(h.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(h.get(), CURLUPART_PORT)) c.port = std::stoi(*port);
  c.path = part(h.get(), CURLUPART_PATH).value_or("");
  c.query = part(h.get(), CURLUPART_QUERY);
  c.fragment = part(h.get(), CURLUPART_FRAGMENT);
  // A URL without a scheme is refused.
  if (c.scheme.empty()) return std::nullopt;
  return c;
}

std::optional<int> URLComponents::effectivePort() const {
  if (port) return port;
  auto s = lower(scheme);
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return std::nullopt;
}

std::string URLComponents::origin() const {
  std::string out = lower(scheme) + "://" + lower(host);
  if (port) {
    URLComponents defaults;
    defaults.scheme = scheme;
    if (defaults.effectivePort() != port) out += ":" + std::to_string(*port);
  }
  return out;
}

std::string URLComponents::string() const {
  std::string out = scheme + "://";
  if (!user.empty()) {
    out += user;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  // An empty path is written as "/".
  out += path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string percentEncode(std::string_view text, PercentSet allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isAllowed(c, allowed)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble. For example, a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two characters after it, so "%4" at the end fails the whole decode.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoded bytes may be any value, including NUL. '+' is copied through unchanged.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace platform
