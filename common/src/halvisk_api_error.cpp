/*
 * Turns a failed HTTP answer from the service into a platform::Error in the service's error
 * domain, and tests such errors by HTTP status or by the service's own numeric code. The service's
 * code is kept under the HalviskAPICode user-info key. extractError fills that key on every error
 * it builds, and the predicates check the domain first, so transport errors from other domains
 * never match a service code.
 */
#include "corvane/common/halvisk_api_error.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/value.h"

namespace corvane::common {
namespace {

// nlohmann's dump throws on text that is not valid UTF-8, so a failed dump marks the body as unfit
// to be used as a message.
bool validUTF8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The integer value of "HalviskAPICode"; a missing entry counts as 0.
std::int64_t serviceCode(const platform::Error& error) {
  auto it = error.userInfo().find(kHalviskAPICodeKey);
  return it == error.userInfo().end() ? 0 : platform::integerValue(*it);
}

bool hasServiceCode(const platform::Error& error, std::int64_t code) {
  return error.domain() == kHalviskAPIErrorDomain && serviceCode(error) == code;
}

}  // namespace

// The body is parsed without exceptions. A JSON object gives the message: strings as they are,
// other non-null values as JSON text. It also gives a numeric code, which stays -1 when absent.
// Example: body {"message":"x","code":23005} with status 409 gives code 409, description x and
// service code 23005.
platform::Error extractError(std::string_view body, long statusCode) {
  long code = -1;
  std::optional<std::string> message;
  if (!body.empty()) {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      auto m = parsed.find("message");
      if (m != parsed.end() && !m->is_null()) message = m->is_string() ? m->get<std::string>() : m->dump();
      auto c = parsed.find("code");
      if (c != parsed.end() && c->is_number()) code = static_cast<long>(platform::integerValue(*c));
    } else if (validUTF8(body)) {
      message = std::string(body);
    }
  }
  if (!message) {
    message = statusCode == 401 ? std::string("Anauthorized access. Authentication required")
                                : "HTTP status (" + std::to_string(statusCode) + ")";
  }
  return platform::Error(std::string(kHalviskAPIErrorDomain), statusCode,
                         {{std::string(platform::kLocalizedDescriptionKey), *message},
                          {std::string(kHalviskAPICodeKey), code}});
}

bool isAuthenticationError(const platform::Error& error) {
  return error.domain() == kHalviskAPIErrorDomain && (error.code() == 401 || serviceCode(error) == 15001);
}

bool halviskFolderAlreadyExistsError(const platform::Error& error) { return hasServiceCode(error, 23005); }
bool halviskFolderNotFoundOrDeleted(const platform::Error& error) { return hasServiceCode(error, 23002); }
bool halviskFileNameError(const platform::Error& error) { return hasServiceCode(error, 10001); }
bool halviskFileRestricted(const platform::Error& error) { return hasServiceCode(error, 22041); }
bool halviskZeroByteFile(const platform::Error& error) { return hasServiceCode(error, 22020); }

}  // namespace corvane::common
