/*
 * Layers a hub protocol over a transport connection. After each open or reconnect, the first data
 * received is parsed as the handshake response; only after that do calls, pings and incoming
 * messages flow. ConnectionEvents forwards transport events through a weak pointer, so events that
 * arrive after the HubConnection is destroyed are ignored. Shared state is guarded by mu_: the
 * handshake status and attempt counter, the timers, the pending calls and the client method
 * callbacks. The lock is released before calling the transport, handlers or delegate. Delegate and
 * user callbacks run on callbackQueue_, while handshake deadlines and pings run on
 * hubConnectionQueue_; send and stream cancellation fail until a handshake response has been
 * handled.
 */
#include "hubclient/hub_connection.h"

#include <chrono>
#include <utility>

#include "hubclient/handshake_protocol.h"

namespace hubclient {

// The connection's events, routed to the hub connection while it lives.
class HubConnection::ConnectionEvents : public ConnectionDelegate {
 public:
  // The hub connection keeps this object alive through connectionDelegate_ and owns the transport
  // it is registered with, so a strong pointer back would keep both alive indefinitely.
  explicit ConnectionEvents(std::weak_ptr<HubConnection> hubConnection) : hubConnection_(std::move(hubConnection)) {}

  // A fresh open and a successful reconnect both start with a new handshake.
  void connectionDidOpen(const ConnectionPtr&) override {
    if (auto hub = hubConnection_.lock()) hub->initiateHandshake();
  }
  void connectionDidFailToOpen(const platform::Error& error) override {
    if (auto hub = hubConnection_.lock()) hub->connectionDidFailToOpen(error);
  }
  void connectionDidReceiveData(const ConnectionPtr&, const Data& data) override {
    if (auto hub = hubConnection_.lock()) hub->connectionDidReceiveData(data);
  }
  void connectionDidClose(const platform::OptionalError& error) override {
    if (auto hub = hubConnection_.lock()) hub->connectionDidClose(error);
  }
  void connectionWillReconnect(const platform::Error& error) override {
    if (auto hub = hubConnection_.lock()) hub->connectionWillReconnect(error);
  }
  void connectionDidReconnect() override {
    if (auto hub = hubConnection_.lock()) hub->initiateHandshake();
  }

 private:
  std::weak_ptr<HubConnection> hubConnection_;
};

// The result must be owned by a shared pointer, because weak_from_this and shared_from_this are
// used throughout.
HubConnectionPtr HubConnection::make(ConnectionPtr connection, HubProtocolPtr hubProtocol,
                                     const HubConnectionOptions& hubConnectionOptions, LoggerPtr logger) {
  return HubConnectionPtr(new HubConnection(std::move(connection), std::move(hubProtocol), hubConnectionOptions, std::move(logger)));
}

// These defaults differ from a default-constructed HubConnectionOptions: a 15-second keep-alive
// interval and callbacks on the main queue.
HubConnectionPtr HubConnection::make(ConnectionPtr connection, HubProtocolPtr hubProtocol, LoggerPtr logger) {
  HubConnectionOptions options;
  options.keepAliveInterval = 15.0;
  options.callbackQueue = platform::dispatch::mainQueue();  // the handshake deadline keeps its default
  return make(std::move(connection), std::move(hubProtocol), options, std::move(logger));
}

// A null callbackQueue in the options falls back to the main queue. An absent handshakeTimeout
// means no deadline, and an absent keepAliveInterval disables pings.
HubConnection::HubConnection(ConnectionPtr connection, HubProtocolPtr hubProtocol, const HubConnectionOptions& options,
                             LoggerPtr logger)
    : hubConnectionQueue_(platform::dispatch::makeSerialQueue("HubClient.hubconnection.queue")),
      logger_(std::move(logger)),
      connection_(std::move(connection)),
      hubProtocol_(std::move(hubProtocol)),
      keepAliveIntervalInSeconds_(options.keepAliveInterval),
      handshakeTimeoutInSeconds_(options.handshakeTimeout),
      callbackQueue_(options.callbackQueue ? options.callbackQueue : platform::dispatch::mainQueue()) {
  logger_->log(LogLevel::debug, "HubConnection init");
}

// Cancels pending timers so they do not fire; their closures hold only weak pointers and would do
// nothing anyway.
HubConnection::~HubConnection() {
  {
    std::lock_guard lock(mu_);
    if (keepAlivePingTask_) keepAlivePingTask_->cancel();
    if (handshakeTimeoutTask_) handshakeTimeoutTask_->cancel();
  }
  logger_->log(LogLevel::debug, "HubConnection deinit");
}

void HubConnection::setDelegate(std::weak_ptr<HubConnectionDelegate> delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

HubConnectionDelegatePtr HubConnection::delegate() const {
  std::lock_guard lock(mu_);
  return delegate_.lock();
}

std::optional<std::string> HubConnection::connectionId() const { return connection_->connectionId(); }

// The call is queued on callbackQueue_, and both the hub connection and the delegate are checked
// again when it runs; if either is gone by then, the call is dropped.
void HubConnection::notifyDelegate(std::function<void(HubConnectionDelegate&)> call) {
  callbackQueue_->async([weak = weak_from_this(), call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate()) call(*delegate);
  });
}

// A new ConnectionEvents is made on every start. Clearing stopRequested_ lets a close before the
// first handshake count as a failed open again.
void HubConnection::start() {
  auto events = std::make_shared<ConnectionEvents>(weak_from_this());
  {
    std::lock_guard lock(mu_);
    connectionDelegate_ = events;
    stopRequested_ = false;
  }
  connection_->setDelegate(events);
  logger_->log(LogLevel::info, "Starting hub connection");
  connection_->start();
}

// stopRequested_ is set before stopping the transport, so the resulting connectionDidClose reports
// a close rather than a failed open.
void HubConnection::stop() {
  logger_->log(LogLevel::info, "Stopping hub connection");
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
  }
  connection_->stop(std::nullopt);
}

void HubConnection::initiateHandshake() {
  logger_->log(LogLevel::info, "Hub connection started");
  // A new transport connection: nothing of an earlier one may prefix it.
  hubProtocol_->resetInput();
  // Each handshake gets a new attempt number. Timers and send callbacks compare it with
  // handshakeAttempt_ so that a stale attempt cannot fail a newer one.
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(mu_);
    attempt = ++handshakeAttempt_;
    awaitingHandshake_ = true;
    openFailed_ = false;  // an earlier connection's failure ended with its close
    if (handshakeTimeoutTask_) handshakeTimeoutTask_->cancel();
    handshakeTimeoutTask_.reset();
    // For example, a handshakeTimeout of 2.5 schedules handshakeTimedOut(attempt) 2.5 seconds
    // later on hubConnectionQueue_; the timer is cancelled when any data arrives.
    if (handshakeTimeoutInSeconds_) {
      const auto timeout = std::chrono::duration_cast<platform::dispatch::Clock::duration>(
          std::chrono::duration<double>(*handshakeTimeoutInSeconds_));
      handshakeTimeoutTask_ = hubConnectionQueue_->asyncAfter(timeout, [weak = weak_from_this(), attempt] {
        if (auto self = weak.lock()) self->handshakeTimedOut(attempt);
      });
    }
  }
  const std::string request = HandshakeProtocol::createHandshakeRequest(*hubProtocol_);
  logger_->log(LogLevel::debug, [&] { return "Sending handshake request: " + request; });
  // A send failure fails the open only if this attempt is still the current one and is still
  // awaited; the delegate is called directly on the send callback's thread.
  connection_->send(request, [weak = weak_from_this(), attempt](const platform::OptionalError& error) {
    auto self = weak.lock();
    if (!self || !error) return;
    self->logger_->log(LogLevel::error, [&] { return "Sending handshake request failed: " + describeError(*error); });
    self->failOpen(*error, attempt, true);
  });
}

// A handshakeTimeout of 2.5 gives the message "No handshake response within 2500 ms.". A timer
// from attempt 1 that fires after a reconnect raised handshakeAttempt_ to 2 returns here without
// effect.
void HubConnection::handshakeTimedOut(std::uint64_t attempt) {
  auto error = HubError::handshakeError("No handshake response within " +
                                        std::to_string(static_cast<long long>(handshakeTimeoutInSeconds_.value_or(0) * 1000)) +
                                        " ms.")
                   .toError();
  {
    std::lock_guard lock(mu_);
    if (attempt != handshakeAttempt_ || !awaitingHandshake_) return;
  }
  logger_->log(LogLevel::error, [&] { return "Handshake failed: " + describeError(error); });
  failOpen(error, attempt, false);
}

// openFailed_ allows one failure report per connection until connectionDidClose clears it. A null
// attempt skips the staleness check, as for a response that failed to parse. When direct is true,
// the delegate is called on the current thread instead of via callbackQueue_.
void HubConnection::failOpen(const platform::Error& error, std::optional<std::uint64_t> attempt, bool direct) {
  {
    std::lock_guard lock(mu_);
    if (openFailed_) return;
    if (attempt && (*attempt != handshakeAttempt_ || !awaitingHandshake_)) return;
    openFailed_ = true;
    awaitingHandshake_ = false;
    if (handshakeTimeoutTask_) handshakeTimeoutTask_->cancel();
    handshakeTimeoutTask_.reset();
  }
  if (direct) {
    if (auto delegate = this->delegate()) delegate->connectionDidFailToOpen(error);
  } else {
    notifyDelegate([error](HubConnectionDelegate& delegate) { delegate.connectionDidFailToOpen(error); });
  }
  // The connection never became usable: close it now rather than leave it
  // to the owner's stop. Its close is not reported a second time.
  connection_->stop(error);
}

void HubConnection::connectionDidReceiveData(const Data& data) {
  logger_->log(LogLevel::debug, "Data received");
  // Starts as the whole chunk. If this chunk holds the handshake response, it is narrowed to
  // whatever follows that response in the same chunk.
  std::string_view remaining = data;
  HandshakeProtocol::Response handshake;
  HandshakeStatus previous;
  {
    std::lock_guard lock(mu_);
    // A connection whose open failed is on its way out: nothing it still
    // hands up counts.
    if (openFailed_) return;
    previous = handshakeStatus_;
    if (previous != HandshakeStatus::handled) {
      // This block ends the wait for the handshake, whatever it holds; the
      // status changes with the check, so the deadline cannot fire in between.
      handshakeStatus_ = HandshakeStatus::handled;
      awaitingHandshake_ = false;
      if (handshakeTimeoutTask_) handshakeTimeoutTask_->cancel();
      handshakeTimeoutTask_.reset();
      keepAliveArmed_ = true;  // the placeholder; an earlier item is left to run or be cancelled
      keepAlivePingTask_.reset();
    }
  }
  if (previous != HandshakeStatus::handled) {
    logger_->log(LogLevel::debug, [&] {
      return "Processing handshake response: " + (isValidUTF8(data) ? data : std::string("(invalid)"));
    });
    // Any data arriving while the status is not handled is taken as the handshake response, even
    // if it is malformed.
    handshake = HandshakeProtocol::parseHandshakeResponse(data);
    if (handshake.error) {
      logger_->log(LogLevel::error, [&] { return "Parsing handshake response failed: " + describeError(*handshake.error); });
      failOpen(*handshake.error, std::nullopt, false);
      return;
    }
    // needsHandlingReconnect, set by connectionWillReconnect, selects connectionDidReconnect;
    // otherwise this is the first open and connectionDidOpen receives this hub connection.
    if (previous == HandshakeStatus::needsHandlingReconnect) {
      notifyDelegate([](HubConnectionDelegate& delegate) { delegate.connectionDidReconnect(); });
    } else {
      notifyDelegate([self = shared_from_this()](HubConnectionDelegate& delegate) { delegate.connectionDidOpen(self); });
    }
    // Pings go on after a reconnect too, not only after the first open.
    resetKeepAlive();
    remaining = handshake.remainder;
  }
  if (remaining.empty()) return;
  // If parsing fails, every message in the remaining data is dropped, and the failure is only
  // logged at debug level.
  auto messages = hubProtocol_->parseMessages(remaining);
  if (!messages.ok()) {
    logger_->log(LogLevel::debug, [&] { return "Parsing message failed: " + describeError(messages.error()); });
    return;
  }
  for (const auto& message : messages.value()) {
    switch (message->type()) {
      case MessageType::Invocation:
        handleInvocation(std::static_pointer_cast<ClientInvocationMessage>(message));
        break;
      case MessageType::StreamItem:
        handleStreamItem(static_cast<const StreamItemMessage&>(*message));
        break;
      case MessageType::Completion:
        handleCompletion(std::static_pointer_cast<CompletionMessage>(message));
        break;
      case MessageType::Ping:
        // Incoming pings need no action; the keep-alive timer is reset only by outgoing sends.
        break;
      case MessageType::Close:
        // The transport is stopped with a serverClose error carrying the server's message; the
        // close then arrives through connectionDidClose.
        connection_->stop(HubError::serverClose(static_cast<const CloseMessage&>(*message).error).toError());
        break;
      case MessageType::StreamInvocation:
      case MessageType::CancelInvocation:
        logger_->log(LogLevel::error, [&] { return "Unsupported message type: " + std::to_string(static_cast<int>(message->type())); });
        break;
    }
  }
}

// The transport's own open failure is forwarded as is and does not set openFailed_.
void HubConnection::connectionDidFailToOpen(const platform::Error& error) {
  notifyDelegate([error](HubConnectionDelegate& delegate) { delegate.connectionDidFailToOpen(error); });
}

void HubConnection::connectionDidClose(const platform::OptionalError& error) {
  logger_->log(LogLevel::info, [&] {
    return "HubConnection closing with error: " + (error ? "Optional(" + describeError(*error) + ")" : std::string("nil"));
  });
  // The pending calls are swapped out under the lock, so their handlers can be failed without
  // holding mu_.
  std::map<std::string, ServerInvocationHandlerPtr> pending;
  bool openFailureReported = false;
  bool closedBeforeHandshake = false;
  {
    std::lock_guard lock(mu_);
    if (keepAlivePingTask_) keepAlivePingTask_->cancel();
    keepAlivePingTask_.reset();
    keepAliveArmed_ = false;
    pending.swap(pendingCalls_);
    if (handshakeTimeoutTask_) handshakeTimeoutTask_->cancel();
    handshakeTimeoutTask_.reset();
    // Reads openFailed_ and clears it in one step, so the next connection can report its own
    // failed open.
    openFailureReported = std::exchange(openFailed_, false);
    // The first open's handshake was still awaited and nobody asked for the
    // close: the connection never opened, so this is a failed open.
    closedBeforeHandshake = awaitingHandshake_ && handshakeStatus_ == HandshakeStatus::needsHandling && !stopRequested_;
    awaitingHandshake_ = false;
  }
  logger_->log(LogLevel::info, [&] { return "Terminating " + std::to_string(pending.size()) + " pending hub methods"; });
  // Pending handlers receive the transport's close error, or hubInvocationCancelled when the close
  // carried none.
  const platform::Error handlerError = error ? *error : HubError::hubInvocationCancelled().toError();
  for (const auto& [id, handler] : pending) handler->raiseError(handlerError);
  {
    std::lock_guard lock(mu_);
    // Reset so that the next connection's first data is parsed as a handshake response.
    handshakeStatus_ = HandshakeStatus::needsHandling;
  }
  // failOpen already told the delegate about this connection, so its close is not reported again.
  if (openFailureReported) {
    logger_->log(LogLevel::debug, "Connection closed after its failure to open was reported");
    return;
  }
  if (closedBeforeHandshake) {
    const platform::Error failure =
        error ? *error : HubError::handshakeError("The connection closed before the handshake response.").toError();
    logger_->log(LogLevel::error, [&] { return "Connection closed before the handshake response: " + describeError(failure); });
    notifyDelegate([failure](HubConnectionDelegate& delegate) { delegate.connectionDidFailToOpen(failure); });
    return;
  }
  notifyDelegate([error](HubConnectionDelegate& delegate) { delegate.connectionDidClose(error); });
}

// Marks the next handshake as a reconnect, so its success is reported as connectionDidReconnect
// rather than connectionDidOpen.
void HubConnection::connectionWillReconnect(const platform::Error& error) {
  {
    std::lock_guard lock(mu_);
    handshakeStatus_ = HandshakeStatus::needsHandlingReconnect;
    // The lost connection's handshake is no longer awaited; the next
    // connection's handshake has a deadline of its own.
    awaitingHandshake_ = false;
    if (handshakeTimeoutTask_) handshakeTimeoutTask_->cancel();
    handshakeTimeoutTask_.reset();
  }
  notifyDelegate([error](HubConnectionDelegate& delegate) { delegate.connectionWillReconnect(error); });
}

// Each successful send pushes the next ping back by a full interval: with 15 seconds, a send at
// t=10 moves the ping to t=25. Transports with inherent keep-alive get no pings, and
// keepAliveArmed_ blocks rescheduling after a close.
void HubConnection::resetKeepAlive() {
  if (connection_->inherentKeepAlive()) {
    logger_->log(LogLevel::debug, "Not scheduling sending keep alive - inherent keep alive");
    return;
  }
  if (!keepAliveIntervalInSeconds_) {
    logger_->log(LogLevel::debug, "Not scheduling sending keep alive - keep alive disabled");
    return;
  }
  std::lock_guard lock(mu_);
  if (!keepAliveArmed_) {
    logger_->log(LogLevel::debug, "Connection stopped - ignore keep alive reset");
    return;
  }
  logger_->log(LogLevel::debug, "Resetting keep alive");
  if (keepAlivePingTask_) keepAlivePingTask_->cancel();
  const auto interval = std::chrono::duration_cast<platform::dispatch::Clock::duration>(
      std::chrono::duration<double>(*keepAliveIntervalInSeconds_));
  keepAlivePingTask_ = hubConnectionQueue_->asyncAfter(interval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sendKeepAlive();
  });
}

// The send callback below calls resetKeepAlive whether or not the ping failed, which keeps pings
// periodic while the connection is idle.
void HubConnection::sendKeepAlive() {
  logger_->log(LogLevel::debug, "Send keep alive called");
  {
    std::lock_guard lock(mu_);
    // If the connection dropped before the timer fired, pinging stops and stays disarmed until the
    // next handshake is handled.
    if (handshakeStatus_ != HandshakeStatus::handled) {
      logger_->log(LogLevel::debug, "Send keep alive called but not connected");
      if (keepAlivePingTask_) keepAlivePingTask_->cancel();
      keepAlivePingTask_.reset();
      keepAliveArmed_ = false;
      return;
    }
  }
  auto ping = hubProtocol_->writeMessage(*PingMessage::shared());
  if (!ping.ok()) {
    logger_->log(LogLevel::error, [&] { return "Couldn't write keep alive message " + ping.error().localizedDescription(); });
    std::lock_guard lock(mu_);
    if (keepAlivePingTask_) keepAlivePingTask_->cancel();
    return;
  }
  logger_->log(LogLevel::debug, "Sending keep alive");
  connection_->send(ping.value(), [weak = weak_from_this()](const platform::OptionalError& error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      self->logger_->log(LogLevel::error, [&] { return "Keep alive send error:  " + error->localizedDescription(); });
    } else {
      self->logger_->log(LogLevel::debug, "Keep alive sent successfully");
    }
    self->resetKeepAlive();
  });
}

// --- calls to the server and from it ---

bool HubConnection::ensureConnectionStarted(const std::function<void(const platform::Error&)>& errorHandler) {
  {
    // Succeeds only once a handshake response has been handled. Otherwise errorHandler is queued
    // on callbackQueue_ with invalidOperation, and false is returned.
    std::lock_guard lock(mu_);
    if (handshakeStatus_ == HandshakeStatus::handled) return true;
  }
  static constexpr const char* kNotStarted = "Attempting to send data before connection has been started.";
  logger_->log(LogLevel::error, kNotStarted);
  callbackQueue_->async([errorHandler] { errorHandler(HubError::invalidOperation(kNotStarted).toError()); });
  return false;
}

// A second registration under the same method name replaces the first, with a warning.
void HubConnection::on(const std::string& method, ClientMethod callback) {
  logger_->log(LogLevel::info, [&] { return "Registering client side hub method: '" + method + "'"; });
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    replaced = callbacks_.count(method) > 0;
    callbacks_[method] = std::move(callback);
  }
  if (replaced) {
    logger_->log(LogLevel::warning, [&] { return "Client side hub method '" + method + "' was already registered and was overwritten"; });
  }
}

void HubConnection::send(const std::string& method, const Arguments& arguments, Completion sendDidComplete) {
  logger_->log(LogLevel::info, [&] { return "Sending to server side hub method: '" + method + "'"; });
  if (!ensureConnectionStarted(sendDidComplete)) {
    logger_->log(LogLevel::warning, [&] { return "Sending to server side hub method '" + method + "' failed, connection not started"; });
    return;
  }
  // With no invocation id, nothing is added to pendingCalls_; sendDidComplete reports only the
  // transport outcome of the send.
  ServerInvocationMessage message(std::nullopt, method, arguments, std::vector<std::string>{});
  auto bytes = hubProtocol_->writeMessage(message);
  if (!bytes.ok()) {
    logger_->log(LogLevel::error, [&] {
      return "Sending to server side hub method '" + method + "' failed. Error: " + describeError(bytes.error());
    });
    callbackQueue_->async([sendDidComplete, error = bytes.error()] { sendDidComplete(error); });
    return;
  }
  // The keep-alive timer is pushed back before sending, and again once the send succeeds.
  resetKeepAlive();
  connection_->send(bytes.value(), [weak = weak_from_this(), callbackQueue = callbackQueue_,
                                    sendDidComplete = std::move(sendDidComplete)](const platform::OptionalError& error) {
    if (!error) {
      if (auto self = weak.lock()) self->resetKeepAlive();
    }
    callbackQueue->async([sendDidComplete, error] { sendDidComplete(error); });
  });
}

// Adapts the untyped completion to the typed invoke, using DecodableVoid as the result type and
// passing on only the error.
void HubConnection::invoke(const std::string& method, const Arguments& arguments, Completion invocationDidComplete) {
  invoke(method, arguments, resultType<DecodableVoid>,
         std::function<void(std::optional<DecodableVoid>, const platform::OptionalError&)>(
             [invocationDidComplete = std::move(invocationDidComplete)](std::optional<DecodableVoid>,
                                                                        const platform::OptionalError& error) {
               invocationDidComplete(error);
             }));
}

std::string HubConnection::invokeInternal(const std::string& method, const Arguments& arguments,
                                          ServerInvocationHandlerPtr handler) {
  logger_->log(LogLevel::info, [&] {
    return "Invoking server side hub method '" + method + "' with " + std::to_string(arguments.size()) + " argument(s)";
  });
  std::string id;
  {
    std::lock_guard lock(mu_);
    // Ids are decimal strings of a per-connection counter, so the first invocation gets "1" and
    // the next "2".
    id = std::to_string(++invocationId_);
    // The handler is registered before sending, so a completion that arrives immediately can still
    // find it.
    pendingCalls_[id] = handler;
  }
  auto message = handler->createInvocationMessage(id, method, arguments, {});
  auto bytes = hubProtocol_->writeMessage(*message);
  if (!bytes.ok()) {
    logger_->log(LogLevel::error, [&] { return "Invoking server hub method " + method + " failed: " + describeError(bytes.error()); });
    // On a serialization failure, the id is still returned, but its handler has already been
    // removed and is failed on callbackQueue_.
    failInvocationWithError(handler, id, bytes.error());
    return id;
  }
  connection_->send(bytes.value(), [weak = weak_from_this(), handler, id, method](const platform::OptionalError& error) {
    auto self = weak.lock();
    if (!self) return;
    if (!error) {
      self->resetKeepAlive();
      return;
    }
    self->logger_->log(LogLevel::error, [&] { return "Invoking server hub method " + method + " returned error: " + describeError(*error); });
    self->failInvocationWithError(handler, id, *error);
  });
  return id;
}

// The pending entry is removed first, so later messages for this id find no handler. Erasing an id
// that is not present has no effect.
void HubConnection::failInvocationWithError(const ServerInvocationHandlerPtr& handler, const std::string& invocationId,
                                            const platform::Error& error) {
  {
    std::lock_guard lock(mu_);
    pendingCalls_.erase(invocationId);
  }
  callbackQueue_->async([handler, error] { handler->raiseError(error); });
}

void HubConnection::cancelStreamInvocation(const StreamHandle& streamHandle,
                                           std::function<void(const platform::Error& error)> cancelDidFail) {
  logger_->log(LogLevel::info, "Cancelling server side streaming hub method");
  if (!ensureConnectionStarted(cancelDidFail)) return;
  // An empty invocation id is rejected before anything is serialized.
  if (streamHandle.invocationId.empty()) {
    logger_->log(LogLevel::error, "Invalid stream handle");
    callbackQueue_->async([cancelDidFail] { cancelDidFail(HubError::invalidOperation("Invalid stream handle.").toError()); });
    return;
  }
  auto bytes = hubProtocol_->writeMessage(CancelInvocationMessage(streamHandle.invocationId));
  if (!bytes.ok()) {
    logger_->log(LogLevel::error, [&] {
      return "Sending cancellation of server side streaming hub method failed: " + describeError(bytes.error());
    });
    callbackQueue_->async([cancelDidFail, error = bytes.error()] { cancelDidFail(error); });
    return;
  }
  connection_->send(bytes.value(), [weak = weak_from_this(), callbackQueue = callbackQueue_,
                                    cancelDidFail = std::move(cancelDidFail)](const platform::OptionalError& error) {
    auto self = weak.lock();
    if (!self) return;
    if (!error) {
      self->resetKeepAlive();
      return;
    }
    self->logger_->log(LogLevel::error, [&] {
      return "Sending cancellation of server side streaming hub returned error: " + describeError(*error);
    });
    callbackQueue->async([cancelDidFail, error = *error] { cancelDidFail(error); });
  });
}

// The callback is looked up under the lock but run on callbackQueue_. An unknown target is only
// logged.
void HubConnection::handleInvocation(const std::shared_ptr<ClientInvocationMessage>& message) {
  ClientMethod callback;
  {
    std::lock_guard lock(mu_);
    auto it = callbacks_.find(message->target());
    if (it != callbacks_.end()) callback = it->second;
  }
  if (!callback) {
    logger_->log(LogLevel::error, [&] { return "No handler registered for method '" + message->target() + "'"; });
    return;
  }
  callbackQueue_->async([logger = logger_, callback = std::move(callback), message] {
    ArgumentExtractor extractor(message);
    platform::OptionalError failure;
    // An exception thrown by the callback becomes an invalidOperation error. Any failure is only
    // logged, and nothing is sent back to the server.
    try {
      failure = callback(extractor);
    } catch (const std::exception& e) {
      failure = HubError::invalidOperation(e.what()).toError();
    }
    if (failure) {
      logger->log(LogLevel::error, [&] {
        return "Invoking client hub method " + message->target() + " failed due to: " + describeError(*failure);
      });
    }
  });
}

// The handler stays pending after a stream item, and the item is processed on the current thread.
// A processing error removes the handler and fails it.
void HubConnection::handleStreamItem(const StreamItemMessage& message) {
  ServerInvocationHandlerPtr handler;
  {
    std::lock_guard lock(mu_);
    auto it = pendingCalls_.find(message.invocationId);
    if (it != pendingCalls_.end()) handler = it->second;
  }
  if (!handler) {
    logger_->log(LogLevel::error, [&] { return "Could not find callback with id " + message.invocationId; });
    return;
  }
  if (auto error = handler->processStreamItem(message)) {
    logger_->log(LogLevel::error, [&] { return "Processing stream item failed: " + describeError(*error); });
    failInvocationWithError(handler, message.invocationId, *error);
  }
}

// The handler is removed when its completion arrives, so any later message with the same id is
// logged as unknown.
void HubConnection::handleCompletion(const std::shared_ptr<CompletionMessage>& message) {
  ServerInvocationHandlerPtr handler;
  {
    std::lock_guard lock(mu_);
    auto it = pendingCalls_.find(message->invocationId);
    if (it != pendingCalls_.end()) {
      handler = it->second;
      pendingCalls_.erase(it);
    }
  }
  if (!handler) {
    logger_->log(LogLevel::error, [&] { return "Could not find callback with id " + message->invocationId; });
    return;
  }
  callbackQueue_->async([handler, message] { handler->processCompletion(*message); });
}

}  // namespace hubclient
