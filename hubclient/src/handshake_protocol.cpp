/*
 * Builds the client's handshake request and reads the hub's reply. The request is a JSON object
 * naming the protocol and its version, ended by the record separator. The reply is split at the
 * first separator: everything after it goes back to the caller as leftover data, and the part
 * before it is parsed as JSON and judged by readResponse.
 */
#include "hubclient/handshake_protocol.h"

namespace hubclient {

namespace {

platform::Error invalidHandshakeResponse() {
  return HubError::handshakeError("Invalid handshake response.").toError();
}

// The error a response object stands for; none for success.
platform::OptionalError readResponse(const nlohmann::json& response) {
  if (!response.is_object()) return invalidHandshakeResponse();
  // An empty object means the handshake succeeded.
  if (response.empty()) return std::nullopt;
  // Only an object holding exactly one field, a string named error, carries the hub's message; any
  // other shape, such as {"error": 1} or two fields, is invalid.
  if (response.size() == 1) {
    const auto it = response.find("error");
    if (it != response.end() && it->is_string()) {
      return HubError::handshakeError(it->get<std::string>()).toError();
    }
  }
  return invalidHandshakeResponse();
}

}  // namespace

std::string HandshakeProtocol::createHandshakeRequest(const HubProtocol& hubProtocol) {
  // The name is the protocol's own constant, written as it stands.
  std::string request = "{\"protocol\": \"";
  request += hubProtocol.name();
  request += "\", \"version\": ";
  request += std::to_string(hubProtocol.version());
  request += '}';
  request += kRecordSeparator;
  return request;
}

HandshakeProtocol::Response HandshakeProtocol::parseHandshakeResponse(std::string_view data) {
  const auto separator = data.find(kRecordSeparator);
  if (separator == std::string_view::npos) {
    // Without a separator the whole input comes back as the remaining data, so the caller can keep
    // it and wait for more.
    return {HubError::handshakeError("Received partial handshake response.").toError(), Data(data)};
  }
  // The bytes after the separator are kept even when the JSON part turns out to be an error.
  Response result{std::nullopt, Data(data.substr(separator + 1))};
  auto response = parseJSONDocument(data.substr(0, separator));
  if (!response.ok()) {
    result.error = response.error();
  } else {
    result.error = readResponse(response.value());
  }
  return result;
}

}  // namespace hubclient
