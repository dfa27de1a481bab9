// Helpers shared by the REST and upload clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"
#include "platform/net/http.h"

namespace corvane::common::rest {

// An id or token as text: numbers in decimal, text as it is.
std::string valueText(const nlohmann::json& value);

// `value` as one URL component (path segment or query value).
std::string component(const nlohmann::json& value);

// `prefix` + `format` with each "%@" replaced by the next of `values`
// (already encoded).
std::string fill(std::string_view prefix, std::string_view format, std::initializer_list<std::string> values);

// Parses a body the way the clients do; an error (Cocoa domain 3840) when it
// is empty or not JSON.
std::optional<nlohmann::json> parseJSON(std::string_view body, platform::Error* error);

// Posts kHalviskUnauthorizedNotification for `request`, on the main queue.
void postUnauthorized(const platform::net::Request& request);

// The failure of a JSON request's answer: the transport error, or for a
// status other than 200 and 201 the service's error record (a 401 also posts
// kHalviskUnauthorizedNotification); nothing for a success.
std::optional<platform::Error> failureOf(const platform::net::Request& request, std::string_view body,
                                         const std::optional<platform::net::Response>& response,
                                         const std::optional<platform::Error>& error);

// The number of elements of the array under the top-level key "items" of a
// JSON object text, counted without building the value; nothing when the
// text does not look so. A guess for fetching ahead: the parsed page decides.
std::optional<std::size_t> countPageItems(std::string_view body);

// A JSON description of a response, for the result of a failed request.
nlohmann::json describe(const std::optional<platform::net::Response>& response);

}  // namespace corvane::common::rest
