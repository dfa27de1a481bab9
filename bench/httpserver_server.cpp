// Server for bench/httpserver: answers GET /<name> with the file of that name
// below the directory given as the first argument, read per request.
#include "httpserver/HttpServer.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <root-directory> <port>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  httpserver::HttpServer server;
  server.GET["/:name"] = [root](httpserver::HttpRequest& request) {
    // The file is opened and read whole on every request, so a change on disk shows on the next
    // GET. A file that cannot be opened answers 404, and every body is labelled text/html whatever
    // the file holds.
    std::ifstream in(root + "/" + request.params[":name"], std::ios::binary);
    if (!in) return httpserver::HttpResponse::notFound();
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return httpserver::HttpResponse::ok(httpserver::HttpResponseBody::data(std::move(bytes), "text/html"));
  };
  // SIGTERM and SIGINT are blocked before the server starts, so any thread started afterwards
  // inherits the mask and these signals reach the sigwait below, after which the server is stopped
  // and main returns 0.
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
