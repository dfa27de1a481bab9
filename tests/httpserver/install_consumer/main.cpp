// Serves one request to itself through the installed library.
#include <httpserver/httpserver.hpp>

#include <arpa/inet.h>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main() {
  httpserver::HttpServer server;
  // The ":name" segment of the route pattern is stored in params under the key ":name", colon
  // included.
  server.GET["/hello/:name"] = [](httpserver::HttpRequest& request) {
    return httpserver::HttpResponse::ok(httpserver::HttpResponseBody::text("hello " + request.params[":name"]));
  };
  server.listenAddressIPv4 = "127.0.0.1";
  // Port 0 leaves the choice to the system; port() then gives the one that was bound.
  server.start(0, true);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any socket failure ends with exit status 1 so the calling test sees a failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  const std::string request = "GET /hello/world HTTP/1.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return 1;
  // Read until the server closes; without keep-alive the server ends the connection after one
  // response.
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  server.stop();
  // rfind at position 0 checks that the status line is a prefix; the body must follow the blank
  // line.
  const bool ok = answer.rfind("HTTP/1.1 200 OK", 0) == 0 && answer.find("\r\n\r\nhello world") != std::string::npos;
  std::printf("%s\n", ok ? "consumer: served" : answer.c_str());
  return ok ? 0 : 1;
}
