/*
 * Exercises Socket over a local socket pair and over real TCP loopback connections: line reads,
 * counted reads and their shared buffering, closing from another thread while a read or accept is
 * blocked, empty writes and file writes, listening on IPv4 and IPv6, peer names, and errors once
 * the peer is gone. Each test drives the Socket from one side and a raw descriptor or client from
 * the other. Helper threads take the other side wherever a call would otherwise block.
 */
#include "httpserver/Socket.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace httpserver;
using testsupport::SocketPair;

TEST(SocketReadLine, KeepsControlBytesAndMapsLatin1) {
  SocketPair pair;
  // The length 37 is passed explicitly so the embedded zero byte and the final unterminated "last"
  // are kept; the bytes 0xE9 stand alone, not as UTF-8.
  pair.send(std::string("GET / HTTP/1.1\r\nA\tB\r\na\rb\0c\r\r\n\xE9t\xE9\nlast", 37));
  pair.closePeerWrite();
  EXPECT_EQ(pair.server->readLine(), "GET / HTTP/1.1");
  EXPECT_EQ(pair.server->readLine(), "A\tB");
  // Only the CR before the LF belongs to the line's end.
  EXPECT_EQ(pair.server->readLine(), std::string("a\rb\0c\r", 6));
  // Each single byte 0xE9 is read as Latin-1 and returned in its two-byte UTF-8 form.
  EXPECT_EQ(pair.server->readLine(), "\xC3\xA9t\xC3\xA9");  // U+00E9 t U+00E9
  // The peer's write side is shut, so "last" never gets its LF and reading it must fail instead of
  // returning a partial line.
  try {
    pair.server->readLine();
    FAIL() << "a line cut by the end of the stream was returned";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::recvFailed);
  }
}

TEST(SocketReadLine, BoundedLength) {
  SocketPair pair;
  pair.send(std::string(100, 'a') + "\n" + std::string(10, 'b') + "\n");
  // The 100-byte line is over the limit of 50.
  EXPECT_THROW(pair.server->readLine(50), LineTooLongError);
  SocketPair second;
  second.send(std::string(10, 'b') + "\n");
  // A line of exactly the limit is accepted, so the limit counts the content without its LF.
  EXPECT_EQ(second.server->readLine(10), std::string(10, 'b'));
}

TEST(SocketRead, CountedReadsAcrossTheBuffer) {
  SocketPair pair;
  // A zero-length read returns at once even though nothing has been sent.
  EXPECT_TRUE(pair.server->read(0).empty());
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7));
  // 100000 bytes can exceed what the socket buffers, so the send runs on its own thread while this
  // thread drains it.
  std::thread writer([&] { pair.send("x\n" + data); });
  EXPECT_EQ(pair.server->readLine(), "x");
  // Part of the data may already sit in the buffer filled by readLine. The two counted reads must
  // still return exactly 3 bytes and then all the rest, in order.
  const auto first = pair.server->read(3);
  const auto rest = pair.server->read(data.size() - 3);
  writer.join();
  EXPECT_EQ(std::string(first.begin(), first.end()) + std::string(rest.begin(), rest.end()), data);
  pair.closePeerWrite();
  // With nothing left and the peer's write side shut, a read throws.
  EXPECT_THROW(pair.server->read(), SocketError);
}

TEST(SocketClose, ShutsDownOnceWakesReadersAndFailsLaterCalls) {
  SocketPair pair;
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    try {
      pair.server->read();
    } catch (const SocketError& e) {
      failed = e.kind() == SocketError::Kind::recvFailed;
    }
  });
  // Wait until the reader is blocked is not observable; closing before or
  // during its read must both end it.
  pair.server->close();
  // The second close must be harmless.
  pair.server->close();
  reader.join();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(pair.server->isShutdown());
  EXPECT_THROW(pair.server->writeUTF8("x"), SocketError);
  // The descriptor stays valid (not reused) while the object lives.
  EXPECT_NE(::fcntl(pair.server->socketFileDescriptor(), F_GETFD), -1);
}

TEST(SocketWrite, EmptyWritesDoNothingAndFileGoesFromTheStart) {
  SocketPair pair;
  pair.server->writeUInt8({});
  pair.server->writeData("");
  pair.server->writeUTF8("");
  char path[] = "/tmp/httpserver-socket-XXXXXX";
  const int fd = ::mkstemp(path);
  std::string contents(300000, 'z');
  // The marked first byte shows whether the send started at the file's beginning rather than after
  // the 10 bytes already read.
  contents.front() = 'A';
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
  auto file = File::openRead(path);
  std::vector<uint8_t> skip(10);
  file.read(skip);  // the stream's position does not matter
  std::string received;
  // 300000 bytes can exceed the socket buffer, so the peer reads on its own thread. Closing
  // afterwards ends the stream so receiveAll returns.
  std::thread reader([&] { received = pair.receiveAll(); });
  pair.server->writeFile(file);
  pair.server->close();
  reader.join();
  file.close();
  ::unlink(path);
  EXPECT_EQ(received, contents);
}

TEST(SocketListen, PortFamilyAndUnconvertibleAddress) {
  // Port 0 lets the system choose one, and an address that cannot be converted still yields a
  // listening IPv4 socket.
  auto v4 = Socket::tcpSocketForListen(0, true, 16, std::string("not an address"));
  EXPECT_TRUE(v4->isIPv4());
  EXPECT_GT(v4->port(), 0);
  auto v6 = Socket::tcpSocketForListen(0, false, 16, std::string("::1"));
  EXPECT_FALSE(v6->isIPv4());
  // The same port again fails with bindFailed.
  try {
    Socket::tcpSocketForListen(v6->port(), false, 16, std::string("::1"));
    FAIL() << "binding a used port succeeded";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::bindFailed);
    // The message is the system's text for the failed bind.
    EXPECT_EQ(e.message(), "Address already in use");
  }
}

TEST(SocketAccept, PeerNameOfIPv4AndIPv6Clients) {
  // The same check runs for an IPv4 and an IPv6 client, each with its own listening socket and an
  // address structure whose size is passed to connect.
  for (const bool ipv6 : {false, true}) {
    auto listening = Socket::tcpSocketForListen(0, !ipv6, 16, std::string(ipv6 ? "::1" : "127.0.0.1"));
    const int client = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(listening->port());
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(listening->port());
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    }
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    auto accepted = listening->acceptClientSocket();
    EXPECT_EQ(accepted->peername(), ipv6 ? "::1" : "127.0.0.1");
    ::close(client);
  }
}

TEST(SocketAccept, ClosingTheListeningSocketEndsAPendingAccept) {
  auto listening = Socket::tcpSocketForListen(0, true, 16, std::string("127.0.0.1"));
  std::atomic<bool> failed{false};
  std::thread accepter([&] {
    try {
      listening->acceptClientSocket();
    } catch (const SocketError& e) {
      failed = e.kind() == SocketError::Kind::acceptFailed;
    }
  });
  // Closing from this thread must make the blocked acceptClientSocket throw.
  listening->close();
  accepter.join();
  EXPECT_TRUE(failed);
}

TEST(SocketWrite, FileToAPeerThatHasGoneFailsWithoutSigpipe) {
  SocketPair pair;
  ::close(pair.peer);
  // The fixture's destructor closes peer. Pointing it at a freshly opened descriptor keeps that
  // close from hitting a number that may since have been reused.
  pair.peer = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // keeps the fixture's close harmless
  char path[] = "/tmp/httpserver-socket-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_EQ(::write(fd, "data", 4), 4);
  ::close(fd);
  auto file = File::openRead(path);
  try {
    pair.server->writeFile(file);
    FAIL() << "sending to a closed peer succeeded";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::writeFailed);
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(e.message().rfind("sendfile: ", 0), 0u) << e.message();
  }
  EXPECT_THROW(pair.server->writeUTF8("x"), SocketError);  // plain writes neither raise SIGPIPE
  file.close();
  ::unlink(path);
}
