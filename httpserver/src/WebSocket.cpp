/*
 * Server side of WebSocket: the route handler checks the upgrade request and answers with the
 * accept value, then runWebSocketSession reads frames on the switched socket until one ends the
 * session. readFrame parses and unmasks each client frame and enforces the frame and memory-budget
 * limits, and SessionLoop reassembles fragmented messages and hands them to the callbacks.
 * Protocol faults are thrown as WsError and caught by the session loop, which maps them to a close
 * code. writeFrame sends outgoing frames under a mutex and sends nothing after a close frame.
 */
#include "httpserver/WebSocket.hpp"

#include "httpserver/Sha1.hpp"
#include "Text.hpp"

#include <algorithm>
#include <cstdio>

namespace httpserver {

namespace {

using OpCode = WebSocketSession::OpCode;
using WsError = WebSocketSession::WsError;

// These names appear in what(); the final return covers values outside the enumerators.
const char* kindName(WsError::Kind kind) {
  switch (kind) {
    case WsError::Kind::unknownOpCode: return "unknownOpCode";
    case WsError::Kind::unMaskedFrame: return "unMaskedFrame";
    case WsError::Kind::protocolError: return "protocolError";
    case WsError::Kind::invalidUTF8: return "invalidUTF8";
    case WsError::Kind::messageTooBig: return "messageTooBig";
  }
  return "unknown";
}

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushed so that each log line shows at once.
  std::fflush(stdout);
}

// Length field of a frame header (the mask flag is never set by the server).
void encodeLengthAndMaskFlag(std::string& out, uint64_t count, bool masked) {
  const uint8_t mask = masked ? 0x80 : 0;
  // Example: 100 fits in the 7-bit field; 200 writes marker 126 then 0x00 0xC8; 70000 writes
  // marker 127 then eight big-endian bytes.
  if (count < 126) {
    out.push_back(static_cast<char>(mask | count));
  } else if (count <= 0xFFFF) {
    out.push_back(static_cast<char>(mask | 126));
    out.push_back(static_cast<char>(count >> 8));
    out.push_back(static_cast<char>(count));
  } else {
    out.push_back(static_cast<char>(mask | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(count >> shift));
  }
}

// State of one session loop: the fragmented message being collected.
class SessionLoop {
public:
  // callbacks_ and limits_ refer to runWebSocketSession's arguments, which outlive the loop;
  // fragmentLease_ is tied to the socket's memory budget.
  SessionLoop(WebSocketSessionPtr session, const WebSocketCallbacks& callbacks, const WebSocketLimits& limits)
      : session_(std::move(session)),
        callbacks_(callbacks),
        limits_(limits),
        fragmentLease_(session_->socket()->memoryBudget()) {}

  void handleFrame(WebSocketSession::Frame& frame) {
    switch (frame.opcode) {
      case OpCode::continue_:
        // close doubles as "no message in progress", so a continuation with nothing to continue is
        // a protocol error.
        if (fragmentedOpCode_ == OpCode::close)
          throw WsError(WsError::Kind::protocolError, "Continuation frame without a fragmented message.");
        handleDataFrame(frame, fragmentedOpCode_);
        return;
      case OpCode::text:
      case OpCode::binary:
        // Fragments of one message are never interleaved with another.
        if (fragmentedOpCode_ != OpCode::close)
          throw WsError(WsError::Kind::protocolError, "Continuing fragmented frame cannot have an operation code.");
        handleDataFrame(frame, frame.opcode);
        return;
      case OpCode::ping:
        // A ping is answered with a pong that carries the same payload; control frames may arrive
        // between fragments and leave the fragment state alone.
        session_->writeFrame(frame.payload, OpCode::pong, true);
        return;
      case OpCode::pong:
        if (callbacks_.pong) callbacks_.pong(session_, frame.payload);
        return;
      case OpCode::close:
        checkClosePayload(frame.payload);
        // Control ends the read loop without an error, and the loop then echoes a normal close.
        throw WebSocketSession::Control{};
    }
  }

private:
  // Adds the frame's payload to the message; the message takes over the
  // frame's share of the memory budget.
  void appendFragment(WebSocketSession::Frame& frame) {
    const auto& payload = frame.payload;
    // Checked before copying; e.g. with a 1000-byte limit, 900 collected bytes plus a 200-byte
    // fragment throw messageTooBig.
    if (fragmentPayload_.size() + payload.size() > limits_.maxMessageBytes)
      throw WsError(WsError::Kind::messageTooBig, "Message exceeds " + std::to_string(limits_.maxMessageBytes) + " bytes.");
    fragmentPayload_.insert(fragmentPayload_.end(), payload.begin(), payload.end());
    fragmentLease_.absorb(frame.lease);
  }

  // A close frame is empty, or holds a status code that may be sent
  // (RFC 6455 section 7.4) and a UTF-8 reason.
  static void checkClosePayload(const std::vector<uint8_t>& payload) {
    if (payload.empty()) return;
    if (payload.size() == 1) throw WsError(WsError::Kind::protocolError, "Close frame of one byte.");
    // Big-endian: bytes 0x03 0xE8 give 1000.
    const unsigned code = static_cast<unsigned>(payload[0]) << 8 | payload[1];
    const bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                         (code >= 3000 && code <= 4999);
    if (!allowed) throw WsError(WsError::Kind::protocolError, "Close status code " + std::to_string(code) + ".");
    // The reason after the two code bytes must be UTF-8.
    if (!text::isValidUtf8(std::span(payload).subspan(2))) throw WsError(WsError::Kind::invalidUTF8, "");
  }

  // A data frame of a message of the given kind: the first, a continuation
  // or the last. Messages without a callback are followed, not collected.
  void handleDataFrame(WebSocketSession::Frame& frame, OpCode opcode) {
    // Messages with no callback still set fragmentedOpCode_, so their continuations are checked,
    // but their payload is never collected.
    const bool wanted = opcode == OpCode::text ? static_cast<bool>(callbacks_.text) : static_cast<bool>(callbacks_.binary);
    if (!frame.fin) {
      if (wanted) appendFragment(frame);
      fragmentedOpCode_ = opcode;
      return;
    }
    // The final frame ends the message even when the message is dropped.
    const bool fragmented = fragmentedOpCode_ != OpCode::close;
    fragmentedOpCode_ = OpCode::close;
    if (!wanted) return;
    if (fragmented) {
      appendFragment(frame);
      // The collected payload and its lease move into the frame, and a fresh lease and an emptied
      // vector ready the next message.
      frame.payload = std::move(fragmentPayload_);
      frame.lease = std::move(fragmentLease_);
      fragmentLease_ = MemoryBudget::Lease(session_->socket()->memoryBudget());
      fragmentPayload_.clear();
    }
    if (opcode == OpCode::binary) {
      callbacks_.binary(session_, frame.payload);
      return;
    }
    // Every byte of the text must be UTF-8, zero bytes included, and the
    // callback gets all of them.
    const std::string text(frame.payload.begin(), frame.payload.end());
    // Checked only after reassembly, so a scalar split across fragments is accepted.
    if (!text::isValidUtf8(text)) throw WsError(WsError::Kind::invalidUTF8, "");
    callbacks_.text(session_, text);
  }

  WebSocketSessionPtr session_;
  const WebSocketCallbacks& callbacks_;
  const WebSocketLimits& limits_;
  OpCode fragmentedOpCode_ = OpCode::close;  // close: no message in progress
  std::vector<uint8_t> fragmentPayload_;
  MemoryBudget::Lease fragmentLease_;  // share of fragmentPayload_
};

} // namespace

// Raw values 0x3 to 0x7 and 0xB to 0xF return nothing, which readFrame reports as unknownOpCode.
std::optional<OpCode> WebSocketSession::opCodeFromRaw(uint8_t raw) {
  switch (raw) {
    case 0x0: return OpCode::continue_;
    case 0x1: return OpCode::text;
    case 0x2: return OpCode::binary;
    case 0x8: return OpCode::close;
    case 0x9: return OpCode::ping;
    case 0xA: return OpCode::pong;
    default: return std::nullopt;
  }
}

WsError::WsError(Kind kind, std::string message)
    : std::runtime_error(std::string(kindName(kind)) + "(\"" + message + "\")"), kind_(kind), message_(std::move(message)) {}

const char* WsError::prefix() const noexcept {
  switch (kind_) {
    case Kind::unknownOpCode: return "Unknown Op Code: ";
    case Kind::unMaskedFrame: return "Unmasked frame: ";
    case Kind::protocolError: return "Protocol error: ";
    case Kind::invalidUTF8: return "Invalid UTF8 character: ";
    case Kind::messageTooBig: return "Message too big: ";
  }
  return "";
}

// Invalid UTF-8 and oversize messages get their own codes; every other kind closes as a protocol
// error.
uint16_t WsError::closeCode() const noexcept {
  switch (kind_) {
    case Kind::invalidUTF8: return closeInvalidPayload;
    case Kind::messageTooBig: return closeMessageTooBig;
    default: return closeProtocolError;
  }
}

WebSocketSession::WebSocketSession(SocketPtr socket, WebSocketLimits limits)
    : socket_(std::move(socket)), limits_(limits) {}

WebSocketSession::~WebSocketSession() {
  // If a close was already sent, writeFrame drops this one.
  writeCloseFrame(closeNormal);
  socket_->close();
}

void WebSocketSession::writeText(const std::string& text) {
  writeFrame(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), OpCode::text, true);
}

void WebSocketSession::writeBinary(std::span<const uint8_t> bytes) { writeFrame(bytes, OpCode::binary, true); }

void WebSocketSession::writeFrame(std::span<const uint8_t> bytes, OpCode opcode, bool fin) {
  std::string frame;
  // Ten extra bytes cover the largest header: two bytes plus an eight-byte length.
  frame.reserve(bytes.size() + 10);
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<uint8_t>(opcode)));
  encodeLengthAndMaskFlag(frame, bytes.size(), false);
  frame.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The frame is built outside the lock; the lock keeps whole frames from interleaving and ties
  // the closeSent_ check and set to the write.
  std::lock_guard lock(writeMu_);
  if (closeSent_) return;  // nothing may follow the close frame
  if (opcode == OpCode::close) closeSent_ = true;
  // Write failures are logged, not thrown, so the destructor and the close path keep going.
  try {
    socket_->writeUTF8(frame);
  } catch (const std::exception& e) {
    printLine(e.what());
  }
}

void WebSocketSession::writeCloseFrame(uint16_t statusCode) {
  const uint8_t payload[2] = {static_cast<uint8_t>(statusCode >> 8), static_cast<uint8_t>(statusCode)};
  writeFrame(payload, OpCode::close, true);
}

WebSocketSession::Frame WebSocketSession::readFrame() {
  Frame frame;
  const uint8_t first = socket_->read();
  frame.fin = (first & 0x80) != 0;
  frame.rsv1 = first & 0x40;
  frame.rsv2 = first & 0x20;
  frame.rsv3 = first & 0x10;
  // No extensions are negotiated, so any reserved bit fails the frame.
  if (frame.rsv1 || frame.rsv2 || frame.rsv3)
    throw WsError(WsError::Kind::protocolError, "Reserved frame bit has not been negociated.");
  const uint8_t rawOpCode = first & 0x0F;
  const auto opcode = opCodeFromRaw(rawOpCode);
  if (!opcode) throw WsError(WsError::Kind::unknownOpCode, std::to_string(rawOpCode));
  const bool control = *opcode == OpCode::close || *opcode == OpCode::ping || *opcode == OpCode::pong;
  if (!frame.fin && control) throw WsError(WsError::Kind::protocolError, "Control frames must not be fragmented.");
  frame.opcode = *opcode;

  const uint8_t second = socket_->read();
  if ((second & 0x80) == 0)
    throw WsError(WsError::Kind::unMaskedFrame, "A client must mask all frames that it sends to the server.");
  // Lengths 126 and 127 select a 2-byte or an 8-byte big-endian extended length.
  uint64_t length = second & 0x7F;
  if (length >= 126) {
    const int bytes = length == 126 ? 2 : 8;
    length = 0;
    for (int i = 0; i < bytes; ++i) length = (length << 8) | socket_->read();
  }
  // Control frames carry at most 125 bytes; refused before any is read.
  if (control && length > 125) throw WsError(WsError::Kind::protocolError, "Payload gretter than 125 octets.");
  // Checked before the mask and payload are read, so an oversize frame is refused before any of it
  // is buffered.
  if (length > limits_.maxFrameBytes)
    throw WsError(WsError::Kind::messageTooBig, "Frame of " + std::to_string(length) + " bytes exceeds " +
                                                    std::to_string(limits_.maxFrameBytes) + " bytes.");
  // The payload takes its share of the memory budget as its bytes arrive.
  frame.lease = MemoryBudget::Lease(socket_->memoryBudget());
  const auto tooBig = [length] {
    return WsError(WsError::Kind::messageTooBig,
                   "Frame of " + std::to_string(length) + " bytes exceeds the server's memory budget.");
  };
  // A budget whose limit is 0 skips this check; a frame larger than the whole budget could never
  // fit, so it fails at once.
  if (const auto& budget = socket_->memoryBudget(); budget && budget->limit() != 0 && length > budget->limit())
    throw tooBig();
  uint8_t mask[4];
  for (auto& byte : mask) byte = socket_->read();
  try {
    frame.payload = socket_->read(static_cast<size_t>(length), &frame.lease);
  } catch (const MemoryBudgetExhausted&) {
    throw tooBig();
  }
  // Unmasks in place: byte i is XORed with mask[i % 4].
  for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  return frame;
}

std::string webSocketAcceptValue(const std::string& key) {
  // The key is joined with the fixed WebSocket GUID, hashed with SHA-1 and base64-encoded; the
  // client compares the result with its own.
  return base64(sha1Bytes(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

void runWebSocketSession(const SocketPtr& socket, const WebSocketCallbacks& callbacks, WebSocketLimits limits) {
  socket->setReadTimeout(limits.idleTimeout);
  auto session = std::make_shared<WebSocketSession>(socket, limits);
  uint16_t closeCode = WebSocketSession::closeNormal;
  try {
    SessionLoop loop(session, callbacks, limits);
    if (callbacks.connected) callbacks.connected(session);
    // The loop ends only by an exception; each catch picks the close code sent below.
    for (;;) {
      auto frame = session->readFrame();
      loop.handleFrame(frame);
    }
  } catch (const WebSocketSession::Control&) {
  } catch (const WsError& error) {
    printLine(error.prefix() + std::string(error.what()));
    closeCode = error.closeCode();
  } catch (const SocketError& error) {
    printLine("Unkown error " + std::string(error.what()));
    closeCode = WebSocketSession::closeGoingAway;
  } catch (const std::exception& error) {
    // A callback failed.
    printLine("Unkown error " + std::string(error.what()));
    // A failing callback closes with 1011 instead of the going-away code used for socket errors.
    closeCode = 1011;
  }
  // For a client close this echoes the close; writeFrame drops it if a close was already sent.
  session->writeCloseFrame(closeCode);
  if (callbacks.disconnected) {
    try {
      // Errors from this callback are logged so that they do not escape the session.
      callbacks.disconnected(session);
    } catch (const std::exception& error) {
      printLine("Unkown error " + std::string(error.what()));
    }
  }
}

RouteHandler websocket(WebSocketCallbacks callbacks, WebSocketLimits limits) {
  // The callbacks are shared, not copied, by every handler and session this route makes.
  auto shared = std::make_shared<const WebSocketCallbacks>(std::move(callbacks));
  return [shared, limits](HttpRequest& request) {
    const auto headerOrUnknown = [&request](const char* name) {
      const auto it = request.headers.find(name);
      return it == request.headers.end() ? std::string("unknown") : it->second;
    };
    // Each failed check answers a bad request naming the header's value, or "unknown" when the
    // header is absent.
    if (!request.headerContainsToken("upgrade", "websocket"))
      return HttpResponse::badRequest(
          HttpResponseBody::text("Invalid value of 'Upgrade' header: " + headerOrUnknown("upgrade")));
    if (!request.headerContainsToken("connection", "upgrade"))
      return HttpResponse::badRequest(
          HttpResponseBody::text("Invalid value of 'Connection' header: " + headerOrUnknown("connection")));
    const auto key = request.headers.find("sec-websocket-key");
    if (key == request.headers.end())
      return HttpResponse::badRequest(HttpResponseBody::text("Invalid value of 'Sec-Websocket-Key' header: unknown"));
    // On success the upgrade headers are sent and the socket goes to runWebSocketSession with this
    // route's callbacks and limits.
    return HttpResponse::switchProtocols(
        {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", webSocketAcceptValue(key->second)}},
        [shared, limits](const SocketPtr& socket) { runWebSocketSession(socket, *shared, limits); });
  };
}

RouteHandler websocket(std::function<void(const WebSocketSessionPtr&, const std::string&)> text,
                       std::function<void(const WebSocketSessionPtr&, const std::vector<uint8_t>&)> binary,
                       std::function<void(const WebSocketSessionPtr&, const std::vector<uint8_t>&)> pong,
                       std::function<void(const WebSocketSessionPtr&)> connected,
                       std::function<void(const WebSocketSessionPtr&)> disconnected) {
  // Limits are left to the other overload's default argument.
  return websocket(WebSocketCallbacks{std::move(text), std::move(binary), std::move(pong), std::move(connected),
                                      std::move(disconnected)});
}

} // namespace httpserver
