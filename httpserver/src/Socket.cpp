/*
 * Wraps one TCP descriptor: it creates and binds a listening socket, accepts clients, queries
 * addresses, and sends buffers or whole files until every byte has gone out. Reads go through a
 * lazily allocated 16 KiB buffer shared by read, readSome, readLine and the length-based read.
 * Failures are thrown as SocketError with the errno text and, in most paths, the code. close and
 * expireReads only shut the descriptor down, so blocked calls on other threads wake up, while the
 * destructor closes it. bufferStart_ and bufferEnd_ are plain fields, but the shutdown state and
 * read-deadline figures are atomics.
 */
#include "httpserver/Socket.hpp"

#include "Text.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace httpserver {

namespace {

// Size of the per-socket read buffer, and also the request size from which readSome receives
// straight into the caller's memory.
constexpr size_t readBufferSize = 16 * 1024;

[[noreturn]] void raise(SocketError::Kind kind, int code) {
  SocketError error(kind, Errno::description(code));
  error.setSystemError(code);
  throw error;
}

// errno is saved before close, which could overwrite it.
[[noreturn]] void raiseClosing(SocketError::Kind kind, int fd) {
  const int code = errno;
  ::close(fd);
  raise(kind, code);
}

// sendfile takes no MSG_NOSIGNAL: SIGPIPE is blocked on the calling thread
// while it runs, and one that it raised is taken off the thread before the
// mask is restored.
class SigPipeGuard {
public:
  // Records whether a SIGPIPE was already pending before blocking it, so the destructor never
  // swallows a signal that sendfile did not cause.
  SigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigPipeGuard() {
    if (raised_ && !alreadyPending_) {
      const timespec zero{0, 0};
      // A zero timeout makes sigtimedwait take the pending SIGPIPE without waiting; the call is
      // retried only when interrupted.
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    // The mask is restored only after the signal has been taken, so the signal is not delivered on
    // unblocking.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  void noteEpipe() { raised_ = true; }

private:
  sigset_t pipe_;
  sigset_t saved_;
  bool alreadyPending_ = false;
  bool raised_ = false;
};

// Splits milliseconds into seconds and microseconds, e.g. 1500 ms becomes 1 s and 500000 µs.
timeval toTimeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

} // namespace

const char* toString(SocketError::Kind kind) {
  switch (kind) {
    case SocketError::Kind::socketCreationFailed: return "socketCreationFailed";
    case SocketError::Kind::socketSettingReUseAddrFailed: return "socketSettingReUseAddrFailed";
    case SocketError::Kind::bindFailed: return "bindFailed";
    case SocketError::Kind::listenFailed: return "listenFailed";
    case SocketError::Kind::writeFailed: return "writeFailed";
    case SocketError::Kind::getPeerNameFailed: return "getPeerNameFailed";
    case SocketError::Kind::getNameInfoFailed: return "getNameInfoFailed";
    case SocketError::Kind::acceptFailed: return "acceptFailed";
    case SocketError::Kind::recvFailed: return "recvFailed";
    case SocketError::Kind::getSockNameFailed: return "getSockNameFailed";
    case SocketError::Kind::convertingPeerNameFailed: return "convertingPeerNameFailed";
  }
  return "unknown";
}

// what() reads kind("message"), e.g. bindFailed("..."), while message_ keeps the bare text.
SocketError::SocketError(Kind kind, std::string message)
    : std::runtime_error(std::string(toString(kind)) + "(\"" + message + "\")"), kind_(kind), message_(std::move(message)) {}

Socket::Socket(int fileDescriptor) : fd_(fileDescriptor) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::close() noexcept {
  // exchange makes close run only once: a second call, or one after lingeringClose, returns at
  // once.
  if (shutdown_.exchange(true, std::memory_order_acq_rel)) return;
  // Shutting down wakes readers and accepters blocked on the descriptor; the
  // descriptor is released by the destructor, when nobody can use it any more.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Half-closes the sending side, then reads and discards incoming bytes until the linger time runs
// out, maxBytes have been dropped, the peer closes or an error occurs, and finishes with close. If
// the half-close fails, it goes straight to close.
void Socket::lingeringClose(std::chrono::milliseconds linger, size_t maxBytes) noexcept {
  if (isShutdown()) return;
  if (fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0) {
    const auto end = std::chrono::steady_clock::now() + linger;
    char scratch[4096];
    size_t dropped = 0;
    while (dropped < maxBytes) {
      // The remaining time is recomputed on every pass, so interrupted polls and partial reads do
      // not stretch the total past linger.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      // MSG_DONTWAIT keeps recv from blocking even if the readiness report was spurious; EAGAIN
      // goes back to poll.
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }
  close();
}

std::shared_ptr<Socket> Socket::tcpSocketForListen(uint16_t port, bool forceIPv4, int32_t maxPendingConnection,
                                                   const std::optional<std::string>& listenAddress) {
  // forceIPv4 picks the family for both the socket and the address built below.
  const int family = forceIPv4 ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) raise(SocketError::Kind::socketCreationFailed, errno);
  // SO_REUSEADDR lets the port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1)
    raiseClosing(SocketError::Kind::socketSettingReUseAddrFailed, fd);

  sockaddr_storage address{};
  socklen_t length;
  if (forceIPv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    if (listenAddress) ::inet_pton(AF_INET, listenAddress->c_str(), &in->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_any;
    if (listenAddress) ::inet_pton(AF_INET6, listenAddress->c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == -1)
    raiseClosing(SocketError::Kind::bindFailed, fd);
  if (::listen(fd, maxPendingConnection) == -1) raiseClosing(SocketError::Kind::listenFailed, fd);
  // From here the Socket owns the descriptor; each failure after socket creation closes it before
  // throwing.
  return std::make_shared<Socket>(fd);
}

std::shared_ptr<Socket> Socket::acceptClientSocket() {
  // After close, the descriptor is left untouched and the failure is reported as EBADF.
  if (isShutdown()) raise(SocketError::Kind::acceptFailed, EBADF);
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client == -1) raise(SocketError::Kind::acceptFailed, errno);
  // SIGPIPE never comes: every write uses MSG_NOSIGNAL.
  return std::make_shared<Socket>(client);
}

// Reads the bound address, so a socket bound to port 0 reports the port the kernel chose.
uint16_t Socket::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    raise(SocketError::Kind::getSockNameFailed, errno);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool Socket::isIPv4() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    raise(SocketError::Kind::getSockNameFailed, errno);
  return address.ss_family == AF_INET;
}

// NI_NUMERICHOST returns the address as text without any name lookup. getnameinfo errors are
// described by gai_strerror, so that exception carries no system error code.
std::string Socket::peername() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    raise(SocketError::Kind::getPeerNameFailed, errno);
  char host[NI_MAXHOST] = {};
  const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                               NI_NUMERICHOST);
  if (rc != 0) throw SocketError(SocketError::Kind::getNameInfoFailed, ::gai_strerror(rc));
  return std::string(host);
}

// Once this is set, a recv blocked longer than the timeout fails with EAGAIN, which fill and
// readSome raise as recvFailed.
void Socket::setReadTimeout(std::chrono::milliseconds timeout) {
  const timeval tv = toTimeval(timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A send that makes no progress within this time fails, and writeBuffer raises writeFailed.
void Socket::setWriteTimeout(std::chrono::milliseconds timeout) {
  const timeval tv = toTimeval(timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Disables Nagle's algorithm so small writes leave at once.
void Socket::setNoDelay() {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::writeUTF8(std::string_view text) { writeBuffer(text.data(), text.size()); }

void Socket::writeUInt8(std::span<const uint8_t> bytes) { writeBuffer(bytes.data(), bytes.size()); }

// send may take fewer bytes than offered, so it loops; MSG_NOSIGNAL turns a broken connection into
// an EPIPE error instead of a signal, and a zero return is reported as EPIPE too. An empty write
// returns before the shutdown check.
void Socket::writeBuffer(const void* pointer, size_t length) {
  if (length == 0) return;
  if (isShutdown()) raise(SocketError::Kind::writeFailed, EPIPE);
  const auto* bytes = static_cast<const uint8_t*>(pointer);
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) raise(SocketError::Kind::writeFailed, n == 0 ? EPIPE : errno);
    sent += static_cast<size_t>(n);
  }
}

void Socket::writeFile(File& file) {
  if (isShutdown()) raise(SocketError::Kind::writeFailed, EPIPE);
  // The size comes from fstat once, and sending starts at byte 0 whatever the stream's position;
  // sendfile advances the local offset, not the file's.
  const int fileFd = ::fileno(file.pointer());
  struct stat status{};
  if (::fstat(fileFd, &status) != 0) {
    const int code = errno;
    throw SocketError(SocketError::Kind::writeFailed, "sendfile: " + Errno::description(code));
  }
  // sendfile moves at most about 2 GiB per call and may stop short: loop
  // until the whole file has gone out.
  off_t offset = 0;
  // The guard spans the loop and the throw, so the mask is also restored during unwinding.
  SigPipeGuard guard;
  while (offset < status.st_size) {
    const ssize_t n = ::sendfile(fd_, fileFd, &offset, static_cast<size_t>(status.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      // Only EPIPE marks a SIGPIPE as raised for the guard to take.
      if (code == EPIPE) guard.noteEpipe();
      SocketError error(SocketError::Kind::writeFailed, "sendfile: " + Errno::description(code));
      error.setSystemError(code);
      throw error;
    }
    if (n == 0) break;  // the file shrank while being sent
  }
}

// Called only when the buffer is empty, since it overwrites from position 0. A zero-byte recv,
// meaning the peer closed, is reported as ECONNRESET.
void Socket::fill() {
  // Not zeroed: the pages of an idle connection's buffer stay untouched
  // until bytes arrive.
  if (!buffer_) buffer_.reset(new uint8_t[readBufferSize]);
  if (isShutdown()) raise(SocketError::Kind::recvFailed, ECONNABORTED);
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer_.get(), readBufferSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise(SocketError::Kind::recvFailed, errno);
    if (n == 0) raise(SocketError::Kind::recvFailed, ECONNRESET);
    bufferStart_ = 0;
    bufferEnd_ = static_cast<size_t>(n);
    bytesReceived_.store(bytesReceived_.load(std::memory_order_relaxed) + static_cast<uint64_t>(n),
                         std::memory_order_relaxed);
    return;
  }
}

// Blocks only when every buffered byte has been consumed.
uint8_t Socket::read() {
  if (bufferStart_ == bufferEnd_) fill();
  return buffer_[bufferStart_++];
}

// Returns buffered bytes first, at most size of them, and blocks only when none are left; e.g. 100
// buffered bytes and a size of 500 return 100 without a recv.
size_t Socket::readSome(uint8_t* out, size_t size) {
  if (bufferStart_ == bufferEnd_) {
    // Large remainders go straight to the caller.
    if (size < readBufferSize) {
      fill();
    } else {
      // The direct receive bypasses the buffer, so bytesReceived_ is counted here as well.
      if (isShutdown()) raise(SocketError::Kind::recvFailed, ECONNABORTED);
      for (;;) {
        const ssize_t n = ::recv(fd_, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raise(SocketError::Kind::recvFailed, errno);
        if (n == 0) raise(SocketError::Kind::recvFailed, ECONNRESET);
        bytesReceived_.store(bytesReceived_.load(std::memory_order_relaxed) + static_cast<uint64_t>(n),
                         std::memory_order_relaxed);
        return static_cast<size_t>(n);
      }
    }
  }
  const size_t take = std::min(size, bufferEnd_ - bufferStart_);
  std::memcpy(out, buffer_.get() + bufferStart_, take);
  bufferStart_ += take;
  return take;
}

std::vector<uint8_t> Socket::read(size_t length, MemoryBudget::Lease* lease) {
  // The announced length is the client's word only: the result grows by
  // doubling as bytes arrive, so a client that announces much and sends
  // little never makes the server allocate (or zero) what it did not send,
  // nor take from the budget what other connections could use.
  constexpr size_t firstStep = readBufferSize;
  std::vector<uint8_t> result;
  size_t filled = 0;
  while (filled < length) {
    if (filled == result.size()) {
      // Example for length 100000: the vector grows to 16384, 32768, 65536 and then 100000, asking
      // the lease for 16384, 16384, 32768 and 34464 bytes, which add up to exactly the length. A
      // length of 0 returns an empty vector without reading.
      const size_t next = std::min(length, std::max(firstStep, 2 * filled));
      // When the budget refuses, the bytes already granted stay in the caller's lease.
      if (lease && !lease->grow(next - result.size())) throw MemoryBudgetExhausted();
      result.resize(next);
    }
    // readSome may return fewer bytes than asked, so the vector grows again only once it is full.
    filled += readSome(result.data() + filled, result.size() - filled);
  }
  return result;
}

// Stores the wait kind, the bytes received so far, the time the deadline was set and the absolute
// deadline in steady-clock nanoseconds; a non-positive fromNow stores 0, the same value
// clearReadDeadline writes.
void Socket::setReadDeadline(std::chrono::milliseconds fromNow, ReadWait wait) noexcept {
  readWait_.store(wait, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  bytesAtDeadline_.store(bytesReceived_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  readDeadlineSetAt_.store(now, std::memory_order_relaxed);
  // E.g. fromNow = 5000 ms stores now + 5000000000 ns.
  readDeadline_.store(fromNow.count() > 0 ? now + std::chrono::duration_cast<std::chrono::nanoseconds>(fromNow).count() : 0,
                      std::memory_order_relaxed);
}

void Socket::clearReadDeadline() noexcept {
  readDeadline_.store(0, std::memory_order_relaxed);
  readDeadlineSetAt_.store(0, std::memory_order_relaxed);
}

// Shuts only the receiving side, and only once; a reader woken this way sees end of stream, which
// fill reports as ECONNRESET, while writes can still go out.
void Socket::expireReads() noexcept {
  if (readsExpired_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

// maxLength counts the raw bytes before the line feed, CR included, and 0 means no limit. It is
// checked across refills before the bytes are appended, so a line of maxLength bytes passes and
// one byte more throws LineTooLongError.
std::string Socket::readLine(size_t maxLength) {
  std::string line;
  size_t taken = 0;
  for (;;) {
    if (bufferStart_ == bufferEnd_) fill();
    // Scan the buffered bytes up to the line feed.
    const uint8_t* begin = buffer_.get() + bufferStart_;
    const uint8_t* end = buffer_.get() + bufferEnd_;
    const void* lf = std::memchr(begin, '\n', static_cast<size_t>(end - begin));
    const uint8_t* stop = lf ? static_cast<const uint8_t*>(lf) : end;
    taken += static_cast<size_t>(stop - begin);
    if (maxLength != 0 && taken > maxLength) throw LineTooLongError();
    for (const uint8_t* p = begin; p != stop; ++p) {
      // Bytes from 0x80 up go through text::appendUtf8 instead of being copied as they are.
      if (*p >= 0x80) {
        text::appendUtf8(line, *p);
      } else {
        line.push_back(static_cast<char>(*p));
      }
    }
    // Moves past the scanned bytes; without a line feed, the loop refills and keeps appending to
    // the same line.
    bufferStart_ = static_cast<size_t>(stop - buffer_.get());
    if (lf) {
      ++bufferStart_;
      // The line ends in LF or CR LF; a CR anywhere else stays in the line
      // for the reader to refuse.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

} // namespace httpserver
