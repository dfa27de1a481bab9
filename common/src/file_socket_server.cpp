/*
 * Runs a one-client Unix stream socket server whose socket file lives in an application-group
 * container or at a given path. Construction only fixes the path. listen creates the socket,
 * removes a stale socket file left by a server that no longer answers, then binds and listens.
 * accept replaces any earlier client with the new one, and receive reads one chunk from that
 * client. close, also run by the destructor, shuts both sockets and deletes the file only while it
 * is still a socket.
 */
#include "corvane/common/file_socket_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/common/log_sink.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/misc.h"

namespace corvane::common {
namespace {

// One recv reads at most this many bytes; a longer message needs several receive calls.
constexpr std::size_t kReceiveLimit = 1023;

// The local socket address of a path. A path longer than the address holds
// (a container folder deep in a home folder with the group identifier in its
// name easily is) is given as "/proc/self/fd/<descriptor of its folder>/<name>",
// which names the same file; the folder stays open while the address lives.
class LocalAddress {
 public:
  // After the memset, a copied path is always zero-terminated. On any failure error_ is set and
  // the address holds only its family.
  explicit LocalAddress(const std::string& path) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    if (path.empty()) {
      error_ = ENOENT;
      return;
    }
    // Strictly less, so the last byte stays the terminator: with Linux's 108-byte sun_path, a
    // 107-character path fits and a 108-character one takes the short form.
    if (path.size() < sizeof addr_.sun_path) {
      std::memcpy(addr_.sun_path, path.data(), path.size());
      return;
    }
    const std::size_t slash = path.rfind('/');
    // Without a slash there is no folder to open, and a trailing slash leaves no file name.
    if (slash == std::string::npos || slash + 1 == path.size()) {
      error_ = ENAMETOOLONG;
      return;
    }
    // A path such as "/name" keeps "/" as its folder rather than an empty string.
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    // O_PATH opens the folder only as a handle to name it through, without reading its entries.
    folderFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) {
      error_ = errno;
      return;
    }
    // substr(slash) keeps the leading slash: descriptor 7 and ".../socket_X.sock" give
    // "/proc/self/fd/7/socket_X.sock".
    const std::string shortPath = "/proc/self/fd/" + std::to_string(folderFd_) + path.substr(slash);
    if (shortPath.size() >= sizeof addr_.sun_path) {
      error_ = ENAMETOOLONG;
      return;
    }
    std::memcpy(addr_.sun_path, shortPath.data(), shortPath.size());
  }
  ~LocalAddress() {
    if (folderFd_ >= 0) ::close(folderFd_);
  }
  LocalAddress(const LocalAddress&) = delete;
  LocalAddress& operator=(const LocalAddress&) = delete;

  // 0, or the errno value of why the path has no address.
  int error() const { return error_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  static constexpr socklen_t size() { return sizeof(sockaddr_un); }
  // The path as the address gives it (short or not).
  const char* path() const { return addr_.sun_path; }

 private:
  sockaddr_un addr_;
  int folderFd_ = -1;
  int error_ = 0;
};

// lstat, so a symbolic link to a socket does not count as one.
bool isSocketFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file that nobody listens on any more.
bool isStaleSocket(const LocalAddress& addr) {
  if (!isSocketFile(addr.path())) return false;
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  int rc;
  // connect is retried when a signal interrupts it.
  do {
    rc = ::connect(probe, addr.get(), addr.size());
  } while (rc != 0 && errno == EINTR);
  // Only ECONNREFUSED counts as stale. A successful connect means a live server, and any other
  // error leaves the file alone.
  const bool refused = rc != 0 && errno == ECONNREFUSED;
  ::close(probe);
  return refused;
}

}  // namespace

// A path that cannot be given an address counts as not stale.
bool isStaleSocket(const std::string& path) {
  LocalAddress addr(path);
  return addr.error() == 0 && isStaleSocket(addr);
}

HalviskFileSocketServer::HalviskFileSocketServer(std::optional<std::string> groupName, std::string socketPath)
    : groupName_(std::move(groupName)), socketPath_(std::move(socketPath)) {}

// The path needs groupName_, so it is generated after construction. With no container it stays
// empty, and listen then fails with ENOENT.
std::unique_ptr<HalviskFileSocketServer> HalviskFileSocketServer::initWithGroup(const std::string& groupName) {
  std::unique_ptr<HalviskFileSocketServer> server(new HalviskFileSocketServer(groupName, std::string()));
  server->socketPath_ = server->generateSocketPath();
  return server;
}

std::unique_ptr<HalviskFileSocketServer> HalviskFileSocketServer::initWithSocketFilePath(const std::string& path) {
  return std::unique_ptr<HalviskFileSocketServer>(new HalviskFileSocketServer(std::nullopt, path));
}

HalviskFileSocketServer::~HalviskFileSocketServer() { close(); }

std::string HalviskFileSocketServer::generateSocketPath() const {
  if (!groupName_) return {};
  auto container = platform::applicationGroupContainer(*groupName_);
  if (!container) return {};
  return (*container / ("socket_" + platform::makeUUID() + ".sock")).string();
}

bool HalviskFileSocketServer::listen() {
  if (serverSocket_ != -1) {
    logLine("Already listening");
    return false;
  }
  serverSocket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (serverSocket_ == -1) {
    logSystemError("socket", errno);
    return false;
  }
  auto fail = [this](const char* what, int err) {
    logSystemError(what, err);
    ::close(serverSocket_);
    serverSocket_ = -1;
    return false;
  };
  const LocalAddress addr(socketPath_);
  // Address errors are logged under "bind", for example ENAMETOOLONG for a path too long even in
  // its short form.
  if (addr.error() != 0) return fail("bind", addr.error());
  // Removes a dead server's file so bind can reuse the path. A file that a live server answers on
  // is kept, and bind then fails.
  if (isStaleSocket(addr)) ::unlink(addr.path());
  if (::bind(serverSocket_, addr.get(), addr.size()) != 0) return fail("bind", errno);
  if (::listen(serverSocket_, 5) != 0) {
    // errno is saved before removeSocketFile, whose system calls may overwrite it; the failed
    // listen also removes the file bind just made.
    const int err = errno;
    removeSocketFile();
    return fail("listen", err);
  }
  logLine("Server is now listening on " + socketPath_);
  return true;
}

bool HalviskFileSocketServer::accept() {
  if (serverSocket_ == -1) {
    logLine("Server is not listening");
    return false;
  }
  int client;
  do {
    client = ::accept4(serverSocket_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client == -1 && errno == EINTR);
  // errno is read before closing the old client, which may overwrite it.
  const int err = errno;
  // Any earlier client is closed even when this accept fails, leaving clientSocket_ at -1.
  if (clientSocket_ != -1) ::close(clientSocket_);
  clientSocket_ = client;
  if (client == -1) {
    logSystemError("accept", err);
    return false;
  }
  logLine("Client connection accepted");
  return true;
}

std::optional<std::vector<std::uint8_t>> HalviskFileSocketServer::receive() {
  if (clientSocket_ == -1) {
    logLine("No client connected");
    return std::nullopt;
  }
  std::vector<std::uint8_t> buffer(kReceiveLimit);
  ssize_t n;
  do {
    n = ::recv(clientSocket_, buffer.data(), buffer.size(), 0);
  } while (n == -1 && errno == EINTR);
  // A zero-byte read means the peer closed. close then also shuts the server socket and removes
  // its file, so listen must run again before the next accept.
  if (n == 0) {
    logLine("Client disconnected");
    close();
    return std::nullopt;
  }
  if (n < 0) {
    logSystemError("recv", errno);
    return std::nullopt;
  }
  // Trimmed to the bytes read; this point is reached only with n above 0.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Each socket is closed only while open, so later calls, including the destructor's, do nothing
// more.
void HalviskFileSocketServer::close() {
  if (clientSocket_ != -1) {
    ::close(clientSocket_);
    clientSocket_ = -1;
    logLine("Client socket closed");
  }
  if (serverSocket_ != -1) {
    ::close(serverSocket_);
    // The file is removed only when the server socket was open, so a server that never listened
    // leaves the path as it is.
    removeSocketFile();
    serverSocket_ = -1;
    logLine("Server socket closed");
  }
}

// Only a socket file is removed: whatever else now sits at the path is not ours.
void HalviskFileSocketServer::removeSocketFile() const {
  if (isSocketFile(socketPath_)) ::unlink(socketPath_.c_str());
}

}  // namespace corvane::common
