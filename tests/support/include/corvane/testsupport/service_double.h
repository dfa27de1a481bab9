// A loopback double of the room service's REST interface.
//
// The double holds an in-memory room tree (rooms, folders, files with
// content, right types, settings, actions, bulk operations, upload sessions,
// export and view tokens) and answers the service's endpoints over HTTP/1.1 on
// 127.0.0.1 (port 0). Every request is recorded (method, target, headers,
// body) so tests assert on the wire. Scripted replies take precedence over
// the tree: a status and body, a delay, a dropped connection, a request left
// unanswered, or a body streamed slowly in pieces.
//
//   ServiceDouble service;                    // token "test-token"
//   auto root = service.addRoom(7);           // room 7 and its root folder
//   auto f = service.addFolder(7, root, "Contracts");
//   service.addFile(7, f, "a.txt", "hello");
//   service.script("GET", "/sites/7/folders/" + std::to_string(f), Reply::serviceError(404, 23002, "gone"));
//   HalviskAPI api(service.baseURL(), service.accessToken());
//   ...
//   EXPECT_EQ(service.requests("GET", "/sites/7/folders").size(), 1u);
//
// Paths given to `script` and `requests` are relative to the API base
// ("/sites/7" stands for "/api/sites/7"), without the query.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::testsupport {

class TestHub;
using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string path;     // the target's path, still percent-encoded
  std::string apiPath;  // `path` without the API base
  HeaderList query;     // decoded query items, in order
  HeaderList headers;   // in order, as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> queryValue(std::string_view name) const;
  // The body parsed as JSON; null when it is not JSON.
  Json json() const;
};

// A scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::shared_ptr<const std::string> sharedBody;  // used instead of `body` when set
  HeaderList headers;                          // e.g. Content-Type
  std::chrono::milliseconds delay{0};          // wait before answering
  bool dropConnection = false;                 // close without an answer
  bool hang = false;                           // never answer (until the client leaves or the double stops)
  std::size_t streamChunkSize = 0;             // > 0: write the body in pieces of this size ...
  std::chrono::milliseconds streamPause{0};    // ... with this pause between them
  bool dropAfterBytes = false;                 // with `dropAfter`: close after that many body bytes
  std::size_t dropAfter = 0;
  bool omitContentLength = false;              // body ends when the connection closes
  // Called before each piece of the body goes out, with the bytes sent so
  // far, on the serving thread (a test may hold the body there).
  std::function<void(std::size_t sent)> beforePiece;

  static Reply json(int status, const Json& body);
  // The service's error body {"message": ..., "code": ...}.
  static Reply serviceError(int status, long code, std::string message);
  static Reply text(int status, std::string body);
  // A web page (the login page stands in for the identity provider's).
  static Reply html(int status, std::string body);
  // A redirect to `location`.
  static Reply redirect(int status, std::string location);
  // The connection closes without an answer.
  static Reply dropped();
  // No answer ever comes (the client's time-out or the double's stop ends it).
  static Reply unanswered();
};

using Matcher = std::function<bool(const RecordedRequest&)>;

// Uploads from their session request to the status reply that completes
// them: those under way now, the most ever under way at once, and those
// completed.
struct UploadCounts {
  std::size_t inFlight = 0;
  std::size_t peak = 0;
  std::size_t completed = 0;
};

// A file an upload put in place.
struct CompletedUpload {
  std::int64_t siteId = 0;
  std::int64_t folderId = 0;
  std::int64_t fileId = 0;
};

// An upload session as the double sees it.
struct UploadSessionState {
  std::int64_t siteId = 0;
  std::int64_t folderId = 0;
  Json request;                // the session request's body
  std::uint64_t fileSize = 0;
  std::uint64_t bytesReceived = 0;
  int chunksReceived = 0;
  bool completed = false;
};

// Requests kept from the room tree until released (`ServiceDouble::hold`):
// what another user does meanwhile is what they find when they go on.
class HeldRequests {
 public:
  // Lets every request held so far, and every later one, through.
  void release();
  // Requests that arrived and wait (or waited) here.
  std::size_t held() const;
  // Waits until at least `count` requests arrived here.
  bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const;

  // The double's serving thread: counts the request and waits for the release.
  void pass();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t held_ = 0;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

class ServiceDouble {
 public:
  explicit ServiceDouble(std::string accessToken = "test-token");
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  // Listens on 127.0.0.1, port 0 (started by the constructor); `stop` closes
  // every connection and is called by the destructor.
  void stop();
  int port() const;
  std::string origin() const;   // "http://127.0.0.1:<port>"
  std::string baseURL() const;  // origin + "/api"
  const std::string& accessToken() const;

  // --- The room tree -------------------------------------------------------
  // Adds a room; returns its root folder's id. `info` adds or replaces keys
  // of the room dictionary.
  std::int64_t addRoom(std::int64_t siteId, Json info = Json::object());
  std::int64_t addFolder(std::int64_t siteId, std::int64_t parentId, std::string name);
  std::int64_t addFile(std::int64_t siteId, std::int64_t folderId, std::string name, std::string content);
  // A file whose content is shared (large benchmark files).
  std::int64_t addFile(std::int64_t siteId, std::int64_t folderId, std::string name,
                       std::shared_ptr<const std::string> content);
  // Removes a file as another user would (false when there is none).
  bool removeFile(std::int64_t siteId, std::int64_t fileId);
  // Another user removes a folder with everything in it (not a room's root).
  bool removeFolder(std::int64_t siteId, std::int64_t folderId);
  // Another user uploads a new version of a file (its version number grows).
  bool addVersion(std::int64_t siteId, std::int64_t fileId, std::string content);
  // Another user moves a file into another folder, or renames it.
  bool moveFile(std::int64_t siteId, std::int64_t fileId, std::int64_t folderId);
  bool renameFile(std::int64_t siteId, std::int64_t fileId, std::string name);
  std::optional<Json> room(std::int64_t siteId) const;
  std::optional<Json> folder(std::int64_t siteId, std::int64_t folderId) const;
  std::optional<Json> file(std::int64_t siteId, std::int64_t fileId) const;
  std::optional<std::string> fileContent(std::int64_t siteId, std::int64_t fileId) const;
  // Children in listing order.
  std::vector<Json> subfolders(std::int64_t siteId, std::int64_t folderId) const;
  std::vector<Json> files(std::int64_t siteId, std::int64_t folderId) const;
  void setRightTypes(std::int64_t siteId, Json rightTypes);
  void setMyInfo(std::int64_t siteId, Json info);
  void setMyInfoFull(Json info);

  // Action records answered for an action id, one per poll; the last one
  // stays. Writes make actions that report status 99 with their result id.
  void setActionRecords(const std::string& actionId, std::vector<Json> records);
  // Bulk operation replies, one per poll; the last one stays.
  void setBulkReplies(std::int64_t bulkId, std::vector<Json> replies);

  std::optional<UploadSessionState> uploadSession(const std::string& guid) const;
  // Whether chunks are kept for assembly (on by default; benchmarks that
  // upload gigabytes only check and count them).
  void setKeepUploadedBytes(bool keep);
  UploadCounts uploadCounts() const;
  // Starts the counts afresh from the uploads under way now.
  void resetUploadCounts();
  // Called with every upload that completes, on the thread that serves the
  // status request, before its reply goes out (the service tells its hub).
  void setUploadObserver(std::function<void(const CompletedUpload&)> observer);
  // Tells the clients of `hub` of every change made through the API (a
  // file uploaded, renamed, moved or removed; a folder made, renamed, moved
  // or removed), as the service tells its hub: the calls
  // "onFileChangeNotification" and "onFolderChangeNotification", made
  // before the change's reply goes out. Null (the default, and the demo's
  // behaviour): nothing of a client's own changes is announced.
  void announceChangesOn(TestHub* hub);

  // --- Scripting -----------------------------------------------------------
  // Answers the next `times` matching requests (every one when times < 0)
  // with `reply`. Earlier scripts are consulted first.
  void script(std::string method, std::string apiPath, Reply reply, int times = 1);
  void script(Matcher matcher, Reply reply, int times = 1);
  void clearScripts();
  // Matching requests are recorded and then wait, before anything answers
  // them, until the hold is released (at the latest when the double stops).
  std::shared_ptr<HeldRequests> hold(Matcher matcher);

  // --- The request log -----------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  // Requests with this method whose API path starts with `apiPathPrefix`.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view apiPathPrefix) const;
  // Waits until at least `count` requests have arrived.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clearLog();
  // Connections accepted since the double started.
  std::size_t acceptedConnections() const;
  // Whether the log keeps request bodies (on by default; benchmarks turn it off).
  void setRecordBodies(bool record);
  // Called with every request as it arrives, on the thread that serves it
  // (the demo prints them).
  void setRequestObserver(std::function<void(const RecordedRequest&)> observer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testsupport
