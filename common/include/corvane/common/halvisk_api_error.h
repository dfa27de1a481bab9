// The service's error record and the predicates that recognise its codes.
#pragma once

#include <string_view>

#include "platform/foundation/error.h"
#include "platform/net/http.h"

namespace corvane::common {

inline constexpr std::string_view kHalviskAPIErrorDomain = "com.tessary.HalviskAPIErrorDomain";
// User-info key of the service's own numeric code (-1 when the answer has none).
inline constexpr std::string_view kHalviskAPICodeKey = "HalviskAPICode";
inline constexpr std::string_view kHalviskUnauthorizedNotification = "HalviskUnauthorizedNotification";

// The error record of a failed answer: domain kHalviskAPIErrorDomain, code =
// the HTTP status, the message of the body (a JSON object's "message", or the
// body's text) as description and the body's numeric "code" under
// kHalviskAPICodeKey.
platform::Error extractError(std::string_view body, long statusCode);
inline platform::Error extractError(std::string_view body, const platform::net::Response& response) {
  return extractError(body, response.statusCode);
}

// Each answers false for an error of another domain.
bool isAuthenticationError(const platform::Error& error);   // status 401 or service code 15001
bool halviskFolderAlreadyExistsError(const platform::Error& error);  // 23005
bool halviskFolderNotFoundOrDeleted(const platform::Error& error);   // 23002
bool halviskFileNameError(const platform::Error& error);             // 10001
bool halviskFileRestricted(const platform::Error& error);            // 22041
bool halviskZeroByteFile(const platform::Error& error);              // 22020

}  // namespace corvane::common
