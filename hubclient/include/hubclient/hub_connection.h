// The hub connection: the client end of the JSON hub protocol over a
// connection. It runs the handshake, dispatches every received hub message,
// keeps the connection alive with pings, calls server methods (send, invoke,
// stream) and runs the client methods the server calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hubclient/connection.h"
#include "hubclient/hub_connection_options.h"
#include "hubclient/hub_error.h"
#include "hubclient/hub_protocol.h"
#include "hubclient/logging.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace hubclient {

class HubConnection;
using HubConnectionPtr = std::shared_ptr<HubConnection>;

// The owner's view of a hub connection; called on the callback queue.
class HubConnectionDelegate {
 public:
  virtual ~HubConnectionDelegate() = default;
  virtual void connectionDidOpen(const HubConnectionPtr& hubConnection) = 0;
  virtual void connectionDidFailToOpen(const platform::Error& error) = 0;
  virtual void connectionDidClose(const platform::OptionalError& error) = 0;
  // Only the open, failed-open and close callbacks must be implemented. The two reconnect
  // callbacks default to doing nothing, so a delegate that ignores reconnection need not override
  // them.
  virtual void connectionWillReconnect(const platform::Error& /*error*/) {}
  virtual void connectionDidReconnect() {}
};
using HubConnectionDelegatePtr = std::shared_ptr<HubConnectionDelegate>;

// Reads the arguments of a received invocation one after the other.
class ArgumentExtractor {
 public:
  // Shares ownership of the message, so the extractor can still be read after the dispatching code
  // drops its own pointer.
  explicit ArgumentExtractor(std::shared_ptr<ClientInvocationMessage> message) : message_(std::move(message)) {}

  template <class T>
  platform::Result<T> getArgument() {
    // The extractor keeps no position of its own. Each call is passed straight to the message,
    // which decides which argument comes next.
    return message_->template getArgument<T>();
  }
  bool hasMoreArgs() const { return message_->hasMoreArgs(); }

 private:
  std::shared_ptr<ClientInvocationMessage> message_;
};

// A pending call to the server, awaiting its completion (and stream items).
class ServerInvocationHandler {
 public:
  // Each pending server call owns one of these. It chooses the kind of message the call is sent
  // as, and turns the replies into calls of the user's callbacks: stream items, the completion, or
  // a local failure through raiseError.
  virtual ~ServerInvocationHandler() = default;
  virtual HubMessagePtr createInvocationMessage(const std::string& invocationId, const std::string& method,
                                                const std::vector<AnyEncodable>& arguments,
                                                const std::vector<std::string>& streamIds) = 0;
  virtual platform::OptionalError processStreamItem(const StreamItemMessage& streamItemMessage) = 0;
  virtual void processCompletion(const CompletionMessage& completionMessage) = 0;
  virtual void raiseError(const platform::Error& error) = 0;
};
using ServerInvocationHandlerPtr = std::shared_ptr<ServerInvocationHandler>;

// Handler for invoke with a typed result. The user's completion is wrapped so that every outcome
// is posted to the callback queue rather than run on the thread that delivered the message.
template <class T>
class InvocationHandler : public ServerInvocationHandler {
 public:
  using Completion = std::function<void(std::optional<T> result, const platform::OptionalError& error)>;

  InvocationHandler(LoggerPtr logger, platform::dispatch::QueuePtr callbackQueue, Completion invocationDidComplete)
      : logger_(std::move(logger)),
        invocationDidComplete_([queue = std::move(callbackQueue), completion = std::move(invocationDidComplete)](
                                   std::optional<T> result, platform::OptionalError error) {
          // result and error are moved into the posted task so they stay alive until the queue
          // runs it. completion is copied, because the wrapper's captures are const and it may be
          // called more than once.
          queue->async([completion, result = std::move(result), error = std::move(error)] { completion(result, error); });
        }) {}

  HubMessagePtr createInvocationMessage(const std::string& invocationId, const std::string& method,
                                        const std::vector<AnyEncodable>& arguments,
                                        const std::vector<std::string>& streamIds) override {
    logger_->log(LogLevel::debug, [&] { return "Creating invocation message for method: '" + method + "', invocationId: " + invocationId; });
    return std::make_shared<ServerInvocationMessage>(invocationId, method, arguments, streamIds);
  }

  // A plain invocation never expects stream items. The item is refused with protocolViolation
  // wrapping an invalidOperation, and the user's completion is not called here.
  platform::OptionalError processStreamItem(const StreamItemMessage&) override {
    logger_->log(LogLevel::error, "Stream item message received for non-streaming server side method");
    return HubError::protocolViolation(
               HubError::invalidOperation("Stream item message received for non-streaming server side method").toError())
        .toError();
  }

  // Cases are checked in the order error, result, neither. A completion with error "boom" gives
  // (nullopt, hubInvocationError("boom")) even if a result is present. A result that does not
  // decode as T gives (nullopt, the decoding error). No result and no error means a void method
  // and gives (nullopt, nullopt).
  void processCompletion(const CompletionMessage& completionMessage) override {
    const std::string& id = completionMessage.invocationId;
    logger_->log(LogLevel::debug, [&] { return "Processing completion of method with invocationId: " + id; });
    if (completionMessage.error) {
      logger_->log(LogLevel::error, [&] { return "Server method with invocationId " + id + " failed with: " + *completionMessage.error; });
      invocationDidComplete_(std::nullopt, HubError::hubInvocationError(*completionMessage.error).toError());
      return;
    }
    if (completionMessage.hasResult) {
      logger_->log(LogLevel::debug, [&] { return "Server method with invocationId " + id + " completed successfully"; });
      auto result = completionMessage.template getResult<T>();
      if (!result.ok()) {
        logger_->log(LogLevel::error, [&] { return "Error while getting result for server method with invocationId " + id; });
        invocationDidComplete_(std::nullopt, result.error());
        return;
      }
      invocationDidComplete_(std::move(result).value(), std::nullopt);
      return;
    }
    logger_->log(LogLevel::debug, [&] { return "Void server method with invocationId " + id + " completed successfully"; });
    invocationDidComplete_(std::nullopt, std::nullopt);
  }

  // A failure found on this side reaches the user like a server error: posted to the callback
  // queue with no result.
  void raiseError(const platform::Error& error) override { invocationDidComplete_(std::nullopt, error); }

 private:
  LoggerPtr logger_;
  std::function<void(std::optional<T>, platform::OptionalError)> invocationDidComplete_;
};

// Handler for stream: each item and the final completion are posted separately to the same
// callback queue, in the order the handler is called.
template <class T>
class StreamInvocationHandler : public ServerInvocationHandler {
 public:
  using ItemCallback = std::function<void(T item)>;
  using Completion = std::function<void(const platform::OptionalError& error)>;

  StreamInvocationHandler(LoggerPtr logger, platform::dispatch::QueuePtr callbackQueue, ItemCallback streamItemReceived,
                          Completion invocationDidComplete)
      : logger_(std::move(logger)),
        streamItemReceived_([queue = callbackQueue, callback = std::move(streamItemReceived)](T item) {
          queue->async([callback, item = std::move(item)] { callback(item); });
        }),
        invocationDidComplete_([queue = callbackQueue, completion = std::move(invocationDidComplete)](platform::OptionalError error) {
          queue->async([completion, error = std::move(error)] { completion(error); });
        }) {}

  HubMessagePtr createInvocationMessage(const std::string& invocationId, const std::string& method,
                                        const std::vector<AnyEncodable>& arguments,
                                        const std::vector<std::string>& streamIds) override {
    logger_->log(LogLevel::debug, [&] {
      return "Creating invocation message for streaming method: '" + method + "', invocationId: " + invocationId;
    });
    return std::make_shared<StreamInvocationMessage>(invocationId, method, arguments, streamIds);
  }

  // A decoding failure is returned to the caller and the item callback is skipped. The stream's
  // completion is not called here.
  platform::OptionalError processStreamItem(const StreamItemMessage& streamItemMessage) override {
    const std::string& id = streamItemMessage.invocationId;
    logger_->log(LogLevel::debug, [&] { return "Received stream item message for streaming method with invocationId: '" + id + "'"; });
    auto item = streamItemMessage.template getItem<T>();
    if (!item.ok()) {
      logger_->log(LogLevel::error, [&] { return "Error while getting stream item value for method with invocationId: '" + id + "'"; });
      return item.error();
    }
    streamItemReceived_(std::move(item).value());
    return std::nullopt;
  }

  // Stream completions carry no result value; only the error field decides between failure and
  // success.
  void processCompletion(const CompletionMessage& completionMessage) override {
    const std::string& id = completionMessage.invocationId;
    if (completionMessage.error) {
      logger_->log(LogLevel::error, [&] { return "Streaming server method with invocationId " + id + " failed with: " + *completionMessage.error; });
      invocationDidComplete_(HubError::hubInvocationError(*completionMessage.error).toError());
      return;
    }
    logger_->log(LogLevel::debug, [&] { return "Streaming server method with invocationId " + id + " completed successfully"; });
    invocationDidComplete_(std::nullopt);
  }

  void raiseError(const platform::Error& error) override { invocationDidComplete_(error); }

 private:
  LoggerPtr logger_;
  std::function<void(T)> streamItemReceived_;
  std::function<void(platform::OptionalError)> invocationDidComplete_;
};

// Names the result type of a typed `invoke`: invoke("add", 1, 2, resultType<int>, completion).
template <class R>
struct ResultType {};
// An empty tag value. It carries only R, so the typed invoke can tell the result type apart from
// the arguments.
template <class R>
inline constexpr ResultType<R> resultType{};

namespace detail {
// Matches the bare tag type only. A reference or const tag is false, so callers strip cv-ref
// before asking.
template <class T>
struct IsResultType : std::false_type {};
template <class R>
struct IsResultType<ResultType<R>> : std::true_type {};

// True unless the first value is already an argument list (the core
// operations take that one).
template <class... Ts>
constexpr bool typedArguments() {
  if constexpr (sizeof...(Ts) == 0) {
    return true;
  } else {
    // Example: send("m", Arguments{...}, done) has a vector first, so this is false and the core
    // send taking an argument list is chosen. send("m", 1, done) yields true, and the typed
    // overload packs 1 itself.
    return !std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, std::tuple<Ts...>>>, std::vector<AnyEncodable>>;
  }
}

template <class Tuple, std::size_t... I>
std::vector<AnyEncodable> packArguments(Tuple& tuple, std::index_sequence<I...>) {
  // Wraps the first sizeof...(I) tuple elements in AnyEncodable, in order. Elements past the index
  // sequence, the callbacks, are left out.
  return std::vector<AnyEncodable>{AnyEncodable(std::get<I>(tuple))...};
}
}  // namespace detail

// Copying is deleted and the constructor is private. make hands out a shared pointer, which the
// enable_shared_from_this base needs before shared_from_this can be used.
class HubConnection : public std::enable_shared_from_this<HubConnection> {
 public:
  using ClientMethod = std::function<platform::OptionalError(ArgumentExtractor& arguments)>;
  using Completion = std::function<void(const platform::OptionalError& error)>;
  using Arguments = std::vector<AnyEncodable>;

  // The hub connection owns `connection`.
  static HubConnectionPtr make(ConnectionPtr connection, HubProtocolPtr hubProtocol,
                               const HubConnectionOptions& hubConnectionOptions, LoggerPtr logger);
  // A ping every 15 s, callbacks on the main queue.
  static HubConnectionPtr make(ConnectionPtr connection, HubProtocolPtr hubProtocol, LoggerPtr logger);
  ~HubConnection();
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  // Held weakly.
  void setDelegate(std::weak_ptr<HubConnectionDelegate> delegate);
  HubConnectionDelegatePtr delegate() const;
  std::optional<std::string> connectionId() const;
  const ConnectionPtr& connection() const { return connection_; }

  void start();
  void stop();

  // --- core operations; completions run on the callback queue ---
  void on(const std::string& method, ClientMethod callback);
  void send(const std::string& method, const Arguments& arguments, Completion sendDidComplete);
  void invoke(const std::string& method, const Arguments& arguments, Completion invocationDidComplete);
  template <class T>
  void invoke(const std::string& method, const Arguments& arguments, ResultType<T>,
              std::function<void(std::optional<T> result, const platform::OptionalError& error)> invocationDidComplete) {
    logger_->log(LogLevel::info, [&] { return "Invoking server side hub method: '" + method + "'"; });
    // The lambda adapts the one-argument error handler to the two-argument completion by passing
    // no result. On a false return nothing is sent.
    if (!ensureConnectionStarted([invocationDidComplete](const platform::Error& error) { invocationDidComplete(std::nullopt, error); })) return;
    invokeInternal(method, arguments, std::make_shared<InvocationHandler<T>>(logger_, callbackQueue_, std::move(invocationDidComplete)));
  }
  template <class T>
  StreamHandle stream(const std::string& method, const Arguments& arguments, std::function<void(T item)> streamItemReceived,
                      Completion invocationDidComplete) {
    logger_->log(LogLevel::info, [&] { return "Invoking server side streaming hub method: '" + method + "'"; });
    // A stream that was not started gets a handle with an empty id.
    if (!ensureConnectionStarted([invocationDidComplete](const platform::Error& error) { invocationDidComplete(error); }))
      return StreamHandle("");
    // The handle carries the invocation id that invokeInternal returns, which is what
    // cancelStreamInvocation later needs.
    return StreamHandle(invokeInternal(method, arguments,
                                       std::make_shared<StreamInvocationHandler<T>>(logger_, callbackQueue_, std::move(streamItemReceived),
                                                                                    std::move(invocationDidComplete))));
  }
  void cancelStreamInvocation(const StreamHandle& streamHandle, std::function<void(const platform::Error& error)> cancelDidFail);

  // --- typed members: 0 to 8 arguments, each encoded by its own type ---

  // send(method, a1 ... an, completion)
  template <class... Ts>
    requires(sizeof...(Ts) >= 1 && sizeof...(Ts) <= 9 && detail::typedArguments<Ts...>())
  void send(const std::string& method, Ts&&... argumentsThenCompletion) {
    // forward_as_tuple holds references to the caller's values. That is enough because they are
    // only read before this call returns.
    auto all = std::forward_as_tuple(std::forward<Ts>(argumentsThenCompletion)...);
    // The last value is the completion. send("add", 1, 2, done) has 3 values, so n = 2, 1 and 2
    // are packed and done becomes the completion. The bound of 9 allows 8 arguments.
    constexpr std::size_t n = sizeof...(Ts) - 1;
    send(method, detail::packArguments(all, std::make_index_sequence<n>{}), Completion(std::get<n>(all)));
  }

  // invoke(method, a1 ... an, completion) and
  // invoke(method, a1 ... an, resultType<R>, completion receiving an optional R)
  template <class... Ts>
    requires(sizeof...(Ts) >= 1 && sizeof...(Ts) <= 10 && detail::typedArguments<Ts...>())
  void invoke(const std::string& method, Ts&&... argumentsThenCompletion) {
    auto all = std::forward_as_tuple(std::forward<Ts>(argumentsThenCompletion)...);
    constexpr std::size_t last = sizeof...(Ts) - 1;
    using Before = std::remove_cvref_t<std::tuple_element_t<last == 0 ? 0 : last - 1, std::tuple<Ts...>>>;
    // The value before the completion decides the form. invoke("add", 1, 2, resultType<int>, done)
    // has 4 values, so last = 3 and Before is the type at 2, ResultType<int>; 1 and 2 are packed.
    // With only a completion, last is 0; the conditional above then picks element 0 instead of
    // underflowing, and last >= 1 rules the tag branch out.
    if constexpr (last >= 1 && detail::IsResultType<Before>::value) {
      static_assert(last - 1 <= 8, "at most 8 typed arguments");
      invoke(method, detail::packArguments(all, std::make_index_sequence<last - 1>{}), Before{},
             resultCompletion(Before{}, std::get<last>(all)));
    } else {
      // Needed because the requires clause admits 10 values for the tagged form, and 10 values
      // without a tag would be 9 arguments.
      static_assert(last <= 8, "at most 8 typed arguments");
      invoke(method, detail::packArguments(all, std::make_index_sequence<last>{}), Completion(std::get<last>(all)));
    }
  }

  // stream<Item>(method, a1 ... an, item callback, completion)
  template <class Item, class... Ts>
    requires(sizeof...(Ts) >= 2 && sizeof...(Ts) <= 10 && detail::typedArguments<Ts...>())
  StreamHandle stream(const std::string& method, Ts&&... argumentsThenCallbacks) {
    auto all = std::forward_as_tuple(std::forward<Ts>(argumentsThenCallbacks)...);
    // The last two values are the item callback and the completion. stream<int>("count", 10,
    // onItem, done) has 3 values, so n = 1 and only 10 is packed.
    constexpr std::size_t n = sizeof...(Ts) - 2;
    return stream<Item>(method, detail::packArguments(all, std::make_index_sequence<n>{}),
                        std::function<void(Item)>(std::get<n>(all)), Completion(std::get<n + 1>(all)));
  }

  // on<T1 ... Tn>(method, callback taking T1 ... Tn)
  template <class... Ts>
    requires(sizeof...(Ts) <= 8)
  void on(const std::string& method, std::type_identity_t<std::function<void(Ts...)>> callback) {
    // type_identity_t stops deduction from the callback, so T1 ... Tn must be written out, e.g.
    // on<int, std::string>(...). Values are held as optionals, so the types need not be
    // default-constructible. The callback runs only when every argument decoded; otherwise the
    // first decoding error is returned.
    on(method, ClientMethod([callback = std::move(callback)](ArgumentExtractor& extractor) -> platform::OptionalError {
      std::tuple<std::optional<Ts>...> values;
      platform::OptionalError failure;
      extractInOrder(extractor, values, failure, std::index_sequence_for<Ts...>{});
      if (failure) return failure;
      // Every optional is set at this point, because extraction leaves one empty only after a
      // failure, which returned above.
      std::apply([&](auto&... value) { callback(std::move(*value)...); }, values);
      return std::nullopt;
    }));
  }

 private:
  // ConnectionEvents is a friend so it can reach the private connection handlers below.
  class ConnectionEvents;
  friend class ConnectionEvents;

  HubConnection(ConnectionPtr connection, HubProtocolPtr hubProtocol, const HubConnectionOptions& options, LoggerPtr logger);

  template <class R, class F>
  static std::function<void(std::optional<R>, const platform::OptionalError&)> resultCompletion(ResultType<R>, F&& f) {
    return std::function<void(std::optional<R>, const platform::OptionalError&)>(std::forward<F>(f));
  }

  // Reads T1, T2, ... in order and stops at the first failure.
  template <class Tuple, std::size_t... I>
  static void extractInOrder(ArgumentExtractor& extractor, Tuple& values, platform::OptionalError& failure,
                             std::index_sequence<I...>) {
    (..., [&] {
      // The comma fold runs the lambdas left to right, so arguments are read in order. After the
      // first failure the remaining lambdas return at once: their optionals stay empty and nothing
      // more is read from the message.
      if (failure) return;
      using T = typename std::tuple_element_t<I, Tuple>::value_type;
      auto value = extractor.template getArgument<T>();
      if (!value.ok()) {
        failure = value.error();
      } else {
        std::get<I>(values) = std::move(value).value();
      }
    }());
  }

  enum class HandshakeStatus { needsHandling, needsHandlingReconnect, handled };

  bool ensureConnectionStarted(const std::function<void(const platform::Error&)>& errorHandler);
  std::string invokeInternal(const std::string& method, const Arguments& arguments, ServerInvocationHandlerPtr handler);
  void failInvocationWithError(const ServerInvocationHandlerPtr& handler, const std::string& invocationId,
                               const platform::Error& error);
  void initiateHandshake();
  void handshakeTimedOut(std::uint64_t attempt);
  // Reports the failure to open once and closes the connection; its data
  // and its close are not reported after that. With `attempt`, only while
  // that handshake is still awaited. `direct`: called here, not on the
  // callback queue.
  void failOpen(const platform::Error& error, std::optional<std::uint64_t> attempt, bool direct);
  void connectionDidReceiveData(const Data& data);
  void connectionDidFailToOpen(const platform::Error& error);
  void connectionDidClose(const platform::OptionalError& error);
  void connectionWillReconnect(const platform::Error& error);
  void handleInvocation(const std::shared_ptr<ClientInvocationMessage>& message);
  void handleStreamItem(const StreamItemMessage& message);
  void handleCompletion(const std::shared_ptr<CompletionMessage>& message);
  void resetKeepAlive();
  void sendKeepAlive();
  void notifyDelegate(std::function<void(HubConnectionDelegate&)> call);

  // The const members are set once in the constructor and never change afterwards, so they need no
  // lock.
  const platform::dispatch::QueuePtr hubConnectionQueue_;
  const LoggerPtr logger_;
  const ConnectionPtr connection_;
  const HubProtocolPtr hubProtocol_;
  const std::optional<double> keepAliveIntervalInSeconds_;
  const std::optional<double> handshakeTimeoutInSeconds_;
  const platform::dispatch::QueuePtr callbackQueue_;
  mutable std::mutex mu_;
  std::int64_t invocationId_ = 0;                                   // guarded by mu_
  std::map<std::string, ServerInvocationHandlerPtr> pendingCalls_;  // guarded by mu_
  // Client methods by method name. The typed on stores its decoding adapter here as well, through
  // the core on.
  std::map<std::string, ClientMethod> callbacks_;                   // guarded by mu_
  HandshakeStatus handshakeStatus_ = HandshakeStatus::needsHandling;  // guarded by mu_
  std::shared_ptr<ConnectionDelegate> connectionDelegate_;           // guarded by mu_
  // Keep-alive: not armed means stopped; armed with no item is the
  // placeholder that waits for the next reset.
  bool keepAliveArmed_ = false;                                      // guarded by mu_
  platform::dispatch::ScheduledWorkPtr keepAlivePingTask_;           // guarded by mu_
  std::weak_ptr<HubConnectionDelegate> delegate_;                    // guarded by mu_
  // The handshake of the current connection: its number, whether the
  // request went out without a response yet, and its deadline.
  std::uint64_t handshakeAttempt_ = 0;                               // guarded by mu_
  bool awaitingHandshake_ = false;                                   // guarded by mu_
  platform::dispatch::ScheduledWorkPtr handshakeTimeoutTask_;        // guarded by mu_
  // The failure to open was reported and the connection is being closed:
  // its data and its close are not reported.
  bool openFailed_ = false;                                          // guarded by mu_
  bool stopRequested_ = false;                                       // guarded by mu_; stop() since the last start()
};

}  // namespace hubclient
