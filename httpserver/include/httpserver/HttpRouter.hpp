// Maps a method and a path to a route handler and its path parameters.
#pragma once

#include "httpserver/HttpResponse.hpp"

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace httpserver {

class HttpRouter {
public:
  using Params = std::map<std::string, std::string>;

  HttpRouter();
  ~HttpRouter();
  HttpRouter(const HttpRouter&) = delete;
  HttpRouter& operator=(const HttpRouter&) = delete;

  // Segments may be literals, ":name" parameters, "*" (one segment) or "**"
  // (two or more segments followed by a literal). No method: every method.
  // An empty handler withdraws the route.
  void registerRoute(const std::optional<std::string>& method, const std::string& path, RouteHandler handler);
  std::optional<std::pair<Params, RouteHandler>> lookupRoute(const std::optional<std::string>& method,
                                                             const std::string& path) const;
  // Path of every route that has a handler, without the method.
  std::vector<std::string> listRoutes() const;

private:
  struct Node;
  RouteHandler searchRoute(const std::vector<std::string>& segments, Params& params) const;

  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> rootNode_;  // guarded by mu_
};

} // namespace httpserver
