// Settings of a hub connection itself.
#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch.h"

namespace hubclient {

class HubConnectionOptions {
 public:
  // A ping every 15 s, 15 s for the handshake, callbacks on the main queue.
  HubConnectionOptions();

  // Seconds between keep-alive pings; none switches the pings off.
  std::optional<double> keepAliveInterval = 15.0;
  // Seconds the server has to answer the handshake once the connection is
  // open; without an answer the open fails (connectionDidFailToOpen) and the
  // connection is closed. None: wait as long as the connection lives.
  std::optional<double> handshakeTimeout = 15.0;
  // Where the hub connection calls its delegate and handlers.
  platform::dispatch::QueuePtr callbackQueue;
};
using HubConnectionOptionsPtr = std::shared_ptr<HubConnectionOptions>;

}  // namespace hubclient
