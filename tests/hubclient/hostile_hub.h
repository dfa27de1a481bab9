// A hub that misbehaves in one way at a time, for the client's defences
// against hostile servers. It listens on 127.0.0.1 (port 0) and is built on
// the service double's scripted replies, which answer any path and can
// trickle a body, hold it back or send it without a length; large bodies are
// shared, never copied per reply. The handshake's misbehaviours are the test
// hub's (TestHub::setHandshakeReply, setHandshakeDelay,
// killConnectionsAwaitingHandshake).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/testsupport/service_double.h"

namespace hubclient::testing {

class HostileHub {
 public:
  using Reply = corvane::testsupport::Reply;
  using RecordedRequest = corvane::testsupport::RecordedRequest;

  // http://127.0.0.1:<port>/hub
  std::string url() const { return service_.origin() + "/hub"; }

  // Every negotiate is answered with a redirect to this very hub (a new
  // access token each time); with `times` >= 0 only that many, after which
  // negotiates are never answered.
  void redirectNegotiateToSelf(int times = -1) {
    service_.script(isNegotiate(), Reply::json(200, {{"url", url()}, {"accessToken", "again"}}), times);
    if (times >= 0) service_.script(isNegotiate(), Reply::unanswered(), -1);
  }

  // The negotiate reply is a usable one, one byte every `pause`, long enough
  // to outlast any test.
  void trickleNegotiate(std::chrono::milliseconds pause) {
    Reply reply = Reply::text(200, usableNegotiateReply() + std::string(1'000'000, ' '));
    reply.streamChunkSize = 1;
    reply.streamPause = pause;
    service_.script(isNegotiate(), reply, -1);
  }

  // The negotiate reply is `body`, with or without a Content-Length.
  void hugeNegotiate(std::shared_ptr<const std::string> body, bool announced) {
    Reply reply;
    reply.sharedBody = std::move(body);
    reply.omitContentLength = !announced;
    service_.script(isNegotiate(), reply, -1);
  }

  // Long polling with connection token "t": the first poll opens the
  // transport, the next is answered with `body` (with or without a
  // Content-Length), later ones are never answered; a DELETE gets 202.
  void hugePoll(std::shared_ptr<const std::string> body, bool announced) {
    auto isPoll = [](const RecordedRequest& r) { return r.method == "GET" && r.path == "/hub"; };
    service_.script(isPoll, Reply::text(200, ""));
    Reply reply;
    reply.sharedBody = std::move(body);
    reply.omitContentLength = !announced;
    service_.script(isPoll, reply);
    service_.script(isPoll, Reply::unanswered(), -1);
    service_.script([](const RecordedRequest& r) { return r.method == "DELETE" && r.path == "/hub"; },
                    Reply::text(202, ""), -1);
  }

  std::size_t negotiates() const { return service_.requests("POST", "/hub/negotiate").size(); }
  std::size_t polls() const { return service_.requests("GET", "/hub").size(); }
  std::size_t deletes() const { return service_.requests("DELETE", "/hub").size(); }

  // A body of `size` bytes that is not JSON.
  static std::shared_ptr<const std::string> filler(std::size_t size) {
    return std::make_shared<const std::string>(size, 'x');
  }

 private:
  static corvane::testsupport::Matcher isNegotiate() {
    return [](const RecordedRequest& r) { return r.method == "POST" && r.path == "/hub/negotiate"; };
  }
  static std::string usableNegotiateReply() {
    return nlohmann::json{{"connectionId", "a"},
                          {"connectionToken", "t"},
                          {"negotiateVersion", 1},
                          {"availableTransports", {{{"transport", "WebSockets"}, {"transferFormats", {"Text"}}}}}}
        .dump();
  }

  corvane::testsupport::ServiceDouble service_;
};

}  // namespace hubclient::testing
