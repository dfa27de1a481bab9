#include "httpserver/HttpServer.hpp"

namespace httpserver {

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

std::pair<std::map<std::string, std::string>, RouteHandler> HttpServer::dispatch(HttpRequest& request) {
  for (const auto& closure : middleware) {
    if (auto response = closure(request))
      return {{}, [response = std::move(*response)](HttpRequest&) { return response; }};
  }
  if (auto route = router->lookupRoute(request.method, request.path)) return std::move(*route);
  if (notFoundHandler) return {{}, notFoundHandler};
  return {{}, [](HttpRequest&) { return HttpResponse::notFound(); }};
}

} // namespace httpserver
