/*
 * Runs one WebSocket task per start and turns its events into transport delegate calls. start
 * builds the request from the URL, headers and optional bearer token, then resumes the task.
 * TaskEvents holds the transport weakly and forwards open, peer close and completion. After the
 * open is reported, a receive loop delivers each message's data, and sends go out as binary
 * messages. A peer close, a receive error and an errored completion all pass through
 * markTransportClosed, so the delegate gets at most one transportDidClose.
 */
#include "hubclient/transports.h"

namespace hubclient {

namespace net = platform::net;

// Forwards the task's events to the transport while it lives; the task holds
// it strongly, so it holds the transport only weakly.
class WebsocketsTransport::TaskEvents : public net::WebSocketTaskDelegate {
 public:
  explicit TaskEvents(std::weak_ptr<WebsocketsTransport> transport) : transport_(std::move(transport)) {}

  void didOpen(net::WebSocketTask&, const std::string&) override {
    if (auto transport = transport_.lock()) transport->opened();
  }
  void didClose(net::WebSocketTask&, int closeCode, const std::string& reason) override {
    if (auto transport = transport_.lock()) transport->closedByPeer(closeCode, reason);
  }
  void didComplete(net::WebSocketTask&, const std::optional<platform::Error>& error) override {
    if (auto transport = transport_.lock()) transport->taskCompleted(error);
  }

 private:
  std::weak_ptr<WebsocketsTransport> transport_;
};

namespace {

// The transport's own error: the peer closed with a code other than 1000.
platform::Error webSocketClosedError(int closeCode, const std::string& reason) {
  // Example: close code 1011 with reason "x" gives the description webSocketClosed(1011, "x"),
  // with the code and reason also stored under closeCode and reason.
  return platform::Error("HubClient.WebSocketsTransportError", 0,
                         {{"closeCode", closeCode}, {"reason", reason},
                          {std::string(platform::kLocalizedDescriptionKey),
                           "webSocketClosed(" + std::to_string(closeCode) + ", \"" + reason + "\")"}});
}

}  // namespace

WebsocketsTransport::WebsocketsTransport(LoggerPtr logger)
    : logger_(std::move(logger)), dispatchQueue_(platform::dispatch::makeSerialQueue("HubClient.webSocketTransport.queue")) {}

WebsocketsTransport::~WebsocketsTransport() {
  // A transport destroyed while holding a task closes it with the normal closure code.
  if (auto task = webSocketTask_) task->cancel(net::close_code::kNormalClosure);
}

TransportDelegatePtr WebsocketsTransport::delegate() const {
  std::lock_guard lock(mu_);
  return delegate_;
}

void WebsocketsTransport::setDelegate(TransportDelegatePtr delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

net::WebSocketTaskPtr WebsocketsTransport::task() const {
  std::lock_guard lock(mu_);
  return webSocketTask_;
}

void WebsocketsTransport::start(const std::string& url, const HttpConnectionOptionsPtr& options) {
  logger_->log(LogLevel::info, "Starting WebSocket transport");
  net::Request request(webSocketURL(url));
  request.timeoutInterval = net::kDefaultTimeoutInterval;
  // Every option header is added, then an Authorization header when the token provider returns a
  // token. A provider returning nothing adds none.
  for (const auto& [name, value] : options->headers) request.headers.emplace_back(name, value);
  if (options->accessTokenProvider) {
    if (auto token = options->accessTokenProvider()) request.setValue("Authorization", "Bearer " + *token);
  }
  auto task = net::WebSocketTask::make(std::move(request), std::make_shared<TaskEvents>(weak_from_this()),
                                       platform::dispatch::makeSerialQueue("HubClient.webSocketTransport.sessionQueue"));
  // A missing, zero or negative limit leaves the task's own limit in place.
  if (options->maximumWebsocketMessageSize && *options->maximumWebsocketMessageSize > 0) {
    task->setMaximumMessageSize(static_cast<std::size_t>(*options->maximumWebsocketMessageSize));
  }
  {
    std::lock_guard lock(mu_);
    authenticationChallengeHandler_ = options->authenticationChallengeHandler;
    webSocketTask_ = task;
  }
  // The task is stored before it resumes, so events arriving at once find it through task().
  task->resume();
}

void WebsocketsTransport::opened() {
  logger_->log(LogLevel::info, "urlSession didOpenWithProtocol invoked. WebSocket open");
  if (auto delegate = this->delegate()) delegate->transportDidOpen();
  // Receiving starts only after the open is reported, so no data can precede transportDidOpen.
  receiveNext();
}

void WebsocketsTransport::receiveNext() {
  auto task = this->task();
  if (!task) return;
  // One receive is outstanding at a time, and each delivered message arms the next. The loop ends
  // at the first error, after the close is marked, or once the transport is gone.
  task->receive([weak = weak_from_this()](platform::Result<net::WebSocketMessage> message) {
    auto self = weak.lock();
    if (!self) return;
    if (!message.ok()) {
      auto task = self->task();
      // An error after the task holds a normal close code ends the loop silently, so a normal
      // close is not also reported as an error.
      if (task && task->closeCode() == net::close_code::kNormalClosure) return;
      self->handleError(message.error());
      return;
    }
    // Once the transport has reported its close, nothing more goes up.
    if (self->closed_.load()) return;
    if (auto delegate = self->delegate()) delegate->transportDidReceiveData(message.value().data);
    self->receiveNext();
  });
}

bool WebsocketsTransport::markTransportClosed() {
  logger_->log(LogLevel::debug, "Marking transport as closed.");
  bool wasClosed = false;
  // The flag is set and the old value returned in one queue step, so only the first caller among
  // handleError, taskCompleted and closedByPeer reports the close. closed_ also stops the receive
  // loop.
  dispatchQueue_->sync([&] {
    wasClosed = isTransportClosed_;
    isTransportClosed_ = true;
    closed_ = true;
  });
  return wasClosed;
}

void WebsocketsTransport::handleError(const platform::Error& error) {
  auto task = this->task();
  logger_->log(LogLevel::info, [&] {
    return "WebSocket error. Error: " + describeError(error) +
           ". Websocket status: " + std::to_string(task ? static_cast<int>(task->state()) : -1);
  });
  if (markTransportClosed()) {
    logger_->log(LogLevel::debug, "Transport already marked as closed - ignoring error. (handleError)");
    return;
  }
  if (auto delegate = this->delegate()) delegate->transportDidClose(error);
  // Anything the cancelled task reports afterwards finds the transport already closed and is
  // dropped.
  if (task) task->cancel(net::close_code::kNormalClosure);
}

void WebsocketsTransport::taskCompleted(const platform::OptionalError& error) {
  logger_->log(LogLevel::debug, "urlSession didCompleteWithError invoked");
  // A completion without an error is not treated as a close.
  if (!error) {
    logger_->log(LogLevel::debug, "error is nil - ignoring error");
    return;
  }
  if (markTransportClosed()) {
    logger_->log(LogLevel::debug, "Transport already marked as closed - ignoring error. (didCompleteWithError)");
    return;
  }
  auto task = this->task();
  logger_->log(LogLevel::info, [&] {
    return "Error starting webSocket. Error: " + describeError(*error) +
           ", HttpStatusCode: " + std::to_string(task ? task->httpStatusCode() : -1) +
           ", WebSocket closeCode: " + std::to_string(task ? task->closeCode() : -1);
  });
  if (auto delegate = this->delegate()) delegate->transportDidClose(error);
  if (task) task->cancel(net::close_code::kNormalClosure);
}

void WebsocketsTransport::closedByPeer(int closeCode, const std::string& reason) {
  logger_->log(LogLevel::debug, "urlSession didCloseWith invoked");
  logger_->log(LogLevel::info, [&] { return "WebSocket close. Code: " + std::to_string(closeCode) + ", reason: " + reason; });
  if (markTransportClosed()) {
    logger_->log(LogLevel::debug, "Transport already marked as closed due to an error - ignoring close. (didCloseWith)");
    return;
  }
  auto delegate = this->delegate();
  // With no delegate the close is still marked, so later errors are not reported either.
  if (!delegate) return;
  if (closeCode == net::close_code::kNormalClosure) {
    delegate->transportDidClose(std::nullopt);
  } else {
    delegate->transportDidClose(webSocketClosedError(closeCode, reason));
  }
}

void WebsocketsTransport::send(const Data& data, SendCompletion sendDidComplete) {
  auto task = this->task();
  if (!task) {
    // Not started: say so instead of dropping the completion.
    dispatchQueue_->async([sendDidComplete = std::move(sendDidComplete)] { sendDidComplete(HubError::invalidState().toError()); });
    return;
  }
  // Every message goes out as binary, and the completion receives the task's error, or none on
  // success.
  task->send(net::WebSocketMessage{net::WebSocketMessage::Kind::binary, data},
             [sendDidComplete = std::move(sendDidComplete)](const std::optional<platform::Error>& error) {
               sendDidComplete(error);
             });
}

void WebsocketsTransport::close() {
  // Only the task is cancelled here; whatever the task then reports decides what the delegate
  // hears.
  if (auto task = this->task()) task->cancel(net::close_code::kNormalClosure);
}

}  // namespace hubclient
