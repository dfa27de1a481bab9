/*
 * Tests the WebSocket support end to end. A loopback server routes GET /ws to the websocket
 * handler, and a raw Client performs the upgrade, sends frames built by maskedFrame and parses the
 * server's frames with readFrame. Callbacks run on the connection's thread and report into a
 * Recorder that the test thread waits on. Most tests end by reading the server's close frame and
 * checking that both the connection and the session end. The cases cover length fields, fragments,
 * control frames, protocol and UTF-8 errors, close codes, size limits, the server-wide memory
 * budget, and a session used directly over a socket pair.
 */
#include "httpserver/WebSocket.hpp"
#include "httpserver/HttpServer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <sys/socket.h>

using namespace httpserver;
using testsupport::Client;
using testsupport::LoopbackServer;
using OpCode = WebSocketSession::OpCode;

namespace {

// Holds one frame read from the server: its first header byte, the 7-bit length field of the
// second byte, and the payload.
struct ReceivedFrame {
  uint8_t first = 0;
  uint8_t lengthMarker = 0;  // 0..125, 126 or 127
  std::string payload;
  // The top bit of the first byte is FIN and its low four bits are the opcode.
  bool fin() const { return first & 0x80; }
  uint8_t opcode() const { return first & 0x0F; }
  // The close status is the first two payload bytes, big-endian, so 0x03 0xE8 gives 1000; a
  // payload shorter than two bytes gives 0.
  uint16_t closeCode() const {
    return payload.size() >= 2 ? static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1])) : 0;
  }
};

// Builds a client frame. The first byte is passed through unchanged, so tests can set any FIN,
// reserved or opcode bits, and masked=false produces an unmasked frame for the server to reject.
std::string maskedFrame(uint8_t first, const std::string& payload, bool masked = true) {
  std::string frame(1, static_cast<char>(first));
  const uint8_t maskBit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  // Lengths under 126 fit the 7-bit field. Up to 65535 the field holds 126 and two big-endian
  // bytes follow; beyond that it holds 127 and eight bytes follow, so 65536 is written as 127 then
  // 00 00 00 00 00 01 00 00.
  if (n < 126) {
    frame.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<char>(n >> s));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) frame.append(key, 4);
  // Each payload byte i is XORed with key[i % 4], the masking the server must undo.
  for (size_t i = 0; i < n; ++i) frame.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return frame;
}

ReceivedFrame readFrame(const Client& client) {
  ReceivedFrame frame;
  frame.first = static_cast<uint8_t>(client.receive(1)[0]);
  frame.lengthMarker = static_cast<uint8_t>(client.receive(1)[0]);
  // With no mask bit there is also no mask key to skip before the payload.
  EXPECT_EQ(frame.lengthMarker & 0x80, 0) << "server frames are never masked";
  uint64_t length = frame.lengthMarker;
  // 126 and 127 mark a 2- or 8-byte big-endian length that replaces the 7-bit value.
  if (length >= 126) {
    const auto bytes = client.receive(length == 126 ? 2 : 8);
    length = 0;
    for (const char c : bytes) length = length << 8 | static_cast<uint8_t>(c);
  }
  frame.payload = client.receive(length);
  return frame;
}

// Records callbacks; the loop runs on the connection's thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // guarded by mu

  // Appends under the lock and wakes every waiter so each one rechecks for its event.
  void add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
    cv.notify_all();
  }
  // Waits up to 5 s for the event to appear anywhere in the list, not only as the newest entry,
  // and returns false on timeout. Because earlier events also match, tests that reconnect clear
  // the list first.
  bool waitFor(const std::string& event) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5),
                       [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

class WebSocketTest : public ::testing::Test {
protected:
  // The callbacks form a small protocol for the tests: text "echo X" is answered with text X, and
  // "size N" with N binary bytes. Binary messages are echoed back and pongs are recorded.
  void SetUp() override {
    WebSocketCallbacks callbacks;
    callbacks.text = [this](const WebSocketSessionPtr& s, const std::string& t) {
      recorder.add("text:" + t);
      if (t.rfind("echo ", 0) == 0) s->writeText(t.substr(5));
      if (t.rfind("size ", 0) == 0) s->writeBinary(std::vector<uint8_t>(std::stoul(t.substr(5)), 'b'));
    };
    callbacks.binary = [this](const WebSocketSessionPtr& s, const std::vector<uint8_t>& b) {
      recorder.add("binary:" + std::to_string(b.size()));
      s->writeBinary(b);
    };
    callbacks.pong = [this](const WebSocketSessionPtr&, const std::vector<uint8_t>& b) {
      recorder.add("pong:" + std::string(b.begin(), b.end()));
    };
    callbacks.connected = [this](const WebSocketSessionPtr&) { recorder.add("connected"); };
    callbacks.disconnected = [this](const WebSocketSessionPtr&) { recorder.add("disconnected"); };
    WebSocketLimits limits;
    // With these limits a 65536-byte frame still fits and a 70001-byte frame does not. Two
    // 60000-byte fragments each pass the frame limit but together exceed the 100000-byte message
    // limit.
    limits.maxFrameBytes = 70000;
    limits.maxMessageBytes = 100000;
    loopback.server.GET["/ws"] = websocket(std::move(callbacks), limits);
    loopback.start();
  }

  std::unique_ptr<Client> connect() {
    auto client = std::make_unique<Client>(loopback.port);
    // The Upgrade list mixes case, holds another token and a trailing space, and Connection lists
    // two tokens, so the handler must match tokens inside header lists.
    client->send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: h2c, WebSocket \r\nConnection: keep-alive, Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const auto head = client->receiveHead();
    // 34 is the length of the status line with its CRLF.
    EXPECT_EQ(head.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
    // The expected accept value is the one derived from this sample key.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Upgrade: WebSocket\r\n"), std::string::npos);
    // Waiting for the connected event makes sure the session is live before the test sends frames.
    EXPECT_TRUE(recorder.waitFor("connected"));
    return client;
  }

  // Sends a close frame and checks the session's answer and end.
  void closeAndExpect(Client& client, uint16_t code) {
    // The next frame from the server must be a close frame with the expected code.
    const auto frame = readFrame(client);
    EXPECT_EQ(frame.opcode(), 0x8);
    EXPECT_EQ(frame.closeCode(), code);
    // closedByServer reads one more byte, so any frame following the close would make it false.
    EXPECT_TRUE(client.closedByServer()) << "one close frame, then the connection ends";
    EXPECT_TRUE(recorder.waitFor("disconnected"));
  }

  LoopbackServer loopback;
  Recorder recorder;
};

} // namespace

TEST(WebSocketUpgrade, AcceptValueOfTheRfcSampleKey) {
  EXPECT_EQ(webSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketUpgrade, RefusedUpgrades) {
  // The handler is called directly, with no server or socket. The headers are checked in order,
  // Upgrade, then Connection, then the key, and a missing header shows as unknown.
  const auto handler = websocket(WebSocketCallbacks{});
  const std::pair<HeaderMap, std::string> cases[] = {
      {{}, "Invalid value of 'Upgrade' header: unknown"},
      {{{"upgrade", "h2c"}}, "Invalid value of 'Upgrade' header: h2c"},
      {{{"upgrade", "websocket"}}, "Invalid value of 'Connection' header: unknown"},
      {{{"upgrade", "websocket"}, {"connection", "close"}}, "Invalid value of 'Connection' header: close"},
      {{{"upgrade", "websocket"}, {"connection", "upgrade"}}, "Invalid value of 'Sec-Websocket-Key' header: unknown"},
  };
  for (const auto& [headers, message] : cases) {
    HttpRequest request;
    request.headers = headers;
    const auto response = handler(request);
    EXPECT_EQ(response.status(), 400);
    EXPECT_EQ(testsupport::bodyText(response), message);
  }
}

TEST_F(WebSocketTest, EchoPingAndCloseWithStatusCode) {
  struct Delegate : HttpServerIODelegate {
    std::atomic<int> switched{0};
    // Counts only calls that carry a socket, so an upgrade that passes a null socket would not add
    // to the count.
    void connectionSwitchingProtocols(const SocketPtr& socket) override { switched += socket != nullptr; }
  };
  auto delegate = std::make_shared<Delegate>();
  loopback.server.delegate = delegate;
  auto client = connect();
  EXPECT_EQ(delegate->switched, 1);
  client->send(maskedFrame(0x81, "echo hello"));
  auto frame = readFrame(*client);
  EXPECT_TRUE(frame.fin());
  EXPECT_EQ(frame.opcode(), 0x1);
  EXPECT_EQ(frame.payload, "hello");

  // 125 bytes is the largest control payload; the pong must echo it unchanged.
  const std::string ping125(125, 'p');
  client->send(maskedFrame(0x89, ping125));
  frame = readFrame(*client);
  EXPECT_EQ(frame.opcode(), 0xA);
  EXPECT_EQ(frame.payload, ping125);

  // An empty text message is still delivered, as the event "text:".
  client->send(maskedFrame(0x81, ""));
  EXPECT_TRUE(recorder.waitFor("text:"));

  // A pong nobody asked for goes to the pong callback and gets no answer.
  client->send(maskedFrame(0x8A, "unsolicited"));
  EXPECT_TRUE(recorder.waitFor("pong:unsolicited"));

  // The close payload 0x03 0xE8 is code 1000, which the session answers with 1000.
  client->send(maskedFrame(0x88, std::string("\x03\xE8", 2)));
  closeAndExpect(*client, 1000);
}

TEST_F(WebSocketTest, FramesOfEveryLengthField) {
  auto client = connect();
  // Each size sits on a boundary of the length encoding: 125 is the largest inline length, 126 the
  // smallest with a 16-bit field, 65535 its largest, and 65536 the first that needs the 64-bit
  // field.
  const std::pair<size_t, uint8_t> cases[] = {{125, 125}, {126, 126}, {65535, 126}, {65536, 127}};
  for (const auto& [size, marker] : cases) {
    client->send(maskedFrame(0x82, std::string(size, 'x')));  // echoed as binary
    const auto frame = readFrame(*client);
    EXPECT_EQ(frame.lengthMarker, marker) << size;
    EXPECT_EQ(frame.payload.size(), size);
    EXPECT_EQ(frame.payload, std::string(size, 'x'));
  }
  client->send(maskedFrame(0x88, ""));
  closeAndExpect(*client, 1000);
}

TEST_F(WebSocketTest, FragmentedMessageWithPingBetweenFragments) {
  auto client = connect();
  // Opcode 0x01 without FIN starts a text message, 0x00 continues it and 0x80 ends it. The ping
  // sent mid-message must be answered at once.
  client->send(maskedFrame(0x01, "echo one "));
  client->send(maskedFrame(0x89, "between"));
  const auto pong = readFrame(*client);
  EXPECT_EQ(pong.opcode(), 0xA);
  EXPECT_EQ(pong.payload, "between");
  client->send(maskedFrame(0x00, "two "));
  client->send(maskedFrame(0x00, "three "));
  client->send(maskedFrame(0x80, std::string("four\0kept", 9)));
  // A zero byte is text like any other: the whole message arrives.
  const auto echoed = readFrame(*client);
  // The 18 bytes of words, the zero byte and "kept" make 23 bytes; the event adds "text:echo " for
  // 33.
  EXPECT_EQ(echoed.payload, std::string("one two three four\0kept", 23));
  EXPECT_TRUE(recorder.waitFor(std::string("text:echo one two three four\0kept", 33)));
  client->send(maskedFrame(0x88, ""));
  closeAndExpect(*client, 1000);
}

TEST_F(WebSocketTest, ProtocolErrorsCloseWithTheirCode) {
  // Every case needs its own connection because each one ends the session. 1002 marks protocol
  // errors, 1007 invalid UTF-8, and 1009 sizes over the limits set in SetUp.
  const std::pair<std::string, uint16_t> cases[] = {
      {maskedFrame(0x81, "echo x", false), 1002},               // unmasked
      {maskedFrame(0xC1, "x"), 1002},                           // reserved bit
      {maskedFrame(0x83, "x"), 1002},                           // unknown opcode 3
      {maskedFrame(0x09, "x"), 1002},                           // fragmented ping
      {maskedFrame(0x89, std::string(126, 'p')), 1002},         // ping too long
      {maskedFrame(0x80, "orphan"), 1002},                      // continuation without message
      {maskedFrame(0x01, "a") + maskedFrame(0x81, "b"), 1002},  // new message inside a fragmented one
      {maskedFrame(0x81, "\xC3\x28"), 1007},                    // invalid UTF-8
      {maskedFrame(0x81, std::string("ok\0\xC3\x28", 5)), 1007},  // invalid UTF-8 after a zero byte
      {maskedFrame(0x82, std::string(70001, 'x')), 1009},       // frame over the limit
      {maskedFrame(0x02, std::string(60000, 'x')) + maskedFrame(0x80, std::string(60000, 'x')), 1009},
  };
  for (const auto& [bytes, code] : cases) {
    SCOPED_TRACE(code);
    {
      // Clearing the events before each connection keeps waitFor from matching the previous
      // connection's connected and disconnected events.
      std::lock_guard lock(recorder.mu);
      recorder.events.clear();
    }
    auto client = connect();
    client->send(bytes);
    closeAndExpect(*client, code);
  }
}

// RFC 6455 sections 5.4 and 5.5: the fragments of one message are never
// interleaved with another message, and control frames are short.
TEST_F(WebSocketTest, FragmentSequencesAndControlFrameLengths) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t code;
    const char* delivered;  // event expected before the close, or ""
  };
  // Each case lists the frames sent, the close code expected, and the one message event allowed
  // before the close. "Continuation after a complete message" shows that a complete message is
  // delivered before a later error.
  const Case cases[] = {
      {"text and binary fragments interleaved",
       maskedFrame(0x01, "ab") + maskedFrame(0x02, "\xff\xfe") + maskedFrame(0x80, "cd"), 1002, ""},
      {"new text message while one is open", maskedFrame(0x01, "ab") + maskedFrame(0x01, "cd"), 1002, ""},
      {"final text frame while a message is open", maskedFrame(0x02, "ab") + maskedFrame(0x81, "cd"), 1002, ""},
      {"new message after an empty first fragment", maskedFrame(0x01, "") + maskedFrame(0x81, "cd"), 1002, ""},
      {"continuation after a complete message", maskedFrame(0x81, "one") + maskedFrame(0x80, "two"), 1002,
       "text:one"},
      {"control frames between fragments", maskedFrame(0x01, "a") + maskedFrame(0x8A, "p") +
                                               maskedFrame(0x00, "b") + maskedFrame(0x80, "c") + maskedFrame(0x88, ""),
       1000, "text:abc"},
      {"ping of 126 bytes", maskedFrame(0x89, std::string(126, 'p')), 1002, ""},
      {"pong of 126 bytes", maskedFrame(0x8A, std::string(126, 'p')), 1002, ""},
      {"close of 126 bytes", maskedFrame(0x88, std::string("\x03\xe8", 2) + std::string(124, 'r')), 1002, ""},
      {"pong of 125 bytes", maskedFrame(0x8A, std::string(125, 'p')) + maskedFrame(0x88, ""), 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(recorder.mu);
      recorder.events.clear();
    }
    auto client = connect();
    client->send(c.bytes);
    closeAndExpect(*client, c.code);
    const auto events = recorder.snapshot();
    // delivered is a C string, so *c.delivered tests whether it is non-empty.
    const std::vector<std::string> expected =
        *c.delivered ? std::vector<std::string>{"connected", c.delivered, "disconnected"}
                     : std::vector<std::string>{"connected", "disconnected"};
    std::vector<std::string> seen;
    // Pong events are left out because two cases send pongs that the callback records.
    for (const auto& e : events)
      if (e.rfind("pong:", 0) != 0) seen.push_back(e);
    EXPECT_EQ(seen, expected);
  }
}

// RFC 6455 sections 5.5.1 and 7.4: a close frame is empty or holds a status
// code an endpoint may send, then a UTF-8 reason.
TEST_F(WebSocketTest, CloseFramesAreValidated) {
  // closeFrame puts the code in two big-endian bytes ahead of the reason.
  const auto closeFrame = [](unsigned code, const std::string& reason = "") {
    return maskedFrame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason);
  };
  // An accepted close is answered with 1000, an unacceptable code or a one-byte payload with 1002,
  // and a reason that is not valid UTF-8 with 1007.
  const std::pair<std::string, uint16_t> cases[] = {
      {maskedFrame(0x88, ""), 1000},
      {closeFrame(1000), 1000},
      {closeFrame(1001, "bye"), 1000},
      {closeFrame(1003), 1000},
      {closeFrame(1007), 1000},
      {closeFrame(1011), 1000},
      {closeFrame(1014), 1000},
      {closeFrame(3000), 1000},
      {closeFrame(4999, "\xc3\xa9t\xc3\xa9"), 1000},
      {maskedFrame(0x88, "\x03"), 1002},  // one byte
      {closeFrame(0), 1002},
      {closeFrame(999), 1002},
      {closeFrame(1004), 1002},
      {closeFrame(1005), 1002},
      {closeFrame(1006), 1002},
      {closeFrame(1015), 1002},
      {closeFrame(2999), 1002},
      {closeFrame(5000), 1002},
      {closeFrame(65535), 1002},
      {closeFrame(1000, "\xc3\x28"), 1007},
      {closeFrame(1000, "ok\xed\xa0\x80"), 1007},  // a surrogate
  };
  for (const auto& [bytes, code] : cases) {
    // The frame bytes are printed with escapes because many of them are not printable.
    SCOPED_TRACE(testing::PrintToString(bytes));
    {
      std::lock_guard lock(recorder.mu);
      recorder.events.clear();
    }
    auto client = connect();
    client->send(bytes);
    closeAndExpect(*client, code);
  }
}

TEST_F(WebSocketTest, ServerWritesLargeMessagesAndSessionCloseIsSentOnce) {
  auto client = connect();
  // 70000 exceeds 65535, so the reply must use the 64-bit length field, marker 127.
  client->send(maskedFrame(0x81, "size 70000"));
  const auto frame = readFrame(*client);
  EXPECT_EQ(frame.opcode(), 0x2);
  EXPECT_EQ(frame.lengthMarker, 127);
  EXPECT_EQ(frame.payload.size(), 70000u);
  // The client goes away without a close frame: the session ends with 1001.
  ::shutdown(client->fd(), SHUT_WR);
  closeAndExpect(*client, 1001);
}

TEST(WebSocketSession, WriteAfterCloseSendsNothingAndReadFrameDecodesMasks) {
  testsupport::SocketPair pair;
  {
    // The session is built directly on the Socket of a pair, with no server or upgrade, and lives
    // only inside this block.
    auto session = std::make_shared<WebSocketSession>(pair.server);
    pair.send(maskedFrame(0x82, "abcdef"));
    const auto frame = session->readFrame();
    EXPECT_EQ(frame.opcode, OpCode::binary);
    EXPECT_TRUE(frame.fin);
    EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), "abcdef");
    // After the first close frame, writeText and a second writeCloseFrame must send nothing.
    session->writeCloseFrame(1000);
    session->writeText("late");
    session->writeCloseFrame(1000);
  }  // destruction sends no second close frame
  // The four bytes are one close frame: 0x88 (FIN and close), length 2, and 1000 as 0x03 0xE8.
  EXPECT_EQ(pair.receiveAll(), std::string("\x88\x02\x03\xE8", 4));
}

// Frames are taken from the server's memory budget before their payload is
// read: one that does not fit closes the session with 1009 at once, without
// the server waiting for (or allocating) its payload.
TEST(WebSocketMemory, FramesBeyondTheServersBudgetCloseWith1009) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The header declares a binary frame of 4 << 20 = 4194304 bytes through the 64-bit length field.
  // That is far over the 100000-byte budget but under the 16 MiB frame limit.
  std::string header(1, static_cast<char>(0x82));
  header.push_back(static_cast<char>(0x80 | 127));
  for (int s = 56; s >= 0; s -= 8) header.push_back(static_cast<char>((uint64_t{4} << 20) >> s));
  header.append("\x12\x34\x56\x78", 4);  // mask; no payload follows
  const Case cases[] = {
      {"one frame", header},
      {"fragments", maskedFrame(0x02, std::string(60000, 'x')) + maskedFrame(0x00, std::string(60000, 'x'))},
  };
  LoopbackServer loopback;
  ServerLimits serverLimits;
  serverLimits.memoryBudgetBytes = 100000;
  loopback.server.setLimits(serverLimits);
  WebSocketCallbacks callbacks;
  callbacks.binary = [](const WebSocketSessionPtr& s, const std::vector<uint8_t>& b) { s->writeBinary(b); };
  WebSocketLimits limits;  // 16 MiB frames and messages
  loopback.server.GET["/ws"] = websocket(std::move(callbacks), limits);
  loopback.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(loopback.port);
    client.send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // This request has no version or Host header and still gets 101.
    EXPECT_EQ(client.receiveHead().substr(0, 12), "HTTP/1.1 101");
    client.send(c.bytes);
    const auto frame = readFrame(client);
    EXPECT_EQ(frame.opcode(), 0x8);
    EXPECT_EQ(frame.closeCode(), 1009);
    EXPECT_TRUE(client.closedByServer());
  }
  // A message that fits is counted once, however many frames carry it.
  Client client(loopback.port);
  client.send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(client.receiveHead().substr(0, 12), "HTTP/1.1 101");
  // 90000 bytes in two frames fit the 100000-byte budget, and the echo returns them as one
  // message.
  client.send(maskedFrame(0x02, std::string(45000, 'x')) + maskedFrame(0x80, std::string(45000, 'y')));
  const auto echoed = readFrame(client);
  EXPECT_EQ(echoed.opcode(), 0x2);
  EXPECT_EQ(echoed.payload, std::string(45000, 'x') + std::string(45000, 'y'));
  client.send(maskedFrame(0x88, ""));
  EXPECT_EQ(readFrame(client).closeCode(), 1000);
  // Polled for up to 5 s: everything the session took from the budget must be returned after the
  // close.
  EXPECT_TRUE(testsupport::waitFor([&] { return loopback.server.memoryInUse() == 0; }));
}
