/*
 * Implements the test helpers: blocking sends that retry until every byte is out, reads bounded by
 * a steady-clock deadline, a socket pair and a loopback TCP client built on them, a child-process
 * runner that collects both output streams, and a body writer that gathers a response's body into
 * a string. Every read path goes through receiveSome, so each one times out instead of hanging a
 * test.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Loops because send may accept fewer bytes than asked. MSG_NOSIGNAL turns writing to a closed
// peer into an error instead of SIGPIPE, and an interrupted call is retried.
void sendAll(int fd, const char* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A result of zero, or a failure other than EINTR, throws with the errno text.
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    sent += static_cast<size_t>(n);
  }
}

// Reads some bytes with a deadline; 0 at end of stream.
ssize_t receiveSome(int fd, char* buffer, size_t size, std::chrono::steady_clock::time_point end) {
  for (;;) {
    // The time left is recomputed on each pass, so retries after EINTR or an empty poll never
    // extend the deadline; less than 1 ms left counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("receive: deadline passed");
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A poll that times out loops back, so the deadline check above throws.
    if (rc == 0) continue;
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset connection is reported like an orderly end of stream.
    if (n < 0 && errno == ECONNRESET) return 0;
    if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
    return n;
  }
}

std::chrono::steady_clock::time_point deadlineIn(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

} // namespace

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

SocketPair::SocketPair() {
  int fds[2];
  // fds[0] goes to the Socket under test and fds[1] stays raw; CLOEXEC keeps both out of processes
  // started by run.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  server = std::make_shared<httpserver::Socket>(fds[0]);
  peer = fds[1];
}

// Only the raw end is closed here; the other end is held by the Socket object.
SocketPair::~SocketPair() { ::close(peer); }

void SocketPair::send(const std::string& bytes) const { sendAll(peer, bytes.data(), bytes.size()); }

void SocketPair::closePeerWrite() const { ::shutdown(peer, SHUT_WR); }

std::string SocketPair::receiveAll(std::chrono::milliseconds deadline) const {
  std::string out;
  char buffer[4096];
  const auto end = deadlineIn(deadline);
  while (const ssize_t n = receiveSome(peer, buffer, sizeof buffer, end)) out.append(buffer, static_cast<size_t>(n));
  return out;
}

Client::Client(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is closed before throwing because a constructor that throws never runs the
  // destructor.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

Client::~Client() { ::close(fd_); }

void Client::send(const std::string& bytes) const { sendAll(fd_, bytes.data(), bytes.size()); }

void Client::send(const std::vector<uint8_t>& bytes) const {
  sendAll(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string Client::receive(size_t n) const {
  std::string out(n, '\0');
  size_t got = 0;
  // One 10-second deadline covers the whole call, not each chunk.
  const auto end = deadlineIn(std::chrono::seconds(10));
  while (got < n) {
    const ssize_t k = receiveSome(fd_, out.data() + got, n - got, end);
    if (k == 0) throw std::runtime_error("receive: end of stream after " + std::to_string(got) + " bytes");
    got += static_cast<size_t>(k);
  }
  return out;
}

std::string Client::receiveHead() const {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) head += receive(1);
  return head;
}

std::string Client::receiveUntilClosed() const {
  std::string out;
  char buffer[4096];
  const auto end = deadlineIn(std::chrono::seconds(10));
  while (const ssize_t n = receiveSome(fd_, buffer, sizeof buffer, end)) out.append(buffer, static_cast<size_t>(n));
  return out;
}

bool Client::closedByServer() const {
  try {
    char byte;
    // A data byte within 5 s means the connection is still open, and that byte is consumed; a
    // deadline or an error also yields false.
    return receiveSome(fd_, &byte, 1, deadlineIn(std::chrono::seconds(5))) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void LoopbackServer::start() {
  server.listenAddressIPv4 = "127.0.0.1";
  // Port 0 lets the system choose, so the port is read back only after start.
  server.start(0, true);
  port = server.port();
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

CommandResult run(const std::vector<std::string>& argv, std::chrono::seconds deadline) {
  int out[2], err[2];
  // Both pipes are close-on-exec; the dup2 actions give the child copies on descriptors 1 and 2
  // that do not carry that flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // After the spawn the parent drops its write ends, so each read end reports end of file once the
  // child side has closed its copies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  CommandResult result;
  // On spawn failure exitCode stays -1 and errors holds the reason.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.errors = "spawn failed: " + std::string(std::strerror(rc));
    return result;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Both pipes are drained together so the child cannot stall on a full pipe while the other one
  // is being waited on.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // At the deadline the child is killed and the loop left; waitpid below still reaps it.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Interrupted polls and timeouts go back to the deadline check.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so a closed pipe is read once more, yielding 0, and then dropped.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.output : result.errors).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, including the SIGKILL above, reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void StringBodyWriter::writeFile(httpserver::File& file) {
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    // Reads 4096-byte chunks until one comes back short, so a file whose size is a multiple of
    // 4096 ends with a read of 0 bytes.
    const auto n = file.read(buffer);
    text.append(buffer.begin(), buffer.begin() + n);
    if (n < static_cast<int64_t>(buffer.size())) return;
  }
}

std::string bodyOf(const httpserver::HttpResponse& response) {
  StringBodyWriter writer;
  // A response without a body writer gives an empty string.
  if (const auto content = response.bodyContent(); content.writer) content.writer(writer);
  return writer.text;
}

} // namespace testsupport
