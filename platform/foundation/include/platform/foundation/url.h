// URL parsing and percent coding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The components of an absolute URL, as text (percent-coding kept). Like the
// platform's URL components, nothing is resolved: dot segments ("." and
// "..") stay in the path as written.
struct URLComponents {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Parses an absolute URL; nothing for text that is not one.
  static std::optional<URLComponents> parse(std::string_view url);

  // The port, or the scheme's default (80/443 for http(s) and ws(s)).
  std::optional<int> effectivePort() const;

  // scheme://host[:port], lower-case scheme and host, default port left out.
  std::string origin() const;

  std::string string() const;
};

// Which characters stay as they are; every other byte is written as %XX.
enum class PercentSet {
  unreserved,     // A-Z a-z 0-9 - . _ ~ (a safe value inside a path segment or query item)
  pathAllowed,    // unreserved plus ! $ & ' ( ) * + , ; = : @ /
  queryAllowed,   // pathAllowed plus ?
};

std::string percentEncode(std::string_view text, PercentSet allowed = PercentSet::unreserved);

// Decodes %XX sequences; nothing when a sequence is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace platform
