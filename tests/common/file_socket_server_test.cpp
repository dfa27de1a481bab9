/*
 * Exercises HalviskFileSocketServer over Unix domain stream sockets inside a temporary data home.
 * A server is made with initWithSocketFilePath or initWithGroup, and then listen, accept and
 * receive are called in that order; a peer close, close() or destruction removes the socket file.
 * A local Client class plays the peer, with a receive deadline and a way to reach paths longer
 * than a socket address. LogCapture checks the server's log lines, which are the only report of
 * misuse such as accepting before listening.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "corvane/common/file_socket_server.h"
#include "corvane/common/token_cache.h"
#include "local_test_support.h"
#include "platform/foundation/misc.h"

using namespace corvane::common;
using corvane::common::testing::LogCapture;
using corvane::common::testing::ScopedDataHome;
namespace fs = std::filesystem;

namespace {

// A client end with a receive deadline, so a broken server cannot hang a test.
// A path too long for a socket address is reached through the folder's
// descriptor, as a peer in another process would.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0);
    // A 5-second receive timeout makes recv return -1 instead of blocking forever when the server
    // never sends or closes.
    timeval deadline{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string target = path;
    int folder = -1;
    // sun_path has room for 107 bytes plus the terminating zero, so a longer path is reached as
    // /proc/self/fd/N/name, where N is an O_PATH descriptor on the parent folder.
    if (path.size() >= sizeof addr.sun_path) {
      const fs::path p(path);
      folder = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      EXPECT_GE(folder, 0);
      target = "/proc/self/fd/" + std::to_string(folder) + "/" + p.filename().string();
    }
    // At most sizeof sun_path - 1 bytes are copied, so the zero-initialised address keeps a
    // terminating zero.
    std::memcpy(addr.sun_path, target.data(), std::min(target.size(), sizeof addr.sun_path - 1));
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // The folder descriptor is needed only while connect resolves the path, so it is closed right
    // after.
    if (folder >= 0) ::close(folder);
  }
  ~Client() { closeEnd(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(const std::vector<std::uint8_t>& bytes) const {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return rather than a SIGPIPE that
    // would end the test process.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // 0 when the server has closed its end.
  ssize_t receiveSome() const {
    char buffer[16];
    // Returns 0 on an orderly close by the server, or -1 once the 5-second deadline passes with
    // nothing received.
    return ::recv(fd_, buffer, sizeof buffer, 0);
  }
  void closeEnd() {
    // Setting fd_ to -1 makes a second call, such as the destructor's after an explicit closeEnd,
    // do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

bool isSocket(const fs::path& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so only a socket at the path itself counts.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SocketServerTest : public ::testing::Test {
 protected:
  ScopedDataHome home;
  // Declared after home, so home is constructed first and path can be built from its folder.
  std::string path = (home.path() / "server.sock").string();
};

}  // namespace

TEST_F(SocketServerTest, MessageArrivesOverSeveralReceivesThenPeerCloseEndsTheServer) {
  LogCapture log;
  auto server = HalviskFileSocketServer::initWithSocketFilePath(path);
  // Before listen, both descriptors are -1 and a server made from a path has no group.
  EXPECT_EQ(server->serverSocket(), -1);
  EXPECT_EQ(server->clientSocket(), -1);
  EXPECT_EQ(server->groupName(), std::nullopt);
  EXPECT_EQ(server->socketFilePath(), path);
  ASSERT_TRUE(server->listen());
  EXPECT_TRUE(log.contains("Server is now listening on " + path));
  EXPECT_TRUE(isSocket(path));

  Client client(path);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(server->accept());
  EXPECT_TRUE(log.contains("Client connection accepted"));

  std::vector<std::uint8_t> message(2000);
  // The byte values repeat every 251 bytes, which does not line up with the 1023-byte receive
  // limit, so a chunk placed at the wrong offset fails the comparison.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i % 251);
  client.send(message);
  std::vector<std::uint8_t> received;
  int calls = 0;
  while (received.size() < message.size()) {
    auto chunk = server->receive();
    ASSERT_TRUE(chunk.has_value());
    ASSERT_FALSE(chunk->empty());
    // A receive returns at most 1023 bytes, so the 2000-byte message needs at least two calls.
    EXPECT_LE(chunk->size(), 1023u);
    received.insert(received.end(), chunk->begin(), chunk->end());
    ++calls;
  }
  EXPECT_GE(calls, 2);
  EXPECT_EQ(received, message);

  client.closeEnd();
  // After the peer closes, receive gives nullopt, and the server has then closed both sockets and
  // removed its file.
  EXPECT_EQ(server->receive(), std::nullopt);
  EXPECT_TRUE(log.contains("Client disconnected"));
  EXPECT_TRUE(log.contains("Client socket closed"));
  EXPECT_TRUE(log.contains("Server socket closed"));
  EXPECT_EQ(server->serverSocket(), -1);
  EXPECT_EQ(server->clientSocket(), -1);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SocketServerTest, ListeningTwiceKeepsTheFirstSocket) {
  LogCapture log;
  auto server = HalviskFileSocketServer::initWithSocketFilePath(path);
  ASSERT_TRUE(server->listen());
  const int first = server->serverSocket();
  // A second listen is refused and logged, while the first descriptor stays open and clients can
  // still connect.
  EXPECT_FALSE(server->listen());
  EXPECT_TRUE(log.contains("Already listening"));
  EXPECT_EQ(server->serverSocket(), first);
  Client client(path);
  EXPECT_TRUE(client.connected());
}

TEST_F(SocketServerTest, MisuseIsLoggedAndRefused) {
  LogCapture log;
  auto server = HalviskFileSocketServer::initWithSocketFilePath(path);
  EXPECT_FALSE(server->accept());
  EXPECT_TRUE(log.contains("Server is not listening"));
  EXPECT_EQ(server->receive(), std::nullopt);
  EXPECT_TRUE(log.contains("No client connected"));
  // With no socket open, close() logs nothing.
  server->close();  // nothing to close
  EXPECT_FALSE(log.contains("Server socket closed"));
}

TEST_F(SocketServerTest, PathLongerThanAnAddressIsBoundWhereItSays) {
  // sun_path holds 107 bytes and the terminating zero.
  const std::size_t room = 107 - home.path().string().size() - 1;
  const std::string fits = (home.path() / std::string(room, 'a')).string();
  ASSERT_EQ(fits.size(), 107u);
  // The three paths are 107 bytes, 108 bytes, and one under a 200-character folder; each must be
  // bound at exactly that path and removed again by close().
  for (const std::string& socketPath : {fits, fits + "b", (home.path() / std::string(200, 'd') / "s.sock").string()}) {
    SCOPED_TRACE(socketPath.size());
    fs::create_directories(fs::path(socketPath).parent_path());
    auto server = HalviskFileSocketServer::initWithSocketFilePath(socketPath);
    ASSERT_TRUE(server->listen());
    EXPECT_EQ(server->socketFilePath(), socketPath);
    EXPECT_TRUE(isSocket(socketPath));  // in its own folder, under its own name
    Client client(socketPath);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(server->accept());
    client.send({'o', 'k'});
    EXPECT_EQ(server->receive(), (std::vector<std::uint8_t>{'o', 'k'}));
    server->close();
    EXPECT_FALSE(fs::exists(socketPath));
  }

  // A name that does not fit even after its folder is refused, never cut.
  LogCapture log;
  const std::string tooLong = (home.path() / std::string(100, 'n')).string();
  auto refused = HalviskFileSocketServer::initWithSocketFilePath(tooLong);
  // Listening fails with the bind error text "File name too long", and nothing is created at the
  // path.
  EXPECT_FALSE(refused->listen());
  EXPECT_EQ(refused->serverSocket(), -1);
  EXPECT_TRUE(log.contains("bind: File name too long"));
  EXPECT_FALSE(fs::exists(tooLong));
}

TEST_F(SocketServerTest, OnlyAStaleSocketFileIsReplaced) {
  // A regular file is never removed.
  std::ofstream(path) << "keep me";
  {
    LogCapture log;
    auto server = HalviskFileSocketServer::initWithSocketFilePath(path);
    EXPECT_FALSE(server->listen());
    EXPECT_TRUE(log.contains("bind: Address already in use"));
  }
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  fs::remove(path);

  // A socket that someone still listens on is left to its owner.
  auto owner = HalviskFileSocketServer::initWithSocketFilePath(path);
  ASSERT_TRUE(owner->listen());
  // While the owner is still listening, a second server's listen fails and the owner keeps
  // accepting connections.
  auto intruder = HalviskFileSocketServer::initWithSocketFilePath(path);
  EXPECT_FALSE(intruder->listen());
  Client reachesOwner(path);
  ASSERT_TRUE(reachesOwner.connected());
  EXPECT_TRUE(owner->accept());

  // A socket file left behind by a dead server is replaced.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string stalePath = (home.path() / "stale.sock").string();
  std::memcpy(addr.sun_path, stalePath.data(), stalePath.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  ASSERT_TRUE(isSocket(stalePath));
  auto server = HalviskFileSocketServer::initWithSocketFilePath(stalePath);
  EXPECT_TRUE(server->listen());
  Client client(stalePath);
  EXPECT_TRUE(client.connected());
}

TEST_F(SocketServerTest, NewClientReplacesAndClosesThePreviousOne) {
  auto server = HalviskFileSocketServer::initWithSocketFilePath(path);
  ASSERT_TRUE(server->listen());
  Client first(path);
  ASSERT_TRUE(server->accept());
  Client second(path);
  ASSERT_TRUE(server->accept());
  // A result of 0 rather than -1 shows the server closed the first connection when it accepted the
  // second, instead of the read timing out.
  EXPECT_EQ(first.receiveSome(), 0);  // the server closed its end of the first connection
  second.send({'h', 'i'});
  auto got = server->receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{'h', 'i'}));
}

TEST_F(SocketServerTest, GroupServerLivesInTheContainerAndCleansUpWhenDestroyed) {
  const std::string group = "group.test";
  auto server = HalviskFileSocketServer::initWithGroup(group);
  EXPECT_EQ(server->groupName(), group);
  const fs::path socketPath = server->socketPath();
  EXPECT_EQ(socketPath.parent_path(), home.path() / group);
  const std::string name = socketPath.filename().string();
  // "socket_" plus a 36-character UUID plus ".sock" makes 48 characters.
  ASSERT_EQ(name.size(), std::string("socket_.sock").size() + 36);
  EXPECT_EQ(name.substr(0, 7), "socket_");
  EXPECT_TRUE(platform::isUUID(name.substr(7, 36)));
  // Each call builds a fresh UUID, so two calls give different paths.
  EXPECT_NE(server->generateSocketPath(), server->generateSocketPath());

  ASSERT_TRUE(server->listen());
  ASSERT_TRUE(isSocket(socketPath));
  // Destroying the server removes its socket file without an explicit close.
  server.reset();
  EXPECT_FALSE(fs::exists(socketPath));
}

TEST_F(SocketServerTest, GroupServerListensInADeepContainerWithTheRealGroup) {
  // A data home as deep as a real one, and the real group identifier: the
  // socket's path is longer than a socket address holds.
  const fs::path dataHome = home.path() / "home" / "margarethe.oyelaran-lindqvist" / ".local" / "share";
  fs::create_directories(dataHome);
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);  // the home's guard restores it
  const std::string group(kHalviskCommonAppGroup);
  auto server = HalviskFileSocketServer::initWithGroup(group);
  const std::string socketPath = server->socketPath();
  // The deep data home plus the group name push the socket path past 107 bytes, yet listen must
  // still bind at exactly that path.
  EXPECT_GT(socketPath.size(), 107u);
  EXPECT_EQ(fs::path(socketPath).parent_path(), dataHome / group);

  LogCapture log;
  // On failure, the last captured log line is printed with the assertion.
  ASSERT_TRUE(server->listen()) << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_TRUE(log.contains("Server is now listening on " + socketPath));
  EXPECT_TRUE(isSocket(socketPath));
  Client client(socketPath);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(server->accept());
  client.send({'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(server->receive(), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));

  // A second server for the same path finds it taken; the first one keeps it.
  auto intruder = HalviskFileSocketServer::initWithSocketFilePath(socketPath);
  // The failed listen of the second server must leave the first server's socket file in place.
  EXPECT_FALSE(intruder->listen());
  EXPECT_TRUE(isSocket(socketPath));

  // The second server's failed listen does not stop destruction of the first from removing the
  // file.
  server.reset();
  EXPECT_FALSE(fs::exists(socketPath));
}
