/*
 * Runs a loopback HTTP server that logs every request and answers it from scripted replies or,
 * failing those, from the room tree. One acceptor thread polls the listening socket and an
 * eventfd, and queues each accepted socket in `pending` for a pool of worker threads. Each worker
 * reads requests, logs them under `mu` and runs observers and holds outside it. It then builds the
 * reply under `mu` and passes completed uploads and hub calls on outside the lock. Public methods
 * reach the tree only through `withTree`, so every tree access holds `mu`; `stop` may run more
 * than once, and the destructor calls it.
 */
#include "corvane/testsupport/service_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http_wire.h"
#include "room_tree.h"
#include "corvane/testsupport/test_hub.h"

namespace corvane::testsupport {

namespace {
// A path starting with this prefix loses it to form `apiPath`; `baseURL` is the origin plus this
// prefix.
constexpr std::string_view kApiBase = "/api";
// Default write slice of 1,048,576 bytes, used when a reply sets no `streamChunkSize`.
constexpr std::size_t kStreamSlice = 1 << 20;
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return wire::findHeader(headers, name);
}

// When a name repeats, the first pair wins; an absent name gives nullopt.
std::optional<std::string> RecordedRequest::queryValue(std::string_view name) const {
  for (const auto& [n, v] : query)
    if (n == name) return v;
  return std::nullopt;
}

Json RecordedRequest::json() const {
  // Parses without throwing; an empty or invalid body comes back as a null Json instead of a
  // discarded value.
  Json parsed = Json::parse(body, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

// Replaces any headers with a single JSON Content-Type.
Reply Reply::json(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return r;
}

Reply Reply::serviceError(int status, long code, std::string message) {
  return json(status, {{"message", std::move(message)}, {"code", code}});
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return r;
}

// Headers are replaced after `text` so only the HTML Content-Type remains.
Reply Reply::html(int status, std::string body) {
  Reply r = text(status, std::move(body));
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

// No body; `Location` is the only header.
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// `send` returns false for it before writing anything, so the connection closes unanswered.
Reply Reply::dropped() {
  Reply r;
  r.dropConnection = true;
  return r;
}

// `send` waits for the peer to close and writes nothing.
Reply Reply::unanswered() {
  Reply r;
  r.hang = true;
  return r;
}

void HeldRequests::release() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock and never reset, so every later `pass` returns at once.
    released_ = true;
  }
  cv_.notify_all();
}

std::size_t HeldRequests::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// False when the timeout passes with fewer than `count` requests held.
bool HeldRequests::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

// Counts the request and wakes `waitForHeld`, then blocks this worker until `release`; `serve`
// calls it without `mu` held, so other connections keep being answered.
void HeldRequests::pass() {
  std::unique_lock lock(mu_);
  ++held_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
}

struct ServiceDouble::Impl {
  // Atomic because the acceptor writes it and tests read it without a lock.
  std::atomic<std::size_t> accepted{0};
  struct Script {
    Matcher matcher;
    Reply reply;
    // A positive count is decremented per match and the script is erased at zero; zero or negative
    // never expires.
    int times;
  };

  explicit Impl(std::string token) : tree(std::move(token)) {}

  void start();
  void stop();
  void acceptLoop();
  // Serves one connection after another; workers stay for the next
  // connection, and a new one starts only when none is free.
  void workerLoop();
  void serve(int fd, std::string& buffer);
  // The reply to `request`, the uploads it completed and the hub calls
  // telling of its changes.
  Reply answer(const RecordedRequest& request, std::vector<CompletedUpload>& completed,
               std::vector<Json>& announcements);
  // Writes `reply`; false when the connection must close.
  bool send(wire::Connection& connection, const Reply& reply, bool keepAlive);

  int listenFd = -1;
  // Written once by `stop`; `acceptLoop` polls it to exit, and each connection is given it as
  // well.
  int stopFd = -1;
  int port = 0;
  std::thread acceptor;
  std::mutex workersMu;
  std::condition_variable connectionWaiting;
  std::deque<int> pending;           // accepted, not yet served; guarded by workersMu
  int idleWorkers = 0;               // guarded by workersMu
  bool stopping = false;             // guarded by workersMu
  std::vector<std::thread> workers;  // guarded by workersMu

  mutable std::mutex mu;
  mutable std::condition_variable logChanged;
  std::vector<RecordedRequest> log;  // guarded by mu
  std::vector<Script> scripts;       // guarded by mu
  std::vector<std::pair<Matcher, std::shared_ptr<HeldRequests>>> holds;  // guarded by mu
  RoomTree tree;                     // guarded by mu
  bool stopped = false;              // guarded by mu
  bool recordBodies = true;          // guarded by mu
  std::function<void(const RecordedRequest&)> observer;  // guarded by mu
  std::function<void(const CompletedUpload&)> uploadObserver;  // guarded by mu
  TestHub* announceHub = nullptr;                               // guarded by mu
};

void ServiceDouble::Impl::start() {
  // Both descriptors are needed; failing either throws from the constructor.
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (listenFd < 0 || stopFd < 0) throw std::runtime_error("service double: no socket");
  int one = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, read back by `getsockname` below.
  addr.sin_port = 0;
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 128) != 0)
    throw std::runtime_error("service double: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  acceptor = std::thread([this] { acceptLoop(); });
}

void ServiceDouble::Impl::stop() {
  std::vector<std::pair<Matcher, std::shared_ptr<HeldRequests>>> held;
  {
    std::lock_guard lock(mu);
    // A second call returns here, so an explicit stop followed by the destructor is harmless.
    if (stopped) return;
    stopped = true;
    // Holds are released outside `mu` so blocked workers can go on; `hold` after this sees
    // `stopped` and releases at once.
    held.swap(holds);
  }
  for (auto& [matcher, hold] : held) hold->release();
  std::uint64_t one = 1;
  // Any nonzero eventfd increment makes `acceptLoop`'s poll see POLLIN.
  [[maybe_unused]] auto written = ::write(stopFd, &one, sizeof one);
  // The acceptor is joined first so no worker is added after `workers` is swapped out.
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> all;
  {
    std::lock_guard lock(workersMu);
    // Idle workers see `stopping` and return; busy ones return after their current connection
    // ends.
    stopping = true;
    all.swap(workers);
  }
  connectionWaiting.notify_all();
  for (auto& w : all) w.join();
  // Sockets still queued were never served; closed only after all workers have joined, so none is
  // popped meanwhile.
  for (int fd : pending) ::close(fd);
  ::close(listenFd);
  ::close(stopFd);
}

void ServiceDouble::Impl::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Blocks without timeout; EINTR retries, any other poll error ends the loop.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop event wins even when a connection is also ready.
    if (fds[1].revents & POLLIN) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted.fetch_add(1);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(workersMu);
    pending.push_back(fd);
    // With 2 idle workers, a third pending socket starts a new thread; with 1 pending, one idle
    // worker is woken instead.
    if (static_cast<int>(pending.size()) > idleWorkers) {
      workers.emplace_back([this] { workerLoop(); });
    } else {
      connectionWaiting.notify_one();
    }
  }
}

void ServiceDouble::Impl::workerLoop() {
  // Lives across connections so this worker reuses one buffer.
  std::string buffer;
  for (;;) {
    int fd;
    {
      std::unique_lock lock(workersMu);
      ++idleWorkers;
      // Counted idle while waiting; `acceptLoop` compares this count with the queue length.
      connectionWaiting.wait(lock, [this] { return stopping || !pending.empty(); });
      --idleWorkers;
      // Checked before taking work, so sockets left in `pending` are closed by `stop`.
      if (stopping) return;
      fd = pending.front();
      pending.pop_front();
    }
    serve(fd, buffer);
  }
}

void ServiceDouble::Impl::serve(int fd, std::string& buffer) {
  wire::Connection connection(fd, stopFd, buffer);
  bool keepAlive = true;
  while (keepAlive) {
    auto request = connection.readRequest(keepAlive);
    if (!request) return;
    // "/api/rooms" becomes "/rooms"; a path without the prefix is kept whole.
    request->apiPath = request->path.rfind(kApiBase, 0) == 0 ? request->path.substr(kApiBase.size()) : request->path;
    std::function<void(const RecordedRequest&)> observer;
    std::vector<std::shared_ptr<HeldRequests>> holding;
    {
      std::lock_guard lock(mu);
      // Copied under `mu` and called after unlocking, so an observer may call back into the double
      // without deadlocking on the non-recursive mutex.
      observer = this->observer;
      for (auto& [matcher, hold] : holds)
        if (matcher(*request)) holding.push_back(hold);
      if (recordBodies) {
        log.push_back(*request);
      } else {
        // With bodies off, the body is moved out so the logged copy does not carry it, then
        // restored for answering.
        std::string body = std::move(request->body);
        log.push_back(*request);
        request->body = std::move(body);
      }
    }
    // Wakes `waitForRequests` once the entry is in the log.
    logChanged.notify_all();
    if (observer) observer(*request);
    // Each matching hold blocks here in turn, after logging and before the reply is built.
    for (auto& hold : holding) hold->pass();
    std::vector<CompletedUpload> completed;
    std::vector<Json> announcements;
    // `answer` takes `mu` itself.
    Reply reply = answer(*request, completed, announcements);
    if (!announcements.empty()) {
      TestHub* hub = nullptr;
      {
        std::lock_guard lock(mu);
        hub = announceHub;
      }
      // Pushed outside `mu`; a null hub drops the calls.
      if (hub)
        for (const auto& call : announcements) hub->push(call);
    }
    if (!completed.empty()) {
      std::function<void(const CompletedUpload&)> onUpload;
      {
        std::lock_guard lock(mu);
        onUpload = uploadObserver;
      }
      if (onUpload)
        for (const auto& upload : completed) onUpload(upload);
    }
    // False ends the connection, also when the client asked to close.
    if (!send(connection, reply, keepAlive)) return;
  }
}

Reply ServiceDouble::Impl::answer(const RecordedRequest& request, std::vector<CompletedUpload>& completed,
                                  std::vector<Json>& announcements) {
  std::lock_guard lock(mu);
  // Insertion order, first match wins; a scripted reply skips the tree, so no uploads or hub calls
  // are collected.
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (!it->matcher(request)) continue;
    Reply reply = it->reply;
    // `it` is invalidated by erase, which is only reached just before returning.
    if (it->times > 0 && --it->times == 0) scripts.erase(it);
    return reply;
  }
  Reply reply;
  try {
    reply = tree.handle(request);
  } catch (const std::exception& e) {
    reply = Reply::serviceError(500, 50000, std::string("service double: ") + e.what());
  }
  // Drained while `mu` is still held, straight after `handle`.
  completed = tree.takeCompletedUploads();
  announcements = tree.takeAnnouncements();
  return reply;
}

bool ServiceDouble::Impl::send(wire::Connection& connection, const Reply& reply, bool keepAlive) {
  // The delay comes before anything is written; a failed pause closes the connection.
  if (reply.delay.count() > 0 && !connection.pause(reply.delay)) return false;
  if (reply.hang) {
    connection.waitUntilClosed();
    return false;
  }
  if (reply.dropConnection) return false;
  std::string_view body = reply.sharedBody ? std::string_view(*reply.sharedBody) : std::string_view(reply.body);
  // Closes after the reply when the client did not keep alive, when no Content-Length marks the
  // body's end, or when the body is cut short.
  bool closeAfter = !keepAlive || reply.omitContentLength || reply.dropAfterBytes;
  std::optional<std::size_t> length;
  if (!reply.omitContentLength) length = body.size();
  if (!connection.writeAll(wire::responseHead(reply.status, reply.headers, length, !closeAfter))) return false;
  // With `dropAfter` 100 on a 1,000-byte body, the head still says 1,000, then 100 bytes go out
  // and the connection closes.
  std::size_t limit = reply.dropAfterBytes ? std::min(reply.dropAfter, body.size()) : body.size();
  std::size_t slice = reply.streamChunkSize > 0 ? reply.streamChunkSize : kStreamSlice;
  for (std::size_t sent = 0; sent < limit;) {
    std::size_t n = std::min(slice, limit - sent);
    // Receives the bytes sent so far: 0, then one slice, two slices, and so on.
    if (reply.beforePiece) reply.beforePiece(sent);
    if (!connection.writeAll(body.substr(sent, n))) return false;
    sent += n;
    // Pauses only between pieces of a chunked stream, never after the last one.
    if (reply.streamChunkSize > 0 && reply.streamPause.count() > 0 && sent < limit &&
        !connection.pause(reply.streamPause))
      return false;
  }
  // True only when the connection stays open for another request.
  return !closeAfter;
}

ServiceDouble::ServiceDouble(std::string accessToken) : impl_(std::make_unique<Impl>(std::move(accessToken))) {
  // Throws if the socket cannot be opened or bound.
  impl_->start();
}

ServiceDouble::~ServiceDouble() { stop(); }

void ServiceDouble::stop() { impl_->stop(); }
int ServiceDouble::port() const { return impl_->port; }
// Matches the INADDR_LOOPBACK bind in `start`.
std::string ServiceDouble::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string ServiceDouble::baseURL() const { return origin() + std::string(kApiBase); }
const std::string& ServiceDouble::accessToken() const { return impl_->tree.accessToken(); }

namespace {
// Runs `fn` on the room tree with the double's mutex held.
template <class Fn>
auto withTree(ServiceDouble::Impl& impl, Fn&& fn) {
  std::lock_guard lock(impl.mu);
  return fn(impl.tree);
}
}  // namespace

std::int64_t ServiceDouble::addRoom(std::int64_t siteId, Json info) {
  return withTree(*impl_, [&](RoomTree& t) { return t.addRoom(siteId, info); });
}
std::int64_t ServiceDouble::addFolder(std::int64_t siteId, std::int64_t parentId, std::string name) {
  return withTree(*impl_, [&](RoomTree& t) { return t.addFolder(siteId, parentId, std::move(name)); });
}
std::int64_t ServiceDouble::addFile(std::int64_t siteId, std::int64_t folderId, std::string name, std::string content) {
  return addFile(siteId, folderId, std::move(name), std::make_shared<const std::string>(std::move(content)));
}
std::int64_t ServiceDouble::addFile(std::int64_t siteId, std::int64_t folderId, std::string name,
                                    std::shared_ptr<const std::string> content) {
  return withTree(*impl_, [&](RoomTree& t) { return t.addFile(siteId, folderId, std::move(name), std::move(content)); });
}
bool ServiceDouble::removeFile(std::int64_t siteId, std::int64_t fileId) {
  return withTree(*impl_, [&](RoomTree& t) { return t.removeFile(siteId, fileId); });
}
bool ServiceDouble::removeFolder(std::int64_t siteId, std::int64_t folderId) {
  return withTree(*impl_, [&](RoomTree& t) { return t.removeFolder(siteId, folderId); });
}
bool ServiceDouble::addVersion(std::int64_t siteId, std::int64_t fileId, std::string content) {
  // The shared string is built before the lock is taken.
  auto shared = std::make_shared<const std::string>(std::move(content));
  return withTree(*impl_, [&](RoomTree& t) { return t.addVersion(siteId, fileId, shared); });
}
bool ServiceDouble::moveFile(std::int64_t siteId, std::int64_t fileId, std::int64_t folderId) {
  return withTree(*impl_, [&](RoomTree& t) { return t.moveFile(siteId, fileId, folderId); });
}
bool ServiceDouble::renameFile(std::int64_t siteId, std::int64_t fileId, std::string name) {
  return withTree(*impl_, [&](RoomTree& t) { return t.renameFile(siteId, fileId, std::move(name)); });
}
std::optional<Json> ServiceDouble::room(std::int64_t siteId) const {
  return withTree(*impl_, [&](RoomTree& t) { return t.room(siteId); });
}
std::optional<Json> ServiceDouble::folder(std::int64_t siteId, std::int64_t folderId) const {
  return withTree(*impl_, [&](RoomTree& t) { return t.folder(siteId, folderId); });
}
std::optional<Json> ServiceDouble::file(std::int64_t siteId, std::int64_t fileId) const {
  return withTree(*impl_, [&](RoomTree& t) { return t.file(siteId, fileId); });
}
std::optional<std::string> ServiceDouble::fileContent(std::int64_t siteId, std::int64_t fileId) const {
  auto content = withTree(*impl_, [&](RoomTree& t) { return t.content(siteId, fileId); });
  // Copies the content out of the shared pointer; nullopt when the tree has no such file.
  if (!content) return std::nullopt;
  return *content;
}
std::vector<Json> ServiceDouble::subfolders(std::int64_t siteId, std::int64_t folderId) const {
  return withTree(*impl_, [&](RoomTree& t) { return t.subfolders(siteId, folderId); });
}
std::vector<Json> ServiceDouble::files(std::int64_t siteId, std::int64_t folderId) const {
  return withTree(*impl_, [&](RoomTree& t) { return t.files(siteId, folderId); });
}
void ServiceDouble::setRightTypes(std::int64_t siteId, Json rightTypes) {
  withTree(*impl_, [&](RoomTree& t) { t.setRightTypes(siteId, std::move(rightTypes)); });
}
void ServiceDouble::setMyInfo(std::int64_t siteId, Json info) {
  withTree(*impl_, [&](RoomTree& t) { t.setMyInfo(siteId, std::move(info)); });
}
void ServiceDouble::setMyInfoFull(Json info) {
  withTree(*impl_, [&](RoomTree& t) { t.setMyInfoFull(std::move(info)); });
}
void ServiceDouble::setActionRecords(const std::string& actionId, std::vector<Json> records) {
  withTree(*impl_, [&](RoomTree& t) { t.setActionRecords(actionId, std::move(records)); });
}
void ServiceDouble::setBulkReplies(std::int64_t bulkId, std::vector<Json> replies) {
  withTree(*impl_, [&](RoomTree& t) { t.setBulkReplies(bulkId, std::move(replies)); });
}
void ServiceDouble::setKeepUploadedBytes(bool keep) {
  withTree(*impl_, [&](RoomTree& t) { t.setKeepUploadedBytes(keep); });
}
std::optional<UploadSessionState> ServiceDouble::uploadSession(const std::string& guid) const {
  return withTree(*impl_, [&](RoomTree& t) { return t.uploadSession(guid); });
}

// Matches the exact method and `apiPath`, the path after "/api" is removed.
void ServiceDouble::script(std::string method, std::string apiPath, Reply reply, int times) {
  script([method = std::move(method), apiPath = std::move(apiPath)](
             const RecordedRequest& r) { return r.method == method && r.apiPath == apiPath; },
         std::move(reply), times);
}

void ServiceDouble::script(Matcher matcher, Reply reply, int times) {
  std::lock_guard lock(impl_->mu);
  // Appended, so earlier scripts for the same request win.
  impl_->scripts.push_back({std::move(matcher), std::move(reply), times});
}

std::shared_ptr<HeldRequests> ServiceDouble::hold(Matcher matcher) {
  auto held = std::make_shared<HeldRequests>();
  std::lock_guard lock(impl_->mu);
  // After `stop`, a hold comes back already released, so `pass` never blocks.
  if (impl_->stopped) {
    held->release();
  } else {
    impl_->holds.emplace_back(std::move(matcher), held);
  }
  return held;
}

void ServiceDouble::clearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::size_t ServiceDouble::acceptedConnections() const { return impl_->accepted.load(); }

std::vector<RecordedRequest> ServiceDouble::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy of the whole log.
  return impl_->log;
}

std::vector<RecordedRequest> ServiceDouble::requests(std::string_view method, std::string_view apiPathPrefix) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->log)
    if (r.method == method && r.apiPath.rfind(apiPathPrefix, 0) == 0) out.push_back(r);
  return out;
}

bool ServiceDouble::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Woken by `serve` after each log entry; after `clearLog` the count may only be reached again by
  // new requests.
  return impl_->logChanged.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

void ServiceDouble::setRecordBodies(bool record) {
  std::lock_guard lock(impl_->mu);
  impl_->recordBodies = record;
}

UploadCounts ServiceDouble::uploadCounts() const {
  return withTree(*impl_, [](RoomTree& t) { return t.uploadCounts(); });
}

void ServiceDouble::resetUploadCounts() {
  withTree(*impl_, [](RoomTree& t) { t.resetUploadCounts(); });
}

void ServiceDouble::setUploadObserver(std::function<void(const CompletedUpload&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->uploadObserver = std::move(observer);
}

void ServiceDouble::announceChangesOn(TestHub* hub) {
  std::lock_guard lock(impl_->mu);
  // Not owned; null stops hub calls from being pushed.
  impl_->announceHub = hub;
}

void ServiceDouble::setRequestObserver(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

void ServiceDouble::clearLog() {
  std::lock_guard lock(impl_->mu);
  // Scripts, holds and the tree are left as they are.
  impl_->log.clear();
}

}  // namespace corvane::testsupport
