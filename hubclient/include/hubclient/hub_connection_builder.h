// Assembles a hub connection: hub connection over the reconnecting
// connection over a fresh HTTP connection per attempt, with one transport
// factory, one hub protocol and one logger for every layer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hubclient/connection.h"
#include "hubclient/hub_connection.h"
#include "hubclient/hub_connection_options.h"
#include "hubclient/http_connection_options.h"
#include "hubclient/logging.h"
#include "hubclient/transport.h"

namespace hubclient {

class HubConnectionBuilder {
 public:
  using HubProtocolFactory = std::function<HubProtocolPtr(const LoggerPtr& logger)>;
  using TransportFactoryMaker = std::function<TransportFactoryPtr(const LoggerPtr& logger, TransportType permitted)>;

  explicit HubConnectionBuilder(std::string url);

  HubConnectionBuilder& withHubProtocol(HubProtocolFactory hubProtocolFactory);
  HubConnectionBuilder& withJSONHubProtocol();
  // Called at once with the builder's own options, to change in place.
  // Every connection attempt copies them afresh.
  HubConnectionBuilder& withHttpConnectionOptions(const std::function<void(HttpConnectionOptions&)>& configureHttpOptions);
  HubConnectionBuilder& withHubConnectionOptions(const std::function<void(HubConnectionOptions&)>& configureHubConnectionOptions);
  HubConnectionBuilder& withLogging(LogLevel minLogLevel);
  HubConnectionBuilder& withLogging(LoggerPtr logger);
  HubConnectionBuilder& withLogging(LogLevel minLogLevel, LoggerPtr logger);
  // Held strongly by the builder, weakly by the built connection.
  HubConnectionBuilder& withHubConnectionDelegate(HubConnectionDelegatePtr delegate);
  HubConnectionBuilder& withAutoReconnect(ReconnectPolicyPtr reconnectPolicy);
  HubConnectionBuilder& withPermittedTransportTypes(TransportType permittedTransportTypes);
  // Replaces how the transport factory is made (tests).
  HubConnectionBuilder& withTransportFactory(TransportFactoryMaker transportFactory);

  // A new hub connection, not yet started.
  HubConnectionPtr build();

 private:
  std::string url_;
  HubProtocolFactory hubProtocolFactory_;
  HttpConnectionOptionsPtr httpConnectionOptions_;
  HubConnectionOptions hubConnectionOptions_;
  LoggerPtr logger_;
  HubConnectionDelegatePtr delegate_;
  ReconnectPolicyPtr reconnectPolicy_;
  TransportType permittedTransportTypes_ = TransportType::all;
  TransportFactoryMaker transportFactory_;
};

}  // namespace hubclient
