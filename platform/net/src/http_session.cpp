// Sessions and tasks over libcurl. Each transfer runs a blocking
// curl_easy_perform on a worker of the global pool (the pool grows when its
// workers block); its events go through a per-task chain that runs them one
// at a time, in order, on the session's queue. A delegate task's data chunks
// are handed on as they arrive, gathered into pieces of up to
// kDeliverySize (or whatever arrived within kMaxDeliveryDelay) so a fast
// stream costs one queue hop per piece, not per socket read; when the
// delegate falls behind by more than kMaxPendingBytes the worker waits, so
// memory stays flat for any size.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <vector>
#include <mutex>

#include "curl_error_map.h"
#include "platform/net/http.h"

namespace platform::net {
namespace {

constexpr std::size_t kMaxPendingBytes = 8u << 20;
constexpr std::size_t kDeliverySize = kMaxDataPieceSize;
constexpr std::chrono::milliseconds kMaxDeliveryDelay{20};
// libcurl holds a receive and an upload buffer of these sizes for each
// transfer while it runs. Large ones pay off for a download streamed to a
// delegate and a large body; an answer gathered for a completion and a small
// body need little, and a hundred small uploads at once would otherwise hold
// about 1.5 MB each.
constexpr long kReceiveBufferSize = 512L * 1024;
constexpr long kAnswerReceiveBufferSize = 64L * 1024;
constexpr long kUploadBufferSize = 1024L * 1024;
constexpr long kMinUploadBufferSize = 16L * 1024;  // libcurl's least
constexpr long kMaxRedirects = 16;
// A completion task's body is reserved up to this size from the announced
// length; a larger body grows as it comes.
constexpr std::int64_t kMaxBodyReserve = 16L << 20;

std::atomic<std::uint64_t> nextTaskIdentifier{1};

// While a transfer's last event runs on the thread that ran the transfer:
// the tasks its handlers start. That thread runs them once it is free, unless
// the workers they were handed to got to them first.
thread_local std::vector<TaskPtr>* tStartedHere = nullptr;

void initCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Runs events one at a time and in order on a queue that may be concurrent.
class EventChain : public std::enable_shared_from_this<EventChain> {
 public:
  explicit EventChain(dispatch::QueuePtr queue) : queue_(std::move(queue)) {}

  void post(dispatch::Work event, std::size_t bytes = 0) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(event), bytes});
    pendingBytes_ += bytes;
    if (!scheduled_) {
      scheduled_ = true;
      queue_->async([self = shared_from_this()] { self->drain(); });
    }
  }

  // Posts the last event of a transfer. When nothing of the chain is queued
  // or running and the queue has room, the chain runs here, on the calling
  // thread (which is about to be free), as an item of the queue.
  void postLast(dispatch::Work event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::move(event), 0});
      if (scheduled_) return;
      scheduled_ = true;
    }
    dispatch::Work drainHere = [self = shared_from_this()] { self->drain(); };
    if (!queue_->tryRunHere(drainHere)) queue_->async(std::move(drainHere));
  }

  // Blocks while more than `limit` bytes wait to be handed on, or until
  // `stop()` holds.
  void waitForRoom(std::size_t limit, const std::function<bool()>& stop) {
    // The common case, room to spare, takes no lock: the worker calls this on
    // every socket read and must not contend with the drain for it.
    if (pendingBytes_.load(std::memory_order_acquire) <= limit) return;
    std::unique_lock lock(mu_);
    while (pendingBytes_ > limit && !stop()) cv_.wait_for(lock, std::chrono::milliseconds(100));
  }

  void wake() { cv_.notify_all(); }

 private:
  struct Event {
    dispatch::Work work;
    std::size_t bytes;
  };

  void drain() {
    for (;;) {
      Event event;
      {
        std::lock_guard lock(mu_);
        if (events_.empty()) {
          scheduled_ = false;
          return;
        }
        event = std::move(events_.front());
        events_.pop_front();
      }
      event.work();
      if (event.bytes) {
        std::lock_guard lock(mu_);
        pendingBytes_ -= event.bytes;
      }
      cv_.notify_all();
    }
  }

  dispatch::QueuePtr queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;      // guarded by mu_
  // Changed with mu_ held (so waitForRoom's wait sees every change); read
  // without it on the fast path.
  std::atomic<std::size_t> pendingBytes_{0};
  bool scheduled_ = false;        // guarded by mu_
};

// Buffers of handed-on data, given back once the delegate has seen them, so
// a long stream reuses a few buffers instead of allocating (and faulting in)
// a new one per piece.
class BufferPool {
 public:
  std::string take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      std::string fresh;
      fresh.reserve(kDeliverySize);
      return fresh;
    }
    std::string buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void giveBack(std::string buffer) {
    buffer.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

 private:
  // Enough for every piece that may wait for the delegate at once, plus the
  // one being filled.
  static constexpr std::size_t kKept = kMaxPendingBytes / kDeliverySize + 2;
  std::mutex mu_;
  std::vector<std::string> free_;  // guarded by mu_
};

}  // namespace

// Finished transfer handles, each with the connection it keeps open. A
// transfer takes one for itself and hands it back when it ends, so a
// connection only ever serves one transfer, on one thread, at a time.
// (libcurl's shared connection cache is no substitute: it does not support
// transfers on several threads at once, and corrupted the heap under a few
// dozen concurrent reads.)
struct ConnectionPool::State {
  // Enough for the reads a client runs side by side most of the time; a
  // handle beyond it is closed when its transfer ends.
  static constexpr std::size_t kMaxIdle = 8;

  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu; the most recently used last

  // A handle without options, with the connection it kept when it has one.
  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void giveBack(CURL* handle) {
    // Its options point into the finished transfer: none survive.
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

std::shared_ptr<ConnectionPool> ConnectionPool::make() {
  initCurlOnce();
  return std::shared_ptr<ConnectionPool>(new ConnectionPool());
}

ConnectionPool::ConnectionPool() : state_(std::make_unique<State>()) {}

// Every transfer holds the pool until it has handed its handle back, so the
// handles here are all that is left.
ConnectionPool::~ConnectionPool() {
  for (CURL* handle : state_->idle) curl_easy_cleanup(handle);
}

// State of one transfer, shared by the task, its worker and its events.
struct Task::Transfer {
  using Clock = std::chrono::steady_clock;

  std::weak_ptr<Task> task;
  std::shared_ptr<Session> session;
  ConnectionPoolPtr pool;  // kept until the handle is handed back
  Request request;
  CompletionHandler completion;  // empty for a delegate task
  std::shared_ptr<EventChain> chain;

  std::atomic<bool> started{false};
  std::atomic<bool> claimed{false};  // by the thread that runs the transfer
  std::atomic<bool> cancelled{false};
  std::atomic<bool> timedOut{false};
  bool bodyFailed = false;  // worker only
  bool bodyTooLarge = false;  // worker only: past request.maximumBodySize
  // Worker only: how often the request went out, whether an answer began
  // since its body last started, and whether a second sending was refused.
  int sendings = 0;
  bool answered = false;
  bool resendRefused = false;

  // Worker-only state.
  Clock::time_point lastActivity;
  curl_off_t lastDown = 0, lastUp = 0;
  std::string statusLine;
  Headers headerBlock;
  bool responseSent = false;
  std::optional<Response> response;
  std::string body;  // completion tasks only
  std::string received;  // delegate tasks: data not yet handed on
  Clock::time_point receivedSince;
  std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>();
  std::size_t uploadOffset = 0;
  CURL* curl = nullptr;
  std::vector<TaskPtr> startedHere;  // by this transfer's completion, on this thread

  bool stopRequested() const { return cancelled.load() || timedOut.load(); }

  void touch() { lastActivity = Clock::now(); }

  void deliver(std::function<void(SessionDelegate&, Task&)> event, std::size_t bytes = 0) {
    chain->post(
        [t = task.lock(), s = session, event = std::move(event)] {
          if (!t || !s->delegate()) return;
          try {
            event(*s->delegate(), *t);
          } catch (...) {
            // A delegate's exception must not cross the queue boundary.
          }
        },
        bytes);
  }

  Response buildResponse() {
    Response r;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    r.statusCode = code;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    r.expectedContentLength = length;
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    r.url = effective ? effective : request.url;
    r.headers = headerBlock;
    return r;
  }

  void sendResponseOnce() {
    if (responseSent) return;
    responseSent = true;
    response = buildResponse();
    if (completion) {
      // The body is gathered in one piece: room for all of it at once.
      const std::int64_t announced = response->expectedContentLength;
      std::int64_t reserve = std::min(announced, kMaxBodyReserve);
      if (request.maximumBodySize) reserve = std::min(reserve, static_cast<std::int64_t>(*request.maximumBodySize));
      if (reserve > 0) body.reserve(static_cast<std::size_t>(reserve));
      return;
    }
    deliver([r = *response](SessionDelegate& d, Task& t) {
      if (t.isCancelled()) return;
      if (d.didReceiveResponse(t, r) == ResponseDisposition::cancel) t.cancel();
    });
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    self->touch();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A final answer (an interim 1xx is none).
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos && space + 1 < line.size() && line[space + 1] != '1')
        self->answered = true;
      self->headerBlock.clear();  // a new response (after 1xx or a redirect)
    } else if (!line.empty()) {
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        self->headerBlock.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
    }
    return self->cancelled ? 0 : n;
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (self->stopRequested()) return 0;
    self->touch();
    self->sendResponseOnce();
    if (self->completion) {
      if (const auto& limit = self->request.maximumBodySize;
          limit && (self->body.size() + n > *limit || self->response->expectedContentLength > static_cast<std::int64_t>(*limit))) {
        self->bodyTooLarge = true;
        return 0;
      }
      self->body.append(data, n);
      return n;
    }
    // Fill pieces of exactly kDeliverySize from pooled buffers: a piece never
    // grows past its buffer, so nothing is reallocated or copied twice.
    for (std::string_view rest(data, n); !rest.empty();) {
      if (self->received.empty()) {
        self->receivedSince = Clock::now();
        if (self->received.capacity() < kDeliverySize) self->received = self->buffers->take();
      }
      std::size_t part = std::min(rest.size(), kDeliverySize - self->received.size());
      self->received.append(rest.data(), part);
      rest.remove_prefix(part);
      if (self->received.size() == kDeliverySize) self->handOnReceived();
    }
    if (!self->received.empty() && Clock::now() - self->receivedSince >= kMaxDeliveryDelay) self->handOnReceived();
    self->chain->waitForRoom(kMaxPendingBytes, [self] { return self->stopRequested(); });
    self->touch();
    return self->stopRequested() ? 0 : n;
  }

  void handOnReceived() {
    if (received.empty()) return;
    std::size_t n = received.size();
    deliver(
        [chunk = std::move(received), pool = buffers](SessionDelegate& d, Task& t) mutable {
          if (!t.isCancelled()) d.didReceiveData(t, chunk);
          pool->giveBack(std::move(chunk));
        },
        n);
    received = std::string();
  }

  std::uint64_t bodySize() const { return request.body ? request.body->size() : request.bodyLength; }

  static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    if (self->cancelled) return CURL_READFUNC_ABORT;
    self->touch();
    if (self->uploadOffset == 0) self->answered = false;  // the body (re)starts
    const std::uint64_t length = self->bodySize();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, length - self->uploadOffset));
    if (self->request.body) {
      std::memcpy(buffer, self->request.body->data() + self->uploadOffset, n);
    } else if (n > 0) {
      std::ptrdiff_t got = self->request.bodySource(self->uploadOffset, buffer, n);
      if (got <= 0 || static_cast<std::size_t>(got) > n) {
        self->bodyFailed = true;
        return CURL_READFUNC_ABORT;
      }
      n = static_cast<std::size_t>(got);
    }
    self->uploadOffset += n;
    if (n > 0 && self->session->delegate()) {
      auto sent = static_cast<std::int64_t>(n);
      auto total = static_cast<std::int64_t>(self->uploadOffset);
      auto expected = static_cast<std::int64_t>(length);
      self->deliver([sent, total, expected](SessionDelegate& d, Task& t) {
        d.didSendBodyData(t, sent, total, expected);
      });
    }
    return n;
  }

  // A body goes out at most once without an answer. When a kept-alive
  // connection closes after (part of) the body went out and before any
  // answer, libcurl would send the request again on a fresh connection; but
  // the peer may have received and acted on the first copy (a chunk stored
  // twice, a progress count that runs past the body), so the transfer fails
  // as a lost connection instead. Sending the body again after an answer (a
  // redirect) is allowed. The connection pool stays in use: a resend is
  // caught here, before anything goes out a second time.
  bool mayResendBody() const { return answered || uploadOffset == 0; }

  // Before each sending of the request, on a new or a reused connection.
  static int onPrerequest(void* user, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(user);
    if (self->sendings++ > 0 && !self->mayResendBody()) {
      self->resendRefused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // libcurl rewinds the body to send it again (redirect or resend).
  static int onSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->bodySize())
      return CURL_SEEKFUNC_CANTSEEK;
    if (static_cast<std::uint64_t>(offset) < self->uploadOffset && !self->mayResendBody()) {
      self->resendRefused = true;
      return CURL_SEEKFUNC_FAIL;
    }
    self->uploadOffset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Transfer*>(user);
    if (self->cancelled) return 1;
    if (dlnow != self->lastDown || ulnow != self->lastUp) {
      self->lastDown = dlnow;
      self->lastUp = ulnow;
      self->touch();
    }
    if (!self->received.empty() && Clock::now() - self->receivedSince >= kMaxDeliveryDelay) self->handOnReceived();
    if (Clock::now() - self->lastActivity > self->request.timeoutInterval) {
      self->timedOut = true;
      return 1;
    }
    return 0;
  }

  static void runHere(TaskPtr first);

  void finish(std::optional<Error> error) {
    auto handler = std::move(completion);
    if (handler) {
      chain->postLast([t = task.lock(), s = session, handler = std::move(handler), body = std::move(body), r = response,
                   error = std::move(error)]() mutable {
        if (t && t->isCancelled()) error = detail::transportError(CURLE_OK, true, false);
        try {
          handler(std::move(body), std::move(r), std::move(error));
        } catch (...) {
        }
        s->taskEnded();
      });
      return;
    }
    chain->postLast([t = task.lock(), s = session, error = std::move(error)]() mutable {
      if (t && t->isCancelled()) error = detail::transportError(CURLE_OK, true, false);
      if (t && s->delegate()) {
        try {
          s->delegate()->didComplete(*t, error);
        } catch (...) {
        }
      }
      s->taskEnded();
    });
  }

  std::optional<Error> checkRequest() const {
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos)
        return Error::withDescription(kURLErrorDomain, url_error::kBadURL,
                                      "A header field name or value is malformed.");
    }
    if (hasLineBreak(request.url) || hasLineBreak(request.method) || request.method.empty())
      return Error::withDescription(kURLErrorDomain, url_error::kBadURL, "The request is malformed.");
    return std::nullopt;
  }

  void perform() {
    if (auto invalid = checkRequest()) {
      finish(std::move(invalid));
      return;
    }
    curl = pool ? pool->state().take() : curl_easy_init();
    if (!curl) {
      finish(Error::withDescription(kURLErrorDomain, url_error::kUnknown, "Could not start a transfer."));
      return;
    }
    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& [name, value] : request.headers)
      add(value.empty() ? name + ";" : name + ": " + value);
    // Leave out what libcurl would add on its own: every field on the wire is
    // one the caller set.
    if (!request.value("Accept")) add("Accept:");
    const bool hasBody = request.body || request.bodySource;
    if (hasBody) {
      if (!request.value("Content-Type")) add("Content-Type:");
      add("Expect:");
    }

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, completion ? kAnswerReceiveBufferSize : kReceiveBufferSize);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE,
                     static_cast<long>(std::clamp<std::uint64_t>(bodySize(), kMinUploadBufferSize, kUploadBufferSize)));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeoutInterval.count()));
    if (request.resourceTimeout)
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.resourceTimeout->count())));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    if (hasBody) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize()));
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(curl, CURLOPT_READDATA, this);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, this);
      curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
      curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
      if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    touch();
    CURLcode code = cancelled ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
    handOnReceived();
    std::optional<Error> error;
    if (code == CURLE_OK) {
      sendResponseOnce();
    } else if (resendRefused && !cancelled && !timedOut) {
      // What the peer did: it closed the connection without an answer.
      error = detail::transportError(CURLE_GOT_NOTHING, false, false);
    } else if (bodyTooLarge && !cancelled) {
      body = std::string();
      error = Error::withDescription(kURLErrorDomain, url_error::kDataLengthExceedsMaximum,
                                     "The response body is larger than " + std::to_string(*request.maximumBodySize) + " bytes.");
    } else if (bodyFailed && !cancelled) {
      error = Error::withDescription(kURLErrorDomain, kRequestBodyStreamExhausted, "The request body could not be read.");
    } else {
      error = detail::transportError(code, cancelled, timedOut);
    }
    // The handle (with the connection it keeps) goes back to the pool before
    // the completion goes out, so that a request the completion starts can
    // reuse the connection.
    if (pool) {
      pool->state().giveBack(curl);
    } else {
      curl_easy_cleanup(curl);
    }
    curl = nullptr;
    curl_slist_free_all(list);
    auto* outer = std::exchange(tStartedHere, &startedHere);
    finish(std::move(error));
    tStartedHere = outer;
  }
};

// Runs `first`, then the tasks its completion started here (and theirs),
// each unless a worker got to it first: the next request of a chain (a
// listing's next page) goes out from this thread as soon as it is free,
// without waiting for a worker to wake.
void Task::Transfer::runHere(TaskPtr first) {
  std::deque<TaskPtr> candidates{std::move(first)};
  while (!candidates.empty()) {
    TaskPtr task = std::move(candidates.front());
    candidates.pop_front();
    Transfer& transfer = *task->transfer_;
    if (transfer.claimed.exchange(true)) continue;
    transfer.perform();
    for (auto& next : transfer.startedHere) candidates.push_back(std::move(next));
    transfer.startedHere.clear();
  }
}

Task::Task(std::shared_ptr<Session> session, Request request, CompletionHandler completion)
    : session_(std::move(session)), request_(std::move(request)), identifier_(nextTaskIdentifier++) {
  transfer_ = std::make_shared<Transfer>();
  transfer_->session = session_;
  transfer_->pool = session_->connectionPool();
  transfer_->request = request_;
  transfer_->completion = std::move(completion);
  transfer_->chain = std::make_shared<EventChain>(session_->delegateQueue());
}

Task::~Task() = default;

void Task::resume() {
  if (transfer_->started.exchange(true)) return;
  transfer_->task = weak_from_this();
  session_->taskStarted();
  // The worker keeps the task alive until its completion has run.
  auto self = shared_from_this();
  dispatch::globalQueue(dispatch::QoS::utility)->async([self] { Transfer::runHere(self); });
  if (tStartedHere) tStartedHere->push_back(std::move(self));
}

void Task::cancel() {
  transfer_->cancelled = true;
  transfer_->chain->wake();
}

bool Task::isCancelled() const { return transfer_->cancelled.load(); }

std::shared_ptr<Session> Session::make(std::shared_ptr<SessionDelegate> delegate, dispatch::QueuePtr queue,
                                       ConnectionPoolPtr pool) {
  initCurlOnce();
  if (!queue) queue = dispatch::makeSerialQueue("platform.net.session");
  return std::shared_ptr<Session>(new Session(std::move(delegate), std::move(queue), std::move(pool)));
}

Session::Session(std::shared_ptr<SessionDelegate> delegate, dispatch::QueuePtr queue, ConnectionPoolPtr pool)
    : delegate_(std::move(delegate)), queue_(std::move(queue)), pool_(std::move(pool)) {}

Session::~Session() = default;

TaskPtr Session::dataTask(Request request, CompletionHandler completion) {
  if (!completion) completion = [](std::string, std::optional<Response>, std::optional<Error>) {};
  return TaskPtr(new Task(shared_from_this(), std::move(request), std::move(completion)));
}

TaskPtr Session::dataTask(Request request) {
  return TaskPtr(new Task(shared_from_this(), std::move(request), nullptr));
}

void Session::taskStarted() {
  std::lock_guard lock(mu_);
  ++running_;
}

void Session::taskEnded() {
  std::unique_lock lock(mu_);
  --running_;
  invalidateIfIdleLocked(lock);
}

void Session::finishTasksAndInvalidate() {
  std::unique_lock lock(mu_);
  invalidating_ = true;
  invalidateIfIdleLocked(lock);
}

void Session::invalidateIfIdleLocked(std::unique_lock<std::mutex>& lock) {
  if (!invalidating_ || invalidated_ || running_ > 0) return;
  invalidated_ = true;
  lock.unlock();
  if (delegate_) {
    queue_->async([self = shared_from_this()] {
      try {
        self->delegate_->didBecomeInvalid(std::nullopt);
      } catch (...) {
      }
    });
  }
}

}  // namespace platform::net
