// The loopback hub: one I/O thread runs the listener and every connection;
// the public calls hand their work to it and wait for it where they return
// something.
#include "corvane/testsupport/test_hub.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// Every record in either direction ends with this byte; received() splits on it and frameOf()
// appends it after each message.
constexpr char kSeparator = '\x1e';
// Each HTTP read and each response write on a Session must finish within this time, or the stream
// times out and the session is dropped.
constexpr std::chrono::seconds kIoDeadline{30};

// Decodes %XX escapes and turns '+' into a space, as query values are written; a '%' not followed
// by two hex digits is copied as it is. Example: "a%2Bb+c" gives "a+b c".
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Linger on with a zero timeout makes close abort the connection with a reset instead of an
// orderly shutdown; errors are ignored because the socket may already be dead.
void resetSocket(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Serialises each message as compact JSON and ends each with the separator, so two messages give
// two records in one frame; an empty list gives an empty string.
std::string frameOf(const std::vector<Json>& messages) {
  std::string frame;
  for (const auto& message : messages) frame += message.dump() + kSeparator;
  return frame;
}

// Default reply to client messages: nothing without an invocationId. Type 1 gets one frame holding
// one type 3 message that echoes the first argument as its result, so
// {"type":1,"invocationId":"7","arguments":[42]} is answered with
// {"type":3,"invocationId":"7","result":42}.
std::vector<std::vector<Json>> defaultInvocationHandler(const Json& message) {
  const int type = message.value("type", 0);
  if (!message.contains("invocationId")) return {};
  const Json id = message["invocationId"];
  const Json arguments = message.value("arguments", Json::array());
  if (type == 1) {
    Json completion = {{"type", 3}, {"invocationId", id}};
    if (!arguments.empty()) completion["result"] = arguments[0];
    return {{completion}};
  }
  // Type 4 gets one type 2 message per argument and then a type 3 message, all in a single frame;
  // with no arguments only the type 3 message is sent.
  if (type == 4) {
    std::vector<Json> frame;
    for (const auto& argument : arguments) frame.push_back({{"type", 2}, {"invocationId", id}, {"item", argument}});
    frame.push_back({{"type", 3}, {"invocationId", id}});
    return {frame};
  }
  // Any other type, 5 included, gets no reply.
  return {};
}

}  // namespace

// Header names compare case-insensitively and the first matching header wins; nullopt when none
// matches.
std::optional<std::string> TestHub::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(beast::string_view(key.data(), key.size()), beast::string_view(name.data(), name.size()))) return value;
  }
  return std::nullopt;
}

// Scans the query after the first '?' item by item and the first item whose key equals name wins.
// A key with no '=' yields an empty string; the value is percent-decoded, the key is not. Example:
// "/hub?x=1&id=a%2Bb" for "id" gives "a+b".
std::optional<std::string> TestHub::Request::queryValue(std::string_view name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view item = query.substr(0, end);
    const auto eq = item.find('=');
    if (item.substr(0, eq) == name) return eq == std::string_view::npos ? "" : percentDecoded(item.substr(eq + 1));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Held through a shared_ptr so WebSocket peers can point at it weakly and stop calling into it
// once it is gone.
struct TestHub::Impl : std::enable_shared_from_this<Impl> {
  // A client of the hub over either transport.
  struct Peer {
    virtual ~Peer() = default;
    virtual void sendFrame(std::string frame) = 0;
    virtual void kill() = 0;
    // Only WsPeer overrides this; long-polling peers ignore close requests.
    virtual void closeWebSocket(int, const std::string&) {}
    // Runs `then` once every frame sent so far has been written.
    virtual void afterWrites(std::function<void()> then) { then(); }
    // By default the bytes are dropped and the peer is simply killed; WsPeer writes them first.
    virtual void writeRawThenReset(std::string) { kill(); }
    // Taken from nextPeerNumber when the peer is created, starting at 1, and stored with every
    // message logged from it.
    int number = 0;
    // Set once the handshake answer is sent; a peer counts as live only from then on.
    bool handshaken = false;
    // Once set, sends and writes are ignored, and peerEnded() uses it so the live count drops only
    // once.
    bool ended = false;
    std::string pending;  // bytes of an unfinished record
  };

  struct WsPeer : Peer, std::enable_shared_from_this<WsPeer> {
    explicit WsPeer(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    // Frames waiting for the socket; the front stays in place while it is being written because
    // the write's buffer points into it.
    std::deque<std::string> writes;
    // The WebSocket stream allows one write at a time, so writeNext() starts the next write only
    // after the current one completes.
    bool writing = false;
    std::vector<std::function<void()>> whenWritten;  // run once `writes` is empty
    std::weak_ptr<Impl> hub;

    void sendFrame(std::string frame) override {
      if (ended) return;
      writes.push_back(std::move(frame));
      writeNext();
    }
    void writeNext() {
      if (writing || ended) return;
      // When the queue drains, every waiting afterWrites() callback runs; they are moved out first
      // so a callback that queues more work does not touch the list being run.
      if (writes.empty()) {
        auto then = std::move(whenWritten);
        whenWritten.clear();
        for (auto& f : then) f();
        return;
      }
      writing = true;
      // Every frame goes out as a text message.
      ws.text(true);
      ws.async_write(asio::buffer(writes.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writing = false;
        if (!self->writes.empty()) self->writes.pop_front();
        // After a write error the chain stops, leaving the queue and any whenWritten callbacks as
        // they are.
        if (!ec) self->writeNext();
      });
    }
    // Queues the callback and kicks the writer, so with nothing queued and no write in progress
    // the callback runs at once.
    void afterWrites(std::function<void()> then) override {
      if (ended) return;
      whenWritten.push_back(std::move(then));
      writeNext();
    }
    // Bytes straight onto the socket, beside the WebSocket layer, then a reset.
    void writeRawThenReset(std::string bytes) override {
      if (ended) return;
      // The shared string keeps the bytes alive until the asynchronous write completes; the reset
      // follows whether or not the write succeeded.
      auto buffer = std::make_shared<std::string>(std::move(bytes));
      asio::async_write(beast::get_lowest_layer(ws).socket(), asio::buffer(*buffer),
                        [self = shared_from_this(), buffer](beast::error_code, std::size_t) { self->resetWhenDelivered(); });
    }
    // A reset drops what the kernel has not sent yet: wait until the peer's
    // kernel has taken every byte (nothing left unacknowledged), then reset.
    void resetWhenDelivered() {
      if (ended) return;
      int unsent = 0;
      // SIOCOUTQ reports the bytes still in the socket's send queue; if the call fails or the
      // queue is empty the socket is reset right away.
      if (::ioctl(beast::get_lowest_layer(ws).socket().native_handle(), SIOCOUTQ, &unsent) != 0 || unsent == 0) {
        kill();
        return;
      }
      // Otherwise it checks again after a millisecond; the timer stays alive because its own
      // handler holds it.
      auto timer = std::make_shared<asio::steady_timer>(beast::get_lowest_layer(ws).socket().get_executor(),
                                                        std::chrono::milliseconds(1));
      timer->async_wait([self = shared_from_this(), timer](beast::error_code) { self->resetWhenDelivered(); });
    }
    // Lowers the live count first (peerEnded does nothing for a peer already ended), then resets
    // the socket.
    void kill() override {
      if (auto h = hub.lock()) h->peerEnded(*this);
      ended = true;
      resetSocket(beast::get_lowest_layer(ws).socket());
    }
    // Starts an orderly WebSocket close with the given code and reason; nothing is done when it
    // completes.
    void closeWebSocket(int code, const std::string& reason) override {
      if (ended) return;
      websocket::close_reason closeReason(static_cast<std::uint16_t>(code));
      closeReason.reason = reason;
      ws.async_close(closeReason, [self = shared_from_this()](beast::error_code) {});
    }
    // Reads one WebSocket message at a time and feeds its bytes to the hub; any read error ends
    // the peer, and a clean close from the client is also counted in clientCloses.
    void readNext() {
      ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        auto hub = self->hub.lock();
        // If the hub is gone, the read chain stops here.
        if (!hub) return;
        if (ec) {
          if (ec == websocket::error::closed) {
            std::lock_guard lock(hub->mu);
            ++hub->clientCloses;
          }
          hub->peerEnded(*self);
          return;
        }
        std::string bytes = beast::buffers_to_string(self->buffer.data());
        // The whole buffer is consumed so the next message starts from empty.
        self->buffer.consume(self->buffer.size());
        hub->received(self, std::move(bytes));
        self->readNext();
      });
    }
  };

  // A long-polling client: frames wait in outgoing until a poll request is held, and the held poll
  // is answered with everything queued at once.
  struct PollPeer : Peer, std::enable_shared_from_this<PollPeer> {
    explicit PollPeer(asio::io_context& ioc) : timer(ioc) {}
    std::deque<std::string> outgoing;
    // Reply callback of the poll request currently held open, or empty when none is waiting.
    std::function<void(int status, std::string body)> heldReply;
    // Answers a held poll with an empty 200 once the poll timeout passes.
    asio::steady_timer timer;
    // Set by the first GET, which opens the connection; later GETs are polls.
    bool opened = false;

    void sendFrame(std::string frame) override {
      if (ended) return;
      outgoing.push_back(std::move(frame));
      flush();
    }
    // Does nothing unless a poll is held and something is queued; all queued frames are joined
    // into one body, so two frames give one response holding both records.
    void flush() {
      if (!heldReply || outgoing.empty()) return;
      std::string body;
      for (auto& frame : outgoing) body += frame;
      outgoing.clear();
      answer(200, std::move(body));
    }
    // The held reply is moved out and cleared before it runs, so each poll is answered once, and
    // its timeout timer is cancelled.
    void answer(int status, std::string body) {
      if (!heldReply) return;
      auto reply = std::move(heldReply);
      heldReply = nullptr;
      timer.cancel();
      reply(status, std::move(body));
    }
    // Marks the peer ended and answers any held poll with 204; later requests for it get 204 or
    // 404 in longPolling().
    void kill() override {
      ended = true;
      answer(204, {});
    }
  };

  // One HTTP connection: requests one after the other, or an upgrade.
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl* hub, tcp::socket socket) : hub(hub), stream(std::move(socket)) {}
    Impl* hub;  // outlives every handler: the hub stops its I/O thread before it goes
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;

    // Clears the previous request so its fields do not carry into the next one, then reads a whole
    // HTTP request and hands it to route(); a read error or timeout drops the session.
    void readNext() {
      request = {};
      stream.expires_after(kIoDeadline);
      http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->hub->route(self);
      });
    }
    // Builds the response with the request's HTTP version and keep-alive; the shared_ptr keeps it
    // alive through the write. With keep-alive the session reads the next request, otherwise it
    // shuts down its sending side.
    void reply(int status, std::string body, std::string contentType = "application/json") {
      auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), request.version());
      response->set(http::field::content_type, contentType);
      response->keep_alive(request.keep_alive());
      response->body() = std::move(body);
      response->prepare_payload();
      stream.expires_after(kIoDeadline);
      http::async_write(stream, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
        if (ec) return;
        if (response->keep_alive()) {
          self->readNext();
        } else {
          beast::error_code ignored;
          self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
      });
    }
  };

  explicit Impl(Options opts) : options(std::move(opts)) {}

  Options options;
  asio::io_context ioc;
  // Keeps the I/O thread running while nothing is pending (e.g. while refusing).
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(ioc);
  // Empty until open(); closed while connections are refused.
  std::optional<tcp::acceptor> acceptor;
  // Zero at first, so the first bind takes a free port; after that, reopening binds the same port
  // again.
  std::uint16_t boundPort = 0;
  // Runs ioc.run(); started by the constructor after open().
  std::thread thread;

  // Behaviour and connections: touched only on the I/O thread.
  std::deque<HttpReply> negotiateReplies;
  std::vector<std::string> offeredTransports{"WebSockets", "LongPolling"};
  std::string handshakeReply = std::string("{}") + kSeparator;
  std::chrono::milliseconds handshakeDelay{0};
  std::chrono::milliseconds upgradeDelay{0};
  // Timers of upgrades waiting out upgradeDelay, held weakly so finished ones simply expire.
  std::vector<std::weak_ptr<asio::steady_timer>> heldUpgrades;
  // Number of coming upgrades to answer with failUpgradeStatus instead of accepting them.
  int failUpgradeCount = 0;
  int failUpgradeStatus = 503;
  bool refuse = false;
  bool resetOnAccept = false;
  InvocationHandler invocationHandler = defaultInvocationHandler;
  int nextPeerNumber = 0;
  // Counter for the connection ids and tokens in built-in negotiate replies.
  int nextNegotiation = 0;
  // WebSocket peers after their accept and poll peers after their opening GET; entries are never
  // removed, only left to expire.
  std::vector<std::weak_ptr<Peer>> peers;
  // Every poll peer created by negotiate, keyed by its connection token; poll requests find theirs
  // through the id query value.
  std::map<std::string, std::shared_ptr<PollPeer>> pollPeers;

  // Records, read from any thread.
  mutable std::mutex mu;
  std::vector<Request> requestLog;           // guarded by mu
  std::vector<std::string> handshakeLog;     // guarded by mu
  std::vector<Message> messageLog;           // guarded by mu
  // Peers that completed the handshake and have not ended.
  int live = 0;                              // guarded by mu
  int handshakes = 0;                        // guarded by mu
  int messagesPushed = 0;                    // guarded by mu
  int upgrades = 0;                          // guarded by mu
  int clientCloses = 0;                      // guarded by mu

  void open() {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), boundPort);
    acceptor.emplace(ioc);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    boundPort = acceptor->local_endpoint().port();
    accept();
  }

  // Each accepted socket is either reset at once or becomes a Session; the accept is armed again
  // only while the acceptor is open, so closing it ends the loop.
  void accept() {
    acceptor->async_accept([self = this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed (refusing or stopping)
      if (self->resetOnAccept) {
        resetSocket(socket);
      } else {
        std::make_shared<Session>(self, std::move(socket))->readNext();
      }
      if (self->acceptor && self->acceptor->is_open()) self->accept();
    });
  }

  // Runs f on the I/O thread and blocks the caller until it finishes, returning its value or
  // rethrowing its exception; taking task by reference holds because the caller waits. Called from
  // the I/O thread itself it would wait forever.
  template <class F>
  auto onIoThread(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }

  // Copies method, target, path without the query, every header and the body into the request log,
  // with the time of arrival.
  void record(const http::request<http::string_body>& request) {
    Request recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    recorded.path = recorded.target.substr(0, recorded.target.find('?'));
    for (const auto& field : request) recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    recorded.body = request.body();
    recorded.time = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    requestLog.push_back(std::move(recorded));
  }

  // Every request is logged before dispatch. Upgrades are taken at any path; a POST whose path
  // ends in "/negotiate" (10 characters, hence the size check) is negotiated; the hub path goes to
  // long polling when its id names a known poll peer; all else gets 404.
  void route(const std::shared_ptr<Session>& session) {
    auto& request = session->request;
    record(request);
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    // A Request holding only the target, used to read the id query value.
    Request parsed;
    parsed.target = target;
    if (websocket::is_upgrade(request)) return upgrade(session);
    if (request.method() == http::verb::post && path.size() >= 10 && path.compare(path.size() - 10, 10, "/negotiate") == 0)
      return negotiate(session);
    if (path == options.path) {
      const auto id = parsed.queryValue("id");
      auto peer = id ? pollPeers.find(*id) : pollPeers.end();
      if (peer == pollPeers.end()) return session->reply(404, "");
      return longPolling(session, peer->second);
    }
    session->reply(404, "");
  }

  // A scripted reply is used first, after its delay if it has one. Otherwise the built-in reply
  // creates a poll peer: the first call returns connection-1 and token-1 and registers the peer
  // under token-1, whether or not the client goes on to poll.
  void negotiate(const std::shared_ptr<Session>& session) {
    if (!negotiateReplies.empty()) {
      auto reply = negotiateReplies.front();
      negotiateReplies.pop_front();
      if (reply.delay.count() == 0) return session->reply(reply.status, reply.body);
      // The timer is captured by its own handler so it stays alive until it fires.
      auto timer = std::make_shared<asio::steady_timer>(ioc, reply.delay);
      timer->async_wait([timer, session, reply](beast::error_code) { session->reply(reply.status, reply.body); });
      return;
    }
    const int n = ++nextNegotiation;
    Json transports = Json::array();
    for (const auto& name : offeredTransports) transports.push_back({{"transport", name}, {"transferFormats", {"Text", "Binary"}}});
    const std::string token = "token-" + std::to_string(n);
    auto peer = std::make_shared<PollPeer>(ioc);
    peer->number = ++nextPeerNumber;
    pollPeers[token] = peer;
    session->reply(200, Json{{"connectionId", "connection-" + std::to_string(n)},
                             {"connectionToken", token},
                             {"negotiateVersion", 1},
                             {"availableTransports", transports}}
                            .dump());
  }

  // The checks run when the upgrade proceeds, after any delay: first a pending scripted failure,
  // so failUpgrades(2, 503) makes the next two upgrades get 503, then the required cookie, which
  // must equal the whole Cookie header.
  void upgrade(const std::shared_ptr<Session>& session) {
    auto proceed = [self = this, session] {
      if (self->failUpgradeCount > 0) {
        --self->failUpgradeCount;
        return session->reply(self->failUpgradeStatus, "");
      }
      if (self->options.requiredCookie) {
        auto cookie = session->request.find(http::field::cookie);
        if (cookie == session->request.end() || cookie->value() != *self->options.requiredCookie)
          return session->reply(401, "");
      }
      // The socket is taken from the Session, which then holds no further work and goes away.
      auto peer = std::make_shared<WsPeer>(session->stream.release_socket());
      peer->hub = self->weak_from_this();
      peer->number = ++self->nextPeerNumber;
      peer->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      // Client messages of up to 64 MiB are accepted.
      peer->ws.read_message_max(64u << 20);
      // The upgrade request is moved into shared storage so it outlives the session until the
      // accept completes.
      auto request = std::make_shared<http::request<http::string_body>>(std::move(session->request));
      peer->ws.async_accept(*request, [self, peer, request](beast::error_code ec) {
        // After a failed WebSocket accept the peer is never registered and is dropped.
        if (ec) return;
        {
          std::lock_guard lock(self->mu);
          ++self->upgrades;
        }
        self->peers.push_back(peer);
        peer->readNext();
      });
    };
    // A delayed upgrade waits on a timer; releaseHeldUpgrades() cancels it, and because the
    // handler proceeds whatever the error code, cancelling just releases it early.
    if (upgradeDelay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(ioc, upgradeDelay);
      heldUpgrades.push_back(timer);
      timer->async_wait([timer, proceed](beast::error_code) { proceed(); });
    } else {
      proceed();
    }
  }

  // DELETE ends the peer, answers any held poll with 204 and returns 202. POST carries client
  // records and is answered 200 before its body is processed. A GET on an ended peer gets 204, the
  // first GET opens and registers the peer, and later GETs are held as polls.
  void longPolling(const std::shared_ptr<Session>& session, const std::shared_ptr<PollPeer>& peer) {
    const auto method = session->request.method();
    if (method == http::verb::delete_) {
      peerEnded(*peer);
      peer->answer(204, {});
      return session->reply(202, "");
    }
    if (method == http::verb::post) {
      if (peer->ended) return session->reply(404, "");
      std::string body = session->request.body();
      session->reply(200, "");
      received(peer, std::move(body));
      return;
    }
    if (peer->ended) return session->reply(204, "");
    if (!peer->opened) {
      peer->opened = true;
      peers.push_back(peer);
      return session->reply(200, "");
    }
    peer->answer(204, {});  // one poll at a time
    // The held reply answers on this session as text/plain.
    peer->heldReply = [session](int status, std::string body) { session->reply(status, std::move(body), "text/plain"); };
    // If nothing arrives within pollTimeout the poll gets an empty 200; a cancelled timer, meaning
    // the poll was answered earlier, does nothing.
    peer->timer.expires_after(options.pollTimeout);
    peer->timer.async_wait([peer](beast::error_code ec) {
      if (!ec) peer->answer(200, {});
    });
    // Frames queued while no poll was held go out in this poll straight away.
    peer->flush();
  }

  // Bytes are appended to the peer's pending buffer and each complete record is handled in order;
  // the tail after the last separator waits for more bytes. Example: pending "a", separator, "b"
  // handles "a" and keeps "b".
  void received(const std::shared_ptr<Peer>& peer, std::string bytes) {
    peer->pending += bytes;
    std::size_t start = 0;
    for (std::size_t end; (end = peer->pending.find(kSeparator, start)) != std::string::npos; start = end + 1) {
      try {
        handleRecord(peer, peer->pending.substr(start, end - start));
      } catch (const std::exception&) {
        // A record the hub cannot read (or a handler that throws) is dropped;
        // it is still in the record of received messages.
      }
    }
    // Only handled records are erased; an unfinished record stays in pending.
    peer->pending.erase(0, start);
  }

  // The first record from a peer is its handshake and is logged as such; the reply goes out now or
  // after handshakeDelay. Later records are parsed as JSON and logged, unparseable ones as
  // discarded values.
  void handleRecord(const std::shared_ptr<Peer>& peer, const std::string& record) {
    if (!peer->handshaken) {
      {
        std::lock_guard lock(mu);
        handshakeLog.push_back(record);
      }
      auto answer = [self = this, peer] {
        // A peer that ended during the delay gets no reply and is not counted.
        if (peer->ended) return;
        // handshaken is set only here, so while a delayed answer waits, further records are also
        // logged as handshakes.
        peer->handshaken = true;
        {
          std::lock_guard lock(self->mu);
          ++self->handshakes;
          ++self->live;
        }
        peer->sendFrame(self->handshakeReply);
      };
      if (handshakeDelay.count() > 0) {
        auto timer = std::make_shared<asio::steady_timer>(ioc, handshakeDelay);
        timer->async_wait([timer, answer](beast::error_code) { answer(); });
      } else {
        answer();
      }
      return;
    }
    // Parsing does not throw; bad JSON gives a discarded value, which is logged and then ignored.
    Json message = Json::parse(record, nullptr, false);
    {
      std::lock_guard lock(mu);
      messageLog.push_back({peer->number, message});
    }
    if (message.is_discarded()) return;
    const int type = message.value("type", 0);
    // Only types 1, 4 and 5 reach the invocation handler; each inner vector it returns is sent as
    // one frame.
    if (type == 1 || type == 4 || type == 5) {
      for (const auto& frame : invocationHandler(message)) peer->sendFrame(frameOf(frame));
    }
  }

  // Runs at most once per peer, guarded by ended, and lowers live only for peers that completed
  // the handshake.
  void peerEnded(Peer& peer) {
    if (!peer.ended) {
      if (peer.handshaken) {
        std::lock_guard lock(mu);
        --live;
      }
      peer.ended = true;
    }
  }

  // Takes strong references to every live, handshaken peer first, so f may end peers or send to
  // them without the peers vector or the peers going away under it.
  template <class F>
  void forEachLivePeer(F f) {
    std::vector<std::shared_ptr<Peer>> alive;
    for (auto& weak : peers) {
      if (auto peer = weak.lock(); peer && !peer->ended && peer->handshaken) alive.push_back(peer);
    }
    for (auto& peer : alive) f(*peer);
  }

  // The shutdown runs on the I/O thread: close the acceptor, kill every peer and poll peer, drop
  // the work guard and stop the context; then the caller joins the thread.
  void stop() {
    asio::post(ioc, [self = this] {
      beast::error_code ignored;
      if (self->acceptor) self->acceptor->close(ignored);
      for (auto& weak : self->peers) {
        if (auto peer = weak.lock()) peer->kill();
      }
      for (auto& [id, peer] : self->pollPeers) peer->kill();
      self->pollPeers.clear();
      self->keepRunning.reset();
      self->ioc.stop();
    });
    if (thread.joinable()) thread.join();
  }
};

TestHub::TestHub() : TestHub(Options{}) {}

// open() runs before the thread starts, so the port is bound and port() valid once the constructor
// returns; a bind failure throws from here.
TestHub::TestHub(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->open();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Stops and joins the I/O thread before impl_ is released, which Session's raw hub pointer relies
// on.
TestHub::~TestHub() { impl_->stop(); }

std::uint16_t TestHub::port() const { return impl_->boundPort; }

// The bound address plus options.path, the path on which long polling is served.
std::string TestHub::url() const { return "http://127.0.0.1:" + std::to_string(port()) + impl_->options.path; }

// Each call adds one reply to the queue, and each negotiate request uses up one.
void TestHub::scriptNegotiate(HttpReply reply) {
  impl_->onIoThread([&] { impl_->negotiateReplies.push_back(reply); });
}

void TestHub::setOfferedTransports(std::vector<std::string> transports) {
  impl_->onIoThread([&] { impl_->offeredTransports = transports; });
}

void TestHub::setHandshakeReply(std::string record) {
  impl_->onIoThread([&] { impl_->handshakeReply = record; });
}

void TestHub::setHandshakeDelay(std::chrono::milliseconds delay) {
  impl_->onIoThread([&] { impl_->handshakeDelay = delay; });
}

// Applies to upgrades that arrive afterwards; upgrades already held keep waiting until released.
void TestHub::setUpgradeDelay(std::chrono::milliseconds delay) {
  impl_->onIoThread([&] { impl_->upgradeDelay = delay; });
}

// Sets the delay to zero for later upgrades and cancels every held timer.
void TestHub::releaseHeldUpgrades() {
  impl_->onIoThread([&] {
    impl_->upgradeDelay = std::chrono::milliseconds(0);
    for (auto& weak : impl_->heldUpgrades) {
      if (auto timer = weak.lock()) timer->cancel();  // its handler goes on with the upgrade
    }
    impl_->heldUpgrades.clear();
  });
}

// Replaces any remaining count; a count of 0 ends the failures.
void TestHub::failUpgrades(int count, int status) {
  impl_->onIoThread([&] {
    impl_->failUpgradeCount = count;
    impl_->failUpgradeStatus = status;
  });
}

// Refusing closes the acceptor so new connects fail while existing connections stay; allowing
// again rebinds the same port. Repeating the current setting does nothing.
void TestHub::setRefuseConnections(bool refuse) {
  impl_->onIoThread([&] {
    if (refuse == impl_->refuse) return;
    impl_->refuse = refuse;
    if (refuse) {
      beast::error_code ignored;
      impl_->acceptor->close(ignored);
    } else {
      impl_->open();
    }
  });
}

// Takes effect on the next accepted connection, which is reset right after accept.
void TestHub::setResetConnections(bool reset) {
  impl_->onIoThread([&] { impl_->resetOnAccept = reset; });
}

void TestHub::setInvocationHandler(InvocationHandler handler) {
  impl_->onIoThread([&] { impl_->invocationHandler = std::move(handler); });
}

void TestHub::push(const Json& message) { pushFrame({message}); }

// The frame is built once on the calling thread. messagesPushed grows by the message count for
// each live peer, so three messages to two peers add six.
void TestHub::pushFrame(const std::vector<Json>& messages) {
  const std::string bytes = frameOf(messages);
  impl_->onIoThread([&] {
    impl_->forEachLivePeer([&](Impl::Peer& peer) {
      peer.sendFrame(bytes);
      std::lock_guard lock(impl_->mu);
      impl_->messagesPushed += static_cast<int>(messages.size());
    });
  });
}

// The bytes are sent as given, with no separator added, and are not counted in messagesPushed.
void TestHub::pushRaw(std::string bytes) {
  impl_->onIoThread([&] { impl_->forEachLivePeer([&](Impl::Peer& peer) { peer.sendFrame(bytes); }); });
}

// A type 7 message, with an error field when one is given, pushed like any other message.
void TestHub::sendClose(std::optional<std::string> error) {
  Json close = {{"type", 7}};
  if (error) close["error"] = *error;
  push(close);
}

// Only WebSocket peers act on this; poll peers ignore it.
void TestHub::closeWebSockets(int code, std::string reason) {
  impl_->onIoThread([&] { impl_->forEachLivePeer([&](Impl::Peer& peer) { peer.closeWebSocket(code, reason); }); });
}

namespace {

// A close frame as a server sends it (unmasked), code and reason.
std::string closeFrameBytes(int code, const std::string& reason) {
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xff);
  payload += static_cast<char>(code & 0xff);
  // The reason is cut to 123 bytes so the two code bytes plus the reason stay within 125 and fit
  // the single length byte.
  payload += reason.substr(0, 123);
  return std::string{static_cast<char>(0x88), static_cast<char>(payload.size())} + payload;
}

}  // namespace

// Each message becomes its own frame, sent back to back, then the ending: a WebSocket close after
// all writes finish, raw close-frame bytes followed by a reset, or a type 7 message followed by a
// reset with no extra bytes.
void TestHub::sendBurst(const Burst& burst) {
  std::vector<std::string> frames;
  for (const auto& message : burst.messages) frames.push_back(frameOf({message}));
  Json closeMessage = {{"type", 7}};
  if (burst.closeError) closeMessage["error"] = *burst.closeError;
  impl_->onIoThread([&] {
    impl_->forEachLivePeer([&](Impl::Peer& peer) {
      for (const auto& frame : frames) peer.sendFrame(frame);
      switch (burst.ending) {
        case Ending::closeFrame:
          // Poll peers run afterWrites callbacks at once and ignore closeWebSocket, so for them
          // this ending sends only the messages.
          peer.afterWrites([&peer, code = burst.closeCode, reason = burst.closeReason] { peer.closeWebSocket(code, reason); });
          break;
        case Ending::closeFrameThenReset:
          // For poll peers writeRawThenReset drops the bytes and just kills the peer.
          peer.afterWrites([&peer, bytes = closeFrameBytes(burst.closeCode, burst.closeReason)] { peer.writeRawThenReset(bytes); });
          break;
        case Ending::closeMessageThenReset:
          peer.sendFrame(frameOf({closeMessage}));
          peer.afterWrites([&peer] { peer.writeRawThenReset({}); });
          break;
      }
    });
  });
}

// Resets each live WebSocket peer's connection; live poll peers are ended and any held poll is
// answered 204.
void TestHub::killLiveConnections() {
  impl_->onIoThread([&] {
    impl_->forEachLivePeer([&](Impl::Peer& peer) {
      impl_->peerEnded(peer);
      peer.kill();
    });
  });
}

// Ends peers that connected but have not completed the handshake; poll peers are among them only
// after their opening GET.
void TestHub::killConnectionsAwaitingHandshake() {
  impl_->onIoThread([&] {
    for (auto& weak : impl_->peers) {
      if (auto peer = weak.lock(); peer && !peer->ended && !peer->handshaken) peer->kill();
    }
  });
}

// Ends each opened poll peer and answers its held poll with 204; peers from negotiate calls that
// never opened are skipped.
void TestHub::terminatePolls() {
  impl_->onIoThread([&] {
    for (auto& [id, peer] : impl_->pollPeers) {
      if (!peer->opened || peer->ended) continue;
      impl_->peerEnded(*peer);  // the next poll gets 204 too
      peer->answer(204, {});
    }
  });
}

// Returns a copy, so callers can read it while the hub keeps logging.
std::vector<TestHub::Request> TestHub::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requestLog;
}

// The method must match exactly, case included, e.g. "POST".
std::vector<TestHub::Request> TestHub::requests(std::string_view method) const {
  std::vector<Request> out;
  for (auto& request : requests()) {
    if (request.method == method) out.push_back(request);
  }
  return out;
}

std::vector<std::string> TestHub::handshakeRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakeLog;
}

std::vector<TestHub::Message> TestHub::receivedMessages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messageLog;
}

// Discarded and non-object messages are skipped; a message without a type counts as type 0.
std::vector<TestHub::Message> TestHub::receivedMessages(int type) const {
  std::vector<Message> out;
  for (auto& message : receivedMessages()) {
    if (message.json.is_object() && message.json.value("type", 0) == type) out.push_back(message);
  }
  return out;
}

// A connection counts from handshake completion until peerEnded() runs for it.
int TestHub::liveConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live;
}

int TestHub::handshakesCompleted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

int TestHub::messagesPushed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messagesPushed;
}

// Counts WebSocket reads that ended with a clean close from the client.
int TestHub::closeFramesReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clientCloses;
}

int TestHub::upgradesAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

// A type 1 message calling onFileChangeNotification whose single argument is an array holding one
// record; CategoryId is always 0.
Json fileChangeCall(std::int64_t site, std::int64_t folder, std::int64_t file, int type) {
  Json record = {{"FileId", file}, {"SiteId", site}, {"CategoryId", 0}, {"FolderId", folder}, {"NotificationType", type}};
  return {{"type", 1}, {"target", "onFileChangeNotification"}, {"arguments", Json::array({Json::array({record})})}};
}

// Same shape as fileChangeCall, for onFolderChangeNotification; the record has Reload set to 1,
// zero counts, empty names and the given target folders.
Json folderChangeCall(std::int64_t folder, const std::vector<std::int64_t>& targets, int type) {
  Json record = {{"FolderId", folder},
                 {"Reload", 1},
                 {"NumberOfDirectSubFiles", 0},
                 {"NumberOfDirectSubFolders", 0},
                 {"NumberOfSubFiles", 0},
                 {"NumberOfSubfolders", 0},
                 {"FolderName", ""},
                 {"EffectiveRight", 0},
                 {"FolderOrder", 0},
                 {"DisplayString", ""},
                 {"NotificationType", type},
                 {"TargetFolderIds", targets}};
  return {{"type", 1}, {"target", "onFolderChangeNotification"}, {"arguments", Json::array({Json::array({record})})}};
}

}  // namespace corvane::testsupport
