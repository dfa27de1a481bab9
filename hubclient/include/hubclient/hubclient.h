// Everything of the hub client's protocol layer.
#pragma once

#include "hubclient/handshake_protocol.h"
#include "hubclient/http_connection_options.h"
#include "hubclient/hub_connection_options.h"
#include "hubclient/hub_error.h"
#include "hubclient/hub_protocol.h"
#include "hubclient/json_coding.h"
#include "hubclient/logging.h"
#include "hubclient/negotiation.h"
#include "hubclient/transport.h"
#include "hubclient/connection.h"
#include "hubclient/hub_connection.h"
#include "hubclient/hub_connection_builder.h"
#include "hubclient/transports.h"
