/*
 * Supplies HTTP connection defaults: an access token provider that yields no token, and a
 * dedicated serial callback queue.
 */
#include "hubclient/http_connection_options.h"

namespace hubclient {

HttpConnectionOptions::HttpConnectionOptions()
    : accessTokenProvider([] { return std::optional<std::string>(); }),
      callbackQueue(platform::dispatch::makeSerialQueue("HubClient.connection.callbackQueue")) {}

}  // namespace hubclient
