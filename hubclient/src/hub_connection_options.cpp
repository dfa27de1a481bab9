/*
 * Sets the hub connection's callback queue to the main queue by default.
 */
#include "hubclient/hub_connection_options.h"

namespace hubclient {

HubConnectionOptions::HubConnectionOptions() : callbackQueue(platform::dispatch::mainQueue()) {}

}  // namespace hubclient
