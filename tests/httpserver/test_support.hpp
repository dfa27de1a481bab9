// Helpers of the server library's tests: socket pairs, loopback clients and
// running curl.
#pragma once

#include "httpserver/HttpServer.hpp"
#include "httpserver/Socket.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A connected pair: `server` is a httpserver::Socket, `peer` a raw descriptor
// the test writes to and reads from.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  std::shared_ptr<httpserver::Socket> server;
  int peer = -1;
  void send(const std::string& bytes) const;
  void closePeerWrite() const;
  // Reads what the server side wrote until it closes (or the deadline passes).
  std::string receiveAll(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
};

// A blocking client connected to 127.0.0.1:port, with a deadline on every read.
class Client {
public:
  explicit Client(uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void send(const std::string& bytes) const;
  void send(const std::vector<uint8_t>& bytes) const;
  // Exactly n bytes; throws on end of stream or deadline.
  std::string receive(size_t n) const;
  // One HTTP response head (up to the blank line).
  std::string receiveHead() const;
  // Everything until the server closes; throws on deadline.
  std::string receiveUntilClosed() const;
  // Whether the server closed the connection (end of stream within the deadline).
  bool closedByServer() const;
  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

// A server on 127.0.0.1 with a system-chosen port, stopped on destruction.
struct LoopbackServer {
  httpserver::HttpServer server;
  uint16_t port = 0;
  void start();
  std::string url(const std::string& path) const;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs a program with arguments (no shell), with a deadline.
CommandResult run(const std::vector<std::string>& argv, std::chrono::seconds deadline = std::chrono::seconds(20));

// Waits until the condition holds or the deadline passes.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    struct timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return condition();
}

std::vector<uint8_t> bytes(const std::string& s);

// Collects what a response's body writer writes (files read whole).
class StringBodyWriter : public httpserver::HttpResponseBodyWriter {
public:
  std::string text;
  void writeFile(httpserver::File& file) override;
  void writeBytes(const std::vector<uint8_t>& bytes) override { text.append(bytes.begin(), bytes.end()); }
  void writeByteSlice(std::span<const uint8_t> bytes) override { text.append(bytes.begin(), bytes.end()); }
  void writeData(std::string_view data) override { text.append(data); }
};

// The body of a response, written on the calling thread.
std::string bodyOf(const httpserver::HttpResponse& response);

} // namespace testsupport
