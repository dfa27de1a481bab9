/*
 * Takes hand-overs from later launches on a Unix socket. listen binds the socket itself and hands
 * the descriptor to a QLocalServer, and accept rejects peers that run as another user. serve reads
 * one newline-terminated line per connection, decodes it into arguments, answers with a one-byte
 * acknowledgement and then calls the handler. A per-connection timer and a byte cap bound how long
 * a sender may take and how much it may send.
 */
#include "instance_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "corvane/app/shell.h"

namespace corvane::app::qt {
namespace {

// Whether the peer runs as this user.
bool peerIsThisUser(const QLocalSocket* socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  const auto fd = static_cast<int>(socket->socketDescriptor());
  // SO_PEERCRED gives the peer's uid as of connect time. Any failure rejects the peer.
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == ::getuid();
}

}  // namespace

InstanceServer::InstanceServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), server_(new QLocalServer(this)) {
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

bool InstanceServer::listen(const std::filesystem::path& path) {
  // The socket is bound here rather than by QLocalServer, which binds
  // elsewhere and renames the socket into place, replacing whatever is
  // there. Only a socket that nobody listens on is replaced: a running
  // instance keeps its socket and its hand-overs.
  auto fail = [&path](const char* what, int error, int fd) {
    std::fprintf(stderr, "corvane-drive: cannot listen on %s: %s: %s\n", path.c_str(), what, std::strerror(error));
    if (fd >= 0) ::close(fd);
    return false;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must hold the path and its terminating NUL. An empty path is refused with the same
  // error.
  if (text.empty() || text.size() >= sizeof address.sun_path) return fail("bind", ENAMETOOLONG, -1);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  // Only a socket judged stale is unlinked. A live one stays in place, and the bind below then
  // fails with EADDRINUSE.
  if (isStaleSocket(path)) ::unlink(text.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno, -1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail("bind", errno, fd);
  // Only this user: the folder is private already, the socket is too.
  if (::chmod(text.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved before unlink can overwrite it.
    const int error = errno;
    ::unlink(text.c_str());
    return fail("listen", error, fd);
  }
  // QLocalServer adopts the bound, listening descriptor. If that fails, the descriptor is closed
  // here.
  if (!server_->listen(fd)) {
    ::unlink(text.c_str());
    std::fprintf(stderr, "corvane-drive: cannot listen on %s: %s\n", path.c_str(),
                 server_->errorString().toLocal8Bit().constData());
    ::close(fd);
    return false;
  }
  return true;
}

void InstanceServer::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Every accepted socket, aborted ones included, is deleted once it disconnects.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(socket)) {
      socket->abort();
      continue;
    }
    serve(socket);
  }
}

void InstanceServer::serve(QLocalSocket* socket) {
  // A line may arrive in several pieces, so the buffer lives across readyRead calls.
  auto buffer = std::make_shared<QByteArray>();
  auto* deadline = new QTimer(socket);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
  // The timer is a child of the socket and goes away with it.
  deadline->start(kReadTimeoutMs);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, deadline] {
    buffer->append(socket->readAll());
    const auto end = buffer->indexOf('\n');
    if (end < 0) {
      // No newline yet and more than kMaxHandOverBytes buffered: the connection is dropped.
      if (static_cast<std::size_t>(buffer->size()) > kMaxHandOverBytes) socket->abort();
      return;
    }
    deadline->stop();
    // Only the first line counts; anything after the newline is ignored.
    auto arguments = decodeArguments(buffer->left(end).toStdString());
    if (!arguments) {
      socket->abort();
      return;
    }
    // The acknowledgement is written and the socket disconnected before the handler runs.
    socket->write(QByteArray(1, kHandOverAck));
    socket->flush();
    socket->disconnectFromServer();
    if (handler_) handler_(*arguments);
  });
}

}  // namespace corvane::app::qt
