// Fuzzes the whole road of a request: the parser, middleware and the router,
// the sample server's handlers with their pages written by the HTML builder,
// the directory browser, the response writer and the WebSocket upgrade, all
// through the server's own connection loop.
#include "fuzz_input.hpp"

#include "httpserver/FileSharing.hpp"
#include "httpserver/SampleServer.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

std::shared_ptr<httpserver::HttpServer> server;

// A small tree for the file routes, so that no input reaches the real file system.
std::string makePublicDirectory() {
  char pattern[] = "/tmp/corvane-fuzz-pages.XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) std::abort();
  const std::string root = dir;
  ::mkdir((root + "/sub").c_str(), 0755);
  std::ofstream(root + "/index.html") << "<p>index</p>";
  std::ofstream(root + "/a b.txt") << "text";
  std::ofstream(root + "/sub/data.json") << "{}";
  return root;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Handlers and middleware report on standard output.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  const std::string root = makePublicDirectory();
  server = httpserver::makeSampleServer(root);
  (*server)["/files/:path"] = httpserver::directoryBrowser(root);
  httpserver::ServerLimits limits;
  limits.request.maxBodyBytes = 64 * 1024;
  limits.request.maxHeaderBytes = 16 * 1024;
  server->setLimits(limits);
  // The connection loop serves only a running server; nothing connects to it.
  server->listenAddressIPv4 = "127.0.0.1";
  server->start(0, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzzinput::maxInput) return 0;
  fuzzinput::Feed feed(data, size);
  feed.drainReplies();
  server->handleConnection(feed.socket);
  return 0;
}
