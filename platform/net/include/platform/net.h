// Everything of the networking stand-in.
#pragma once

#include "platform/net/http.h"
#include "platform/net/websocket.h"
