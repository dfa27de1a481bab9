// The chunked upload client: an upload session for a target folder, the file
// in numbered chunks of at most 5 MiB sent one after another as multipart
// form posts, then polls for the service's "completed". Its requests carry
// the bearer token but no user agent; only HTTP 200 counts as success, and a
// 401 is reported as an error only (the status poll also posts
// kHalviskUnauthorizedNotification).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/halvisk_api.h"
#include "corvane/common/wait_clock.h"
#include "platform/dispatch.h"
#include "platform/net/http.h"

namespace corvane::common {

// Adds up the body bytes sent over all chunks of one upload and reports
// (bytes sent so far, file size) after each step.
class HalviskUploadProgressTracker final : public platform::net::SessionDelegate {
 public:
  using Callback = std::function<void(std::uint64_t bytesSent, std::uint64_t totalSize)>;

  explicit HalviskUploadProgressTracker(Callback callback) : callback_(std::move(callback)) {}

  std::uint64_t totalSize() const { return totalSize_; }
  void setTotalSize(std::uint64_t size) { totalSize_ = size; }
  std::uint64_t totalBytesUploaded() const { return totalBytesUploaded_; }

  void didSendBodyData(platform::net::Task& task, std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend) override;

 private:
  const Callback callback_;
  std::atomic<std::uint64_t> totalBytesUploaded_{0};
  std::atomic<std::uint64_t> totalSize_{0};
};

class HalviskUploadAPI : public std::enable_shared_from_this<HalviskUploadAPI> {
 public:
  static constexpr std::uint64_t kMaxChunkSize = 5'242'880;
  static constexpr int kMaxConcurrentOperations = 10;
  static constexpr std::chrono::seconds kChunkTimeout{1800};
  static constexpr std::chrono::seconds kChunkWaitLimit{1860};

  using StatusCallback = std::function<void(bool completed, OptionalError error)>;
  using SessionCallback = std::function<void(std::optional<Json> reply, OptionalError error)>;

  static std::shared_ptr<HalviskUploadAPI> make(std::string baseURL, std::string accessToken,
                                                WaitClockPtr clock = WaitClock::system());

  const std::string& baseURL() const { return baseURL_; }
  const std::string& accessToken() const { return accessToken_; }
  const platform::dispatch::OperationQueuePtr& apiQueue() const { return apiQueue_; }

  // The whole upload; on success the result is the session guid. `fileId`
  // (the file being replaced) is sent only when it is greater than 0.
  void uploadFile(const std::filesystem::path& path, const Json& siteId, const Json& folderId,
                  const std::string& fileName, const Json& fileId,
                  std::shared_ptr<HalviskUploadProgressTracker> tracker, APICallback callback);
  void pollUploadStatus(const std::string& sessionGuid, const Json& siteId, const Json& folderId,
                        StatusCallback callback);
  void createUploadSessionRequest(const Json& request, const Json& siteId, const Json& folderId,
                                  SessionCallback callback);
  // Sends one chunk and blocks until its answer (at most kChunkWaitLimit; no
  // answer by then is an error and the chunk's request is cancelled).
  OptionalError uploadFileChunkData(const std::string& data, const Json& siteId, std::int64_t chunkNo,
                                    std::uint64_t totalSize, const std::string& fileName,
                                    const std::string& sessionGuid,
                                    const std::shared_ptr<HalviskUploadProgressTracker>& tracker);

  static std::uint64_t fileUploadChunkSize(std::uint64_t fileSize, std::uint64_t chunkNo, std::uint64_t maxChunkSize);
  // The chunk's bytes, or nothing (logged) when they cannot be read; `errnoValue`
  // receives the C error number of a failed read.
  static std::optional<std::string> fileBytesPerChunk(std::uint64_t size, std::int64_t chunkNo,
                                                      const std::filesystem::path& path, std::uint64_t maxChunkSize,
                                                      int* errnoValue = nullptr);

  // The multipart body of one chunk (exposed for tests).
  static std::string chunkBody(const std::string& boundary, const std::string& data, std::int64_t chunkNo,
                               std::uint64_t totalSize, const std::string& fileName);

 private:
  HalviskUploadAPI(std::string baseURL, std::string accessToken, WaitClockPtr clock);
  struct ChunkFile;
  // Opens a chunk's byte range; nothing (logged) when it has no bytes to read.
  static std::shared_ptr<ChunkFile> openChunk(std::uint64_t size, std::int64_t chunkNo,
                                              const std::filesystem::path& path, std::uint64_t maxChunkSize,
                                              int* errnoValue);
  static std::string chunkHead(const std::string& boundary, std::uint64_t dataLength, std::int64_t chunkNo,
                               std::uint64_t totalSize, const std::string& fileName);
  static std::string chunkTail(const std::string& boundary);
  // The body head, the chunk's bytes read from the file, the tail.
  static platform::net::BodySource chunkSource(std::string head, std::shared_ptr<ChunkFile> chunk, std::string tail);
  using ChunkCallback = std::function<void(OptionalError error)>;
  // Posts one chunk; `done` gets its outcome once: nothing when the service
  // took it, else the error (a time-out when no answer came within
  // kChunkWaitLimit, and the request is cancelled).
  void postChunk(platform::net::Request request, const std::string& boundary, const Json& siteId,
                 std::int64_t chunkNo, std::uint64_t dataLength, std::uint64_t totalSize,
                 const std::string& sessionGuid, const std::shared_ptr<HalviskUploadProgressTracker>& tracker,
                 const platform::net::ConnectionPoolPtr& pool, ChunkCallback done);
  void createUploadSession(const Json& request, const Json& siteId, const Json& folderId,
                           const platform::net::ConnectionPoolPtr& pool, SessionCallback callback);
  void sendChunks(const std::filesystem::path& path, const Json& siteId, const std::string& fileName,
                  const std::string& guid, const std::shared_ptr<HalviskUploadProgressTracker>& tracker,
                  const platform::net::ConnectionPoolPtr& pool, const APICallback& callback);
  struct ChunkChain;
  // Sends chunk `n` of the chain and, once the service took it, the next.
  void sendChunk(std::shared_ptr<ChunkChain> chain, std::uint64_t n);

  const std::string baseURL_;
  const std::string accessToken_;
  const WaitClockPtr clock_;
  const platform::dispatch::OperationQueuePtr apiQueue_;
};

}  // namespace corvane::common
