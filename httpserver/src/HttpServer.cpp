/*
 * Adds routing and middleware to the server: dispatch tries each middleware in order, then the
 * router, then the not-found handler, then a plain 404. Configuration goes through configMu_, and
 * the middleware list is replaced as a whole, never changed in place, so a dispatch keeps its own
 * snapshot.
 */
#include "httpserver/HttpServer.hpp"

namespace httpserver {

// Every method group, under both spellings, shares the one router.
HttpServer::HttpServer()
    : router(std::make_shared<HttpRouter>()),
      DELETE{"DELETE", router},
      PATCH{"PATCH", router},
      HEAD{"HEAD", router},
      POST{"POST", router},
      GET{"GET", router},
      PUT{"PUT", router},
      delete_{"DELETE", router},
      patch{"PATCH", router},
      head{"HEAD", router},
      post{"POST", router},
      get{"GET", router},
      put{"PUT", router} {}

HttpServer::~HttpServer() { stopAndWait(); }

RouteHandler HttpServer::notFoundHandler() const {
  std::shared_lock lock(configMu_);
  return notFoundHandler_;
}

void HttpServer::setNotFoundHandler(RouteHandler handler) {
  std::lock_guard lock(configMu_);
  notFoundHandler_ = std::move(handler);
}

std::vector<HttpServer::Middleware> HttpServer::middleware() const {
  std::shared_lock lock(configMu_);
  return *middleware_;
}

void HttpServer::setMiddleware(std::vector<Middleware> middleware) {
  auto replacement = std::make_shared<const std::vector<Middleware>>(std::move(middleware));
  std::lock_guard lock(configMu_);
  middleware_ = std::move(replacement);
}

void HttpServer::addMiddleware(Middleware closure) {
  std::lock_guard lock(configMu_);
  // Copies the list and swaps the copy in, so a dispatch already holding the old list is
  // unaffected.
  auto extended = std::make_shared<std::vector<Middleware>>(*middleware_);
  extended->push_back(std::move(closure));
  middleware_ = std::move(extended);
}

std::pair<std::map<std::string, std::string>, RouteHandler> HttpServer::dispatch(HttpRequest& request) {
  std::shared_ptr<const std::vector<Middleware>> middleware;
  {
    std::shared_lock lock(configMu_);
    middleware = middleware_;
  }
  // Middleware runs without the lock, so a closure may change the configuration without deadlock.
  for (const auto& closure : *middleware) {
    // The first middleware to return a response ends dispatch; that response comes back through a
    // handler, with no params.
    if (auto response = closure(request))
      return {{}, [response = std::move(*response)](HttpRequest&) { return response; }};
  }
  if (auto route = router->lookupRoute(request.method, request.path)) return std::move(*route);
  if (auto handler = notFoundHandler()) return {{}, std::move(handler)};
  return {{}, [](HttpRequest&) { return HttpResponse::notFound(); }};
}

} // namespace httpserver
