/*
 * Turns JSON ids into URL text, fills path templates, parses response bodies, maps an answer to
 * its failure and counts the items of a page. failureOf is where a status other than success
 * becomes the service's error record, and a 401 also sends the unauthorized notification through
 * postUnauthorized. countPageItems scans the raw body so a caller can guess a page's size before
 * parseJSON builds the value.
 */
#include "rest_support.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "corvane/common/halvisk_api_error.h"
#include "platform/dispatch.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/url.h"

namespace corvane::common::rest {

std::string valueText(const nlohmann::json& value) {
  // Strings come back without JSON quotes, numbers and booleans as their JSON text (42 gives "42",
  // true gives "true"), and arrays or objects as compact JSON.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float() || value.is_boolean())
    return value.dump();
  if (value.is_null()) return "(null)";
  return value.dump();
}

std::string component(const nlohmann::json& value) { return platform::percentEncode(valueText(value)); }

std::string fill(std::string_view prefix, std::string_view format, std::initializer_list<std::string> values) {
  std::string out(prefix);
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A "%@" with no value left is copied as it is, and surplus values are dropped: fill("/v1",
    // "/rooms/%@/files/%@", {"7", "12"}) gives "/v1/rooms/7/files/12".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::optional<nlohmann::json> parseJSON(std::string_view body, platform::Error* error) {
  if (auto read = platform::readJSONText(body)) return read;
  // Falls back to the library parser with exceptions turned off, so bad input yields a discarded
  // value instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  if (error) {
    *error = platform::Error::withDescription(platform::kCocoaErrorDomain, 3840,
                                              body.empty() ? "The data is empty."
                                                           : "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
  }
  return std::nullopt;
}

void postUnauthorized(const platform::net::Request& request) {
  nlohmann::json info = {{"request", request.description()}};
  // The post runs later on the main queue, not on the caller's thread, and the info carries only
  // the request's description.
  platform::dispatch::mainQueue()->async([info = std::move(info)] {
    platform::NotificationCenter::defaultCenter().post(std::string(kHalviskUnauthorizedNotification), info);
  });
}

std::optional<platform::Error> failureOf(const platform::net::Request& request, std::string_view body,
                                         const std::optional<platform::net::Response>& response,
                                         const std::optional<platform::Error>& error) {
  if (error) return error;
  // With no response the status is 0. Like any status besides 200 and 201, it goes to extractError
  // together with the body.
  long status = response ? response->statusCode : 0;
  if (status == 200 || status == 201) return std::nullopt;
  if (status == 401) postUnauthorized(request);
  return extractError(body, status);
}

std::optional<std::size_t> countPageItems(std::string_view body) {
  const char* const text = body.data();
  const std::size_t n = body.size();
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The index just past the string that opens at `open`, or n when it does not end.
  auto endOfString = [&](std::size_t open) {
    std::size_t j = open + 1;
    for (;;) {
      const void* quote = j < n ? std::memchr(text + j, '"', n - j) : nullptr;
      if (quote == nullptr) return n;
      j = static_cast<std::size_t>(static_cast<const char*>(quote) - text);
      std::size_t slashes = 0;
      while (j - slashes > open + 1 && text[j - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return j + 1;
      ++j;
    }
  };
  std::size_t i = 0;
  while (i < n && isSpace(text[i])) ++i;
  if (i >= n || text[i] != '{') return std::nullopt;
  int depth = 0;
  bool keyNext = false;      // a member name may come next in the top-level object
  int itemsDepth = 0;        // inside the "items" array: its depth
  std::size_t commas = 0;
  bool sawValue = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t open = i;
      i = endOfString(open);
      if (i >= n) return std::nullopt;
      // Strings inside the items array only mark that a value was seen. At the top level, only a
      // string in key position is read as a member name.
      if (itemsDepth != 0) {
        sawValue = true;
      } else if (depth == 1 && keyNext) {
        keyNext = false;
        // i is just past the closing quote, so the key is the raw text between the quotes, with
        // escapes not decoded.
        const std::string_view key = body.substr(open + 1, i - open - 2);
        while (i < n && isSpace(text[i])) ++i;
        if (i >= n || text[i] != ':') return std::nullopt;
        ++i;
        while (i < n && isSpace(text[i])) ++i;
        if (key == "items" && i < n && text[i] == '[') {
          depth = 2;
          itemsDepth = 2;
          continue;  // past the '['
        }
      }
      --i;  // the loop steps onto the next character
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (itemsDepth != 0) sawValue = true;
        ++depth;
        if (depth == 1) keyNext = true;
        break;
      case '}':
      case ']':
        // Only commas at the array's own depth count, so nested values add nothing:
        // {"items":[1,{"a":2,"b":3},4]} has two such commas and gives 3, while [] and [ ] give 0.
        if (itemsDepth != 0 && depth == itemsDepth) return sawValue ? commas + 1 : 0;
        if (--depth == 0) return std::nullopt;  // the object ended without "items"
        break;
      case ',':
        if (itemsDepth != 0 && depth == itemsDepth) ++commas;
        if (depth == 1) keyNext = true;
        break;
      default:
        if (itemsDepth != 0 && !isSpace(c)) sawValue = true;
        break;
    }
  }
  return std::nullopt;
}

nlohmann::json describe(const std::optional<platform::net::Response>& response) {
  if (!response) return nullptr;
  return {{"statusCode", response->statusCode}, {"url", response->url}};
}

}  // namespace corvane::common::rest
