/*
 * Turns the negotiate reply into either a redirection or a negotiation response. It also checks
 * URL strings and masks tokens for logging. parse rejects a missing payload, unparsable JSON and
 * any non-object. It then takes the redirection path whenever the object has a "url" key, and the
 * response path otherwise. The readers check each property's JSON kind before reading it and stop
 * at the first bad one. The error they return names that property.
 */
#include "hubclient/negotiation.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "hubclient/hub_error.h"

namespace hubclient {

namespace {

platform::Error invalidResponse(std::string message) {
  return HubError::invalidNegotiationResponse(std::move(message)).toError();
}

// Example: propertyInvalid("url") gives the message "url property not found or invalid".
platform::Error propertyInvalid(std::string_view key) {
  return invalidResponse(std::string(key) + " property not found or invalid");
}

// The string under `key`, nothing when it is missing or not a string.
const std::string* stringValue(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer refers into `object`, so it is usable only while that JSON value lives unchanged.
  return &it->get_ref<const std::string&>();
}

// True when every element of a JSON array is of the kind `is` tests for.
bool allElements(const nlohmann::json& array, bool (nlohmann::json::*is)() const noexcept) {
  // An empty array passes, so emptiness is the caller's concern: readTransport rejects an empty
  // format list, while an empty availableTransports array is accepted and yields no transports.
  return std::all_of(array.begin(), array.end(), [&](const nlohmann::json& element) { return (element.*is)(); });
}

// The value as an int, when it is an exact integer in range (no Boolean).
std::optional<int> intValue(const nlohmann::json& value) {
  auto number = decode<int>(value);
  if (!number.ok()) return std::nullopt;
  return number.value();
}

platform::Result<TransportDescription> readTransport(const nlohmann::json& element) {
  const std::string* name = stringValue(element, "transport");
  if (!name) return propertyInvalid("transport");
  auto type = TransportType::fromString(*name);
  if (!type.ok()) return propertyInvalid("transport");

  const auto formatsIt = element.find("transferFormats");
  if (formatsIt == element.end() || !formatsIt->is_array()) return propertyInvalid("transferFormats");
  // Checking every element first lets the loop below call get_ref, which would throw on a
  // non-string.
  if (!allElements(*formatsIt, &nlohmann::json::is_string)) return propertyInvalid("transferFormats");
  std::vector<TransferFormat> formats;
  formats.reserve(formatsIt->size());
  for (const auto& format : *formatsIt) {
    const auto& text = format.get_ref<const std::string&>();
    auto parsed = transferFormatFromRawValue(text);
    // A string of an unknown value, such as "Json", fails with a message naming that value rather
    // than the property.
    if (!parsed) return invalidResponse("invalid transfer format '" + text + "'");
    formats.push_back(*parsed);
  }
  if (formats.empty()) return invalidResponse("empty list of transfer formats");
  return TransportDescription(type.value(), std::move(formats));
}

platform::Result<NegotiationPayloadPtr> readRedirection(const nlohmann::json& reply) {
  const std::string* url = stringValue(reply, "url");
  if (!url) return propertyInvalid("url");
  // A url that is present but contains a character outside the allowed set, such as a space, fails
  // here.
  if (!isValidURLString(*url)) return invalidResponse("invalid url '" + *url + "'");
  const std::string* accessToken = stringValue(reply, "accessToken");
  if (!accessToken) return propertyInvalid("accessToken");
  return NegotiationPayloadPtr(std::make_shared<Redirection>(*url, *accessToken));
}

platform::Result<NegotiationPayloadPtr> readResponse(const nlohmann::json& reply) {
  int version = 0;
  // A missing or null negotiateVersion counts as 0, and any other value must be an int. Example:
  // {"negotiateVersion":1,"connectionId":"a"} fails at the connectionToken check. The same reply
  // with version 0 needs no token and leaves it empty.
  if (const auto it = reply.find("negotiateVersion"); it != reply.end() && !it->is_null()) {
    auto number = intValue(*it);
    if (!number) return propertyInvalid("negotiateVersion");
    version = *number;
  }
  const std::string* connectionId = stringValue(reply, "connectionId");
  if (!connectionId) return propertyInvalid("connectionId");
  std::optional<std::string> connectionToken;
  if (version >= 1) {
    const std::string* token = stringValue(reply, "connectionToken");
    if (!token) return propertyInvalid("connectionToken");
    connectionToken = *token;
  }

  const auto transportsIt = reply.find("availableTransports");
  if (transportsIt == reply.end() || !transportsIt->is_array()) return propertyInvalid("availableTransports");
  if (!allElements(*transportsIt, &nlohmann::json::is_object)) return propertyInvalid("availableTransports");
  std::vector<TransportDescription> transports;
  transports.reserve(transportsIt->size());
  for (const auto& element : *transportsIt) {
    auto description = readTransport(element);
    // The first bad transport fails the whole reply and keeps its own error.
    if (!description.ok()) return description.error();
    transports.push_back(std::move(description).value());
  }
  return NegotiationPayloadPtr(
      std::make_shared<NegotiationResponse>(*connectionId, std::move(connectionToken), version, std::move(transports)));
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool isValidURLString(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  int fragments = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' must be followed by two hex digits, which are then skipped: "a%2Fb" passes, while
    // "a%G1" and a trailing "%4" fail. Every other character must be in kAllowed. A second '#'
    // fails, so "x#a#b" is rejected.
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (kAllowed.find(c) == std::string_view::npos) return false;
    if (c == '#' && ++fragments > 1) return false;
  }
  return true;
}

std::string negotiationPayloadForLog(const std::optional<Data>& payload) {
  if (!payload) return "(nil)";
  auto reply = parseJSONDocument(*payload);
  if (!reply.ok() || !reply.value().is_object()) {
    // Malformed text may still hold a token: say only how long it is.
    return "(no JSON object, " + std::to_string(payload->size()) + " bytes)";
  }
  // Only top-level keys are masked, and only when present.
  for (const char* key : {"accessToken", "connectionToken"}) {
    if (auto it = reply.value().find(key); it != reply.value().end()) *it = "***";
  }
  // The masked reply is written compactly, and invalid UTF-8 is replaced instead of raising an
  // exception.
  return reply.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

platform::Result<NegotiationPayloadPtr> NegotiationPayloadParser::parse(const std::optional<Data>& payload) {
  if (!payload) return invalidResponse("negotiation payload is nil");
  auto reply = parseJSONDocument(*payload);
  if (!reply.ok()) return invalidResponse(reply.error().localizedDescription());
  if (!reply.value().is_object()) return invalidResponse("negotiation response is not a JSON object");
  // The presence of "url" alone decides the path: a reply holding both url and connectionId is
  // read as a redirection, and a non-string url fails there.
  if (reply.value().contains("url")) return readRedirection(reply.value());
  return readResponse(reply.value());
}

}  // namespace hubclient
