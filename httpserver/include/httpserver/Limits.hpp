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
  size_t maxConnections = 1024;  // beyond: 503 and the connection is closed
};

} // namespace httpserver
