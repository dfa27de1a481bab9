/*
 * Picks a transport for a connection: the transports the hub offers are narrowed to the permitted
 * set, then walked in the factory's preference order, and the first WebSockets or LongPolling
 * match is built with the shared logger. No match yields a no-supported-transport error.
 */
#include "hubclient/transports.h"

namespace hubclient {

DefaultTransportFactory::DefaultTransportFactory(LoggerPtr logger, TransportType permittedTransportTypes)
    : logger_(std::move(logger)), permittedTransportTypes_(permittedTransportTypes) {}

platform::Result<TransportPtr> DefaultTransportFactory::createTransport(
    const std::vector<TransportDescription>& availableTransports) {
  TransportType available;
  for (const auto& description : availableTransports) available.insert(description.transportType);
  available = available.intersection(permittedTransportTypes_);
  for (const auto& type : orderOfPreference_) {
    // Empty entries in the preference order are skipped, as are types the hub does not offer or
    // this factory does not permit.
    if (type.isEmpty() || !available.contains(type)) continue;
    if (type == TransportType::webSockets) {
      logger_->log(LogLevel::info, "Selected WebSockets transport");
      return TransportPtr(std::make_shared<WebsocketsTransport>(logger_));
    }
    if (type == TransportType::longPolling) {
      logger_->log(LogLevel::info, "Selected LongPolling transport");
      return TransportPtr(std::make_shared<LongPollingTransport>(logger_));
    }
  }
  return HubError::noSupportedTransportAvailable().toError();
}

}  // namespace hubclient
