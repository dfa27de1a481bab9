// Fuzzes the WebSocket frame reader and the session loop over it.
#include "fuzz_input.hpp"

#include "httpserver/WebSocket.hpp"

#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The session loop reports protocol errors on standard output.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzzinput::maxInput) return 0;
  fuzzinput::Feed feed(data, size);
  feed.drainReplies();
  httpserver::WebSocketCallbacks callbacks;
  callbacks.text = [](const httpserver::WebSocketSessionPtr& session, const std::string& text) {
    session->writeText(text);
  };
  callbacks.binary = [](const httpserver::WebSocketSessionPtr& session, const std::vector<uint8_t>& bytes) {
    session->writeBinary(bytes);
  };
  callbacks.pong = [](const httpserver::WebSocketSessionPtr&, const std::vector<uint8_t>&) {};
  httpserver::WebSocketLimits limits;
  limits.maxFrameBytes = 16 * 1024;
  limits.maxMessageBytes = 24 * 1024;
  httpserver::runWebSocketSession(feed.socket, callbacks, limits);
  return 0;
}
