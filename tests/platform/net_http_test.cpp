// HTTP over libcurl: errors, time-outs, cancellation, delegate events, the
// header fields on the wire and redirects.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "corvane/testsupport/service_double.h"
#include "platform/net.h"

using namespace platform;
using namespace platform::net;
using namespace std::chrono_literals;
using corvane::testsupport::Reply;
using corvane::testsupport::ServiceDouble;

namespace {

struct Outcome {
  std::string body;
  std::optional<Response> response;
  std::optional<Error> error;
};

// Starts one data task on a fresh session and blocks the test thread until its completion hands
// over body, response and error. The completion runs on the global queue, so blocking here cannot
// hold it up. After 30 s the test is marked failed and an empty Outcome comes back, in which every
// optional is unset.
Outcome fetch(Request request, const std::shared_ptr<SessionDelegate>& delegate = nullptr,
              ConnectionPoolPtr pool = nullptr) {
  // Held through a shared_ptr so the promise stays alive even when the completion runs after fetch
  // has already given up on the wait and returned.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto session = Session::make(delegate, dispatch::globalQueue(), std::move(pool));
  session->dataTask(std::move(request), [promise](std::string body, std::optional<Response> r, std::optional<Error> e) {
    promise->set_value({std::move(body), std::move(r), std::move(e)});
  })->resume();
  auto future = promise->get_future();
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    return {};
  }
  return future.get();
}

// Records every event of a delegate task as a line of text.
class EventLog : public SessionDelegate {
 public:
  explicit EventLog(ResponseDisposition disposition = ResponseDisposition::allow, int cancelAtChunk = 0)
      : disposition_(disposition), cancelAtChunk_(cancelAtChunk) {}

  // The returned disposition decides whether the body is delivered at all; the cancel case in
  // CancelStopsDataAndCompletesOnce relies on this to get zero data chunks.
  ResponseDisposition didReceiveResponse(Task&, const Response& r) override {
    add("response " + std::to_string(r.statusCode));
    return disposition_;
  }
  // Counts and collects each chunk under the lock. cancelAtChunk_ is compared after the
  // pre-increment, so 0 never matches, while 2 cancels the task from inside the callback for the
  // second chunk.
  void didReceiveData(Task& task, std::string_view chunk) override {
    std::lock_guard lock(mu_);
    if (busy_++) overlapped_ = true;
    bytes_ += chunk;
    largestChunk_ = std::max(largestChunk_, chunk.size());
    if (++chunks_ == cancelAtChunk_) task.cancel();
    --busy_;
  }
  // The sums are checked against the body length: sent_ adds up the per-call amounts, lastTotal_
  // keeps the last running total, and expected_ keeps the announced length.
  void didSendBodyData(Task&, std::int64_t sent, std::int64_t total, std::int64_t expected) override {
    std::lock_guard lock(mu_);
    sent_ += sent;
    lastTotal_ = total;
    expected_ = expected;
  }
  // set_value may run only once per promise; a second completion on the same log would throw
  // std::future_error.
  void didComplete(Task&, const std::optional<Error>& error) override {
    add(error ? "complete " + std::to_string(error->code()) : "complete");
    done_.set_value();
  }
  void didBecomeInvalid(const std::optional<Error>&) override { add("invalid"); }

  // ASSERT_EQ only returns from wait() itself, so a caller that goes on after a timeout reads
  // whatever was logged up to then.
  void wait() { ASSERT_EQ(done_.get_future().wait_for(30s), std::future_status::ready); }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  int chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  std::size_t largestChunk() {
    std::lock_guard lock(mu_);
    return largestChunk_;
  }
  bool overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }
  // Public, and read without the lock by BodyBytesSentAddUpToTheBody once fetch has returned,
  // which happens after the completion.
  std::int64_t sent_ = 0, lastTotal_ = 0, expected_ = 0;

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  ResponseDisposition disposition_;
  int cancelAtChunk_;
  std::vector<std::string> events_;
  std::string bytes_;
  int chunks_ = 0, busy_ = 0;
  std::size_t largestChunk_ = 0;
  bool overlapped_ = false;
  std::promise<void> done_;
};

// Builds a shared, non-repeating-looking body whose bytes cycle through 0..250, so s[250] == 250,
// s[251] == 0 and s[252] == 1. A chunk that is dropped, repeated or shifted therefore changes the
// comparison even for bodies many megabytes long.
std::shared_ptr<const std::string> pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return std::make_shared<const std::string>(std::move(s));
}

TEST(CurlErrors, MapOntoURLErrorCodes) {
  // Several libcurl codes fold onto one URL error code: both resolve failures become
  // kCannotFindHost, and four receive and send failures become kNetworkConnectionLost. CURLE_OK
  // maps to 0, and a code with no specific entry, such as out of memory, maps to kUnknown.
  const std::vector<std::pair<CURLcode, long>> table = {
      {CURLE_OK, 0},
      {CURLE_OPERATION_TIMEDOUT, url_error::kTimedOut},
      {CURLE_COULDNT_RESOLVE_HOST, url_error::kCannotFindHost},
      {CURLE_COULDNT_RESOLVE_PROXY, url_error::kCannotFindHost},
      {CURLE_COULDNT_CONNECT, url_error::kCannotConnectToHost},
      {CURLE_RECV_ERROR, url_error::kNetworkConnectionLost},
      {CURLE_SEND_ERROR, url_error::kNetworkConnectionLost},
      {CURLE_GOT_NOTHING, url_error::kNetworkConnectionLost},
      {CURLE_PARTIAL_FILE, url_error::kNetworkConnectionLost},
      {CURLE_ABORTED_BY_CALLBACK, url_error::kCancelled},
      {CURLE_URL_MALFORMAT, url_error::kBadURL},
      {CURLE_UNSUPPORTED_PROTOCOL, url_error::kUnsupportedURL},
      {CURLE_TOO_MANY_REDIRECTS, url_error::kHTTPTooManyRedirects},
      {CURLE_SSL_CONNECT_ERROR, url_error::kSecureConnectionFailed},
      {CURLE_PEER_FAILED_VERIFICATION, url_error::kServerCertificateUntrusted},
      {CURLE_SSL_CACERT_BADFILE, url_error::kServerCertificateHasUnknownRoot},
      {CURLE_SSL_CERTPROBLEM, url_error::kClientCertificateRejected},
      {CURLE_WEIRD_SERVER_REPLY, url_error::kBadServerResponse},
      {CURLE_OUT_OF_MEMORY, url_error::kUnknown},
  };
  // The streamed curl_easy_strerror text names the libcurl code in the failure message, since the
  // bare enum value would only be a number.
  for (const auto& [curl, url] : table) EXPECT_EQ(urlErrorCodeForCurlCode(curl), url) << curl_easy_strerror(curl);
}

TEST(HttpTask, TransportFailuresOnTheWire) {
  // A port nobody listens on: take one from a double, then stop it.
  int deadPort;
  {
    // The double is destroyed at the end of this block, so its port number is known but nothing
    // listens on it any more, and the connect is refused.
    ServiceDouble gone;
    deadPort = gone.port();
  }
  auto refused = fetch(Request("http://127.0.0.1:" + std::to_string(deadPort) + "/x"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->domain(), kURLErrorDomain);
  EXPECT_EQ(refused.error->code(), url_error::kCannotConnectToHost);

  ServiceDouble service;
  // A scripted reply that drops the connection must surface as kNetworkConnectionLost. The ftp
  // case below checks that a scheme other than HTTP maps to kUnsupportedURL.
  service.script("GET", "/cut", Reply::dropped());
  EXPECT_EQ(fetch(Request(service.origin() + "/cut")).error->code(), url_error::kNetworkConnectionLost);
  EXPECT_EQ(fetch(Request("ftp://127.0.0.1/x")).error->code(), url_error::kUnsupportedURL);
}

TEST(HttpTask, IdleTimeOut) {
  ServiceDouble service;
  service.script("GET", "/silent", Reply::unanswered());
  Request request(service.origin() + "/silent");
  // timeoutInterval acts as an idle limit: the silent reply never sends a byte, so 1 s without
  // traffic ends the task with kTimedOut.
  request.timeoutInterval = 1s;
  auto outcome = fetch(request);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), url_error::kTimedOut);
  // A slow stream that keeps moving is not idle.
  Reply slow = Reply::text(200, std::string(20, 'x'));
  // 20 bytes in 2-byte pieces are 10 pieces with 150 ms pauses, roughly 1.35 to 1.5 s in all. That
  // is longer than the 1 s limit, but no single gap reaches it, so the request succeeds only if
  // the limit measures idleness rather than total time.
  slow.streamChunkSize = 2;
  slow.streamPause = 150ms;
  service.script("GET", "/slow", slow);
  Request slowRequest(service.origin() + "/slow");
  slowRequest.timeoutInterval = 1s;
  auto slowOutcome = fetch(slowRequest);
  EXPECT_FALSE(slowOutcome.error);
  EXPECT_EQ(slowOutcome.body, std::string(20, 'x'));
}

// A body that keeps moving is never idle; the whole-transfer limit still
// ends it, however steadily the bytes come.
TEST(HttpTask, ResourceTimeOutEndsASteadyTrickle) {
  ServiceDouble service;
  // 100,000 bytes sent one at a time with 5 ms pauses would need at least 500 s. Each gap is far
  // below the 10 s idle limit, so only the 300 ms resourceTimeout can end the transfer.
  Reply trickle = Reply::text(200, std::string(100'000, 'x'));
  trickle.streamChunkSize = 1;
  trickle.streamPause = 5ms;
  service.script("GET", "/trickle", trickle);
  Request request(service.origin() + "/trickle");
  request.timeoutInterval = 10s;
  request.resourceTimeout = 300ms;
  auto outcome = fetch(request);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), url_error::kTimedOut);
  // A transfer inside its limit is not touched.
  service.script("GET", "/quick", Reply::text(200, "done"));
  Request quick(service.origin() + "/quick");
  // resourceTimeout set on its own, with the default idle limit, must leave a short answer
  // untouched.
  quick.resourceTimeout = 10s;
  auto quickOutcome = fetch(quick);
  EXPECT_FALSE(quickOutcome.error);
  EXPECT_EQ(quickOutcome.body, "done");
}

// A body over the limit fails the task as soon as it shows: from the
// announced length, or while it arrives when none was announced.
TEST(HttpTask, BodyOverTheLimitFailsTheTask) {
  // The limit is inclusive: a body of exactly 65,536 bytes passes, while the over cases use 4 MiB
  // (4,194,304 bytes), 64 times the limit.
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    std::size_t size;
    bool announced;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"announced, over", 4u << 20, true, true},
      {"unannounced, over", 4u << 20, false, true},
      {"announced, at the limit", kLimit, true, false},
      {"unannounced, at the limit", kLimit, false, false},
  };
  ServiceDouble service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.sharedBody = pattern(c.size);
    // Without a Content-Length the size can only be judged while the bytes arrive, which is the
    // second path the heading comment names.
    reply.omitContentLength = !c.announced;
    service.script("GET", "/big", reply);
    Request request(service.origin() + "/big");
    request.maximumBodySize = kLimit;
    auto outcome = fetch(request);
    if (c.fails) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code(), url_error::kDataLengthExceedsMaximum);
      // A task failed for size hands no partial body to its completion.
      EXPECT_TRUE(outcome.body.empty());
    } else {
      EXPECT_FALSE(outcome.error);
      EXPECT_EQ(outcome.body, *reply.sharedBody);
    }
  }
}

TEST(HttpTask, OnlyTheCallersHeaderFieldsGoOnTheWire) {
  ServiceDouble service;
  service.script("POST", "/p", Reply::text(200, "ok"));
  Request request(service.origin() + "/p", "POST");
  // The exact list checked below rules out any field libcurl would add by default, such as Accept
  // or Expect: 100-continue. The 3 MiB body is large enough for libcurl to add the latter by
  // default.
  request.headers = {{"X-One", "1"}, {"Authorization", "Bearer t"}};
  request.setBody(std::string(3 << 20, 'b'));
  auto outcome = fetch(request);
  EXPECT_FALSE(outcome.error);
  auto seen = service.requests().at(0);
  std::vector<std::string> names;
  for (const auto& [n, v] : seen.headers) names.push_back(n);
  // The order is part of the check: Host first, then the caller's fields in their given order,
  // then Content-Length for the body.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-One", "Authorization", "Content-Length"}));
  EXPECT_EQ(seen.body.size(), 3u << 20);
  service.script("PUT", "/p", Reply::text(200, "ok"));
  Request put(service.origin() + "/p", "PUT");
  // setBody on a PUT must keep the method and send the given bytes unchanged.
  put.setBody("{}");
  EXPECT_FALSE(fetch(put).error);
  EXPECT_EQ(service.requests().back().method, "PUT");
  EXPECT_EQ(service.requests().back().body, "{}");
}

// The completion runs on the session's queue, as one of its items: at once
// when the queue is free, after the queue's earlier work when it is busy.
TEST(HttpTask, CompletionRunsOnTheSessionsQueue) {
  ServiceDouble service;
  // Scripted for two answers because the loop sends one request per queue state.
  service.script("GET", "/q", Reply::text(200, "body"), 2);
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy queue" : "free queue");
    auto queue = dispatch::makeSerialQueue("test.session.queue");
    dispatch::Semaphore started, release;
    std::atomic<bool> released{false};
    if (busy) {
      // Occupies the serial queue until release is signalled, so any item queued after it,
      // including the completion, has to wait behind it.
      queue->async([&] {
        started.signal();
        release.wait();
        released = true;
      });
      // Makes sure the blocker already holds the queue before the task starts, so the busy case
      // cannot race into the free case.
      ASSERT_TRUE(started.waitFor(10s));
    }
    // first: whether the completion ran on the session queue; second: whether it ran after the
    // blocking item had finished.
    auto promise = std::make_shared<std::promise<std::pair<bool, bool>>>();  // on the queue, after the release
    auto session = Session::make(nullptr, queue);
    // Captures queue and released by reference, which stay valid because every path waits on the
    // future before the loop iteration ends.
    session->dataTask(Request(service.origin() + "/q"), [&, promise](std::string body, std::optional<Response>,
                                                                     std::optional<Error> error) {
      EXPECT_EQ(body, "body");
      EXPECT_FALSE(error);
      promise->set_value({queue->isCurrent(), released.load()});
    })->resume();
    session->finishTasksAndInvalidate();
    auto future = promise->get_future();
    if (busy) {
      // While the blocker holds the serial queue, the completion must not run within 200 ms; a
      // ready future would mean it bypassed the queue.
      EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout) << "ran beside the queue's work";
      release.signal();
    }
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    auto [onQueue, afterRelease] = future.get();
    EXPECT_TRUE(onQueue);
    // afterRelease equals busy: true only when a blocker existed and finished first, false on the
    // free queue.
    EXPECT_EQ(afterRelease, busy);
  }
}

// Requests started one from the completion of the other (a listing's pages)
// each go out exactly once and all complete, whichever thread runs them.
TEST(HttpTask, RequestsChainedFromCompletionsEachGoOutOnce) {
  ServiceDouble service;
  constexpr int kChain = 40;
  // Scripted for exactly kChain answers so that a request sent twice would show as a surplus in
  // the count at the end.
  service.script("GET", "/chain", Reply::text(200, "link"), kChain);
  auto pool = ConnectionPool::make();
  auto queue = dispatch::OperationQueue::make("test.chain", 4);
  auto done = std::make_shared<std::promise<int>>();
  // Each link makes its own session on the shared pool and queue and starts the next link from its
  // completion. next is captured by reference, which holds because the test blocks on the future
  // until the last link has run.
  std::function<void(int)> next = [&](int left) {
    auto session = Session::make(nullptr, queue, pool);
    session->dataTask(Request(service.origin() + "/chain"), [&, left](std::string body, std::optional<Response>,
                                                                     std::optional<Error> error) {
      EXPECT_EQ(body, "link");
      EXPECT_FALSE(error);
      if (left > 1) {
        next(left - 1);
      } else {
        done->set_value(kChain);
      }
    })->resume();
    session->finishTasksAndInvalidate();
  };
  next(kChain);
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  // Exactly 40 recorded requests proves no link was sent twice and none was skipped.
  EXPECT_EQ(service.requests("GET", "/chain").size(), static_cast<std::size_t>(kChain));
}

// Requests that share a pool run side by side on many threads, as a
// client's reads do; each gets its own answer, and every kept connection
// serves one request at a time.
TEST(HttpTask, ConcurrentRequestsOverOnePoolEachGetTheirOwnAnswer) {
  ServiceDouble service;
  constexpr int kPaths = 64;
  constexpr int kRounds = 200;
  // Each path gets a different body length, for example path 0 gets 2000 x's and path 63 gets 2000
  // + 63 * 37 = 4331, plus its own prefix. A body delivered to the wrong request, or two bodies
  // interleaved on one connection, therefore fails the comparison.
  auto answerFor = [](int path) { return "answer " + std::to_string(path) + std::string(2000 + path * 37, 'x'); };
  for (int p = 0; p < kPaths; ++p) service.script("GET", "/item/" + std::to_string(p), Reply::text(200, answerFor(p)), kRounds);
  auto pool = ConnectionPool::make();
  auto queue = dispatch::OperationQueue::make("test.pool", kPaths);
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    // Starts at 64 * 200 = 12,800 and is counted down once per completion, whether that completion
    // succeeds or fails.
    int left = kPaths * kRounds;  // guarded by mu
    std::vector<std::string> wrong;  // guarded by mu
  };
  // Shared with every completion by value, so the tally outlives the loop even if completions are
  // still running when the test stops waiting.
  auto tally = std::make_shared<Tally>();
  for (int round = 0; round < kRounds; ++round) {
    for (int p = 0; p < kPaths; ++p) {
      auto session = Session::make(nullptr, queue, pool);
      session->dataTask(Request(service.origin() + "/item/" + std::to_string(p)),
                        [tally, p, expected = answerFor(p)](std::string body, std::optional<Response> response,
                                                            std::optional<Error> error) {
                          std::lock_guard lock(tally->mu);
                          if (error || !response || response->statusCode != 200 || body != expected)
                            tally->wrong.push_back("/item/" + std::to_string(p) +
                                                   (error ? ": " + error->debugDescription() : ": wrong answer"));
                          // Only the last completion wakes the waiting test thread.
                          if (--tally->left == 0) tally->cv.notify_all();
                        })
          ->resume();
      session->finishTasksAndInvalidate();
    }
  }
  std::unique_lock lock(tally->mu);
  // The predicate is checked under the lock, so a notify that comes before the wait starts is not
  // lost.
  ASSERT_TRUE(tally->cv.wait_for(lock, 120s, [&] { return tally->left == 0; }));
  EXPECT_TRUE(tally->wrong.empty()) << tally->wrong.size() << " failed, first " << tally->wrong.front();
  // One recorded request per completion shows that no request was retried or duplicated across the
  // shared connections.
  EXPECT_EQ(service.requests().size(), static_cast<std::size_t>(kPaths * kRounds));
}

TEST(HttpTask, LineBreakInAHeaderFieldSendsNothing) {
  ServiceDouble service;
  // Three cases: CR LF inside a value, LF inside a name, and a colon inside a name. Each must be
  // refused as kBadURL before anything is written.
  for (auto bad : {Headers{{"Authorization", "Bearer t\r\nX-Evil: 1"}}, Headers{{"X\nY", "v"}}, Headers{{"A:B", "v"}}}) {
    Request request(service.origin() + "/x");
    request.headers = bad;
    auto outcome = fetch(request);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), url_error::kBadURL);
  }
  // An empty request log shows that none of the three bad requests reached the wire at all.
  EXPECT_TRUE(service.requests().empty());
}

TEST(HttpTask, RedirectKeepsTheTokenOnlyOnTheSameHost) {
  ServiceDouble first, second;
  first.script("GET", "/same", Reply::redirect(302, first.origin() + "/target"));
  first.script("GET", "/target", Reply::text(200, "here"));
  // second is addressed as localhost on another port, so this redirect counts as leaving the first
  // host, whereas /same redirects to first's own origin.
  first.script("GET", "/away", Reply::redirect(302, "http://localhost:" + std::to_string(second.port()) + "/target"));
  second.script("GET", "/target", Reply::text(200, "there"));
  Request same(first.origin() + "/same");
  same.headers = {{"Authorization", "Bearer secret"}};
  auto outcome = fetch(same);
  EXPECT_EQ(outcome.body, "here");
  // On the same host the Authorization field is carried into the redirected request unchanged.
  EXPECT_EQ(first.requests("GET", "/target").at(0).header("Authorization"), "Bearer secret");

  Request away(first.origin() + "/away");
  away.headers = {{"Authorization", "Bearer secret"}};
  auto moved = fetch(away);
  EXPECT_EQ(moved.body, "there");
  ASSERT_EQ(second.requests().size(), 1u);
  // On the other host the redirected request must carry no Authorization field at all.
  EXPECT_FALSE(second.requests()[0].header("Authorization"));
}

TEST(HttpTask, ABodyIsNeverSentTwiceOverAKeptConnectionThatCloses) {
  ServiceDouble service;
  auto pool = ConnectionPool::make();
  auto post = [&](const std::string& path, std::shared_ptr<const std::string> body) {
    Request request(service.origin() + path, "POST");
    request.body = std::move(body);
    return fetch(request, nullptr, pool);
  };
  // Performs one request on the shared pool first, so the request that follows goes over a kept
  // connection rather than a fresh one.
  auto warm = [&] { ASSERT_TRUE(fetch(Request(service.origin() + "/warm"), nullptr, pool).response); };

  // The kept connection closes after the body went out, before an answer:
  // the request fails; the body reached the peer once.
  const auto body = pattern(300 * 1024);
  service.script("POST", "/write", Reply::dropped());
  warm();
  auto cut = post("/write", body);
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->domain(), kURLErrorDomain);
  EXPECT_EQ(cut.error->code(), url_error::kNetworkConnectionLost);
  // One recorded POST whose body equals the full pattern shows the body arrived once and was not
  // sent again after the close.
  ASSERT_EQ(service.requests("POST", "/write").size(), 1u);
  EXPECT_EQ(service.requests("POST", "/write")[0].body, *body);

  // A request without a body is sent again on a fresh connection.
  service.script("GET", "/read", Reply::dropped());
  service.script("GET", "/read", Reply::text(200, "fresh"));
  warm();
  auto read = fetch(Request(service.origin() + "/read"), nullptr, pool);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.body, "fresh");
  EXPECT_EQ(service.requests("GET", "/read").size(), 2u);

  // After an answer, a redirect that keeps the method sends the body again.
  service.script("POST", "/moved", Reply::redirect(307, service.origin() + "/target"));
  service.script("POST", "/target", Reply::text(200, "stored"));
  warm();
  auto moved = post("/moved", body);
  EXPECT_FALSE(moved.error);
  EXPECT_EQ(moved.body, "stored");
  ASSERT_EQ(service.requests("POST", "/target").size(), 1u);
  EXPECT_EQ(service.requests("POST", "/target")[0].body, *body);
}

TEST(DelegateTask, EventsArriveInOrderOneAtATime) {
  ServiceDouble service;
  // 24 MiB (25,165,824 bytes) forces many data callbacks, each of which must stay within
  // kMaxDataPieceSize.
  auto content = pattern(24 << 20);
  Reply reply;
  reply.sharedBody = content;
  service.script("GET", "/big", reply);
  auto log = std::make_shared<EventLog>();
  // A concurrent queue: order comes from the task, not from the queue.
  auto session = Session::make(log, dispatch::globalQueue());
  session->dataTask(Request(service.origin() + "/big"))->resume();
  session->finishTasksAndInvalidate();
  log->wait();
  EXPECT_EQ(log->bytes(), *content);
  EXPECT_GT(log->chunks(), 1);
  EXPECT_LE(log->largestChunk(), kMaxDataPieceSize);
  EXPECT_FALSE(log->overlapped());
  // wait() returns at didComplete, so the invalid event may still be pending; the main queue is
  // run for up to 10 s until all three events are logged.
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return log->events().size() == 3; }, 10s));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"response 200", "complete", "invalid"}));
}

TEST(DelegateTask, CancelStopsDataAndCompletesOnce) {
  ServiceDouble service;
  Reply slow;
  // 8 MiB in 16 KiB pieces is 512 pieces with 2 ms pauses, so the transfer is still running when
  // the log cancels at its second chunk.
  slow.sharedBody = pattern(8 << 20);
  slow.streamChunkSize = 16 * 1024;
  slow.streamPause = 2ms;
  service.script("GET", "/big", slow, -1);
  auto log = std::make_shared<EventLog>(ResponseDisposition::allow, 2);
  auto session = Session::make(log);
  session->dataTask(Request(service.origin() + "/big"))->resume();
  log->wait();
  EXPECT_EQ(log->chunks(), 2);
  // Exactly two chunks show that no data was delivered after the cancel. The same error code is
  // expected whether the cancel comes from a data callback or from the disposition.
  EXPECT_EQ(log->events(), (std::vector<std::string>{"response 200", "complete -999"}));

  auto refuse = std::make_shared<EventLog>(ResponseDisposition::cancel);
  auto other = Session::make(refuse);
  other->dataTask(Request(service.origin() + "/big"))->resume();
  refuse->wait();
  // Refusing at the response stops the task before any data callback.
  EXPECT_EQ(refuse->chunks(), 0);
  EXPECT_EQ(refuse->events(), (std::vector<std::string>{"response 200", "complete -999"}));
}

TEST(DelegateTask, BodyBytesSentAddUpToTheBody) {
  ServiceDouble service;
  service.script("POST", "/up", Reply::text(200, ""));
  auto log = std::make_shared<EventLog>();
  Request request(service.origin() + "/up", "POST");
  // 5 MiB is 5,242,880 bytes; the three sums below must each reach exactly this number.
  request.body = pattern(5 << 20);
  auto outcome = fetch(request, log);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response->statusCode, 200);
  // sent_ adds up the per-call amounts, so equality shows that every byte was reported once and
  // none twice.
  EXPECT_EQ(log->sent_, 5 << 20);
  EXPECT_EQ(log->lastTotal_, 5 << 20);
  EXPECT_EQ(log->expected_, 5 << 20);
  EXPECT_EQ(service.requests().at(0).body, *request.body);
}

TEST(SuggestedFilename, ReducedToASafeBaseName) {
  // The cases cover: a quoted name, a bare name, escaped quotes, filename* preferred over filename
  // with its percent escapes decoded to raw bytes, path parts stripped with both slash kinds,
  // names reduced to nothing (".." or a trailing slash) giving none, CR LF dropped, and no
  // filename parameter at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=plain.txt", "plain.txt"},
      {"attachment; filename=\"a \\\"quoted\\\" name.txt\"", "a \"quoted\" name.txt"},
      {"attachment; filename*=UTF-8''%C3%A4rger.txt; filename=\"fallback.txt\"", "\xC3\xA4rger.txt"},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"..\\\\..\\\\boot.ini\"", "boot.ini"},
      {"attachment; filename=\"..\"", std::nullopt},
      {"attachment; filename=\"dir/\"", std::nullopt},
      {"attachment; filename=\"line\r\nbreak\"", "linebreak"},
      {"attachment", std::nullopt},
  };
  for (const auto& [value, expected] : table) {
    Response r;
    r.headers = {{"content-disposition", value}};
    EXPECT_EQ(r.suggestedFilename(), expected) << value;
  }
  // A 300-character name is cut to 255 bytes.
  EXPECT_EQ(safeBaseName(std::string(300, 'a'))->size(), 255u);
}

TEST(Request, HeaderFieldsByNameAndDescription) {
  Request r("http://h/x?token=1", "POST");
  r.setValue("Accept", "a");
  // Names compare without regard to case, so this replaces the Accept set above, leaving two
  // fields, and the lookup by "ACCEPT" finds the later value.
  r.setValue("accept", "b");
  r.setValue("Authorization", "Bearer secret");
  EXPECT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.value("ACCEPT"), "b");
  // The description holds only the method and the URL with its query; header fields such as
  // Authorization do not appear in it.
  EXPECT_EQ(r.description(), (nlohmann::json{{"method", "POST"}, {"url", "http://h/x?token=1"}}));
}

}  // namespace
