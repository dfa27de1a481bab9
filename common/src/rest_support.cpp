#include "rest_support.h"

#include <cstdio>
#include <mutex>

#include "corvane/common/halvisk_api_error.h"
#include "platform/dispatch.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/url.h"

namespace corvane::common::rest {

std::string valueText(const nlohmann::json& value) {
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
  platform::dispatch::mainQueue()->async([info = std::move(info)] {
    platform::NotificationCenter::defaultCenter().post(std::string(kHalviskUnauthorizedNotification), info);
  });
}

std::optional<platform::Error> failureOf(const platform::net::Request& request, std::string_view body,
                                         const std::optional<platform::net::Response>& response,
                                         const std::optional<platform::Error>& error) {
  if (error) return error;
  long status = response ? response->statusCode : 0;
  if (status == 200 || status == 201) return std::nullopt;
  if (status == 401) postUnauthorized(request);
  return extractError(body, status);
}

std::optional<std::size_t> countPageItems(std::string_view body) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < body.size() && isSpace(body[i])) ++i;
  };
  // Past the string that starts at i; false when it does not end.
  auto skipString = [&] {
    for (++i; i < body.size(); ++i) {
      if (body[i] == '\\') {
        ++i;
      } else if (body[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  // Past the value that starts at i (a string, a nested value or a scalar).
  auto skipValue = [&] {
    if (i >= body.size()) return false;
    if (body[i] == '"') return skipString();
    if (body[i] != '{' && body[i] != '[') {
      while (i < body.size() && body[i] != ',' && body[i] != '}' && body[i] != ']') ++i;
      return i < body.size();
    }
    int depth = 0;
    while (i < body.size()) {
      char c = body[i];
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) {
        ++i;
        return true;
      }
      ++i;
    }
    return false;
  };
  skipSpace();
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    skipSpace();
    if (i >= body.size() || body[i] != '"') return std::nullopt;
    std::size_t keyStart = i + 1;
    if (!skipString()) return std::nullopt;
    std::string_view key = body.substr(keyStart, i - 1 - keyStart);
    skipSpace();
    if (i >= body.size() || body[i] != ':') return std::nullopt;
    ++i;
    skipSpace();
    if (key == "items" && i < body.size() && body[i] == '[') {
      ++i;
      skipSpace();
      if (i < body.size() && body[i] == ']') return 0;
      std::size_t count = 0;
      for (;;) {
        if (!skipValue()) return std::nullopt;
        ++count;
        skipSpace();
        if (i >= body.size()) return std::nullopt;
        if (body[i] == ']') return count;
        if (body[i] != ',') return std::nullopt;
        ++i;
        skipSpace();
      }
    }
    if (!skipValue()) return std::nullopt;
    skipSpace();
    if (i >= body.size() || body[i] != ',') return std::nullopt;
    ++i;
  }
}

nlohmann::json describe(const std::optional<platform::net::Response>& response) {
  if (!response) return nullptr;
  return {{"statusCode", response->statusCode}, {"url", response->url}};
}

void log(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace corvane::common::rest
