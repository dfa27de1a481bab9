/*
 * Converts transport and transfer-format names to their enums and back. Matching is exact and
 * case-sensitive: an unknown transport name is an invalid-operation error, and an unknown format
 * gives no value.
 */
#include "hubclient/transport.h"

#include "hubclient/hub_error.h"

namespace hubclient {

platform::Result<TransportType> TransportType::fromString(std::string_view transportName) {
  if (transportName == "WebSockets") return TransportType::webSockets;
  if (transportName == "ServerSentEvents") return TransportType(2);
  if (transportName == "LongPolling") return TransportType::longPolling;
  return HubError::invalidOperation("Invalid transport name: '" + std::string(transportName) + "'").toError();
}

std::optional<TransferFormat> transferFormatFromRawValue(std::string_view rawValue) {
  if (rawValue == "Text") return TransferFormat::text;
  if (rawValue == "Binary") return TransferFormat::binary;
  return std::nullopt;
}

// Every format other than text is written as "Binary".
std::string_view rawValue(TransferFormat format) { return format == TransferFormat::text ? "Text" : "Binary"; }

}  // namespace hubclient
