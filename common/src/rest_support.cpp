#include "rest_support.h"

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

nlohmann::json describe(const std::optional<platform::net::Response>& response) {
  if (!response) return nullptr;
  return {{"statusCode", response->statusCode}, {"url", response->url}};
}

}  // namespace corvane::common::rest
