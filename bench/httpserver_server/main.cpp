// Server for bench/httpserver and bench/httpserver-hostile: answers GET /<name>
// with the file of that name below the directory given as the first argument,
// read per request, and runs echoing WebSocket sessions on /ws/echo.
#include "httpserver/httpserver.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <root-directory> <port>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  httpserver::HttpServer server;
  server.GET["/:name"] = [root](httpserver::HttpRequest& request) {
    const int fd = ::open((root + "/" + request.params[":name"]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return httpserver::HttpResponse::notFound();
    struct stat status{};
    std::vector<uint8_t> bytes;
    if (::fstat(fd, &status) == 0) {
      bytes.resize(static_cast<size_t>(status.st_size));
      const ssize_t n = ::read(fd, bytes.data(), bytes.size());
      bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    return httpserver::HttpResponse::ok(httpserver::HttpResponseBody::data(std::move(bytes), "text/html"));
  };
  // For bench/httpserver-hostile: WebSocket sessions that echo.
  httpserver::WebSocketCallbacks echo;
  echo.text = [](const httpserver::WebSocketSessionPtr& s, const std::string& t) { s->writeText(t); };
  echo.binary = [](const httpserver::WebSocketSessionPtr& s, const std::vector<uint8_t>& b) { s->writeBinary(b); };
  server.GET["/ws/echo"] = httpserver::websocket(std::move(echo));
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  server.start(static_cast<uint16_t>(std::atoi(argv[2])), true);
  std::printf("listening on %u\n", server.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
