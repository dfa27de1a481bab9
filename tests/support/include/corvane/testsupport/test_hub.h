// A loopback hub for the hub client's tests and benchmarks.
//
// It listens on 127.0.0.1 (port 0) and speaks the hub's side of the
// exchange: the negotiate POST (a default reply with both transports, or
// scripted replies), the WebSocket upgrade (checking the cookie when one is
// required), the handshake and JSON hub messages in both directions, and
// long polling (GET waits for messages, POST carries the client's, DELETE
// ends the session). Invocations are answered by a handler (by default an
// echo of the first argument; a stream sends each argument as an item).
// Faults on demand: refuse connections, accept and reset them, kill the live
// sockets (or those still waiting for their handshake reply), delay the upgrade or the handshake (and release the held ones),
// refuse N upgrades before accepting, send a burst of messages that ends in a
// close frame, a close frame and a reset, or a close message and a reset.
// Everything received is recorded, requests with the time they came.
//
//   TestHub hub;
//   auto url = hub.url();                              // http://127.0.0.1:<port>/hub
//   ... start a hub connection ...
//   hub.push({{"type", 1}, {"target", "onFileChangeNotification"}, {"arguments", {...}}});
//   EXPECT_EQ(hub.receivedMessages().size(), 2u);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::testsupport {

// The hub call with which the service tells a room's clients of one changed
// file ("onFileChangeNotification"; `type` is the record's NotificationType).
nlohmann::json fileChangeCall(std::int64_t site, std::int64_t folder, std::int64_t file, int type);

// The hub call with which the service tells a room's clients of changed
// folders ("onFolderChangeNotification"): the record of `folder`, naming
// `targets` (its "TargetFolderIds"), `type` its NotificationType (1 made,
// 2 renamed or moved, 3 removed). Every key of the record is there: a client
// refuses a record that lacks one.
nlohmann::json folderChangeCall(std::int64_t folder, const std::vector<std::int64_t>& targets, int type);

class TestHub {
 public:
  using Json = nlohmann::json;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Options {
    std::string path = "/hub";
    // When set, a WebSocket upgrade without exactly this "Cookie" is refused with 401.
    std::optional<std::string> requiredCookie;
    // How long a long-polling GET is held without messages before an empty 200.
    std::chrono::milliseconds pollTimeout{1000};
  };

  struct Request {
    std::string method;
    std::string target;  // path and query
    std::string path;
    Headers headers;
    std::string body;
    std::chrono::steady_clock::time_point time;  // when it was read
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> queryValue(std::string_view name) const;
  };

  struct HttpReply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering
  };

  // A received hub message and the number of the connection it came on.
  struct Message {
    int connection = 0;
    Json json;
  };

  // Messages to send back for one received invocation (type 1 or 4) or
  // cancellation (type 5): each entry is one frame, holding one or more
  // records.
  using InvocationHandler = std::function<std::vector<std::vector<Json>>(const Json& message)>;

  TestHub();
  explicit TestHub(Options options);
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:<port><path>
  std::string url() const;

  // --- behaviour ---
  // Replies to the next negotiate POSTs, in order; then the default reply.
  void scriptNegotiate(HttpReply reply);
  // Transports of the default negotiate reply (default: WebSockets and LongPolling).
  void setOfferedTransports(std::vector<std::string> transports);
  // The handshake response record, separator included (default "{}\x1e").
  void setHandshakeReply(std::string record);
  void setHandshakeDelay(std::chrono::milliseconds delay);
  void setUpgradeDelay(std::chrono::milliseconds delay);
  // Lets every upgrade that waits out its delay go on now; later ones are not delayed.
  void releaseHeldUpgrades();
  // The next `count` WebSocket upgrades are answered with `status`.
  void failUpgrades(int count, int status = 503);
  // Refused: connections are turned away (the port closes); reset: they are
  // accepted and reset at once.
  void setRefuseConnections(bool refuse);
  void setResetConnections(bool reset);
  void setInvocationHandler(InvocationHandler handler);

  // --- server to client, on every live (handshaken) connection ---
  void push(const Json& message);
  // Records sent as one frame / poll reply.
  void pushFrame(const std::vector<Json>& messages);
  // Exact bytes as one frame (for records split across frames).
  void pushRaw(std::string bytes);
  // A close message, with an error text or without.
  void sendClose(std::optional<std::string> error);
  // A WebSocket close frame with this code.
  void closeWebSockets(int code, std::string reason = {});
  // How a burst ends (see sendBurst).
  enum class Ending {
    closeFrame,             // a close frame, then the closing handshake
    closeFrameThenReset,    // a close frame, then the TCP connection is reset at once
    closeMessageThenReset,  // a close message (type 7), then a reset without any close frame
  };
  struct Burst {
    std::vector<Json> messages;  // each one frame, in order
    Ending ending = Ending::closeFrame;
    int closeCode = 1000;                   // of the close frame
    std::string closeReason;                // of the close frame
    std::optional<std::string> closeError;  // of the close message
  };
  // On every live WebSocket connection: the messages, then the ending, right
  // behind them (written as soon as the last message is).
  void sendBurst(const Burst& burst);
  // Resets every live socket without a close frame.
  void killLiveConnections();
  // Resets every WebSocket connection whose handshake has not been answered
  // (see setHandshakeDelay) without a close frame.
  void killConnectionsAwaitingHandshake();
  // Answers the held long-polling GETs with 204.
  void terminatePolls();

  // --- records ---
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view method) const;
  std::vector<std::string> handshakeRequests() const;
  std::vector<Message> receivedMessages() const;
  // Received messages of one type.
  std::vector<Message> receivedMessages(int type) const;
  int liveConnections() const;
  int handshakesCompleted() const;
  // Messages push() and pushFrame() sent, once for every live connection
  // they went to (pushRaw's bytes are not counted).
  int messagesPushed() const;
  int upgradesAccepted() const;
  // WebSocket connections that the client ended with a close frame.
  int closeFramesReceived() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::testsupport
