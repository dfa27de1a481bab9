/*
 * Receives and sends hub data over repeated HTTP requests. start stores the client and URL and
 * begins a loop: each poll sends a GET with a fresh "_" timestamp query item, and handlePoll
 * decides from the reply whether to poll again or end. The first 200 reply reports the transport
 * open, and later non-empty 200 replies carry data to the delegate. Once active_ is false, the
 * next poll runs closeCore on closeQueue_, which sends one DELETE and then reports the stored
 * close error. State is shared under mu_, outgoing data is posted one request at a time, and
 * callbacks hold shared_from_this, so a shared_ptr must own the transport.
 */
#include <chrono>

#include "hubclient/transports.h"

namespace hubclient {

LongPollingTransport::LongPollingTransport(LoggerPtr logger)
    : logger_(std::move(logger)), closeQueue_(platform::dispatch::makeSerialQueue("LongPollingTransportCloseQueue")) {}

TransportDelegatePtr LongPollingTransport::delegate() const {
  std::lock_guard lock(mu_);
  return delegate_;
}

void LongPollingTransport::setDelegate(TransportDelegatePtr delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

// Resets all per-session state, closeCalled_ included, so a stopped transport can be started
// again; the HTTP client is made outside the lock.
void LongPollingTransport::start(const std::string& url, const HttpConnectionOptionsPtr& options) {
  logger_->log(LogLevel::info, "Starting LongPolling transport");
  auto client = makeHttpClient(options);
  {
    std::lock_guard lock(mu_);
    httpClient_ = std::move(client);
    url_ = url;
    opened_ = false;
    closeError_.reset();
    closeCalled_ = false;
    active_ = true;
  }
  poll();
}

// Called with mu_ held. Adding _=<milliseconds since epoch> makes every poll URL differ, so query
// id=1 becomes id=1&_=<ms>; a URL that does not parse gets the item appended after ? or &.
std::string LongPollingTransport::pollURL() const {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string base = url_.value_or("");
  auto components = platform::URLComponents::parse(base);
  const std::string item = "_=" + std::to_string(static_cast<long long>(now));
  if (!components) return base + (base.find('?') == std::string::npos ? "?" : "&") + item;
  components->query = components->query && !components->query->empty() ? *components->query + "&" + item : item;
  return components->string();
}

void LongPollingTransport::poll() {
  std::string url;
  HttpClientPtr client;
  {
    std::lock_guard lock(mu_);
    if (active_) {
      url = pollURL();
      client = httpClient_;
    }
  }
  // No client means the transport is no longer active, so this poll closes instead, and closeCore
  // sends the DELETE and reports the close.
  if (!client) {
    logger_->log(LogLevel::debug, "Long Polling transport polling complete.");
    closeQueue_->sync([this] { closeCore(); });
    return;
  }
  logger_->log(LogLevel::debug, [&] { return "Polling " + urlForLog(url); });
  client->get(url, [self = shared_from_this()](const std::optional<HttpResponse>& response, const platform::OptionalError& error) {
    self->handlePoll(response, error);
  });
}

// Stores why polling ended, then lets poll take its closing path; an empty error reports a normal
// close.
void LongPollingTransport::endPolling(platform::OptionalError closeError) {
  {
    std::lock_guard lock(mu_);
    closeError_ = std::move(closeError);
    active_ = false;
  }
  poll();
}

void LongPollingTransport::handlePoll(const std::optional<HttpResponse>& response, const platform::OptionalError& error) {
  if (error) {
    // A client-side timeout is not an error for long polling, so the loop simply polls again.
    if (error->is(platform::kURLErrorDomain, platform::url_error::kTimedOut)) {
      logger_->log(LogLevel::debug, "Poll timed out (client side), reissuing.");
      poll();
      return;
    }
    logger_->log(LogLevel::error, [&] { return "Error during polling: " + describeError(*error); });
    endPolling(error);
    return;
  }
  // With neither a response nor an error, the loop polls again.
  if (!response) {
    poll();
    return;
  }
  bool active = false;
  bool justOpened = false;
  {
    std::lock_guard lock(mu_);
    active = active_;
    // The first 200 is the open handshake and carries no data to hand on.
    if (response->statusCode == 200 && !opened_) {
      opened_ = true;
      justOpened = true;
    }
  }
  switch (response->statusCode) {
    case 200:
      if (justOpened) {
        if (auto delegate = this->delegate()) delegate->transportDidOpen();
      } else if (response->contents && !response->contents->empty()) {
        logger_->log(LogLevel::debug, [&] { return "Message received: " + std::to_string(response->contents->size()) + " bytes"; });
        // A reply that comes back after the transport was closed is not handed on.
        if (active) {
          if (auto delegate = this->delegate()) delegate->transportDidReceiveData(*response->contents);
        }
      } else {
        // An empty 200 after opening means the server held the poll with nothing to send.
        logger_->log(LogLevel::debug, "Poll timed out (server side), reissuing.");
      }
      poll();
      return;
    case 204:
      logger_->log(LogLevel::info, "LongPolling transport terminated by server.");
      endPolling(std::nullopt);
      return;
    default:
      // A 404 after the transport went inactive leads to one more poll, which then closes instead
      // of reporting a web error.
      if (response->statusCode == 404 && !active) {
        poll();
        return;
      }
      logger_->log(LogLevel::error, [&] { return "Unexpected response code " + std::to_string(response->statusCode); });
      endPolling(HubError::webError(response->statusCode).toError());
      return;
  }
}

void LongPollingTransport::closeCore() {
  HttpClientPtr client;
  std::string url;
  bool alreadyCalled = false;
  {
    std::lock_guard lock(mu_);
    // closeCalled_ makes the close run once per session, whether it comes from close or from the
    // end of polling.
    alreadyCalled = closeCalled_;
    if (!alreadyCalled) {
      closeCalled_ = true;
      active_ = false;
      client = httpClient_;
      url = url_.value_or("");
    }
  }
  if (alreadyCalled) {
    logger_->log(LogLevel::debug, "closeCalled flag is already set");
    return;
  }
  logger_->log(LogLevel::debug, "Sending LongPolling session DELETE request...");
  // Without a client, no DELETE is sent and the delegate hears no close.
  if (!client) return;
  client->del(url, [self = shared_from_this()](const std::optional<HttpResponse>&, const platform::OptionalError& error) {
    auto delegate = self->delegate();
    if (error) {
      self->logger_->log(LogLevel::error, [&] { return "Error while DELETE-ing long polling session: " + describeError(*error); });
      // A failed DELETE reports its own error instead of the stored close error.
      if (delegate) delegate->transportDidClose(error);
      return;
    }
    self->logger_->log(LogLevel::info, "LongPolling transport stopped.");
    platform::OptionalError closeError;
    {
      std::lock_guard lock(self->mu_);
      closeError = self->closeError_;
    }
    if (delegate) delegate->transportDidClose(closeError);
  });
}

void LongPollingTransport::close() {
  // Running sync on the serial closeQueue_ keeps this from overlapping a close begun by the
  // polling loop.
  closeQueue_->sync([this] { closeCore(); });
}

void LongPollingTransport::send(const Data& data, SendCompletion sendDidComplete) {
  bool queued = false;
  bool startSending = false;
  {
    std::lock_guard lock(mu_);
    if (active_ && httpClient_ && url_) {
      queued = true;
      // One POST at a time, so the server reads the messages in the order they were sent.
      sendQueue_.emplace_back(data, std::move(sendDidComplete));
      // Only the call that finds no send in progress starts sendNext; later calls just queue, and
      // sendNext drains the queue.
      startSending = !sending_;
      sending_ = true;
    }
  }
  if (queued) {
    if (startSending) sendNext();
    return;
  }
  // When the transport is not active, the completion still runs, asynchronously on closeQueue_,
  // with an invalid-state error.
  closeQueue_->async([sendDidComplete = std::move(sendDidComplete)] { sendDidComplete(HubError::invalidState().toError()); });
}

void LongPollingTransport::sendNext() {
  HttpClientPtr client;
  std::string url;
  std::pair<Data, SendCompletion> next;
  {
    std::lock_guard lock(mu_);
    if (sendQueue_.empty()) {
      // Clearing sending_ under the lock lets the next send start a new drain.
      sending_ = false;
      return;
    }
    next = std::move(sendQueue_.front());
    sendQueue_.pop_front();
    client = httpClient_;
    url = url_.value_or("");
  }
  // Each completion calls sendNext, so the next item is posted only after the previous reply or
  // error; a missing response with no error counts as success.
  client->post(url, next.first, [self = shared_from_this(), sendDidComplete = std::move(next.second)](
                                    const std::optional<HttpResponse>& response, const platform::OptionalError& error) {
    if (error) {
      sendDidComplete(error);
    } else if (response && response->statusCode != 200) {
      sendDidComplete(HubError::webError(response->statusCode).toError());
    } else {
      sendDidComplete(std::nullopt);
    }
    self->sendNext();
  });
}

}  // namespace hubclient
