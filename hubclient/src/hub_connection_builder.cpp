/*
 * Collects settings for a hub connection and assembles the pieces in build. The resulting chain is
 * a hub protocol over a ReconnectableConnection, which creates a fresh HttpConnection for each
 * connection attempt. Every with* method changes the builder in place and returns it, so calls can
 * be chained. Defaults apply to anything not set.
 */
#include "hubclient/hub_connection_builder.h"

#include "hubclient/transports.h"

namespace hubclient {

namespace {

HubProtocolPtr makeJSONHubProtocol(const LoggerPtr& logger) { return std::make_shared<JSONHubProtocol>(logger); }

}  // namespace

// Defaults: JSON hub protocol, default HTTP options, a logger that discards output, no
// reconnection, and the default transport factory.
HubConnectionBuilder::HubConnectionBuilder(std::string url)
    : url_(std::move(url)),
      hubProtocolFactory_(makeJSONHubProtocol),
      httpConnectionOptions_(std::make_shared<HttpConnectionOptions>()),
      logger_(std::make_shared<NullLogger>()),
      reconnectPolicy_(std::make_shared<NoReconnectPolicy>()),
      transportFactory_([](const LoggerPtr& logger, TransportType permitted) -> TransportFactoryPtr {
        return std::make_shared<DefaultTransportFactory>(logger, permitted);
      }) {}

HubConnectionBuilder& HubConnectionBuilder::withHubProtocol(HubProtocolFactory hubProtocolFactory) {
  hubProtocolFactory_ = std::move(hubProtocolFactory);
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withJSONHubProtocol() {
  hubProtocolFactory_ = makeJSONHubProtocol;
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withHttpConnectionOptions(
    const std::function<void(HttpConnectionOptions&)>& configureHttpOptions) {
  configureHttpOptions(*httpConnectionOptions_);
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withHubConnectionOptions(
    const std::function<void(HubConnectionOptions&)>& configureHubConnectionOptions) {
  configureHubConnectionOptions(hubConnectionOptions_);
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withLogging(LogLevel minLogLevel) {
  // Logs to PrintLogger, keeping only messages at minLogLevel or above.
  logger_ = std::make_shared<FilteringLogger>(minLogLevel, std::make_shared<PrintLogger>());
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withLogging(LoggerPtr logger) {
  logger_ = std::move(logger);
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withLogging(LogLevel minLogLevel, LoggerPtr logger) {
  logger_ = std::make_shared<FilteringLogger>(minLogLevel, std::move(logger));
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withHubConnectionDelegate(HubConnectionDelegatePtr delegate) {
  delegate_ = std::move(delegate);
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withAutoReconnect(ReconnectPolicyPtr reconnectPolicy) {
  reconnectPolicy_ = std::move(reconnectPolicy);
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withPermittedTransportTypes(TransportType permittedTransportTypes) {
  permittedTransportTypes_ = permittedTransportTypes;
  return *this;
}

HubConnectionBuilder& HubConnectionBuilder::withTransportFactory(TransportFactoryMaker transportFactory) {
  transportFactory_ = std::move(transportFactory);
  return *this;
}

// The transport factory is created once here and shared by every attempt, while the protocol is
// made with the builder's logger.
HubConnectionPtr HubConnectionBuilder::build() {
  auto transportFactory = transportFactory_(logger_, permittedTransportTypes_);
  // Each attempt gets its own HttpConnectionOptions built from the fields listed below. The
  // builder's options are captured by shared pointer, so each attempt reads their current values.
  auto connectionFactory = [url = url_, options = httpConnectionOptions_, transportFactory, logger = logger_]() -> ConnectionPtr {
    auto attempt = std::make_shared<HttpConnectionOptions>();
    attempt->headers = options->headers;
    attempt->accessTokenProvider = options->accessTokenProvider;
    attempt->httpClientFactory = options->httpClientFactory;
    attempt->skipNegotiation = options->skipNegotiation;
    attempt->requestTimeout = options->requestTimeout;
    attempt->maximumWebsocketMessageSize = options->maximumWebsocketMessageSize;
    attempt->callbackQueue = options->callbackQueue;
    attempt->authenticationChallengeHandler = options->authenticationChallengeHandler;
    return std::make_shared<HttpConnection>(url, attempt, transportFactory, logger);
  };
  // Reconnection follows reconnectPolicy_, and its callbacks use the HTTP options' callback queue.
  auto connection = std::make_shared<ReconnectableConnection>(connectionFactory, reconnectPolicy_,
                                                              httpConnectionOptions_->callbackQueue, logger_);
  auto hubConnection = HubConnection::make(connection, hubProtocolFactory_(logger_), hubConnectionOptions_, logger_);
  // setDelegate keeps only a weak pointer, so the caller must keep the delegate alive.
  hubConnection->setDelegate(delegate_);
  return hubConnection;
}

}  // namespace hubclient
