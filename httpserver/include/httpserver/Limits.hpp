// Bounds the server puts on what a client may send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace httpserver {

struct RequestLimits {
  size_t maxRequestLineBytes = 8 * 1024;     // answered with 414
  size_t maxHeaderBytes = 64 * 1024;         // all header lines; answered with 431
  size_t maxHeaderCount = 100;               // answered with 431
  uint64_t maxBodyBytes = 64ull * 1024 * 1024;  // answered with 413
  // Deadlines over a whole request head (from the moment the server waits
  // for it) and over a whole body, however the client spreads its bytes.
  // Past one, the connection is closed, with a 408 when the client had begun
  // its request. 0: none.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds bodyTimeout{std::chrono::minutes(5)};
};

struct WebSocketLimits {
  uint64_t maxFrameBytes = 16ull * 1024 * 1024;    // beyond: close with 1009
  uint64_t maxMessageBytes = 16ull * 1024 * 1024;  // reassembled message; beyond: 1009
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};  // 0: none
};

struct ServerLimits {
  RequestLimits request;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};   // per read, between requests too
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};  // per write
  // Request bodies and WebSocket frames of all connections together hold at
  // most this many bytes; a body beyond it is answered with 413, a frame
  // closes its session with 1009. 0: no limit.
  uint64_t memoryBudgetBytes = 256ull * 1024 * 1024;
  // Beyond this many connections, a newcomer takes the place of the
  // connection that has waited longest for a request head; when none waits
  // for one (all read bodies or run handlers), the newcomer is answered 503
  // and closed. Connections waiting for a head never hold more than three
  // quarters of the slots, so that those that make progress keep the rest.
  size_t maxConnections = 1024;
};

} // namespace httpserver
