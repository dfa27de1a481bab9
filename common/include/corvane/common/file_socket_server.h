// A minimal one-client server on a local stream socket whose file lives in
// the application-group container. Every operation is synchronous and
// blocking, meant for one thread at a time; messages have no framing.
// Failures never throw: system-call failures are logged perror-style
// ("socket", "bind", "listen", "accept", "recv") and misuse is logged and
// answered with false or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::common {

// Whether a socket file is at `path` that nobody listens on any more (a
// connection is refused). A live socket, a missing file and a file of another
// kind are not stale. Only a stale socket may be replaced. Paths longer than a
// local socket address holds are probed through their folder, as `listen` binds.
bool isStaleSocket(const std::string& path);

class HalviskFileSocketServer {
 public:
  // Socket "socket_<UUID>.sock" in the group's container.
  static std::unique_ptr<HalviskFileSocketServer> initWithGroup(const std::string& groupName);
  static std::unique_ptr<HalviskFileSocketServer> initWithSocketFilePath(const std::string& path);

  ~HalviskFileSocketServer();  // closes
  HalviskFileSocketServer(const HalviskFileSocketServer&) = delete;
  HalviskFileSocketServer& operator=(const HalviskFileSocketServer&) = delete;

  // A new socket path in the group's container on every call (empty when
  // the container cannot be had).
  std::string generateSocketPath() const;

  // Binds and listens (backlog 5). A path longer than a local socket address
  // holds is bound through a short name of its folder
  // ("/proc/self/fd/<n>/<name>"), so the file still has its own folder and
  // name; a peer reaches it the same way. A name that fits even so is
  // refused, never cut. A stale socket file at the path is removed first, any
  // other file is left alone (and bind fails).
  bool listen();
  // Blocks for one client; a previous client connection is closed.
  bool accept();
  // Blocks for at most 1023 bytes from the client. Nothing when no client is
  // connected, on error, or when the client has closed (which also closes the
  // server).
  std::optional<std::vector<std::uint8_t>> receive();
  void close();

  const std::string& socketFilePath() const { return socketPath_; }

  int serverSocket() const { return serverSocket_; }
  int clientSocket() const { return clientSocket_; }
  const std::optional<std::string>& groupName() const { return groupName_; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  HalviskFileSocketServer(std::optional<std::string> groupName, std::string socketPath);
  void removeSocketFile() const;

  int serverSocket_ = -1;
  int clientSocket_ = -1;
  std::optional<std::string> groupName_;
  std::string socketPath_;
};

}  // namespace corvane::common
