// Socket I/O of the service double: reading one HTTP/1.1 request with
// Beast's parser, writing an answer, with deadlines and a stop signal.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/testsupport/service_double.h"

namespace corvane::testsupport::wire {

// Limit for a step that waits on the peer.
inline constexpr std::chrono::milliseconds kIoDeadline{30'000};

class Connection {
 public:
  // `stopFd` becomes readable when the double stops. `buffer` is the
  // worker's read buffer, reused from connection to connection.
  Connection(int fd, int stopFd, std::string& buffer) : fd_(fd), stopFd_(stopFd), buffer_(buffer) {
    buffer_.clear();
  }
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next request, or nothing when the peer closed, the deadline passed,
  // the double stopped or the request was malformed. `keepAlive` tells
  // whether the peer wants the connection kept.
  std::optional<RecordedRequest> readRequest(bool& keepAlive);

  // Writes all of `data`; false on failure, deadline or stop.
  bool writeAll(std::string_view data);

  // Waits up to `duration` without answering; false when the double stops
  // or the peer leaves first.
  bool pause(std::chrono::milliseconds duration);

  // Waits until the peer leaves or the double stops.
  void waitUntilClosed();

 private:
  // Waits for `events` on the socket; false on stop or deadline.
  bool waitFor(short events, std::chrono::milliseconds limit);

  int fd_;
  int stopFd_;
  std::string& buffer_;  // bytes read past the last request
};

// The status line and header fields of an answer.
std::string responseHead(int status, const HeaderList& headers, std::optional<std::size_t> contentLength,
                         bool keepAlive);

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);
std::string percentDecode(std::string_view text);

}  // namespace corvane::testsupport::wire
