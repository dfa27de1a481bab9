// The handshake that opens every hub connection: one request naming the hub
// protocol, one response record that reports success or the server's error.
#pragma once

#include <string>
#include <string_view>

#include "hubclient/hub_protocol.h"
#include "platform/foundation.h"

namespace hubclient {

class HandshakeProtocol {
 public:
  // The outcome of reading a handshake response.
  struct Response {
    platform::OptionalError error;  // none: the handshake succeeded
    Data remainder;                 // the bytes after the response record
  };

  // {"protocol": "<name>", "version": <version>} followed by 0x1E.
  static std::string createHandshakeRequest(const HubProtocol& hubProtocol);

  // Reads the response record at the start of the first received bytes.
  // Without any 0x1E the error is handshakeError "Received partial handshake
  // response." and the remainder is the whole input; malformed JSON gives the
  // JSON reader's own error; anything but an empty object or an object with
  // just an "error" text is handshakeError "Invalid handshake response.".
  static Response parseHandshakeResponse(std::string_view data);
};

}  // namespace hubclient
