// Everything of the server library in one include.
#pragma once

#include "httpserver/Files.hpp"
#include "httpserver/HttpParser.hpp"
#include "httpserver/HttpRequest.hpp"
#include "httpserver/HttpResponse.hpp"
#include "httpserver/HttpRouter.hpp"
#include "httpserver/HttpServer.hpp"
#include "httpserver/HttpServerIO.hpp"
#include "httpserver/Limits.hpp"
#include "httpserver/MimeTypes.hpp"
#include "httpserver/Sha1.hpp"
#include "httpserver/Socket.hpp"
#include "httpserver/WebSocket.hpp"
