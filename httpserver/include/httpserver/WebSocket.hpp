// WebSocket upgrade and sessions on top of the HTTP server.
#pragma once

#include "httpserver/HttpResponse.hpp"
#include "httpserver/Limits.hpp"
#include "httpserver/MemoryBudget.hpp"
#include "httpserver/Socket.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace httpserver {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
  enum class OpCode : uint8_t { continue_ = 0x0, close = 0x8, ping = 0x9, pong = 0xA, text = 0x1, binary = 0x2 };
  static std::optional<OpCode> opCodeFromRaw(uint8_t raw);

  // Thrown inside the session loop when the client's close frame arrives.
  struct Control {
    enum class Kind { close } kind = Kind::close;
  };

  class WsError : public std::runtime_error {
  public:
    enum class Kind { unknownOpCode, unMaskedFrame, protocolError, invalidUTF8, messageTooBig };
    WsError(Kind kind, std::string message);
    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // Prefix of the session's log line and close status code of this error.
    const char* prefix() const noexcept;
    uint16_t closeCode() const noexcept;

  private:
    Kind kind_;
    std::string message_;
  };

  struct Frame {
    OpCode opcode = OpCode::close;
    bool fin = false;
    uint8_t rsv1 = 0, rsv2 = 0, rsv3 = 0;
    std::vector<uint8_t> payload;
    // The payload's share of the connection's memory budget.
    MemoryBudget::Lease lease;
  };

  // Close status codes the session sends.
  static constexpr uint16_t closeNormal = 1000;
  static constexpr uint16_t closeGoingAway = 1001;
  static constexpr uint16_t closeProtocolError = 1002;
  static constexpr uint16_t closeInvalidPayload = 1007;
  static constexpr uint16_t closeMessageTooBig = 1009;

  explicit WebSocketSession(SocketPtr socket, WebSocketLimits limits = {});
  // Sends the close frame if none was sent yet, then closes the socket.
  ~WebSocketSession();
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  const SocketPtr& socket() const noexcept { return socket_; }
  bool operator==(const WebSocketSession& other) const noexcept {
    return socket_->socketFileDescriptor() == other.socket_->socketFileDescriptor();
  }

  // Writes never throw: a failure is printed and the frame abandoned.
  // They may be called from any thread; frames never interleave.
  void writeText(const std::string& text);
  void writeBinary(std::span<const uint8_t> bytes);
  void writeFrame(std::span<const uint8_t> bytes, OpCode opcode, bool fin = true);
  // One close frame per session, carrying the status code; later calls do nothing.
  void writeCloseFrame(uint16_t statusCode = closeNormal);

  // Reads one frame; its payload takes its share of the socket's memory
  // budget as its bytes arrive (a frame that does not fit fails with
  // messageTooBig).
  Frame readFrame();

private:
  SocketPtr socket_;
  WebSocketLimits limits_;
  std::mutex writeMu_;
  bool closeSent_ = false;  // guarded by writeMu_
};

using WebSocketSessionPtr = std::shared_ptr<WebSocketSession>;

struct WebSocketCallbacks {
  std::function<void(const WebSocketSessionPtr&, const std::string&)> text;
  std::function<void(const WebSocketSessionPtr&, const std::vector<uint8_t>&)> binary;
  std::function<void(const WebSocketSessionPtr&, const std::vector<uint8_t>&)> pong;
  std::function<void(const WebSocketSessionPtr&)> connected;
  std::function<void(const WebSocketSessionPtr&)> disconnected;
};

// Route handler that upgrades the request and runs a session with the callbacks.
RouteHandler websocket(WebSocketCallbacks callbacks, WebSocketLimits limits = {});
RouteHandler websocket(
    std::function<void(const WebSocketSessionPtr&, const std::string&)> text,
    std::function<void(const WebSocketSessionPtr&, const std::vector<uint8_t>&)> binary,
    std::function<void(const WebSocketSessionPtr&, const std::vector<uint8_t>&)> pong,
    std::function<void(const WebSocketSessionPtr&)> connected = nullptr,
    std::function<void(const WebSocketSessionPtr&)> disconnected = nullptr);

// Sec-WebSocket-Accept value of a client key.
std::string webSocketAcceptValue(const std::string& key);

// Runs the session loop on the calling thread until the session ends.
void runWebSocketSession(const SocketPtr& socket, const WebSocketCallbacks& callbacks,
                         WebSocketLimits limits = {});

} // namespace httpserver
