// WebSocket tasks over Boost.Beast. Each resumed task runs its own I/O
// context on a thread of its own; every state change happens on that thread,
// and everything the owner hears is posted from there, in order, to the
// task's delegate queue.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/crypto.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "platform/foundation/url.h"
#include "platform/net/websocket.h"

namespace platform::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

Error urlError(long code, std::string_view description) {
  return Error::withDescription(kURLErrorDomain, code, description);
}

Error notConnectedError() { return posixError(ENOTCONN); }

// One table from the errors of the socket, TLS and WebSocket layers to URL
// error codes.
Error mapError(const beast::error_code& ec, bool timedOut, bool cancelled) {
  if (cancelled) return urlError(url_error::kCancelled, "cancelled");
  if (timedOut || ec == beast::error::timeout) return urlError(url_error::kTimedOut, "The request timed out.");
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return urlError(url_error::kDataLengthExceedsMaximum, "resource exceeds maximum size");
  if (ec == beast::http::error::end_of_stream)
    return urlError(url_error::kNetworkConnectionLost, "The network connection was lost.");
  // Whatever else the upgrade reply or the frames got wrong.
  if (ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category() ||
      ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category())
    return urlError(url_error::kBadServerResponse, "bad response from server");
  if (ec == asio::error::connection_refused) return urlError(url_error::kCannotConnectToHost, "Could not connect to the server.");
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
    return urlError(url_error::kCannotFindHost, "A server with the specified hostname could not be found.");
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated)
    return urlError(url_error::kSecureConnectionFailed, "An SSL error has occurred and a secure connection to the server cannot be made.");
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == beast::http::error::end_of_stream || ec == asio::error::connection_aborted)
    return urlError(url_error::kNetworkConnectionLost, "The network connection was lost.");
  Error error = urlError(url_error::kUnknown, ec.message());
  return error;
}

}  // namespace

struct WebSocketTask::Impl : std::enable_shared_from_this<Impl> {
  enum class Phase { idle, connecting, open, closing, done };

  Impl(Request req, std::shared_ptr<WebSocketTaskDelegate> del, dispatch::QueuePtr queue)
      : request(std::move(req)), delegate(std::move(del)), delegateQueue(std::move(queue)) {}

  // --- shared with the owner's threads ---
  std::mutex mu;
  bool ioFinished = false;  // guarded by mu; posts after this run inline on the caller's side
  std::atomic<State> state{State::suspended};
  std::atomic<int> closeCode{close_code::kInvalid};
  std::atomic<int> httpStatus{-1};
  std::string closeReason;  // guarded by mu
  std::deque<WebSocketMessage> received;  // guarded by mu; messages nobody asked for yet
  ReceiveHandler pendingReceive;          // guarded by mu; the one outstanding receive
  std::optional<Error> endError;          // guarded by mu; why receives fail once the connection ended
  // guarded by mu; the reports of the end, held back until every message
  // that came before the end has been received
  dispatch::Work closeReport;       // didClose, when a close frame came
  dispatch::Work completionReport;  // didComplete
  std::size_t maximumMessageSize = kDefaultMaximumMessageSize;
  std::weak_ptr<WebSocketTask> owner;  // set by resume; no delegate call once the task is gone

  // --- touched only on the I/O thread ---
  const Request request;
  const std::shared_ptr<WebSocketTaskDelegate> delegate;
  const dispatch::QueuePtr delegateQueue;
  asio::io_context ioc;
  asio::ssl::context sslContext{asio::ssl::context::tls_client};
  tcp::resolver resolver{ioc};
  asio::steady_timer openTimer{ioc};
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  websocket::response_type upgradeResponse;
  beast::flat_buffer readBuffer;
  Phase phase = Phase::idle;
  bool openTimedOut = false;
  bool openCancelled = false;
  std::deque<std::pair<WebSocketMessage, SendHandler>> sendQueue;
  bool writing = false;
  std::string host, port, target;
  bool tls = false;

  // Runs `work` on the I/O thread, or `fallback` when it has stopped.
  void post(std::function<void()> work, std::function<void()> fallback) {
    {
      std::lock_guard lock(mu);
      if (!ioFinished) {
        asio::post(ioc, std::move(work));
        return;
      }
    }
    if (fallback) fallback();
  }

  void deliver(dispatch::Work work) { delegateQueue->async(std::move(work)); }

  template <class F>
  void withStream(F&& f) {
    if (auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&stream)) {
      f(**plain);
    } else if (auto* secure = std::get_if<std::unique_ptr<TlsStream>>(&stream)) {
      f(**secure);
    }
  }

  void closeSocket() {
    beast::error_code ignored;
    withStream([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ignored); });
  }

  void start() {
    auto url = URLComponents::parse(request.url);
    if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->host.empty()) {
      finish(urlError(url_error::kBadURL, "unsupported URL"), std::nullopt);
      return;
    }
    tls = url->scheme == "wss";
    host = url->host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    port = std::to_string(url->effectivePort().value_or(tls ? 443 : 80));
    target = url->path.empty() ? "/" : url->path;
    if (url->query) target += "?" + *url->query;
    if (tls) {
      sslContext.set_default_verify_paths();
      sslContext.set_verify_mode(asio::ssl::verify_peer);
      auto ws = std::make_unique<TlsStream>(ioc, sslContext);
      ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
      stream = std::move(ws);
    } else {
      stream = std::make_unique<PlainStream>(ioc);
    }
    withStream([&](auto& ws) {
      ws.read_message_max(maximumMessageSize);
      ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.insert(name, value);
      }));
    });
    phase = Phase::connecting;
    openTimer.expires_after(request.timeoutInterval);
    openTimer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec || self->phase != Phase::connecting) return;
      self->openTimedOut = true;
      self->resolver.cancel();
      self->closeSocket();
    });
    resolver.async_resolve(host, port, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return self->failOpen(ec);
      self->withStream([&](auto& ws) {
        beast::get_lowest_layer(ws).async_connect(results, [self](beast::error_code ec2, const tcp::endpoint&) {
          if (ec2) return self->failOpen(ec2);
          self->afterConnect();
        });
      });
    });
  }

  void afterConnect() {
    if (openCancelled || openTimedOut) return failOpen(asio::error::operation_aborted);
    if (auto* secure = std::get_if<std::unique_ptr<TlsStream>>(&stream)) {
      auto& ws = **secure;
      if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str()))
        return failOpen(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      ws.next_layer().async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->failOpen(ec);
        self->upgrade();
      });
      return;
    }
    upgrade();
  }

  void upgrade() {
    const bool defaultPort = port == (tls ? "443" : "80");
    const std::string hostField = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + (defaultPort ? "" : ":" + port);
    withStream([&](auto& ws) {
      ws.async_handshake(upgradeResponse, hostField, target, [self = shared_from_this()](beast::error_code ec) {
        self->httpStatus = static_cast<int>(self->upgradeResponse.result_int());
        if (ec) return self->failOpen(ec);
        self->opened();
      });
    });
  }

  void failOpen(const beast::error_code& ec) {
    if (phase != Phase::connecting) return;
    finish(mapError(ec, openTimedOut, openCancelled), std::nullopt);
  }

  void opened() {
    if (openCancelled || openTimedOut) return failOpen(asio::error::operation_aborted);
    openTimer.cancel();
    phase = Phase::open;
    state = State::running;
    withStream([&](auto& ws) {
      beast::get_lowest_layer(ws).expires_never();
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = request.timeoutInterval;  // also limits the close handshake
      timeouts.idle_timeout = request.timeoutInterval;       // a silent peer is pinged, then dropped
      timeouts.keep_alive_pings = true;
      ws.set_option(timeouts);
    });
    auto protocol = std::string(upgradeResponse[beast::http::field::sec_websocket_protocol]);
    deliver([self = shared_from_this(), protocol] {
      if (auto task = self->owner.lock(); task && self->delegate) self->delegate->didOpen(*task, protocol);
    });
    readNext();
    writeNext();
  }

  void readNext() {
    withStream([&](auto& ws) {
      ws.async_read(readBuffer, [self = shared_from_this(), &ws](beast::error_code ec, std::size_t) {
        if (ec) return self->readFailed(ec, ws.reason());
        WebSocketMessage message;
        message.kind = ws.got_binary() ? WebSocketMessage::Kind::binary : WebSocketMessage::Kind::text;
        message.data = beast::buffers_to_string(self->readBuffer.data());
        self->readBuffer.consume(self->readBuffer.size());
        self->messageArrived(std::move(message));
        self->readNext();
      });
    });
  }

  void readFailed(const beast::error_code& ec, const websocket::close_reason& reason) {
    if (phase == Phase::done) return;
    // Our own close handshake aborts the pending read; its completion ends the connection.
    if (phase == Phase::closing && ec == asio::error::operation_aborted) return;
    // The peer's close frame came: whatever broke afterwards (a peer that
    // resets the connection right after its close frame, so our answer or
    // the teardown fails), the connection ended with the peer's close code.
    if (ec == websocket::error::closed || reason.code != websocket::close_code::none) return closedByFrame(reason);
    Error error = mapError(ec, false, false);
    finish(error, error);
  }

  // A close frame was exchanged (the answer to ours, or the peer's own).
  void closedByFrame(const websocket::close_reason& reason) {
    if (phase == Phase::done) return;
    const int code = reason.code == websocket::close_code::none ? close_code::kNormalClosure : static_cast<int>(reason.code);
    const std::string text(reason.reason.c_str());
    closeCode = code;
    {
      std::lock_guard lock(mu);
      closeReason = text;
    }
    // Held by the connection itself until delivered: refer back weakly.
    finish(std::nullopt, notConnectedError(), [weak = weak_from_this(), code, text] {
      auto self = weak.lock();
      if (!self) return;
      if (auto task = self->owner.lock(); task && self->delegate) self->delegate->didClose(*task, code, text);
    });
  }

  // Hands a buffered message (or the end) to the outstanding receive. Once
  // the connection has ended and no message is left, the held reports of
  // the end go out: the close, the failure of the outstanding receive, the
  // completion. So the owner hears of the end only after every message
  // that came before it.
  void handOverReceivedLocked() {
    if (pendingReceive && !received.empty()) {
      auto handler = std::move(pendingReceive);
      pendingReceive = nullptr;
      deliver([handler = std::move(handler), message = std::move(received.front())]() mutable { handler(std::move(message)); });
      received.pop_front();
    }
    if (!endError || !received.empty()) return;
    if (closeReport) deliver(std::exchange(closeReport, nullptr));
    if (pendingReceive) {
      auto handler = std::move(pendingReceive);
      pendingReceive = nullptr;
      deliver([handler = std::move(handler), error = *endError] { handler(error); });
    }
    if (completionReport) deliver(std::exchange(completionReport, nullptr));
  }

  void messageArrived(WebSocketMessage message) {
    std::lock_guard lock(mu);
    received.push_back(std::move(message));
    handOverReceivedLocked();
  }

  // Any thread: messages stay readable after the connection ended.
  void receive(ReceiveHandler handler) {
    std::lock_guard lock(mu);
    if (pendingReceive) {
      deliver([handler = std::move(handler)] { handler(urlError(url_error::kUnknown, "a receive is already outstanding")); });
      return;
    }
    pendingReceive = std::move(handler);
    handOverReceivedLocked();
  }

  void send(WebSocketMessage message, SendHandler handler) {
    if (phase == Phase::open || phase == Phase::connecting) {
      sendQueue.emplace_back(std::move(message), std::move(handler));
      if (phase == Phase::open) writeNext();
      return;
    }
    deliver([handler = std::move(handler)] { handler(notConnectedError()); });
  }

  void writeNext() {
    if (writing || sendQueue.empty() || phase != Phase::open) return;
    writing = true;
    withStream([&](auto& ws) {
      ws.binary(sendQueue.front().first.kind == WebSocketMessage::Kind::binary);
      ws.async_write(asio::buffer(sendQueue.front().first.data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writing = false;
        if (self->sendQueue.empty()) return;  // failed by finish()
        auto handler = std::move(self->sendQueue.front().second);
        self->sendQueue.pop_front();
        std::optional<Error> error;
        if (ec) error = mapError(ec, false, false);
        self->deliver([handler = std::move(handler), error] { handler(error); });
        self->writeNext();
      });
    });
  }

  void cancel(int code, std::string reason) {
    switch (phase) {
      case Phase::idle:
        finish(urlError(url_error::kCancelled, "cancelled"), std::nullopt);
        return;
      case Phase::connecting:
        openCancelled = true;
        resolver.cancel();
        closeSocket();
        return;
      case Phase::open:
        phase = Phase::closing;
        state = State::canceling;
        withStream([&](auto& ws) {
          websocket::close_reason closeReason(static_cast<std::uint16_t>(code));
          closeReason.reason = reason;
          ws.async_close(closeReason, [self = shared_from_this(), &ws](beast::error_code ec) {
            if (self->phase == Phase::done) return;
            // The peer's answer came (maybe followed by a reset).
            if (!ec || ws.reason().code != websocket::close_code::none) return self->closedByFrame(ws.reason());
            Error error = mapError(ec, false, false);
            self->finish(error, error);
          });
        });
        return;
      case Phase::closing:
      case Phase::done:
        return;
    }
  }

  // Ends the connection once: fails the queued sends at once; the close
  // report (when a close frame came), the failure of the outstanding receive
  // and the completion follow the messages still buffered.
  void finish(std::optional<Error> completionError, std::optional<Error> receiveError,
              dispatch::Work closeReport = nullptr) {
    if (phase == Phase::done) return;
    phase = Phase::done;
    state = State::completed;
    openTimer.cancel();
    const Error failure = receiveError ? *receiveError : completionError ? *completionError : notConnectedError();
    for (auto& [message, handler] : sendQueue) {
      deliver([handler = std::move(handler), error = failure] { handler(error); });
    }
    sendQueue.clear();
    {
      std::lock_guard lock(mu);
      endError = failure;
      this->closeReport = std::move(closeReport);
      completionReport = [weak = weak_from_this(), completionError] {
        auto self = weak.lock();
        if (!self) return;
        if (auto task = self->owner.lock(); task && self->delegate) self->delegate->didComplete(*task, completionError);
      };
      handOverReceivedLocked();
    }
    closeSocket();
  }

  // Runs the I/O context until its work is done, then serves late calls.
  void run() {
    ioc.run();
    {
      std::lock_guard lock(mu);
      ioFinished = true;
    }
    ioc.restart();
    ioc.poll();
  }
};

std::shared_ptr<WebSocketTask> WebSocketTask::make(Request request, std::shared_ptr<WebSocketTaskDelegate> delegate,
                                                   dispatch::QueuePtr delegateQueue) {
  if (!delegateQueue) delegateQueue = dispatch::makeSerialQueue("platform.net.websocket");
  return std::shared_ptr<WebSocketTask>(new WebSocketTask(std::move(request), std::move(delegate), std::move(delegateQueue)));
}

WebSocketTask::WebSocketTask(Request request, std::shared_ptr<WebSocketTaskDelegate> delegate, dispatch::QueuePtr queue)
    : request_(std::move(request)), delegate_(std::move(delegate)), delegateQueue_(std::move(queue)) {
  impl_ = std::make_shared<Impl>(request_, delegate_, delegateQueue_);
}

WebSocketTask::~WebSocketTask() {
  // Nobody can hear of the end any more: leave the peer and stop reporting.
  auto impl = impl_;
  impl->post([impl] { impl->cancel(close_code::kGoingAway, {}); }, nullptr);
}

void WebSocketTask::setMaximumMessageSize(std::size_t bytes) {
  if (state() == State::suspended) impl_->maximumMessageSize = bytes;
}

void WebSocketTask::resume() {
  auto expected = State::suspended;
  if (!impl_->state.compare_exchange_strong(expected, State::running)) return;
  impl_->owner = weak_from_this();
  auto impl = impl_;
  asio::post(impl->ioc, [impl] { impl->start(); });
  std::thread([impl]() mutable {
    try {
      impl->run();
    } catch (const std::exception&) {
      // Nothing in the handlers throws; keep any surprise inside the thread.
    }
    // The connection and OpenSSL's state of this thread (its error queue,
    // its random generators) go while the thread still runs, not in the
    // thread's exit, which may overlap the end of the process.
    impl.reset();
    ::OPENSSL_thread_stop();
  }).detach();
}

void WebSocketTask::receive(ReceiveHandler handler) { impl_->receive(std::move(handler)); }

void WebSocketTask::send(WebSocketMessage message, SendHandler handler) {
  auto impl = impl_;
  if (state() == State::suspended) {
    impl->delegateQueue->async([handler = std::move(handler)] { handler(notConnectedError()); });
    return;
  }
  auto shared = std::make_shared<std::pair<WebSocketMessage, SendHandler>>(std::move(message), std::move(handler));
  impl->post([impl, shared] { impl->send(std::move(shared->first), std::move(shared->second)); },
             [impl, shared] {
               impl->delegateQueue->async([shared] { shared->second(notConnectedError()); });
             });
}

void WebSocketTask::cancel(int closeCode, std::string reason) {
  auto impl = impl_;
  if (state() == State::suspended) {
    // Never resumed: there is no I/O thread; complete as cancelled.
    auto expected = State::suspended;
    if (!impl->state.compare_exchange_strong(expected, State::completed)) return cancel(closeCode, std::move(reason));
    {
      std::lock_guard lock(impl->mu);
      impl->ioFinished = true;
    }
    auto self = shared_from_this();
    delegateQueue_->async([self] {
      if (self->delegate_) self->delegate_->didComplete(*self, urlError(url_error::kCancelled, "cancelled"));
    });
    return;
  }
  impl->post([impl, closeCode, reason = std::move(reason)]() mutable { impl->cancel(closeCode, std::move(reason)); },
             nullptr);
}

WebSocketTask::State WebSocketTask::state() const { return impl_->state.load(); }
int WebSocketTask::closeCode() const { return impl_->closeCode.load(); }
std::string WebSocketTask::closeReason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeReason;
}
int WebSocketTask::httpStatusCode() const { return impl_->httpStatus.load(); }

}  // namespace platform::net
