// Feeds fuzz input to a httpserver::Socket through a socket pair.
#pragma once

#include "httpserver/Socket.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzzinput {

// Inputs larger than this are skipped, so that writing them never blocks.
constexpr size_t maxInput = 32 * 1024;

struct Feed {
  std::shared_ptr<httpserver::Socket> socket;
  int peer = -1;

  Feed(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    socket = std::make_shared<httpserver::Socket>(fds[0]);
    peer = fds[1];
  }
  ~Feed() {
    if (drain.joinable()) {
      socket->close();  // ends the drain's read
      drain.join();
    }
    ::close(peer);
  }

  // Reads and drops what the code under test writes back, so that its writes
  // never block on a full socket buffer.
  void drainReplies() {
    drain = std::thread([fd = peer] {
      char buffer[4096];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    });
  }

  std::thread drain;
};

} // namespace fuzzinput
