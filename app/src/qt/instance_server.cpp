#include "instance_server.h"

#include <sys/socket.h>
#include <unistd.h>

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
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == ::getuid();
}

}  // namespace

InstanceServer::InstanceServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

bool InstanceServer::listen(const std::filesystem::path& path) {
  const QString name = QString::fromStdString(path.string());
  if (server_->listen(name)) return true;
  QLocalServer::removeServer(name);
  if (server_->listen(name)) return true;
  std::fprintf(stderr, "corvane-drive: cannot listen on %s: %s\n", path.c_str(),
               server_->errorString().toLocal8Bit().constData());
  return false;
}

void InstanceServer::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(socket)) {
      socket->abort();
      continue;
    }
    serve(socket);
  }
}

void InstanceServer::serve(QLocalSocket* socket) {
  auto buffer = std::make_shared<QByteArray>();
  auto* deadline = new QTimer(socket);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
  deadline->start(kReadTimeoutMs);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, deadline] {
    buffer->append(socket->readAll());
    const auto end = buffer->indexOf('\n');
    if (end < 0) {
      if (static_cast<std::size_t>(buffer->size()) > kMaxHandOverBytes) socket->abort();
      return;
    }
    deadline->stop();
    auto arguments = decodeArguments(buffer->left(end).toStdString());
    if (!arguments) {
      socket->abort();
      return;
    }
    socket->write(QByteArray(1, kHandOverAck));
    socket->flush();
    socket->disconnectFromServer();
    if (handler_) handler_(*arguments);
  });
}

}  // namespace corvane::app::qt
