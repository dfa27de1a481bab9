// One connected or listening TCP socket.
#pragma once

#include "httpserver/Files.hpp"
#include "httpserver/MemoryBudget.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

class SocketError : public std::runtime_error {
public:
  enum class Kind {
    socketCreationFailed,
    socketSettingReUseAddrFailed,
    bindFailed,
    listenFailed,
    writeFailed,
    getPeerNameFailed,
    getNameInfoFailed,
    acceptFailed,
    recvFailed,
    getSockNameFailed,
    convertingPeerNameFailed,
  };
  SocketError(Kind kind, std::string message);
  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The system error number behind the failure (0 when there is none).
  int systemError() const noexcept { return systemError_; }
  void setSystemError(int code) noexcept { systemError_ = code; }

private:
  Kind kind_;
  std::string message_;
  int systemError_ = 0;
};

const char* toString(SocketError::Kind kind);

// A line longer than the reader allows.
class LineTooLongError : public std::runtime_error {
public:
  LineTooLongError() : std::runtime_error("line too long") {}
};

// The memory budget could not give what a read needed.
class MemoryBudgetExhausted : public std::runtime_error {
public:
  MemoryBudgetExhausted() : std::runtime_error("memory budget exhausted") {}
};

// A stream socket. It is shared (std::shared_ptr) between the connection
// loop, the server's set of open sockets and WebSocket sessions.
//
// close() shuts the connection down, which wakes any thread blocked on it and
// makes every later read or write fail; the descriptor itself is released only
// when the last owner drops the object, so no operation can ever reach a
// descriptor number that the system has handed out again.
//
// Reads are buffered and are meant for the one thread that serves the
// connection; writes and close() may come from any thread.
class Socket {
public:
  explicit Socket(int fileDescriptor);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int socketFileDescriptor() const noexcept { return fd_; }
  bool isShutdown() const noexcept { return shutdown_.load(std::memory_order_acquire); }

  void close() noexcept;
  // Ends the connection after an answer the client may still be sending
  // into: stops writing, reads and drops what arrives for at most `linger`
  // or `maxBytes`, then closes. Closing with unread bytes would reset the
  // connection, and the reset can destroy the answer before the client reads it.
  void lingeringClose(std::chrono::milliseconds linger, size_t maxBytes) noexcept;

  static std::shared_ptr<Socket> tcpSocketForListen(uint16_t port, bool forceIPv4 = false,
                                                    int32_t maxPendingConnection = SOMAXCONN_DEFAULT,
                                                    const std::optional<std::string>& listenAddress = std::nullopt);
  std::shared_ptr<Socket> acceptClientSocket();

  uint16_t port() const;
  bool isIPv4() const;
  std::string peername() const;

  // Deadlines of single reads and writes (SO_RCVTIMEO / SO_SNDTIMEO); zero
  // means no limit.
  void setReadTimeout(std::chrono::milliseconds timeout);
  void setWriteTimeout(std::chrono::milliseconds timeout);
  void setNoDelay();

  // Deadline over several reads (a whole request head, a whole body). The
  // socket only records it, with the moment it was set: the server's
  // watchdog ends the reads of a socket whose deadline has passed
  // (expireReads), which makes the blocked read fail. A zero duration records
  // the moment without a deadline; clearReadDeadline forgets both.
  // What the reads under a deadline are for: a request head (a server at
  // its connection limit may close such a connection to make room) or a body.
  enum class ReadWait : uint8_t { head, body };
  void setReadDeadline(std::chrono::milliseconds fromNow, ReadWait wait = ReadWait::head) noexcept;
  void clearReadDeadline() noexcept;
  ReadWait readWait() const noexcept { return readWait_.load(std::memory_order_relaxed); }
  // Steady-clock nanoseconds of the deadline and of when it was set (0: none).
  int64_t readDeadline() const noexcept { return readDeadline_.load(std::memory_order_relaxed); }
  int64_t readDeadlineSetAt() const noexcept { return readDeadlineSetAt_.load(std::memory_order_relaxed); }
  // Shuts the reading side down (blocked and later reads fail) and marks the
  // socket as timed out; writes still work.
  void expireReads() noexcept;
  bool readsExpired() const noexcept { return readsExpired_.load(std::memory_order_acquire); }

  // Budget that bodies and frames read from this socket count against (none:
  // unlimited). Set by the server before the connection is served.
  void setMemoryBudget(std::shared_ptr<MemoryBudget> budget) { memoryBudget_ = std::move(budget); }
  const std::shared_ptr<MemoryBudget>& memoryBudget() const noexcept { return memoryBudget_; }

  void writeUTF8(std::string_view text);
  void writeUInt8(std::span<const uint8_t> bytes);
  void writeData(std::string_view data) { writeBuffer(data.data(), data.size()); }
  void writeBuffer(const void* pointer, size_t length);
  // Sends the whole file from its first byte, whatever the stream's position.
  void writeFile(File& file);

  uint8_t read();
  // Exactly length bytes. Memory grows with the bytes that arrive, never
  // ahead of them by more than what has arrived (or 16 KiB). With a lease,
  // each step of growth is taken from its budget first; a step that does not
  // fit throws MemoryBudgetExhausted.
  std::vector<uint8_t> read(size_t length, MemoryBudget::Lease* lease = nullptr);
  // One line up to a line feed, without the line feed and a carriage return
  // just before it. Every other byte is kept: bytes below 0x80 as they are
  // (control bytes included, for the caller to judge), bytes from 0x80 as the
  // character of that code point (Latin-1), as UTF-8 text.
  // maxLength bounds the bytes taken for the line (0: no bound); a longer line
  // throws LineTooLongError.
  std::string readLine(size_t maxLength = 0);
  // Bytes received so far; the server reads it from other threads to judge
  // how fast a client sends.
  uint64_t bytesReceived() const noexcept { return bytesReceived_.load(std::memory_order_relaxed); }
  // Bytes received since the read deadline was last set.
  uint64_t bytesSinceReadDeadline() const noexcept {
    const uint64_t now = bytesReceived(), then = bytesAtDeadline_.load(std::memory_order_relaxed);
    return now > then ? now - then : 0;
  }

  static constexpr int32_t SOMAXCONN_DEFAULT = 128;

private:
  void fill();
  // Up to size bytes from the buffer or one receive; never 0.
  size_t readSome(uint8_t* out, size_t size);

  const int fd_;
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> readsExpired_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> readDeadlineSetAt_{0};
  std::atomic<ReadWait> readWait_{ReadWait::head};
  std::shared_ptr<MemoryBudget> memoryBudget_;
  // Read buffer, used only by the thread that reads the connection.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferStart_ = 0;
  size_t bufferEnd_ = 0;
  std::atomic<uint64_t> bytesReceived_{0};   // written by the reading thread alone
  std::atomic<uint64_t> bytesAtDeadline_{0};
};

using SocketPtr = std::shared_ptr<Socket>;

} // namespace httpserver
