// The server applications create: routes by method and path, middleware and
// a not-found handler on top of the connection loop.
#pragma once

#include "httpserver/HttpRouter.hpp"
#include "httpserver/HttpServerIO.hpp"

#include <functional>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

namespace httpserver {

class HttpServer : public HttpServerIO {
public:
  using Middleware = std::function<std::optional<HttpResponse>(HttpRequest&)>;

  // Assignment target of `route[path] = handler`.
  class RouteSlot {
  public:
    RouteSlot(std::optional<std::string> method, std::string path, std::shared_ptr<HttpRouter> router)
        : method_(std::move(method)), path_(std::move(path)), router_(std::move(router)) {}
    RouteSlot& operator=(RouteHandler handler) {
      router_->registerRoute(method_, path_, std::move(handler));
      return *this;
    }
    // Reading a slot yields no handler.
    operator RouteHandler() const { return nullptr; }

  private:
    std::optional<std::string> method_;
    std::string path_;
    std::shared_ptr<HttpRouter> router_;
  };

  // Registers handlers under one method word: server.GET["/a/:id"] = handler.
  struct MethodRoute {
    std::string method;
    std::shared_ptr<HttpRouter> router;
    RouteSlot operator[](const std::string& path) const { return RouteSlot(method, path, router); }
  };

  HttpServer();
  ~HttpServer() override;

  const std::shared_ptr<HttpRouter> router;

  MethodRoute DELETE, PATCH, HEAD, POST, GET, PUT;
  // Lower-case twins register under the same upper-case words ("delete" is a
  // keyword, hence delete_).
  MethodRoute delete_, patch, head, post, get, put;

  // A route for every method.
  RouteSlot operator[](const std::string& path) { return RouteSlot(std::nullopt, path, router); }

  std::vector<std::string> registeredRoutes() const { return router->listRoutes(); }

  // Handler of requests that no route matches (404 without one). May be
  // changed while serving; the next request sees the change.
  RouteHandler notFoundHandler() const;
  void setNotFoundHandler(RouteHandler handler);

  // Closures asked in order before routing; the first response wins.
  std::vector<Middleware> middleware() const;
  void setMiddleware(std::vector<Middleware> middleware);
  void addMiddleware(Middleware closure);

  std::pair<std::map<std::string, std::string>, RouteHandler> dispatch(HttpRequest& request) override;

  static const std::string& libraryVersion() { return httpserver::libraryVersion(); }

private:
  mutable std::shared_mutex configMu_;
  RouteHandler notFoundHandler_;                                   // guarded by configMu_
  std::shared_ptr<const std::vector<Middleware>> middleware_ =     // guarded by configMu_
      std::make_shared<const std::vector<Middleware>>();
};

} // namespace httpserver
