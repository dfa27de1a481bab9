// The reply of the hub's negotiate exchange: a redirect to another hub, or
// the description of the connection the server offers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubclient/json_coding.h"
#include "hubclient/transport.h"
#include "platform/foundation.h"

namespace hubclient {

// How many negotiate replies in a row may redirect before the start gives
// up with invalidNegotiationResponse: a hub that keeps redirecting (to
// itself, or in a circle) would otherwise be asked again for ever.
inline constexpr int kMaxNegotiateRedirects = 100;

class NegotiationPayload {
 public:
  virtual ~NegotiationPayload() = default;
};
using NegotiationPayloadPtr = std::shared_ptr<NegotiationPayload>;

class NegotiationResponse : public NegotiationPayload {
 public:
  NegotiationResponse(std::string connectionId, std::optional<std::string> connectionToken, int version,
                      std::vector<TransportDescription> availableTransports)
      : connectionId(std::move(connectionId)),
        connectionToken(std::move(connectionToken)),
        version(version),
        availableTransports(std::move(availableTransports)) {}

  std::string connectionId;
  std::optional<std::string> connectionToken;
  int version;
  std::vector<TransportDescription> availableTransports;
};

class Redirection : public NegotiationPayload {
 public:
  Redirection(std::string url, std::optional<std::string> accessToken)
      : url(std::move(url)), accessToken(std::move(accessToken)) {}

  std::string url;
  std::optional<std::string> accessToken;  // always set by the parser
};

// True when the text forms a URL (absolute or relative): not empty, only
// characters a URL may hold, every '%' followed by two hex digits, at most
// one '#'.
bool isValidURLString(std::string_view text);

// A negotiate reply body as text for log lines, with the values of
// "accessToken" and "connectionToken" masked, so no token reaches a log;
// "(nil)" without a body, a size note for a body that is not a JSON object.
std::string negotiationPayloadForLog(const std::optional<Data>& payload);

class NegotiationPayloadParser {
 public:
  // Reads a negotiate reply body. Every malformed reply fails with
  // invalidNegotiationResponse carrying a message that names the fault; no
  // partial record is ever returned.
  static platform::Result<NegotiationPayloadPtr> parse(const std::optional<Data>& payload);
};

}  // namespace hubclient
