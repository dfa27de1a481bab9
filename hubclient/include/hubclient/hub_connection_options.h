// Settings of a hub connection itself.
#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch.h"

namespace hubclient {

class HubConnectionOptions {
 public:
  // A ping every 15 s, callbacks on the main queue.
  HubConnectionOptions();

  // Seconds between keep-alive pings; none switches the pings off.
  std::optional<double> keepAliveInterval = 15.0;
  // Where the hub connection calls its delegate and handlers.
  platform::dispatch::QueuePtr callbackQueue;
};
using HubConnectionOptionsPtr = std::shared_ptr<HubConnectionOptions>;

}  // namespace hubclient
