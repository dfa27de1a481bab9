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
  // Once request slots are scarce (see ServerLimits::maxConnections), a
  // body that arrives slower than this, counted from `minRateGrace` after it
  // began, may be ended to make room for a newcomer. 0: never.
  uint64_t minBytesPerSecond = 512;
  std::chrono::milliseconds minRateGrace{std::chrono::seconds(2)};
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
  // Connections served for requests (WebSocket sessions aside). Beyond
  // this many, a newcomer takes the place of the connection that has waited
  // longest for a request head, or else of the slowest body that arrives
  // slower than RequestLimits::minBytesPerSecond; when there is none (all
  // make progress or run handlers), the newcomer is answered 503 and closed.
  // Connections waiting for a head never hold more than three quarters of
  // the slots, so that those that make progress keep the rest.
  // 0: sized from the machine when the server starts (connectionLimitsFor).
  size_t maxConnections = 0;
  // WebSocket sessions, counted apart from the request slots: a session
  // leaves its request slot when it begins. An upgrade beyond this many is
  // answered 503. 0: sized from the machine when the server starts.
  size_t maxWebSocketSessions = 0;
};

// What bounds the number of connections of one process.
struct MachineResources {
  uint64_t openFiles = 0;       // RLIMIT_NOFILE (soft), 0: unlimited
  uint64_t threads = 0;         // threads of the user or system (the lower bound), 0: unlimited
  uint64_t memoryBytes = 0;     // physical memory, 0: unknown
  static MachineResources current();
};

// Request slots and WebSocket sessions for a machine: every connection is a
// descriptor and a thread. (bench/httpserver-hostile measures what a held
// connection costs: about 17 KiB idle or sending its head slowly, 37 KiB
// reading a body slowly or as an idle WebSocket session.) An eighth of the descriptors (at least 64) stay
// free for files and the listening socket; of the rest two thirds are request
// slots and one third sessions; at most half the threads, and no more than a
// quarter of the memory allows at 256 KiB per connection.
struct ConnectionLimits {
  size_t requests = 0;
  size_t webSocketSessions = 0;
};
ConnectionLimits connectionLimitsFor(const MachineResources& machine);

} // namespace httpserver
