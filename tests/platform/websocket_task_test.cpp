// WebSocket tasks against the loopback test hub.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "corvane/testsupport/test_hub.h"
#include "platform/dispatch.h"
#include "platform/net/websocket.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using corvane::testsupport::TestHub;

// Runs the main queue while it waits, so callbacks posted there can run and change what done sees;
// returns false after the timeout.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return dispatch::runMainQueueUntil(done, timeout);
}

std::string wsURL(const TestHub& hub) { return "ws" + hub.url().substr(4); }

// The handshake text ends with the 0x1e byte; every message the hub sends ends with it too, and
// the tests strip it before parsing.
const std::string kHandshake = std::string(R"({"protocol":"json","version":1})") + '\x1e';

// Everything the task reports, in the order it arrived.
class EventLog : public WebSocketTaskDelegate {
 public:
  void didOpen(WebSocketTask&, const std::string&) override { add("open"); }
  void didClose(WebSocketTask&, int code, const std::string& reason) override {
    add("close " + std::to_string(code) + " " + reason);
  }
  void didComplete(WebSocketTask&, const std::optional<Error>& error) override {
    add(error ? "complete " + std::to_string(error->code()) : "complete");
  }
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Matches by prefix, since rfind from position 0 can only find a match at the start. It works on
  // a copy from events(), so the lock is not held while comparing.
  bool has(const std::string& prefix) const {
    for (const auto& event : events()) {
      if (event.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

struct WebSocketTaskTest : ::testing::Test {
  WebSocketTaskPtr makeTask(const TestHub& hub, Headers headers = {}) {
    Request request(wsURL(hub));
    request.headers = std::move(headers);
    return WebSocketTask::make(request, log);
  }
  // The nested optional tells "not called yet" apart from "called with no error". If the wait
  // times out, the EXPECT records a failure and no error is returned.
  std::optional<Error> sendAndWait(WebSocketTask& task, const std::string& text) {
    std::mutex mu;
    std::optional<std::optional<Error>> result;
    task.send({WebSocketMessage::Kind::text, text}, [&](const std::optional<Error>& error) {
      std::lock_guard lock(mu);
      result = error;
    });
    EXPECT_TRUE(waitUntil([&] {
      std::lock_guard lock(mu);
      return result.has_value();
    }));
    std::lock_guard lock(mu);
    return result.value_or(std::nullopt);
  }
  // If nothing arrives in time, a placeholder error is returned so that ok() is false.
  Result<WebSocketMessage> receiveAndWait(WebSocketTask& task) {
    std::mutex mu;
    std::optional<Result<WebSocketMessage>> result;
    task.receive([&](Result<WebSocketMessage> message) {
      std::lock_guard lock(mu);
      result = std::move(message);
    });
    EXPECT_TRUE(waitUntil([&] {
      std::lock_guard lock(mu);
      return result.has_value();
    }));
    std::lock_guard lock(mu);
    return result.value_or(Result<WebSocketMessage>(Error("test", 0)));
  }

  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
};

TEST_F(WebSocketTaskTest, SendsTheOptionHeadersAndBuffersMessagesUntilAsked) {
  TestHub::Options options;
  // The hub accepts the upgrade only with this cookie, so reaching "open" and status 101 proves
  // that the caller's Cookie field went out with the upgrade request.
  options.requiredCookie = "x-vantorel-hubbearer=abc";
  TestHub hub(options);
  auto task = makeTask(hub, {{"Cookie", "x-vantorel-hubbearer=abc"}});
  task->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("open"); }));
  EXPECT_EQ(task->httpStatusCode(), 101);
  EXPECT_FALSE(sendAndWait(*task, kHandshake).has_value());
  // Pushing only after the hub counts a live connection ensures the handshake reply is queued
  // before the pushed messages.
  ASSERT_TRUE(waitUntil([&] { return hub.liveConnections() == 1; }));
  hub.push({{"type", 6}});
  hub.push({{"type", 1}, {"target", "a"}, {"arguments", nlohmann::json::array()}});
  hub.closeWebSockets(1000);
  // Nothing was asked for until the peer had closed: every message is still
  // there, in order, and the end is reported only once they have been read.
  ASSERT_TRUE(waitUntil([&] { return task->closeCode() == 1000; }));
  dispatch::drainMainQueue();
  EXPECT_EQ(log->events(), (std::vector<std::string>{"open"}));
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto message = receiveAndWait(*task);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message.value().kind, WebSocketMessage::Kind::text);
    texts.push_back(message.value().data);
    if (i < 2) {
      EXPECT_EQ(log->events(), (std::vector<std::string>{"open"})) << "a message is still unread";
    }
  }
  // The first buffered message is the handshake reply, "{}" followed by the separator byte.
  EXPECT_EQ(texts[0], std::string("{}") + '\x1e');
  EXPECT_EQ(nlohmann::json::parse(texts[1].substr(0, texts[1].size() - 1))["type"], 6);
  EXPECT_EQ(nlohmann::json::parse(texts[2].substr(0, texts[2].size() - 1))["target"], "a");
  // Once the buffer is empty the next receive fails, and only then are close and complete
  // reported.
  EXPECT_FALSE(receiveAndWait(*task).ok());
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"open", "close 1000 ", "complete"}));
}

TEST_F(WebSocketTaskTest, PeerCloseReportsCodeThenCloseThenFailedReceiveThenCompletion) {
  TestHub hub;
  auto task = makeTask(hub);
  task->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("open"); }));
  EXPECT_FALSE(sendAndWait(*task, kHandshake).has_value());
  EXPECT_TRUE(receiveAndWait(*task).ok());  // the handshake reply
  std::atomic<int> codeSeenByReceive{-1};
  // Captures the task weakly so that the pending callback does not keep it alive. When the
  // callback runs, the close code must already be recorded.
  task->receive([&, weak = std::weak_ptr<WebSocketTask>(task)](Result<WebSocketMessage> message) {
    log->add(message.ok() ? "message" : "receive failed");
    if (auto t = weak.lock()) codeSeenByReceive = t->closeCode();
  });
  hub.closeWebSockets(1011, "overloaded");
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  // Order required: the close event, then the failed pending receive, then the completion.
  EXPECT_EQ(log->events(), (std::vector<std::string>{"open", "close 1011 overloaded", "receive failed", "complete"}));
  EXPECT_EQ(codeSeenByReceive, 1011);
  EXPECT_EQ(task->closeCode(), 1011);
  EXPECT_EQ(task->closeReason(), "overloaded");
}

// A burst of messages right before the peer ends the connection: each one is
// received once, in order, before anything reports the end, and the peer's
// close code comes through also when it resets the connection right after
// its close frame.
struct BurstCase {
  std::string name;
  TestHub::Ending ending;
  int code;
  std::string reason;
  friend void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }
};

class WebSocketTaskBurst : public WebSocketTaskTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(WebSocketTaskBurst, EveryMessageIsReceivedInOrderBeforeTheEnd) {
  constexpr int kMessages = 2000;
  TestHub hub;
  auto task = makeTask(hub);
  task->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("open"); }));
  EXPECT_FALSE(sendAndWait(*task, kHandshake).has_value());
  // Receives one after the other on the delegate queue, logging each.
  std::function<void()> receiveNext = [&, weak = std::weak_ptr<WebSocketTask>(task)] {
    auto t = weak.lock();
    if (!t) return;
    t->receive([&](Result<WebSocketMessage> message) {
      if (!message.ok()) {
        log->add("receive failed");
        return;
      }
      log->add("message " + message.value().data);
      receiveNext();
    });
  };
  receiveNext();
  // Waiting for the handshake reply first keeps it ahead of the burst in the expected order.
  ASSERT_TRUE(waitUntil([&] { return log->has("message {}"); }));

  TestHub::Burst burst;
  // Expected order: open, the handshake reply, the 2000 burst messages, then the close event,
  // giving 2003 entries.
  std::vector<std::string> expected{"open", std::string("message {}") + '\x1e'};
  for (int i = 0; i < kMessages; ++i) {
    nlohmann::json message = {{"type", 1}, {"target", "n"}, {"arguments", {i}}};
    burst.messages.push_back(message);
    expected.push_back("message " + message.dump() + '\x1e');
  }
  burst.ending = GetParam().ending;
  burst.closeCode = GetParam().code;
  burst.closeReason = GetParam().reason;
  hub.sendBurst(burst);
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  expected.push_back("close " + std::to_string(GetParam().code) + " " + GetParam().reason);
  ASSERT_TRUE(waitUntil([&] { return log->has("receive failed"); }));
  auto events = log->events();
  // The receive asked after the last message fails, before or after the
  // completion (whichever was first: the ask or the end's release).
  ASSERT_GE(events.size(), 2u);
  // The last two events may come in either order, depending on whether the final receive was asked
  // before or after the end was released.
  EXPECT_TRUE((std::vector<std::string>(events.end() - 2, events.end()) == std::vector<std::string>{"receive failed", "complete"}) ||
              (std::vector<std::string>(events.end() - 2, events.end()) == std::vector<std::string>{"complete", "receive failed"}));
  events.resize(events.size() - 2);  // "complete" carries no error: the close frame came
  // mismatch finds the first differing position, so a failure names one event instead of dumping
  // all 2003 entries.
  const auto firstDifference = std::mismatch(events.begin(), events.end(), expected.begin(), expected.end());
  EXPECT_EQ(events.size(), expected.size());
  if (firstDifference.first != events.end() || firstDifference.second != expected.end()) {
    ADD_FAILURE() << "event " << (firstDifference.first - events.begin()) << " is \""
                  << (firstDifference.first != events.end() ? *firstDifference.first : "(none)") << "\", expected \""
                  << (firstDifference.second != expected.end() ? *firstDifference.second : "(none)") << "\"";
  }
  EXPECT_EQ(task->closeCode(), GetParam().code);
  EXPECT_EQ(task->closeReason(), GetParam().reason);
}

// Four cases: a close frame with and without a reason, each followed or not by a reset. The name
// function turns each case name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Endings, WebSocketTaskBurst,
    ::testing::Values(BurstCase{"CloseFrame", TestHub::Ending::closeFrame, 1000, ""},
                      BurstCase{"CloseFrameWithReason", TestHub::Ending::closeFrame, 1011, "overloaded"},
                      BurstCase{"CloseFrameThenReset", TestHub::Ending::closeFrameThenReset, 1000, ""},
                      BurstCase{"CloseFrameWithReasonThenReset", TestHub::Ending::closeFrameThenReset, 1011, "overloaded"}),
    [](const ::testing::TestParamInfo<BurstCase>& info) { return info.param.name; });

TEST_F(WebSocketTaskTest, RefusedUpgradeAndRefusedConnectionFailWithUrlErrors) {
  TestHub::Options options;
  options.requiredCookie = "x-vantorel-hubbearer=abc";
  TestHub hub(options);
  // Without the cookie the hub refuses the upgrade with 401; the task then completes with
  // kBadServerResponse and never reports open.
  auto refusedUpgrade = makeTask(hub);  // no cookie
  refusedUpgrade->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"complete " + std::to_string(url_error::kBadServerResponse)}));
  EXPECT_EQ(refusedUpgrade->httpStatusCode(), 401);

  hub.setRefuseConnections(true);
  // A fresh log keeps the first task's completion out of this case's expected list.
  auto log2 = std::make_shared<EventLog>();
  auto refused = WebSocketTask::make(Request(wsURL(hub)), log2);
  refused->resume();
  ASSERT_TRUE(waitUntil([&] { return log2->has("complete"); }));
  EXPECT_EQ(log2->events(), (std::vector<std::string>{"complete " + std::to_string(url_error::kCannotConnectToHost)}));
}

TEST_F(WebSocketTaskTest, ConnectionResetBeforeTheUpgradeFails) {
  TestHub hub;
  hub.setResetConnections(true);
  auto task = makeTask(hub);
  task->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  ASSERT_EQ(log->events().size(), 1u);
  EXPECT_NE(log->events()[0], "complete");  // with an error
  // No close frame ever arrived, so the close code stays at kInvalid.
  EXPECT_EQ(task->closeCode(), close_code::kInvalid);
}

TEST_F(WebSocketTaskTest, WssFailsWhenThePeerOffersNoVerifiableTls) {
  TestHub hub;  // plain HTTP: the TLS handshake cannot succeed
  // Speaking TLS to the hub's plain HTTP port must fail as kSecureConnectionFailed rather than any
  // other error.
  auto task = WebSocketTask::make(Request("wss://127.0.0.1:" + std::to_string(hub.port()) + "/hub"), log);
  task->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"complete " + std::to_string(url_error::kSecureConnectionFailed)}));
}

// A TLS listener on 127.0.0.1 with a freshly made self-signed certificate
// (trusted by nobody); it takes one connection and tries the handshake.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() : context_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(context_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(context_.native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // Port 0 lets the system pick a free port, which is read back once listening has started.
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Accepts a single connection and attempts the server handshake. Any error, including an
    // accept ended by finish(), counts as a failed handshake.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, context_);
      acceptor_.accept(stream.next_layer(), ec);
      if (!ec) stream.handshake(boost::asio::ssl::stream_base::server, ec);  // the client refuses
      handshakeFailed_ = static_cast<bool>(ec);
    });
  }
  ~SelfSignedTlsServer() { finish(); }
  // Stops listening and waits for the connection's end.
  void finish() {
    // The joinable check makes finish safe to call twice, first from the test and then from the
    // destructor.
    if (!thread_.joinable()) return;
    boost::system::error_code ignored;
    // Closing the acceptor ends a blocking accept when no client ever connected, so the join
    // cannot hang.
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Valid after finish().
  bool handshakeFailed() const { return handshakeFailed_; }

 private:
  // The declaration order matters: acceptor_ is built from io_ and the stream uses context_, so
  // both must come before acceptor_.
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> handshakeFailed_{false};
  std::thread thread_;
};

TEST_F(WebSocketTaskTest, WssRefusesAPeerWhoseCertificateNobodyVouchesFor) {
  SelfSignedTlsServer server;
  auto task = WebSocketTask::make(Request("wss://127.0.0.1:" + std::to_string(server.port()) + "/hub"), log);
  task->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  // finish() is called before handshakeFailed() is read, because the flag is only set when the
  // server thread ends.
  server.finish();
  EXPECT_TRUE(server.handshakeFailed());  // the client broke the handshake off: it checked the certificate
  EXPECT_EQ(log->events(), (std::vector<std::string>{"complete " + std::to_string(url_error::kSecureConnectionFailed)}));
}

TEST_F(WebSocketTaskTest, OpenTimeOutAndOversizedMessagesFail) {
  TestHub hub;
  hub.setUpgradeDelay(5s);
  Request request(wsURL(hub));
  // An upgrade held back for 5 s against a 200 ms limit must end as kTimedOut without ever
  // reporting open.
  request.timeoutInterval = 200ms;
  auto slow = WebSocketTask::make(request, log);
  slow->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"complete " + std::to_string(url_error::kTimedOut)}));

  hub.setUpgradeDelay(0ms);
  auto log2 = std::make_shared<EventLog>();
  auto small = WebSocketTask::make(Request(wsURL(hub)), log2);
  // Set before resume, so the 64-byte limit applies from the first frame. A push with a
  // 200-character target exceeds it and must end the task with kDataLengthExceedsMaximum.
  small->setMaximumMessageSize(64);
  small->resume();
  ASSERT_TRUE(waitUntil([&] { return log2->has("open"); }));
  EXPECT_FALSE(sendAndWait(*small, kHandshake).has_value());
  ASSERT_TRUE(receiveAndWait(*small).ok());  // the handshake reply
  hub.push({{"type", 1}, {"target", std::string(200, 'x')}});
  ASSERT_TRUE(waitUntil([&] { return log2->has("complete"); }));
  EXPECT_TRUE(log2->has("complete " + std::to_string(url_error::kDataLengthExceedsMaximum)));
}

TEST_F(WebSocketTaskTest, SendsCompleteOffTheCallersThreadAndFailBeforeOpenAndAfterClose) {
  TestHub hub;
  auto task = makeTask(hub);
  // Sending before resume must fail through the completion rather than being queued.
  auto early = sendAndWait(*task, "x");  // not resumed yet
  ASSERT_TRUE(early.has_value());
  task->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("open"); }));
  std::atomic<bool> otherThread{false};
  std::atomic<bool> done{false};
  const auto caller = std::this_thread::get_id();
  // A binary frame carrying the handshake also has to be accepted by the hub. Its completion must
  // run on a thread other than the caller's.
  task->send({WebSocketMessage::Kind::binary, kHandshake}, [&](const std::optional<Error>& error) {
    EXPECT_FALSE(error.has_value());
    otherThread = std::this_thread::get_id() != caller;
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  EXPECT_TRUE(otherThread);
  ASSERT_TRUE(waitUntil([&] { return hub.handshakesCompleted() == 1; }));  // a binary frame carries it too
  ASSERT_TRUE(receiveAndWait(*task).ok());                                  // its reply
  task->cancel();
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  // After the completion, a send must still call back with an error.
  EXPECT_TRUE(sendAndWait(*task, "late").has_value());
}

TEST_F(WebSocketTaskTest, CancelFromManyThreadsClosesOnce) {
  TestHub hub;
  auto task = makeTask(hub);
  task->resume();
  ASSERT_TRUE(waitUntil([&] { return log->has("open"); }));
  std::vector<std::thread> threads;
  // Four racing cancels with code 1000 must produce exactly one close event and one completion.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { task->cancel(1000); });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  dispatch::drainMainQueue();
  EXPECT_EQ(log->events(), (std::vector<std::string>{"open", "close 1000 ", "complete"}));
  EXPECT_EQ(task->state(), WebSocketTask::State::completed);
}

TEST_F(WebSocketTaskTest, CancelWhileConnectingAbandonsTheConnect) {
  TestHub hub;
  hub.setUpgradeDelay(5s);
  auto task = makeTask(hub);
  task->resume();
  // Cancels only once the hub has seen the request, so the cancel falls inside the delayed
  // upgrade; the task must complete with kCancelled and never report open.
  ASSERT_TRUE(waitUntil([&] { return !hub.requests().empty(); }));
  task->cancel();
  ASSERT_TRUE(waitUntil([&] { return log->has("complete"); }));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"complete " + std::to_string(url_error::kCancelled)}));
}

}  // namespace
}  // namespace platform::net
