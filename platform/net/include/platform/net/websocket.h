// WebSocket client tasks (ws and wss) over Boost.Beast with OpenSSL.
//
// A task connects when resumed, sending the request's header fields with the
// upgrade; the request's time-out interval limits the connect, the TLS and
// the WebSocket handshakes, and an idle peer is found by pings. Once open it
// reads continuously: messages that arrive before `receive` is called are
// kept in order, never lost. Exactly one receive may be outstanding. Sends
// are queued (one write in flight) and always complete asynchronously.
// `cancel` closes with a close code from any thread; later calls do nothing.
//
// Events go to the delegate, and receive and send completions to their
// handlers, one at a time on the task's delegate queue. When the connection
// ends the order is: the close code is set; every message that arrived
// before the end is received; then `didClose` (only when a close frame was
// exchanged, also when the peer reset the connection right after it), the
// failure of the outstanding receive (a receive asked later fails at once),
// and `didComplete` (no error after a close frame). An owner that stops receiving hears of the end only once it
// has received what came before it.
//
// wss verifies the peer's certificate and its host name.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/result.h"
#include "platform/net/http.h"

namespace platform::net {

// Close codes of the WebSocket protocol; kInvalid while no close frame came.
namespace close_code {
inline constexpr int kInvalid = 0;
inline constexpr int kNormalClosure = 1000;
inline constexpr int kGoingAway = 1001;
inline constexpr int kProtocolError = 1002;
inline constexpr int kMessageTooBig = 1009;
inline constexpr int kInternalServerError = 1011;
}  // namespace close_code

// Largest message a task accepts unless told otherwise.
inline constexpr std::size_t kDefaultMaximumMessageSize = 1u << 20;

struct WebSocketMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::binary;
  std::string data;
};

class WebSocketTask;

class WebSocketTaskDelegate {
 public:
  virtual ~WebSocketTaskDelegate() = default;
  virtual void didOpen(WebSocketTask& /*task*/, const std::string& /*protocol*/) {}
  virtual void didClose(WebSocketTask& /*task*/, int /*closeCode*/, const std::string& /*reason*/) {}
  virtual void didComplete(WebSocketTask& /*task*/, const std::optional<Error>& /*error*/) {}
};

class WebSocketTask : public std::enable_shared_from_this<WebSocketTask> {
 public:
  enum class State { suspended = 0, running = 1, canceling = 2, completed = 3 };

  using ReceiveHandler = std::function<void(Result<WebSocketMessage> message)>;
  using SendHandler = std::function<void(const std::optional<Error>& error)>;

  // A task for a ws:// or wss:// URL that reports to `delegate` (may be null)
  // on `delegateQueue` (a new serial queue when null).
  static std::shared_ptr<WebSocketTask> make(Request request, std::shared_ptr<WebSocketTaskDelegate> delegate,
                                             dispatch::QueuePtr delegateQueue = nullptr);
  ~WebSocketTask();
  WebSocketTask(const WebSocketTask&) = delete;
  WebSocketTask& operator=(const WebSocketTask&) = delete;

  // Largest message accepted (default kDefaultMaximumMessageSize); set before `resume`.
  void setMaximumMessageSize(std::size_t bytes);
  // Starts connecting; later calls do nothing.
  void resume();

  // The next message, or the error that ended the connection. A second
  // receive while one is outstanding fails at once.
  void receive(ReceiveHandler handler);
  // Sends one message. Before the socket is open, and after it closed, the
  // handler gets an error.
  void send(WebSocketMessage message, SendHandler handler);
  // Closes with `closeCode` (a close handshake when open, else the connect
  // is abandoned with URL error -999). Any thread; idempotent.
  void cancel(int closeCode = close_code::kNormalClosure, std::string reason = {});

  State state() const;
  // The peer's close code, kInvalid until one arrived.
  int closeCode() const;
  std::string closeReason() const;
  // Status of the upgrade reply, -1 before one arrived.
  int httpStatusCode() const;
  const Request& originalRequest() const { return request_; }
  const dispatch::QueuePtr& delegateQueue() const { return delegateQueue_; }

 private:
  struct Impl;
  WebSocketTask(Request request, std::shared_ptr<WebSocketTaskDelegate> delegate, dispatch::QueuePtr queue);

  Request request_;
  std::shared_ptr<WebSocketTaskDelegate> delegate_;
  dispatch::QueuePtr delegateQueue_;
  std::shared_ptr<Impl> impl_;
};
using WebSocketTaskPtr = std::shared_ptr<WebSocketTask>;

}  // namespace platform::net
