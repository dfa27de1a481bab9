// The engine of the server: listening socket, accept loop, connection loop.
#pragma once

#include "httpserver/HttpRequest.hpp"
#include "httpserver/HttpResponse.hpp"
#include "httpserver/Limits.hpp"
#include "httpserver/MemoryBudget.hpp"
#include "httpserver/Socket.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace httpserver {

// Told when a connection is handed over to a protocol-switch session.
class HttpServerIODelegate {
public:
  virtual ~HttpServerIODelegate() = default;
  virtual void connectionSwitchingProtocols(const SocketPtr& socket) = 0;
};

// Stand-in for the dispatch quality-of-service classes. Every connection runs
// on a thread of its own; the class is kept for callers and logs.
enum class Priority { background, utility, defaultPriority, userInitiated, userInteractive };

class HttpServerIO {
public:
  enum class HttpServerIOState : int32_t { starting = 0, running = 1, stopping = 2, stopped = 3 };

  HttpServerIO();
  virtual ~HttpServerIO();
  HttpServerIO(const HttpServerIO&) = delete;
  HttpServerIO& operator=(const HttpServerIO&) = delete;

  std::weak_ptr<HttpServerIODelegate> delegate;
  std::optional<std::string> listenAddressIPv4;
  std::optional<std::string> listenAddressIPv6;

  HttpServerIOState state() const noexcept;
  bool isRunning() const noexcept { return state() == HttpServerIOState::running; }

  // Limits apply to connections accepted after the change; set them before
  // start(), which makes the memory budget, sets the watchdog's pace from
  // the shortest deadline and sizes the connection limits left at 0 from the
  // machine (limits() then tells the sizes chosen).
  void setLimits(const ServerLimits& limits);
  ServerLimits limits() const;

  uint16_t port() const;
  bool isIPv4() const;

  void start(uint16_t port = 8080, bool forceIPv4 = false, Priority priority = Priority::defaultPriority);
  // Closes the listening socket and every client connection, then waits
  // until every connection's handler has returned and its thread has let go
  // of the server, except the calling thread when stop() runs inside one of
  // this server's handlers. A stop() that finds the server not running
  // returns at once. A handler that never returns keeps stop() waiting.
  //
  // Releasing the server is safe on any thread, one of its own handlers
  // included: destruction stops the server and waits for every other
  // connection; the connection whose handler let go of it ends without
  // touching it again.
  void stop();

  // Parameters and handler for a request; the default answers 404.
  virtual std::pair<std::map<std::string, std::string>, RouteHandler> dispatch(HttpRequest& request);

  void handleConnection(const SocketPtr& socket);
  bool respond(Socket& socket, const HttpResponse& response, bool keepAlive);

  // Number of client connections being served, WebSocket sessions included.
  size_t openConnectionCount() const;
  // Number of WebSocket sessions running.
  size_t webSocketSessionCount() const;
  // Bytes of request bodies and WebSocket frames that connections hold
  // against the memory budget (ServerLimits::memoryBudgetBytes).
  uint64_t memoryInUse() const;

  // Body writer over a client socket; small bodies leave in one write with the head.
  class InnerWriteContext;

protected:
  // Derived classes call this first in their destructor, so that no
  // connection dispatches into a half-destroyed object.
  void stopAndWait();

private:
  // What the connection threads share with the server; it outlives the
  // server object when the last owner lets go of it inside a handler.
  struct Connections;

  void setStateLocked(HttpServerIOState state);
  bool transition(HttpServerIOState from, HttpServerIOState to);
  void acceptLoop(SocketPtr listening, std::shared_ptr<MemoryBudget> budget);
  void watchLoop(std::chrono::milliseconds tick);
  void serveClient(SocketPtr client, const std::shared_ptr<MemoryBudget>& budget);
  void serveConnection(const std::shared_ptr<Connections>& connections, const SocketPtr& socket);
  bool respondTo(Socket& socket, const HttpResponse& response, bool keepAlive, bool withBody);
  bool takeSessionPlace(const std::shared_ptr<Connections>& connections);
  static void refuseClient(const SocketPtr& client, int status, const char* reason, bool linger = false);
  void joinThreads();
  void waitForConnections();

  std::atomic<int32_t> stateValue_{static_cast<int32_t>(HttpServerIOState::stopped)};

  mutable std::mutex lifecycleMu_;
  SocketPtr socket_;                      // guarded by lifecycleMu_
  std::thread acceptThread_;              // guarded by lifecycleMu_
  std::thread watchThread_;               // guarded by lifecycleMu_
  ServerLimits limits_;                   // guarded by lifecycleMu_
  std::shared_ptr<MemoryBudget> budget_;  // guarded by lifecycleMu_; made by start()

  const std::shared_ptr<Connections> connections_;
};

} // namespace httpserver
