/*
 * Uploads a file to the service in chunks. A JSON request opens an upload session; each chunk then
 * goes to that session as a multipart POST, one after another, and a separate call polls whether
 * the service has finished the file. uploadFile drives the chain asynchronously through
 * createUploadSession, sendChunks, sendChunk and postChunk, reading each chunk's bytes from the
 * file only as the connection sends them. uploadFileChunkData instead posts a chunk held in memory
 * and blocks for its answer. All requests run on apiQueue_ with the bearer token, and a chunk with
 * no answer within kChunkWaitLimit fails.
 */
#include "corvane/common/halvisk_upload_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "corvane/common/log_sink.h"
#include "platform/foundation/misc.h"
#include "platform/foundation/value.h"
#include "rest_support.h"

namespace corvane::common {
namespace {

platform::Error posixError(int err) { return platform::posixError(err); }

// On failure, stat's errno goes into *err. The size is the file's size at the moment of the call.
std::optional<std::uint64_t> fileSize(const std::filesystem::path& path, int* err) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// A file name as a quoted multipart parameter: quote and line breaks become
// %22, %0D and %0A (as browsers send them), so no name can break out of the
// part's header.
std::string escapeFormName(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

platform::Error chunkReadError(int err) {
  return platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kCannotWriteToFile,
                                          "Could not read file chunk for upload: (" + std::to_string(err) + ")  " +
                                              std::strerror(err));
}

}  // namespace

// The code treats bytesSent as the amount sent since the previous call. The running total
// therefore adds up across every chunk request that shares this tracker, against the file size
// that sendChunks sets.
void HalviskUploadProgressTracker::didSendBodyData(platform::net::Task&, std::int64_t bytesSent, std::int64_t,
                                                   std::int64_t) {
  std::uint64_t total = totalBytesUploaded_ += static_cast<std::uint64_t>(bytesSent);
  if (callback_) callback_(total, totalSize_);
}

// Instances live in a shared_ptr because uploadFile and sendChunk hand shared_from_this() to their
// callbacks.
std::shared_ptr<HalviskUploadAPI> HalviskUploadAPI::make(std::string baseURL, std::string accessToken,
                                                         WaitClockPtr clock) {
  return std::shared_ptr<HalviskUploadAPI>(
      new HalviskUploadAPI(std::move(baseURL), std::move(accessToken), std::move(clock)));
}

// A null clock falls back to the system clock. All of this client's requests run on apiQueue_, at
// most kMaxConcurrentOperations at a time.
HalviskUploadAPI::HalviskUploadAPI(std::string baseURL, std::string accessToken, WaitClockPtr clock)
    : baseURL_(std::move(baseURL)),
      accessToken_(std::move(accessToken)),
      clock_(clock ? std::move(clock) : WaitClock::system()),
      apiQueue_(platform::dispatch::OperationQueue::make("HalviskUploadAPI", kMaxConcurrentOperations)) {}

// Gives the size of chunk chunkNo, counted from 1. A file smaller than the limit is one chunk; a
// chunk whose end stays inside the file is full; otherwise the chunk gets the rest. File 25, limit
// 10: chunks 1 and 2 give 10 (10 and 20 are below 25), and chunk 3 gives 25 − 20 = 5.
std::uint64_t HalviskUploadAPI::fileUploadChunkSize(std::uint64_t fileSize, std::uint64_t chunkNo,
                                                    std::uint64_t maxChunkSize) {
  if (fileSize < maxChunkSize) return fileSize;
  if (maxChunkSize * chunkNo < fileSize) return maxChunkSize;
  return fileSize - (chunkNo - 1) * maxChunkSize;
}

// One chunk's byte range of the file, opened for reading.
struct HalviskUploadAPI::ChunkFile {
  // The descriptor belongs to this object: the destructor closes it, so it stays open as long as
  // any holder of the shared_ptr, such as the body source, lives.
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  int readErrno = 0;  // set by the body source when a read fails
  ~ChunkFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<HalviskUploadAPI::ChunkFile> HalviskUploadAPI::openChunk(std::uint64_t size, std::int64_t chunkNo,
                                                                          const std::filesystem::path& path,
                                                                          std::uint64_t maxChunkSize, int* errnoValue) {
  // Rejected arguments and an empty range return nullptr with *errnoValue left at 0. Only a failed
  // open or fstat sets it.
  if (errnoValue) *errnoValue = 0;
  if (size > maxChunkSize) {
    logLine("Chunk size (" + std::to_string(size) + ") cannot be bigger than " + std::to_string(maxChunkSize));
    return nullptr;
  }
  if (chunkNo < 1) {
    logLine("Chunk number (" + std::to_string(chunkNo) + ") cannot be less than 1");
    return nullptr;
  }
  auto chunk = std::make_shared<ChunkFile>();
  chunk->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (chunk->fd < 0 || ::fstat(chunk->fd, &st) != 0) {
    if (errnoValue) *errnoValue = errno;
    logLine("Could not open " + path.string() + " for reading/seeking");
    return nullptr;
  }
  // The offset comes from the chunk number and the full chunk limit. The length is clipped to what
  // the file holds now: file 25, limit 10, chunk 3 gives offset 20 and length min(size, 5).
  chunk->offset = static_cast<std::uint64_t>(chunkNo - 1) * maxChunkSize;
  auto fileSize = static_cast<std::uint64_t>(st.st_size);
  chunk->length = fileSize > chunk->offset ? std::min(size, fileSize - chunk->offset) : 0;
  if (chunk->length == 0) return nullptr;  // nothing to read
  return chunk;
}

std::optional<std::string> HalviskUploadAPI::fileBytesPerChunk(std::uint64_t size, std::int64_t chunkNo,
                                                               const std::filesystem::path& path,
                                                               std::uint64_t maxChunkSize, int* errnoValue) {
  auto chunk = openChunk(size, chunkNo, path, maxChunkSize, errnoValue);
  if (!chunk) return std::nullopt;
  std::string data(chunk->length, '\0');
  // The whole chunk is read with one pread. A short read trims the result, and reading nothing
  // gives nullopt with errno 0.
  ssize_t count = ::pread(chunk->fd, data.data(), data.size(), static_cast<off_t>(chunk->offset));
  if (count <= 0) {
    if (errnoValue) *errnoValue = count < 0 ? errno : 0;
    return std::nullopt;
  }
  data.resize(static_cast<std::size_t>(count));
  return data;
}

// Builds the multipart text that comes before the file bytes: TotalSize, ChunkSize and ChunkNo as
// form fields, then the file part's header with the escaped name. Only the three fields are
// logged.
std::string HalviskUploadAPI::chunkHead(const std::string& boundary, std::uint64_t dataLength, std::int64_t chunkNo,
                                        std::uint64_t totalSize, const std::string& fileName) {
  std::string head;
  auto field = [&head, &boundary](std::string_view name, const std::string& value) {
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
            value + "\r\n";
  };
  field("TotalSize", std::to_string(totalSize));
  field("ChunkSize", std::to_string(dataLength));
  field("ChunkNo", std::to_string(chunkNo));
  logDebug(head);
  head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          escapeFormName(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  return head;
}

// The leading CRLF ends the file bytes before the closing boundary.
std::string HalviskUploadAPI::chunkTail(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// The same layout as the streamed body, for a chunk already in memory.
std::string HalviskUploadAPI::chunkBody(const std::string& boundary, const std::string& data, std::int64_t chunkNo,
                                        std::uint64_t totalSize, const std::string& fileName) {
  return chunkHead(boundary, data.size(), chunkNo, totalSize, fileName) + data + chunkTail(boundary);
}

platform::net::BodySource HalviskUploadAPI::chunkSource(std::string head, std::shared_ptr<ChunkFile> chunk,
                                                        std::string tail) {
  // Serves head + file range + tail as one stream addressed by offset, so no chunk is held in
  // memory. Each call fills out from offset until max bytes or the end of the tail; a return of 0
  // marks the end. Example: head 100 bytes, 5 file bytes, offset 98 and max 10 copy 2 head bytes,
  // read 5 file bytes, then copy 3 tail bytes.
  return [head = std::move(head), chunk = std::move(chunk), tail = std::move(tail)](
             std::uint64_t offset, char* out, std::size_t max) -> std::ptrdiff_t {
    std::size_t written = 0;
    while (written < max) {
      std::uint64_t at = offset + written;
      if (at < head.size()) {
        std::size_t n = std::min<std::size_t>(max - written, head.size() - at);
        std::memcpy(out + written, head.data() + at, n);
        written += n;
      } else if (at < head.size() + chunk->length) {
        std::uint64_t inFile = at - head.size();
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max - written, chunk->length - inFile));
        ssize_t got = ::pread(chunk->fd, out + written, n, static_cast<off_t>(chunk->offset + inFile));
        if (got <= 0) {  // the file changed under the upload
          // A failed or empty read records its errno, or EIO when pread gave 0, for the answer's
          // handler, then aborts the body with -1.
          chunk->readErrno = got < 0 ? errno : EIO;
          return -1;
        }
        written += static_cast<std::size_t>(got);
      } else {
        std::uint64_t inTail = at - head.size() - chunk->length;
        if (inTail >= tail.size()) break;
        std::size_t n = std::min<std::size_t>(max - written, tail.size() - inTail);
        std::memcpy(out + written, tail.data() + inTail, n);
        written += n;
      }
    }
    return static_cast<std::ptrdiff_t>(written);
  };
}

void HalviskUploadAPI::uploadFile(const std::filesystem::path& path, const Json& siteId, const Json& folderId,
                                  const std::string& fileName, const Json& fileId,
                                  std::shared_ptr<HalviskUploadProgressTracker> tracker, APICallback callback) {
  // A file that cannot be stat'ed fails at once, but the callback still runs asynchronously on the
  // main queue.
  int err = 0;
  auto size = fileSize(path, &err);
  if (!size) {
    platform::dispatch::mainQueue()->async(
        [callback = std::move(callback), err] { callback(false, nullptr, posixError(err)); });
    return;
  }
  Json request = {{"Filename", fileName}, {"ChunkSize", kMaxChunkSize}, {"FileSize", *size}};
  // FileID is sent only for a positive integer id; otherwise the key is left out.
  if (platform::integerValue(fileId) > 0) request["FileID"] = platform::integerValue(fileId);
  // The requests of one upload go over one kept-alive connection.
  auto pool = platform::net::ConnectionPool::make();
  createUploadSession(
      request, siteId, folderId, pool,
      [self = shared_from_this(), path, siteId, fileName, tracker, callback, pool](std::optional<Json> reply,
                                                                                    OptionalError error) {
        // The answer must name a session. Without a string sessionGuid the upload fails as a bad
        // server response before any chunk is sent.
        if (error || !reply) {
          callback(false, nullptr, error);
          return;
        }
        Json guid = reply->is_object() ? reply->value("sessionGuid", Json()) : Json();
        if (!guid.is_string()) {
          callback(false, nullptr,
                   platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                                                    "The service gave no upload session."));
          return;
        }
        self->sendChunks(path, siteId, fileName, guid.get<std::string>(), tracker, pool, callback);
      });
}

// Chunks go one after the other: the answer to one sends the next. No thread
// waits for an answer meanwhile, however many uploads are under way.
struct HalviskUploadAPI::ChunkChain {
  // Shared by every step of the chain. size and chunks are fixed when the chain starts.
  std::filesystem::path path;
  Json siteId;
  std::string fileName;
  std::string guid;
  std::shared_ptr<HalviskUploadProgressTracker> tracker;
  platform::net::ConnectionPoolPtr pool;
  APICallback callback;
  std::uint64_t size = 0;
  std::uint64_t chunks = 0;
};

void HalviskUploadAPI::sendChunks(const std::filesystem::path& path, const Json& siteId, const std::string& fileName,
                                  const std::string& guid,
                                  const std::shared_ptr<HalviskUploadProgressTracker>& tracker,
                                  const platform::net::ConnectionPoolPtr& pool, const APICallback& callback) {
  // The size is read again now that the session exists, and it fixes the chunk count for the rest
  // of the upload. That count is ceil(size / kMaxChunkSize) but at least 1, so an empty file still
  // counts as one chunk. With a limit of 10, a file of 25 gives (25 + 9) / 10 = 3.
  int err = 0;
  auto size = fileSize(path, &err);
  if (!size) {
    callback(false, nullptr, posixError(err));
    return;
  }
  if (tracker) tracker->setTotalSize(*size);
  auto chain = std::make_shared<ChunkChain>(ChunkChain{path, siteId, fileName, guid, tracker, pool, callback, *size,
                                                       std::max<std::uint64_t>(1, (*size + kMaxChunkSize - 1) /
                                                                                      kMaxChunkSize)});
  sendChunk(std::move(chain), 1);
}

void HalviskUploadAPI::sendChunk(std::shared_ptr<ChunkChain> chain, std::uint64_t n) {
  // Past the last chunk the upload succeeds, with the session guid as the result.
  if (n > chain->chunks) {
    chain->callback(true, chain->guid, std::nullopt);
    return;
  }
  auto length = fileUploadChunkSize(chain->size, n, kMaxChunkSize);
  int readErr = 0;
  // The chunk's bytes go from the file to the connection as they are sent;
  // what cannot be read fails the upload before the chunk is posted.
  auto chunk = openChunk(length, static_cast<std::int64_t>(n), chain->path, kMaxChunkSize, &readErr);
  // A chunk that cannot be opened, or whose range the file no longer reaches, ends the upload with
  // a read error.
  if (!chunk) {
    chain->callback(false, nullptr, chunkReadError(readErr));
    return;
  }
  // Each chunk gets a new boundary. bodyLength is head + file bytes + tail, which is exactly what
  // the body source serves.
  const std::string boundary = platform::makeUUID();
  std::string head = chunkHead(boundary, chunk->length, static_cast<std::int64_t>(n), chain->size, chain->fileName);
  std::string tail = chunkTail(boundary);
  platform::net::Request request;
  request.bodyLength = head.size() + chunk->length + tail.size();
  request.bodySource = chunkSource(std::move(head), chunk, std::move(tail));
  postChunk(std::move(request), boundary, chain->siteId, static_cast<std::int64_t>(n), chunk->length, chain->size,
            chain->guid, chain->tracker, chain->pool,
            [self = shared_from_this(), chain, chunk, n](OptionalError error) {
              if (error && error->is(platform::kURLErrorDomain, platform::net::kRequestBodyStreamExhausted))
                error = chunkReadError(chunk->readErrno);
              if (error) {
                chain->callback(false, nullptr, error);
                return;
              }
              self->sendChunk(chain, n + 1);
            });
}

OptionalError HalviskUploadAPI::uploadFileChunkData(const std::string& data, const Json& siteId, std::int64_t chunkNo,
                                                    std::uint64_t totalSize, const std::string& fileName,
                                                    const std::string& sessionGuid,
                                                    const std::shared_ptr<HalviskUploadProgressTracker>& tracker) {
  // Blocking variant: the whole chunk is already in the body, no connection pool is used, and the
  // caller waits until the answer or the time limit settles the chunk. The locals captured by
  // reference stay valid because this call does not return before the signal.
  const std::string boundary = platform::makeUUID();
  platform::net::Request request;
  request.setBody(chunkBody(boundary, data, chunkNo, totalSize, fileName));
  OptionalError error;
  platform::dispatch::Semaphore answered;
  postChunk(std::move(request), boundary, siteId, chunkNo, data.size(), totalSize, sessionGuid, tracker, nullptr,
            [&](OptionalError outcome) {
              error = std::move(outcome);
              answered.signal();
            });
  // The answer runs on this client's queue, which may be the one this call
  // runs on: give the slot back while waiting.
  platform::dispatch::OperationQueue::BlockedScope blocked;
  answered.wait();
  return error;
}

void HalviskUploadAPI::postChunk(platform::net::Request request, const std::string& boundary, const Json& siteId,
                                 std::int64_t chunkNo, std::uint64_t dataLength, std::uint64_t totalSize,
                                 const std::string& sessionGuid,
                                 const std::shared_ptr<HalviskUploadProgressTracker>& tracker,
                                 const platform::net::ConnectionPoolPtr& pool, ChunkCallback done) {
  request.url =
      rest::fill(baseURL_, "/sites/%@/upload-session/%@", {rest::component(siteId), rest::component(sessionGuid)});
  request.method = "POST";
  // Content-Range comes from the chunk number and the full chunk limit. With limit 10, chunk 2 of
  // 5 bytes in a file of 25 gives bytes 10-14/25.
  std::uint64_t first = static_cast<std::uint64_t>(chunkNo - 1) * kMaxChunkSize;
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                     {"Authorization", "Bearer " + accessToken_},
                     {"Content-Range", "bytes " + std::to_string(first) + "-" +
                                           std::to_string(static_cast<long long>(first + dataLength) - 1) + "/" +
                                           std::to_string(totalSize)}};
  request.timeoutInterval = kChunkTimeout;

  // The answer or the end of the wait, whichever comes first, settles the
  // chunk; no answer in time is a failure, never a sent chunk.
  struct Outcome {
    std::atomic<bool> settled{false};
    ChunkCallback done;
    platform::dispatch::ScheduledWorkPtr limit;
  };
  // The timer is set before resume because the answer's handler cancels it. The exchange on
  // settled lets only the first of the answer and the timer call done, so done never runs twice.
  auto outcome = std::make_shared<Outcome>();
  outcome->done = std::move(done);
  auto session = platform::net::Session::make(tracker, apiQueue_, pool);
  auto task = session->dataTask(std::move(request), [outcome](std::string body,
                                                               std::optional<platform::net::Response> response,
                                                               OptionalError error) {
    if (outcome->settled.exchange(true)) return;
    outcome->limit->cancel();
    // A non-200 answer becomes the service's error, built from the body.
    if (!error && response->statusCode != 200) error = extractError(body, *response);
    outcome->done(std::move(error));
  });
  outcome->limit = clock_->expireAfter(kChunkWaitLimit, [outcome, task] {
    if (outcome->settled.exchange(true)) return;
    // Cancels the task; its late answer then finds settled already set.
    task->cancel();
    outcome->done(platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kTimedOut,
                                                   "The chunk upload got no answer in time."));
  });
  task->resume();
  session->finishTasksAndInvalidate();
}

void HalviskUploadAPI::createUploadSessionRequest(const Json& requestBody, const Json& siteId, const Json& folderId,
                                                  SessionCallback callback) {
  // The same request, without a shared connection pool.
  createUploadSession(requestBody, siteId, folderId, nullptr, std::move(callback));
}

void HalviskUploadAPI::createUploadSession(const Json& requestBody, const Json& siteId, const Json& folderId,
                                           const platform::net::ConnectionPoolPtr& pool, SessionCallback callback) {
  // Opens the upload session by POSTing the JSON description. A transport error, a non-200 status
  // (turned into the service's error) or a body that is not JSON all end with no reply.
  platform::net::Request request(rest::fill(baseURL_, "/sites/%@/folders/%@/upload-session/request",
                                            {rest::component(siteId), rest::component(folderId)}),
                                 "POST");
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Authorization", "Bearer " + accessToken_}};
  request.setBody(requestBody.dump());
  auto session = platform::net::Session::make(nullptr, apiQueue_, pool);
  session->dataTask(std::move(request), [callback = std::move(callback)](
                                            std::string body, std::optional<platform::net::Response> response,
                                            OptionalError error) {
    if (error) {
      callback(std::nullopt, std::move(error));
      return;
    }
    if (response->statusCode != 200) {
      callback(std::nullopt, extractError(body, *response));
      return;
    }
    platform::Error parseError;
    if (auto parsed = rest::parseJSON(body, &parseError)) {
      callback(std::move(parsed), std::nullopt);
    } else {
      callback(std::nullopt, parseError);
    }
  })->resume();
  session->finishTasksAndInvalidate();
}

void HalviskUploadAPI::pollUploadStatus(const std::string& sessionGuid, const Json& siteId, const Json& folderId,
                                        StatusCallback callback) {
  platform::net::Request request(rest::fill(baseURL_, "/sites/%@/folders/%@/upload-session/%@",
                                            {rest::component(siteId), rest::component(folderId),
                                             rest::component(sessionGuid)}));
  request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + accessToken_}};
  // The request is copied before it moves into the task, so a 401 can post the unauthorized notice
  // for it.
  auto original = request;
  auto session = platform::net::Session::make(nullptr, apiQueue_);
  session->dataTask(std::move(request), [callback = std::move(callback), original](
                                            std::string body, std::optional<platform::net::Response> response,
                                            OptionalError error) {
    if (error) {
      callback(false, std::move(error));
      return;
    }
    if (response->statusCode != 200) {
      if (response->statusCode == 401) rest::postUnauthorized(original);
      callback(false, extractError(body, *response));
      return;
    }
    platform::Error parseError;
    auto parsed = rest::parseJSON(body, &parseError);
    if (!parsed) {
      callback(false, parseError);
      return;
    }
    // The file counts as done only when the body is an object whose completed value reads as true.
    // Any other JSON counts as not done, with no error.
    callback(parsed->is_object() && platform::boolValue(parsed->value("completed", Json())), std::nullopt);
  })->resume();
  session->finishTasksAndInvalidate();
}

}  // namespace corvane::common
