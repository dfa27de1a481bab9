#include "httpserver/HttpServerIO.hpp"

#include "httpserver/HttpParser.hpp"
#include "Text.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <unordered_set>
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

// Threads that have served a connection wait a few seconds for the next one,
// so that a new connection seldom pays for creating a thread. Shared by every
// server of the process, and never destroyed: waiting threads may outlive
// the static objects at exit.
class WorkerCache {
public:
  static WorkerCache& instance() {
    static auto* cache = new WorkerCache;
    return *cache;
  }

  // Runs the task on a waiting thread, or on a new one; fails like
  // std::thread when no thread can be made.
  void run(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (waiting_ > tasks_.size()) {
        tasks_.push_back(std::move(task));
        ready_.notify_one();
        return;
      }
    }
    std::thread([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;
      serveWhileWanted();
    }).detach();
  }

private:
  void serveWhileWanted() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++waiting_;
      const bool handed = ready_.wait_for(lock, keepFor, [&] { return !tasks_.empty(); });
      --waiting_;
      if (!handed) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  static constexpr auto keepFor = std::chrono::seconds(5);
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t waiting_ = 0;                       // threads waiting for a task; guarded by mu_
};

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

struct HttpServerIO::Connections {
  std::mutex mu;
  std::condition_variable changed;          // a connection ended, or the server stops
  std::condition_variable stopping;         // wakes the watchdog when the server stops
  std::unordered_set<SocketPtr> sockets;    // guarded by mu
  size_t activeWorkers = 0;                 // guarded by mu
  size_t webSocketSessions = 0;             // members of sockets that run a session; guarded by mu
  // Set when the server object was destroyed on one of its own connection
  // threads: that thread must not touch the server again.
  std::atomic<bool> released{false};
};

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

HttpServerIO::HttpServerIO() : connections_(std::make_shared<Connections>()) {}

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
  std::lock_guard lock(connections_->mu);
  return connections_->sockets.size();
}

size_t HttpServerIO::webSocketSessionCount() const {
  std::lock_guard lock(connections_->mu);
  return connections_->webSocketSessions;
}

uint64_t HttpServerIO::memoryInUse() const {
  std::lock_guard lock(lifecycleMu_);
  return budget_ ? budget_->used() : 0;
}

void HttpServerIO::joinThreads() {
  // Both loops take lifecycleMu_ themselves, so they are joined outside it.
  std::thread threads[2];
  {
    std::lock_guard lock(lifecycleMu_);
    threads[0] = std::move(acceptThread_);
    threads[1] = std::move(watchThread_);
  }
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the loop is ending on its own
    } else {
      thread.join();
    }
  }
}

void HttpServerIO::waitForConnections() {
  // A handler that stops or releases its own server cannot wait for itself.
  const size_t own = servingServer == this ? 1 : 0;
  std::unique_lock lock(connections_->mu);
  connections_->changed.wait(lock, [&] { return connections_->activeWorkers <= own; });
}

void HttpServerIO::start(uint16_t port, bool forceIPv4, Priority /*priority*/) {
  if (state() == State::running) return;
  stop();
  joinThreads();
  std::lock_guard lock(lifecycleMu_);
  if (state() == State::running) return;
  setStateLocked(State::starting);
  const auto& address = forceIPv4 ? listenAddressIPv4 : listenAddressIPv6;
  auto listening = Socket::tcpSocketForListen(port, forceIPv4, Socket::SOMAXCONN_DEFAULT, address);
  socket_ = listening;
  if (limits_.maxConnections == 0 || limits_.maxWebSocketSessions == 0) {
    const auto sized = connectionLimitsFor(MachineResources::current());
    if (limits_.maxConnections == 0) limits_.maxConnections = sized.requests;
    if (limits_.maxWebSocketSessions == 0) limits_.maxWebSocketSessions = sized.webSocketSessions;
  }
  budget_ = std::make_shared<MemoryBudget>(limits_.memoryBudgetBytes);
  setStateLocked(State::running);
  acceptThread_ = std::thread([this, listening, budget = budget_] { acceptLoop(listening, budget); });
  // The watchdog looks at the deadlines a few times per shortest deadline.
  std::chrono::milliseconds shortest{0};
  for (const auto deadline : {limits_.request.headTimeout, limits_.request.bodyTimeout})
    if (deadline.count() > 0 && (shortest.count() == 0 || deadline < shortest)) shortest = deadline;
  if (shortest.count() > 0) {
    const auto tick = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    watchThread_ = std::thread([this, tick] { watchLoop(tick); });
  }
}

void HttpServerIO::watchLoop(std::chrono::milliseconds tick) {
  const auto connections = connections_;
  std::unique_lock lock(connections->mu);
  while (state() == State::running) {
    connections->stopping.wait_for(lock, tick);
    const int64_t now = steadyNanos();
    for (const auto& socket : connections->sockets) {
      const int64_t deadline = socket->readDeadline();
      if (deadline != 0 && now > deadline) socket->expireReads();
    }
  }
}

void HttpServerIO::acceptLoop(SocketPtr listening, std::shared_ptr<MemoryBudget> budget) {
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
        std::unique_lock lock(connections_->mu);
        connections_->changed.wait_for(lock, std::chrono::milliseconds(backoffMs));
        backoffMs = std::min<size_t>(backoffMs * 2, 100);
      }
      continue;
    }
    serveClient(std::move(client), budget);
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

void HttpServerIO::refuseClient(const SocketPtr& client, int status, const char* reason, bool linger) {
  try {
    client->setWriteTimeout(std::chrono::seconds(1));
    client->writeUTF8("HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } catch (const SocketError&) {
  }
  // On the connection's own thread the rest of what the client sends is
  // read and dropped for a moment, so that the answer is not lost to a reset.
  if (linger) {
    client->lingeringClose(std::chrono::seconds(2), 1024 * 1024);
  } else {
    client->close();
  }
}

void HttpServerIO::serveClient(SocketPtr client, const std::shared_ptr<MemoryBudget>& budget) {
  const ServerLimits limits = this->limits();
  const auto& connections = connections_;
  {
    std::lock_guard lock(connections->mu);
    if (state() != State::running) {
      client->close();
      return;
    }
    // Connections that wait for a request head may hold three quarters of
    // the request slots; past that, or at the limit, the one that has waited
    // longest makes room. At the limit with none waiting for a head, the
    // slowest body that arrives below the minimum rate makes room. Bodies
    // that keep pace and running handlers are never pushed out: when there
    // is nothing to push out, the newcomer is refused. WebSocket sessions
    // have places of their own.
    const size_t limit = std::max<size_t>(limits.maxConnections, 1);
    const size_t waitingShare = std::max<size_t>(limit - limit / 4, 1);
    const size_t requests = connections->sockets.size() - std::min(connections->sockets.size(), connections->webSocketSessions);
    if (requests >= waitingShare) {
      const int64_t now = steadyNanos();
      const auto& request = limits.request;
      const double grace = std::chrono::duration<double>(request.minRateGrace).count();
      size_t waiting = 0;
      SocketPtr longest, slowest;
      double slowestRate = 0;
      for (const auto& socket : connections->sockets) {
        const int64_t since = socket->readDeadlineSetAt();
        if (since == 0) continue;
        if (socket->readWait() == Socket::ReadWait::head) {
          ++waiting;
          if (!longest || since < longest->readDeadlineSetAt()) longest = socket;
          continue;
        }
        if (request.minBytesPerSecond == 0) continue;
        const double elapsed = static_cast<double>(now - since) / 1e9;
        if (elapsed <= grace) continue;
        const auto received = static_cast<double>(socket->bytesSinceReadDeadline());
        if (received >= static_cast<double>(request.minBytesPerSecond) * (elapsed - grace)) continue;
        const double rate = received / elapsed;
        if (!slowest || rate < slowestRate) {
          slowest = socket;
          slowestRate = rate;
        }
      }
      if (requests >= limit || waiting >= waitingShare) {
        const SocketPtr victim = longest ? longest : slowest;
        if (!victim) {
          refuseClient(client, 503, "Service Unavailable");
          return;
        }
        victim->close();
        connections->sockets.erase(victim);
      }
    }
    connections->sockets.insert(client);
    ++connections->activeWorkers;
    // Waiting for the first request counts from now.
    client->setReadDeadline(limits.request.headTimeout);
  }
  client->setReadTimeout(limits.idleTimeout);
  client->setWriteTimeout(limits.writeTimeout);
  client->setNoDelay();
  client->setMemoryBudget(budget);
  try {
    WorkerCache::instance().run([this, connections, client] {
      servingServer = this;
      serveConnection(connections, client);
      // Only the shared state from here on: the server may be gone.
      servingServer = nullptr;
      std::lock_guard lock(connections->mu);
      connections->sockets.erase(client);
      --connections->activeWorkers;
      connections->changed.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to serve it: refuse the connection.
    std::lock_guard lock(connections->mu);
    connections->sockets.erase(client);
    --connections->activeWorkers;
    refuseClient(client, 503, "Service Unavailable");
  }
}

void HttpServerIO::handleConnection(const SocketPtr& socket) { serveConnection(connections_, socket); }

bool HttpServerIO::takeSessionPlace(const std::shared_ptr<Connections>& connections) {
  const size_t places = limits().maxWebSocketSessions;
  std::lock_guard lock(connections->mu);
  if (places != 0 && connections->webSocketSessions >= places) return false;
  ++connections->webSocketSessions;
  return true;
}

void HttpServerIO::serveConnection(const std::shared_ptr<Connections>& connections, const SocketPtr& socket) {
  // After any code of the application has run, `released` says whether this
  // object still exists; once it is set, nothing of it may be touched.
  const auto& released = connections->released;
  const HttpParser parser(limits().request);
  // The peer does not change during a connection: ask for its name once.
  std::optional<std::string> peer;
  try {
    peer = socket->peername();
  } catch (const SocketError&) {
  }
  while (!released.load(std::memory_order_acquire) && state() == State::running) {
    std::unique_ptr<HttpRequest> request;
    MemoryBudget::Lease bodyLease;
    const uint64_t receivedBefore = socket->bytesReceived();
    try {
      request = parser.readRequest(*socket, bodyLease);
    } catch (const HttpParserError& error) {
      // Requests we refuse are answered and the connection closed, so that
      // no unread bytes are taken for the next request.
      if (const int status = error.statusCode()) {
        const char* reason = status == 400   ? "Bad Request"
                             : status == 413 ? "Content Too Large"
                             : status == 414 ? "URI Too Long"
                             : status == 431 ? "Request Header Fields Too Large"
                             : status == 505 ? "HTTP Version Not Supported"
                                             : "Not Implemented";
        refuseClient(socket, status, reason, true);
      }
      break;
    } catch (const std::exception&) {
      // A client in the middle of a request hears why; an idle one is
      // simply closed, as when the idle timeout ends it.
      if (socket->readsExpired() && socket->bytesReceived() != receivedBefore)
        refuseClient(socket, 408, "Request Timeout", true);
      break;
    }
    request->address = peer;

    std::optional<HttpResponse> response;
    {
      std::pair<std::map<std::string, std::string>, RouteHandler> route;
      try {
        route = dispatch(*request);
        request->params = std::move(route.first);
        response = route.second ? route.second(*request) : HttpResponse::notFound();
      } catch (const std::exception& e) {
        std::printf("Request handler failed: %s\n", e.what());
        std::fflush(stdout);
        response = HttpResponse::internalServerError();
      }
    }  // the handler's copy goes here; it may have held the last owner
    if (released.load(std::memory_order_acquire)) break;

    // A session takes a place among the sessions and gives up its request
    // slot; with every place taken, the upgrade is refused.
    const bool switching = response->isSwitchProtocols() && takeSessionPlace(connections);
    if (response->isSwitchProtocols() && !switching)
      response = HttpResponse::raw(503, "Service Unavailable", std::map<std::string, std::string>{},
                                   [](HttpResponseBodyWriter&) {});
    struct SessionPlace {
      const std::shared_ptr<Connections>& connections;
      bool taken;
      ~SessionPlace() {
        if (!taken) return;
        std::lock_guard lock(connections->mu);
        --connections->webSocketSessions;
      }
    } place{connections, switching};

    bool keepAlive = HttpParser::isKeepAlive(request->headers);
    if (state() == State::running) {
      try {
        keepAlive = respondTo(*socket, *response, keepAlive, request->method != "HEAD");
      } catch (const std::exception& e) {
        std::printf("Failed to send response: %s\n", e.what());
        std::fflush(stdout);
      }
    }
    bodyLease.release();
    if (released.load(std::memory_order_acquire)) break;  // a body writer held the last owner
    if (switching) {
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
  return respondTo(socket, response, keepAlive, true);
}

bool HttpServerIO::respondTo(Socket& socket, const HttpResponse& response, bool keepAlive, bool withBody) {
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
    return respondTo(socket, HttpResponse::internalServerError(), keepAlive, withBody);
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
  // The connection's fate is the loop's to say: a client that pipelined
  // more requests learns from "close" that it must send them again.
  const bool kept = keepAlive && content.length != -1;
  const bool switching = response.isSwitchProtocols();
  if (kept) {
    head += "Connection: keep-alive\r\n";
  } else if (!switching) {
    head += "Connection: close\r\n";
  }
  for (const auto& [name, value] : fields) {
    if (!switching && text::equalsIgnoringCase(name, "connection")) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";

  InnerWriteContext context(socket, std::move(head));
  // The answer to HEAD is the head alone, with the length a GET would get.
  if (content.writer && withBody) {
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
  return kept;
}

std::pair<std::map<std::string, std::string>, RouteHandler> HttpServerIO::dispatch(HttpRequest&) {
  std::pair<std::map<std::string, std::string>, RouteHandler> result;
  result.second = [](HttpRequest&) { return HttpResponse::notFound(); };
  return result;
}

void HttpServerIO::stop() {
  if (!transition(State::running, State::stopping)) return;
  {
    std::lock_guard lock(connections_->mu);
    for (const auto& client : connections_->sockets) client->close();
    connections_->sockets.clear();
    connections_->changed.notify_all();
    connections_->stopping.notify_all();
  }
  {
    std::lock_guard lock(lifecycleMu_);
    if (socket_) socket_->close();
    setStateLocked(State::stopped);
  }
  joinThreads();
  waitForConnections();
}

void HttpServerIO::stopAndWait() {
  stop();
  joinThreads();
  waitForConnections();
  // Destroyed inside one of its own handlers: that connection must not come
  // back to this object.
  if (servingServer == this) connections_->released.store(true, std::memory_order_release);
}

} // namespace httpserver
