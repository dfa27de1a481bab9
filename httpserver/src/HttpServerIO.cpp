#include "httpserver/HttpServerIO.hpp"

#include "httpserver/HttpParser.hpp"
#include "Text.hpp"

#include <cerrno>
#include <cstdio>

namespace httpserver {

namespace {

using State = HttpServerIO::HttpServerIOState;

// Marks the threads that serve connections, so that stop() called from a
// handler does not wait for its own thread.
thread_local const HttpServerIO* servingServer = nullptr;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Errors of accept that say nothing about the listening socket itself.
bool isTransientAcceptError(int code) {
  switch (code) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

} // namespace

// Writes the body after the head. The head waits for the first body write so
// that a small response leaves in one system call; later writes go out at
// once, so streamed bodies are not held back.
class HttpServerIO::InnerWriteContext : public HttpResponseBodyWriter {
public:
  InnerWriteContext(Socket& socket, std::string head) : socket_(socket), pending_(std::move(head)) {}

  void writeFile(File& file) override {
    flush();
    socket_.writeFile(file);
  }
  void writeBytes(const std::vector<uint8_t>& bytes) override { writeByteSlice(bytes); }
  void writeByteSlice(std::span<const uint8_t> bytes) override {
    writeData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void writeData(std::string_view data) override {
    if (!pending_.empty() && pending_.size() + data.size() <= coalesceLimit) {
      pending_.append(data);
      flush();
      return;
    }
    flush();
    socket_.writeData(data);
  }

  void flush() {
    if (pending_.empty()) return;
    std::string out;
    out.swap(pending_);
    socket_.writeUTF8(out);
  }

private:
  static constexpr size_t coalesceLimit = 64 * 1024;
  Socket& socket_;
  std::string pending_;
};

HttpServerIO::HttpServerIO() = default;

HttpServerIO::~HttpServerIO() { stopAndWait(); }

HttpServerIO::HttpServerIOState HttpServerIO::state() const noexcept {
  return static_cast<HttpServerIOState>(stateValue_.load(std::memory_order_acquire));
}

bool HttpServerIO::transition(HttpServerIOState from, HttpServerIOState to) {
  auto expected = static_cast<int32_t>(from);
  return stateValue_.compare_exchange_strong(expected, static_cast<int32_t>(to), std::memory_order_acq_rel);
}

void HttpServerIO::setStateLocked(HttpServerIOState state) {
  stateValue_.store(static_cast<int32_t>(state), std::memory_order_release);
}

void HttpServerIO::setLimits(const ServerLimits& limits) {
  std::lock_guard lock(lifecycleMu_);
  limits_ = limits;
}

ServerLimits HttpServerIO::limits() const {
  std::lock_guard lock(lifecycleMu_);
  return limits_;
}

uint16_t HttpServerIO::port() const {
  std::lock_guard lock(lifecycleMu_);
  if (!socket_) throw SocketError(SocketError::Kind::getSockNameFailed, Errno::description(EBADF));
  return socket_->port();
}

bool HttpServerIO::isIPv4() const {
  std::lock_guard lock(lifecycleMu_);
  if (!socket_) throw SocketError(SocketError::Kind::getSockNameFailed, Errno::description(EBADF));
  return socket_->isIPv4();
}

size_t HttpServerIO::openConnectionCount() const {
  std::lock_guard lock(socketsMu_);
  return sockets_.size();
}

void HttpServerIO::joinAcceptThread() {
  // The accept thread takes lifecycleMu_ itself, so it is joined outside it.
  std::thread previous;
  {
    std::lock_guard lock(lifecycleMu_);
    previous = std::move(acceptThread_);
  }
  if (!previous.joinable()) return;
  if (previous.get_id() == std::this_thread::get_id()) {
    previous.detach();  // the loop is ending on its own
  } else {
    previous.join();
  }
}

void HttpServerIO::start(uint16_t port, bool forceIPv4, Priority /*priority*/) {
  if (state() == State::running) return;
  stop();
  joinAcceptThread();
  std::lock_guard lock(lifecycleMu_);
  if (state() == State::running) return;
  setStateLocked(State::starting);
  const auto& address = forceIPv4 ? listenAddressIPv4 : listenAddressIPv6;
  auto listening = Socket::tcpSocketForListen(port, forceIPv4, Socket::SOMAXCONN_DEFAULT, address);
  socket_ = listening;
  setStateLocked(State::running);
  acceptThread_ = std::thread([this, listening] { acceptLoop(listening); });
}

void HttpServerIO::acceptLoop(SocketPtr listening) {
  size_t backoffMs = 1;
  for (;;) {
    SocketPtr client;
    try {
      client = listening->acceptClientSocket();
      backoffMs = 1;
    } catch (const SocketError& error) {
      if (listening->isShutdown() || !isTransientAcceptError(error.systemError())) break;
      if (error.systemError() != EINTR && error.systemError() != ECONNABORTED) {
        // Out of descriptors or memory: give connections a moment to finish.
        std::unique_lock lock(socketsMu_);
        socketsCv_.wait_for(lock, std::chrono::milliseconds(backoffMs));
        backoffMs = std::min<size_t>(backoffMs * 2, 100);
      }
      continue;
    }
    serveClient(std::move(client));
  }
  // Only a closed listening socket or a fatal error ends the loop; stop the
  // server unless it is already serving from another listening socket.
  bool current;
  {
    std::lock_guard lock(lifecycleMu_);
    current = socket_ == listening;
  }
  if (current) stop();
}

void HttpServerIO::refuseClient(const SocketPtr& client, int status, const char* reason) {
  try {
    client->setWriteTimeout(std::chrono::seconds(1));
    client->writeUTF8("HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } catch (const SocketError&) {
  }
  client->close();
}

void HttpServerIO::serveClient(SocketPtr client) {
  const ServerLimits limits = this->limits();
  {
    std::lock_guard lock(socketsMu_);
    if (state() != State::running) {
      client->close();
      return;
    }
    if (sockets_.size() >= limits.maxConnections) {
      refuseClient(client, 503, "Service Unavailable");
      return;
    }
    sockets_.insert(client);
    ++activeWorkers_;
  }
  client->setReadTimeout(limits.idleTimeout);
  client->setWriteTimeout(limits.writeTimeout);
  client->setNoDelay();
  try {
    std::thread([this, client] {
      servingServer = this;
      handleConnection(client);
      std::lock_guard lock(socketsMu_);
      sockets_.erase(client);
      --activeWorkers_;
      socketsCv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to serve it: refuse the connection.
    std::lock_guard lock(socketsMu_);
    sockets_.erase(client);
    --activeWorkers_;
    refuseClient(client, 503, "Service Unavailable");
  }
}

void HttpServerIO::handleConnection(const SocketPtr& socket) {
  const HttpParser parser(limits().request);
  // The peer does not change during a connection: ask for its name once.
  std::optional<std::string> peer;
  try {
    peer = socket->peername();
  } catch (const SocketError&) {
  }
  while (state() == State::running) {
    std::unique_ptr<HttpRequest> request;
    try {
      request = parser.readRequest(*socket);
    } catch (const HttpParserError& error) {
      // Requests we refuse are answered and the connection closed, so that
      // no unread bytes are taken for the next request.
      if (const int status = error.statusCode()) {
        const char* reason = status == 400   ? "Bad Request"
                             : status == 413 ? "Content Too Large"
                             : status == 414 ? "URI Too Long"
                             : status == 431 ? "Request Header Fields Too Large"
                                             : "Not Implemented";
        refuseClient(socket, status, reason);
      }
      break;
    } catch (const std::exception&) {
      break;
    }
    request->address = peer;

    std::optional<HttpResponse> response;
    try {
      auto route = dispatch(*request);
      request->params = std::move(route.first);
      response = route.second ? route.second(*request) : HttpResponse::notFound();
    } catch (const std::exception& e) {
      std::printf("Request handler failed: %s\n", e.what());
      std::fflush(stdout);
      response = HttpResponse::internalServerError();
    }

    bool keepAlive = HttpParser::isKeepAlive(request->headers);
    if (state() == State::running) {
      try {
        keepAlive = respond(*socket, *response, keepAlive);
      } catch (const std::exception& e) {
        std::printf("Failed to send response: %s\n", e.what());
        std::fflush(stdout);
      }
    }
    if (response->isSwitchProtocols()) {
      if (auto delegate = this->delegate.lock()) delegate->connectionSwitchingProtocols(socket);
      if (const auto& handler = response->sessionHandler()) {
        try {
          handler(socket);
        } catch (const std::exception& e) {
          std::printf("Session handler failed: %s\n", e.what());
          std::fflush(stdout);
        }
      }
      break;
    }
    if (!keepAlive) break;
  }
  socket->close();
}

bool HttpServerIO::respond(Socket& socket, const HttpResponse& response, bool keepAlive) {
  if (state() != State::running) return false;
  const int64_t status = response.status();
  const std::string reason = response.reason();
  const BodyContent content = response.bodyContent();
  const auto fields = response.headerFields();
  // A line break in the head would let a handler's data forge header fields
  // or a second response: such a response is replaced by a 500.
  std::string forged;
  if (hasLineBreak(reason)) forged = "reason phrase";
  for (const auto& [name, value] : fields)
    if (hasLineBreak(name) || hasLineBreak(value)) forged = "header field \"" + name + "\"";
  if (!forged.empty()) {
    std::printf("Failed to send response: %s holds a line break\n", forged.c_str());
    std::fflush(stdout);
    return respond(socket, HttpResponse::internalServerError(), keepAlive);
  }

  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason;
  head += "\r\n";
  if (content.length >= 0) {
    head += "Content-Length: ";
    head += std::to_string(content.length);
    head += "\r\n";
  }
  if (keepAlive && content.length != -1) head += "Connection: keep-alive\r\n";
  for (const auto& [name, value] : fields) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";

  InnerWriteContext context(socket, std::move(head));
  if (content.writer) {
    try {
      content.writer(context);
    } catch (...) {
      // The head goes out even when the body fails.
      try {
        context.flush();
      } catch (const SocketError&) {
      }
      throw;
    }
  }
  context.flush();
  return keepAlive && content.length != -1;
}

std::pair<std::map<std::string, std::string>, RouteHandler> HttpServerIO::dispatch(HttpRequest&) {
  std::pair<std::map<std::string, std::string>, RouteHandler> result;
  result.second = [](HttpRequest&) { return HttpResponse::notFound(); };
  return result;
}

void HttpServerIO::stop() {
  if (!transition(State::running, State::stopping)) return;
  {
    std::lock_guard lock(socketsMu_);
    for (const auto& client : sockets_) client->close();
    sockets_.clear();
  }
  std::lock_guard lock(lifecycleMu_);
  if (socket_) socket_->close();
  setStateLocked(State::stopped);
}

void HttpServerIO::stopAndWait() {
  stop();
  joinAcceptThread();
  if (servingServer == this) return;  // destroyed from one of its own handlers
  std::unique_lock lock(socketsMu_);
  socketsCv_.wait(lock, [this] { return activeWorkers_ == 0; });
}

} // namespace httpserver
