// URL loading over HTTP(S): sessions whose tasks report on a dispatch queue.
//
// A task is either a plain data task, whose one completion handler receives
// the whole body, the response and a transport error, or a delegate task,
// whose events (response to allow or cancel, each data chunk as it arrives,
// body bytes sent, completion) reach the session's delegate one at a time and
// in order on the session's queue. Every request has an idle time-out: the
// transfer fails with URL error -1001 when nothing moves for that long.
//
// A request body goes out at most once per answer: when a kept-alive
// connection closes after the body (or part of it) went out and before an
// answer began, the task fails with URL error -1005 instead of sending the
// body again on a fresh connection, since the peer may already have acted on
// it. Requests without a body are sent again; a body is sent again after a
// redirect.
//
// TLS peers are always verified, an "Authorization" header is never sent to
// another host on a redirect, and nothing is ever traced (URLs and headers
// carry tokens).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "platform/foundation/error.h"

namespace platform::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request whose body source failed (URL error domain).
inline constexpr long kRequestBodyStreamExhausted = -1021;

// Produces a request body while it is sent: writes up to `max` bytes from
// `offset` into `out` and returns how many, or -1 when it cannot (the request
// then fails with kRequestBodyStreamExhausted). Called on the transfer's
// worker thread, in order.
using BodySource = std::function<std::ptrdiff_t(std::uint64_t offset, char* out, std::size_t max)>;

// A delegate task hands its data on in pieces of at most this many bytes.
inline constexpr std::size_t kMaxDataPieceSize = 2u << 20;

// The platform's default time-out interval of a request.
inline constexpr std::chrono::milliseconds kDefaultTimeoutInterval{60'000};

struct Request {
  Request() = default;
  explicit Request(std::string u, std::string m = "GET") : url(std::move(u)), method(std::move(m)) {}

  std::string url;
  std::string method = "GET";
  Headers headers;                          // sent in this order
  std::shared_ptr<const std::string> body;  // none: no body
  BodySource bodySource;                    // instead of `body`: streamed ...
  std::uint64_t bodyLength = 0;             // ... with this length
  std::chrono::milliseconds timeoutInterval = kDefaultTimeoutInterval;  // idle limit
  // Limit for the whole transfer, from connecting to the last byte, however
  // steadily the bytes come; none: only the idle limit. Fails with URL error
  // -1001 when reached.
  std::optional<std::chrono::milliseconds> resourceTimeout;
  // Largest body a completion task gathers: a larger one, announced or as it
  // arrives, fails the task with URL error -1103 as soon as it shows, before
  // more than this is held. None: no limit. Delegate tasks ignore it.
  std::optional<std::size_t> maximumBodySize;

  // Adds a header field, or replaces the value of one with the same name.
  void setValue(std::string_view name, std::string value);
  // The value of a header field (name compared without case).
  std::optional<std::string> value(std::string_view name) const;
  void setBody(std::string bytes) { body = std::make_shared<const std::string>(std::move(bytes)); }

  // Method and URL, for notifications and logs; header values stay out
  // because they carry credentials.
  nlohmann::json description() const;
};

struct Response {
  std::string url;    // after redirects
  long statusCode = 0;
  Headers headers;
  std::int64_t expectedContentLength = -1;  // -1: unknown

  std::optional<std::string> value(std::string_view name) const;
  // The file name the response proposes (Content-Disposition), reduced to a
  // safe base name; nothing when it proposes none.
  std::optional<std::string> suggestedFilename() const;
};

// `name` reduced to a base name that is safe to join to a folder: only the
// part after the last '/' or '\', control characters dropped, "." and ".."
// refused; nothing when no usable name remains.
std::optional<std::string> safeBaseName(std::string_view name);

// The file name of a Content-Disposition value (filename*= preferred over
// filename=), unreduced.
std::optional<std::string> contentDispositionFilename(std::string_view value);

// The URL error code for a libcurl result code (CURLcode as int); 0 for
// CURLE_OK.
long urlErrorCodeForCurlCode(int curlCode);

enum class ResponseDisposition { allow, cancel };

class Task;
using TaskPtr = std::shared_ptr<Task>;

// Receives a session's events, on the session's queue, one at a time, in
// event order per task.
class SessionDelegate {
 public:
  virtual ~SessionDelegate() = default;
  virtual ResponseDisposition didReceiveResponse(Task&, const Response&) { return ResponseDisposition::allow; }
  virtual void didReceiveData(Task&, std::string_view /*chunk*/) {}
  virtual void didSendBodyData(Task&, std::int64_t /*bytesSent*/, std::int64_t /*totalBytesSent*/,
                               std::int64_t /*totalBytesExpectedToSend*/) {}
  virtual void didComplete(Task&, const std::optional<Error>& /*error*/) {}
  // The session has finished its tasks after `finishTasksAndInvalidate`, or
  // was torn down with an error.
  virtual void didBecomeInvalid(const std::optional<Error>& /*error*/) {}
};

// Body, response (when one arrived) and transport error of a data task.
using CompletionHandler =
    std::function<void(std::string body, std::optional<Response> response, std::optional<Error> error)>;

class Session;

// Keeps finished connections open for the next request of the sessions that
// share it, as the chunks of one upload do (see above for what happens when
// a kept connection closes under a request). Without one, every session's
// connections close when its request ends. Requests may use one pool from
// any number of threads at once: each takes a kept connection for itself
// (or opens one) and hands it back when it ends; a few are kept.
class ConnectionPool {
 public:
  static std::shared_ptr<ConnectionPool> make();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct State;
  State& state() { return *state_; }

 private:
  ConnectionPool();
  std::unique_ptr<State> state_;
};
using ConnectionPoolPtr = std::shared_ptr<ConnectionPool>;

class Task : public std::enable_shared_from_this<Task> {
 public:
  ~Task();
  // Starts the transfer; later calls do nothing.
  void resume();
  // Stops the transfer; it completes with URL error -999 unless it has
  // already completed.
  void cancel();
  bool isCancelled() const;

  const Request& originalRequest() const { return request_; }
  std::uint64_t taskIdentifier() const { return identifier_; }

 private:
  friend class Session;
  struct Transfer;
  Task(std::shared_ptr<Session> session, Request request, CompletionHandler completion);

  std::shared_ptr<Session> session_;
  Request request_;
  std::uint64_t identifier_;
  std::shared_ptr<Transfer> transfer_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A session that reports on `queue` (a new serial queue when null) to
  // `delegate` (may be null).
  // Requests share the connections of `pool` when one is given.
  static std::shared_ptr<Session> make(std::shared_ptr<SessionDelegate> delegate = nullptr,
                                       dispatch::QueuePtr queue = nullptr, ConnectionPoolPtr pool = nullptr);
  ~Session();

  // A task whose body and outcome go to `completion`; the delegate still
  // hears of body bytes sent.
  TaskPtr dataTask(Request request, CompletionHandler completion);
  // A task whose events all go to the delegate.
  TaskPtr dataTask(Request request);

  // Lets running tasks finish, then tells the delegate the session is
  // invalid and drops it. No new task may be made afterwards.
  void finishTasksAndInvalidate();

  const dispatch::QueuePtr& delegateQueue() const { return queue_; }
  const std::shared_ptr<SessionDelegate>& delegate() const { return delegate_; }
  const ConnectionPoolPtr& connectionPool() const { return pool_; }

 private:
  friend class Task;
  Session(std::shared_ptr<SessionDelegate> delegate, dispatch::QueuePtr queue, ConnectionPoolPtr pool);
  void taskStarted();
  void taskEnded();  // on the delegate queue
  void invalidateIfIdleLocked(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<SessionDelegate> delegate_;
  dispatch::QueuePtr queue_;
  ConnectionPoolPtr pool_;
  std::mutex mu_;
  int running_ = 0;              // guarded by mu_
  bool invalidating_ = false;    // guarded by mu_
  bool invalidated_ = false;     // guarded by mu_
};

}  // namespace platform::net
