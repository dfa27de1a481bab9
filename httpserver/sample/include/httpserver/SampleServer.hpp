// A server that shows every feature of the library: file sharing, the
// directory browser, pages, route parameters and wildcards, forms, raw and
// streamed bodies, redirects, a WebSocket echo, middleware and a not-found
// handler. The caller starts it.
#pragma once

#include "httpserver/HttpServer.hpp"

#include <memory>
#include <string>

namespace httpserver {

// Where the sample server's redirects and its not-found handler send clients.
inline constexpr const char* sampleRedirectTarget = "https://www.example.com/";

std::shared_ptr<HttpServer> makeSampleServer(const std::string& publicDirectory);

} // namespace httpserver
