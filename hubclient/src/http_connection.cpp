/*
 * Runs one hub connection through the states initial, connecting, connected and stopped. start
 * negotiates over HTTP, following redirects up to a limit, unless negotiation is skipped; it then
 * has the factory build a transport and starts it, with TransportEvents routing the transport's
 * events back. State changes are compare-and-set steps on a serial queue, other shared fields sit
 * under a mutex, and delegate calls run on the options' callback queue. A start holds a dispatch
 * group until it opens or fails, and stop waits on that group before closing. After the first
 * close report, received data is dropped.
 */
#include "hubclient/connection.h"
#include "hubclient/negotiation.h"
#include "hubclient/transports.h"

namespace hubclient {

std::string_view toString(HttpConnection::State state) {
  switch (state) {
    case HttpConnection::State::initial: return "initial";
    case HttpConnection::State::connecting: return "connecting";
    case HttpConnection::State::connected: return "connected";
    case HttpConnection::State::stopped: return "stopped";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// The transport's events, routed to the connection while it lives.
class HttpConnection::TransportEvents : public TransportDelegate {
 public:
  // Holds the connection weakly, so events from a transport that outlives the connection are
  // dropped instead of keeping it alive. The connection id captured here is handed over when the
  // transport opens.
  TransportEvents(std::weak_ptr<HttpConnection> connection, std::optional<std::string> connectionId)
      : connection_(std::move(connection)), connectionId_(std::move(connectionId)) {}

  void transportDidOpen() override {
    if (auto connection = connection_.lock()) connection->transportDidOpen(connectionId_);
  }
  void transportDidReceiveData(const Data& data) override {
    if (auto connection = connection_.lock()) connection->transportDidReceiveData(data);
  }
  void transportDidClose(const platform::OptionalError& error) override {
    if (auto connection = connection_.lock()) connection->transportDidClose(error);
  }

 private:
  std::weak_ptr<HttpConnection> connection_;
  std::optional<std::string> connectionId_;
};

namespace {

// `url` with one more query item after the existing ones.
std::string appendingQueryItem(const std::string& url, const std::string& name, const std::string& value) {
  auto components = platform::URLComponents::parse(url);
  const std::string item = name + "=" + platform::percentEncode(value);
  // A URL that cannot be parsed gets the item appended as text, after ? if it has none yet and
  // after & otherwise.
  if (!components) return url + (url.find('?') == std::string::npos ? "?" : "&") + item;
  // An empty existing query is replaced, so the result never starts with &.
  components->query = components->query && !components->query->empty() ? *components->query + "&" + item : item;
  return components->string();
}

// `url` with one more path component.
std::string appendingPathComponent(const std::string& url, const std::string& component) {
  auto components = platform::URLComponents::parse(url);
  if (!components) return url + "/" + component;
  // A slash is added only when the path lacks a trailing one, so both base and base/ yield
  // base/negotiate.
  if (components->path.empty() || components->path.back() != '/') components->path += '/';
  components->path += component;
  return components->string();
}

}  // namespace

HttpConnection::HttpConnection(std::string url, HttpConnectionOptionsPtr options, LoggerPtr logger)
    : HttpConnection(std::move(url), std::move(options),
                     std::make_shared<DefaultTransportFactory>(logger, TransportType::all), logger) {}

HttpConnection::HttpConnection(std::string url, HttpConnectionOptionsPtr options, TransportFactoryPtr transportFactory,
                               LoggerPtr logger)
    : connectionQueue_(platform::dispatch::makeSerialQueue("HubClient.connection.queue")),
      startDispatchGroup_(platform::dispatch::Group::make()),
      options_(std::move(options)),
      transportFactory_(std::move(transportFactory)),
      logger_(std::move(logger)),
      url_(std::move(url)) {
  logger_->log(LogLevel::debug, "HttpConnection init");
}

HttpConnection::~HttpConnection() { logger_->log(LogLevel::debug, "HttpConnection deinit"); }

void HttpConnection::setDelegate(std::weak_ptr<ConnectionDelegate> delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

ConnectionDelegatePtr HttpConnection::delegate() const {
  std::lock_guard lock(mu_);
  return delegate_.lock();
}

bool HttpConnection::inherentKeepAlive() const {
  std::lock_guard lock(mu_);
  // A connection without a transport reports true.
  return transport_ ? transport_->inherentKeepAlive() : true;
}

std::optional<std::string> HttpConnection::connectionId() const {
  std::lock_guard lock(mu_);
  return connectionId_;
}

std::string HttpConnection::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

// Returns the prior state when the change happens, and nullopt when from was given and did not
// match; with no from, the change always happens. Running the check and the exchange on the serial
// queue makes them one step against other changeState calls.
std::optional<HttpConnection::State> HttpConnection::changeState(std::optional<State> from, State to) {
  logger_->log(LogLevel::debug, [&] {
    return "Attempting to change state from: '" + std::string(from ? toString(*from) : "(nil)") + "' to: '" +
           std::string(toString(to)) + "'";
  });
  std::optional<State> previous;
  connectionQueue_->sync([&] {
    if (from && *from != state_.load()) return;
    previous = state_.exchange(to);
  });
  logger_->log(LogLevel::debug, [&] {
    return "Changing state to: '" + std::string(toString(to)) + "' " + (previous ? "succeeded" : "failed");
  });
  return previous;
}

void HttpConnection::notifyDelegate(std::function<void(ConnectionDelegate&)> call) {
  // The connection is held weakly, so a queued call is dropped once the connection is gone. The
  // delegate is looked up when the call runs, not when it is queued.
  options_->callbackQueue->async([weak = weak_from_this(), call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate()) call(*delegate);
  });
}

void HttpConnection::start() {
  logger_->log(LogLevel::info, "Starting connection");
  // Only a connection still in initial can start. A second start fails without touching the state
  // or the start group, which it never entered.
  if (!changeState(State::initial, State::connecting)) {
    logger_->log(LogLevel::error, "Starting connection failed - invalid state");
    failOpenWithError(HubError::invalidState().toError(), false, false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // The flag lets leaveStartGroup leave the group exactly once, at whichever of open, close or
    // failure comes first.
    inStartGroup_ = true;
  }
  startDispatchGroup_->enter();

  if (options_->skipNegotiation) {
    // Skipping negotiation assumes WebSockets with both transfer formats, and no connection id or
    // token.
    startTransportFrom({TransportDescription(TransportType::webSockets, {TransferFormat::text, TransferFormat::binary})},
                       std::nullopt, std::nullopt);
    return;
  }
  if (!negotiate(appendingPathComponent(appendingQueryItem(url(), "negotiateVersion", "1"), "negotiate"))) {
    logger_->log(LogLevel::info, "Connection closed during negotiate");
    failOpenWithError(HubError::connectionIsBeingClosed().toError(), false, true);
  }
}

bool HttpConnection::negotiate(const std::string& negotiateURL) {
  auto client = makeHttpClient(options_);
  {
    // Checked and registered in one step with the stop's look at the
    // client, so a stop either prevents this request or cancels it.
    std::lock_guard lock(mu_);
    if (state_.load() != State::connecting) return false;
    negotiateClient_ = client;
  }
  client->post(negotiateURL, std::nullopt,
               [self = shared_from_this()](const std::optional<HttpResponse>& response, const platform::OptionalError& error) {
                 self->handleNegotiateReply(response, error);
               });
  return true;
}

void HttpConnection::handleNegotiateReply(const std::optional<HttpResponse>& response,
                                          const platform::OptionalError& error) {
  {
    std::lock_guard lock(mu_);
    // Cleared first, so a later stop does not cancel a request that has finished.
    negotiateClient_.reset();
  }
  if (state_.load() != State::connecting) {
    // A stop came in (and cancelled the request): whatever the reply, the
    // start ends here; the stop reports the close.
    logger_->log(LogLevel::info, "Connection closed during negotiate");
    failOpenWithError(HubError::connectionIsBeingClosed().toError(), false, true);
    return;
  }
  if (error) {
    logger_->log(LogLevel::error, [&] { return "Negotiate failed due to: " + describeError(*error); });
    // From here on, failures move the state to stopped and leave the start group. The stop case
    // above leaves the state alone because the stop has already set it.
    failOpenWithError(*error, true, true);
    return;
  }
  if (!response) {
    logger_->log(LogLevel::error, "Negotiate returned (nil) httpResponse");
    failOpenWithError(HubError::invalidNegotiationResponse("negotiate returned nil httpResponse.").toError(), true, true);
    return;
  }
  if (response->statusCode != 200) {
    logger_->log(LogLevel::error, [&] {
      // The body is logged only when it is valid UTF-8.
      const bool readable = response->contents && isValidUTF8(*response->contents);
      return "HTTP request error. statusCode: " + std::to_string(response->statusCode) + "\ndescription:" +
             (readable ? *response->contents : std::string("(nil)"));
    });
    failOpenWithError(HubError::webError(response->statusCode).toError(), true, true);
    return;
  }
  logger_->log(LogLevel::debug, "Negotiate completed with OK status code");
  // The reply carries the connection token (and maybe an access token).
  logger_->log(LogLevel::debug, [&] { return "Negotiate response: " + negotiationPayloadForLog(response->contents); });
  auto payload = NegotiationPayloadParser::parse(response->contents);
  if (!payload.ok()) {
    logger_->log(LogLevel::error, [&] { return "Parsing negotiate response failed: " + describeError(payload.error()); });
    failOpenWithError(payload.error(), true, true);
    return;
  }
  if (auto* redirection = dynamic_cast<const Redirection*>(payload.value().get())) {
    logger_->log(LogLevel::debug, [&] { return "Negotiate redirects to " + urlForLog(redirection->url); });
    bool tooMany = false;
    {
      std::lock_guard lock(mu_);
      // Nothing here resets the counter, so the limit covers the whole chain of redirects: with a
      // limit of N, the redirect numbered N+1 fails.
      tooMany = ++negotiateRedirects_ > kMaxNegotiateRedirects;
      // The redirect URL becomes the base for later negotiates and for the transport URL.
      if (!tooMany) url_ = redirection->url;
    }
    if (tooMany) {
      auto failure = HubError::invalidNegotiationResponse("Negotiate redirection limit exceeded (" +
                                                          std::to_string(kMaxNegotiateRedirects) + " redirects).")
                         .toError();
      logger_->log(LogLevel::error, [&] { return "Negotiate failed due to: " + describeError(failure); });
      failOpenWithError(failure, true, true);
      return;
    }
    if (redirection->accessToken) {
      logger_->log(LogLevel::debug, "Overriding accessToken");
      // Replaces any provider in the shared options with the redirect's fixed token, so later
      // requests made from these options send that token.
      options_->accessTokenProvider = [token = *redirection->accessToken] { return std::optional<std::string>(token); };
    }
    // The redirect URL is used as given, without the negotiateVersion item.
    if (!negotiate(appendingPathComponent(redirection->url, "negotiate"))) {
      logger_->log(LogLevel::info, "Connection closed during negotiate");
      failOpenWithError(HubError::connectionIsBeingClosed().toError(), false, true);
    }
    return;
  }
  if (auto* negotiation = dynamic_cast<const NegotiationResponse*>(payload.value().get())) {
    logger_->log(LogLevel::debug, "Negotiation response received");
    startTransportFrom(negotiation->availableTransports, negotiation->connectionId, negotiation->connectionToken);
    return;
  }
  // Reached only for a payload type that neither branch above handles.
  auto unexpected = HubError::invalidNegotiationResponse("internal error - unexpected negotiation payload").toError();
  logger_->log(LogLevel::error, [&] { return "Parsing negotiate response failed: " + describeError(unexpected); });
  failOpenWithError(unexpected, true, true);
}

void HttpConnection::startTransportFrom(const std::vector<TransportDescription>& availableTransports,
                                        const std::optional<std::string>& connectionId,
                                        const std::optional<std::string>& connectionToken) {
  auto transport = transportFactory_->createTransport(availableTransports);
  if (!transport.ok()) {
    logger_->log(LogLevel::error, [&] { return "Creating transport failed: " + describeError(transport.error()); });
    // The factory's own error is logged, but the delegate gets a generic no-supported-transport
    // error.
    failOpenWithError(HubError::noSupportedTransportAvailable().toError(), true, true);
    return;
  }
  {
    std::lock_guard lock(mu_);
    transport_ = transport.value();
  }
  startTransport(connectionId, connectionToken);
}

void HttpConnection::startTransport(const std::optional<std::string>& connectionId,
                                    const std::optional<std::string>& connectionToken) {
  // A stop may have come in while the transport was being made.
  if (state_.load() != State::connecting) {
    logger_->log(LogLevel::info, "Connection closed during negotiate");
    failOpenWithError(HubError::connectionIsBeingClosed().toError(), false, true);
    return;
  }
  std::string connectURL = url();
  // The connection token is preferred over the connection id as the value of the id query item.
  if (connectionToken) {
    connectURL = appendingQueryItem(connectURL, "id", *connectionToken);
  } else if (connectionId) {
    connectURL = appendingQueryItem(connectURL, "id", *connectionId);
  }
  auto events = std::make_shared<TransportEvents>(weak_from_this(), connectionId);
  TransportPtr transport;
  {
    std::lock_guard lock(mu_);
    transportDelegate_ = events;
    transport = transport_;
    // The connection keeps the events object alive. transportStarted_ tells stop that the
    // transport will report the close.
    transportStarted_ = true;
  }
  transport->setDelegate(events);
  transport->start(connectURL, options_);
}

void HttpConnection::leaveStartGroup(const char* where) {
  {
    std::lock_guard lock(mu_);
    // The flag keeps the group's enter and leave balanced, even when several ends race to leave
    // it.
    if (!inStartGroup_) return;
    inStartGroup_ = false;
  }
  logger_->log(LogLevel::debug, [&] { return std::string("Leaving startDispatchGroup (") + where + ")"; });
  startDispatchGroup_->leave();
}

void HttpConnection::failOpenWithError(const platform::Error& error, bool changeState, bool leaveStartDispatchGroup) {
  // Passing false leaves the state as it is, for example when a stop has already moved it.
  if (changeState) this->changeState(std::nullopt, State::stopped);
  logger_->log(LogLevel::debug, "Invoking connectionDidFailToOpen");
  notifyDelegate([error](ConnectionDelegate& delegate) { delegate.connectionDidFailToOpen(error); });
  // Left after the failure is queued, so a stop waiting for this start
  // reports its close after it.
  if (leaveStartDispatchGroup) leaveStartGroup("failOpenWithError(error:changeState:leaveStartDispatchGroup:)");
}

void HttpConnection::transportDidOpen(const std::optional<std::string>& connectionId) {
  logger_->log(LogLevel::info, "Transport started");
  const auto previous = changeState(State::connecting, State::connected);
  // The group is left even when the open lost to a stop, so the waiting stop can go on and close
  // the transport.
  leaveStartGroup("transportDidOpen(connectionId:)");
  if (!previous) {
    logger_->log(LogLevel::debug, "Connection is being stopped while the transport is starting");
    return;
  }
  logger_->log(LogLevel::debug, "Invoking connectionDidOpen");
  {
    std::lock_guard lock(mu_);
    // The id is published only after a successful open, and it is cleared when the transport
    // closes.
    connectionId_ = connectionId;
  }
  notifyDelegate([self = shared_from_this()](ConnectionDelegate& delegate) { delegate.connectionDidOpen(self); });
}

void HttpConnection::transportDidReceiveData(const Data& data) {
  logger_->log(LogLevel::debug, "Received data from transport");
  options_->callbackQueue->async([weak = weak_from_this(), data] {
    auto self = weak.lock();
    if (!self) return;
    {
      // Data behind the reported end belongs to a connection its owner has
      // left (it may be reading the next connection's handshake by now).
      std::lock_guard lock(self->mu_);
      if (self->endReported_) return;
    }
    if (auto delegate = self->delegate()) delegate->connectionDidReceiveData(self, data);
  });
}

platform::OptionalError HttpConnection::endReportedWith(const platform::OptionalError& transportError) {
  std::lock_guard lock(mu_);
  endReported_ = true;
  // A stop's error, once set, takes the place of whatever the transport reported.
  return stopError_ ? stopError_ : transportError;
}

void HttpConnection::transportDidClose(const platform::OptionalError& error) {
  logger_->log(LogLevel::info, "Transport closed");
  const auto previous = changeState(std::nullopt, State::stopped);
  // previous always has a value here, because a change with no from always succeeds.
  logger_->log(LogLevel::debug, [&] { return "Previous state " + std::string(toString(*previous)); });
  // The error is chosen when the report runs on the callback queue, after
  // the data that came before the close: a stop that this data caused (a
  // hub close message) is what the close reports, not the transport's end.
  // A transport that closes before it opened ends the start, also when a
  // stop has already moved the state on: the waiting stop needs the group
  // (left once the report is queued).
  if (previous == State::connecting) {
    logger_->log(LogLevel::debug, "Invoking connectionDidFailToOpen");
    options_->callbackQueue->async([weak = weak_from_this(), error] {
      auto self = weak.lock();
      if (!self) return;
      const auto reported = self->endReportedWith(error);
      // When neither the stop nor the transport gave an error, the failure to open is reported as
      // a lost connection.
      const platform::Error failure =
          reported ? *reported
                   : platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kNetworkConnectionLost,
                                                      "The connection closed before it opened.");
      if (auto delegate = self->delegate()) delegate->connectionDidFailToOpen(failure);
    });
    leaveStartGroup("transportDidClose(_:)");
    return;
  }
  logger_->log(LogLevel::debug, "Invoking connectionDidClose (transportDidClose(_:))");
  {
    std::lock_guard lock(mu_);
    connectionId_.reset();
  }
  options_->callbackQueue->async([weak = weak_from_this(), error] {
    auto self = weak.lock();
    if (!self) return;
    const auto reported = self->endReportedWith(error);
    if (auto delegate = self->delegate()) delegate->connectionDidClose(reported);
  });
  leaveStartGroup("transportDidClose(_:)");
}

void HttpConnection::send(const Data& data, SendCompletion sendDidComplete) {
  logger_->log(LogLevel::debug, "Sending data");
  TransportPtr transport;
  // Only a connected connection sends. The transport is read under the lock after the state check,
  // and a refusal is reported on the callback queue rather than inline.
  if (state_.load() == State::connected) {
    std::lock_guard lock(mu_);
    transport = transport_;
  }
  if (!transport) {
    logger_->log(LogLevel::error, "Sending data failed - connection not in the 'connected' state");
    options_->callbackQueue->async([sendDidComplete = std::move(sendDidComplete)] {
      sendDidComplete(HubError::invalidState().toError());
    });
    return;
  }
  transport->send(data, std::move(sendDidComplete));
}

void HttpConnection::stop(const platform::OptionalError& stopError) {
  logger_->log(LogLevel::info, "Stopping connection");
  const auto previous = changeState(std::nullopt, State::stopped);
  if (previous == State::stopped) {
    logger_->log(LogLevel::info, "Connection already stopped");
    // The transport closed by itself but its close is not reported yet: it
    // reports this stop's error, as if the stop had come first.
    std::lock_guard lock(mu_);
    // Only the first such stop's error is kept, and only while the transport's close report is
    // still pending.
    if (transportStarted_ && !endReported_ && !stopError_) stopError_ = stopError;
    return;
  }
  // This stop has already moved the state to stopped, so a later start fails.
  if (previous == State::initial) {
    logger_->log(LogLevel::warning, "Connection not yet started");
    return;
  }
  // A negotiate under way ends now instead of when its reply has come (a
  // hub may trickle it, or redirect for ever).
  HttpClientPtr negotiateClient;
  {
    std::lock_guard lock(mu_);
    negotiateClient = negotiateClient_;
  }
  // Cancelling makes the pending reply come back to handleNegotiateReply, which sees the stopped
  // state and ends the start.
  if (negotiateClient) negotiateClient->cancel();
  // Blocks until the start group is left, whether by an open, an early transport close or a failed
  // start.
  startDispatchGroup_->wait();
  TransportPtr transport;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    transport = transport_;
    started = transportStarted_;
    // Recorded before close, so the transport's close report carries the stop's error.
    if (transport && started) stopError_ = stopError;
  }
  if (transport && started) {
    transport->close();
    return;
  }
  // No transport was started (the stop came during negotiation): nothing
  // will report a close, so report it here.
  logger_->log(LogLevel::debug, "Connection being stopped before transport initialized");
  logger_->log(LogLevel::debug, "Invoking connectionDidClose (stop(stopError:))");
  notifyDelegate([stopError](ConnectionDelegate& delegate) { delegate.connectionDidClose(stopError); });
}

}  // namespace hubclient
