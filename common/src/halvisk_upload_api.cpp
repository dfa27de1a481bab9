#include "corvane/common/halvisk_upload_api.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/foundation/misc.h"
#include "rest_support.h"

namespace corvane::common {
namespace {

platform::Error posixError(int err) { return platform::posixError(err); }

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

long long int64Value(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) return std::atoll(value.get<std::string>().c_str());
  return 0;
}

}  // namespace

void HalviskUploadProgressTracker::didSendBodyData(platform::net::Task&, std::int64_t bytesSent, std::int64_t,
                                                   std::int64_t) {
  std::uint64_t total = totalBytesUploaded_ += static_cast<std::uint64_t>(bytesSent);
  if (callback_) callback_(total, totalSize_);
}

std::shared_ptr<HalviskUploadAPI> HalviskUploadAPI::make(std::string baseURL, std::string accessToken,
                                                         WaitClockPtr clock) {
  return std::shared_ptr<HalviskUploadAPI>(
      new HalviskUploadAPI(std::move(baseURL), std::move(accessToken), std::move(clock)));
}

HalviskUploadAPI::HalviskUploadAPI(std::string baseURL, std::string accessToken, WaitClockPtr clock)
    : baseURL_(std::move(baseURL)),
      accessToken_(std::move(accessToken)),
      clock_(clock ? std::move(clock) : WaitClock::system()),
      apiQueue_(platform::dispatch::OperationQueue::make("HalviskUploadAPI", kMaxConcurrentOperations)) {}

std::uint64_t HalviskUploadAPI::fileUploadChunkSize(std::uint64_t fileSize, std::uint64_t chunkNo,
                                                    std::uint64_t maxChunkSize) {
  if (fileSize < maxChunkSize) return fileSize;
  if (maxChunkSize * chunkNo < fileSize) return maxChunkSize;
  return fileSize - (chunkNo - 1) * maxChunkSize;
}

bool HalviskUploadAPI::readChunk(std::string& out, std::uint64_t size, std::int64_t chunkNo,
                                 const std::filesystem::path& path, std::uint64_t maxChunkSize, int* errnoValue) {
  if (errnoValue) *errnoValue = 0;
  if (size > maxChunkSize) {
    rest::log("Chunk size (" + std::to_string(size) + ") cannot be bigger than " + std::to_string(maxChunkSize));
    return false;
  }
  if (chunkNo < 1) {
    rest::log("Chunk number (" + std::to_string(chunkNo) + ") cannot be less than 1");
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errnoValue) *errnoValue = errno;
    rest::log("Could not open " + path.string() + " for reading/seeking");
    return false;
  }
  // A buffer reused from the previous chunk keeps its size: no refill.
  if (out.size() != size) out.resize(size);
  in.seekg(static_cast<std::streamoff>((chunkNo - 1) * maxChunkSize));
  in.read(out.data(), static_cast<std::streamsize>(size));
  auto count = in.gcount();
  if (count <= 0) {
    if (errnoValue) *errnoValue = errno;
    return false;
  }
  out.resize(static_cast<std::size_t>(count));
  return true;
}

std::optional<std::string> HalviskUploadAPI::fileBytesPerChunk(std::uint64_t size, std::int64_t chunkNo,
                                                               const std::filesystem::path& path,
                                                               std::uint64_t maxChunkSize, int* errnoValue) {
  std::string data;
  if (!readChunk(data, size, chunkNo, path, maxChunkSize, errnoValue)) return std::nullopt;
  return data;
}

void HalviskUploadAPI::appendChunkBody(std::string& body, const std::string& boundary, std::string_view data,
                                       std::int64_t chunkNo, std::uint64_t totalSize, const std::string& fileName) {
  auto field = [&body, &boundary](std::string_view name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
            value + "\r\n";
  };
  std::size_t start = body.size();
  field("TotalSize", std::to_string(totalSize));
  field("ChunkSize", std::to_string(data.size()));
  field("ChunkNo", std::to_string(chunkNo));
  rest::log(body.substr(start));
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          escapeFormName(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += data;
  body += "\r\n--" + boundary + "--\r\n";
}

std::string HalviskUploadAPI::chunkBody(const std::string& boundary, const std::string& data, std::int64_t chunkNo,
                                        std::uint64_t totalSize, const std::string& fileName) {
  std::string body;
  appendChunkBody(body, boundary, data, chunkNo, totalSize, fileName);
  return body;
}

void HalviskUploadAPI::uploadFile(const std::filesystem::path& path, const Json& siteId, const Json& folderId,
                                  const std::string& fileName, const Json& fileId,
                                  std::shared_ptr<HalviskUploadProgressTracker> tracker, APICallback callback) {
  int err = 0;
  auto size = fileSize(path, &err);
  if (!size) {
    platform::dispatch::mainQueue()->async(
        [callback = std::move(callback), err] { callback(false, nullptr, posixError(err)); });
    return;
  }
  Json request = {{"Filename", fileName}, {"ChunkSize", kMaxChunkSize}, {"FileSize", *size}};
  if (!fileId.is_null() && int64Value(fileId) > 0) request["FileID"] = int64Value(fileId);
  createUploadSessionRequest(
      request, siteId, folderId,
      [self = shared_from_this(), path, siteId, fileName, tracker, callback](std::optional<Json> reply,
                                                                              OptionalError error) {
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
        self->sendChunks(path, siteId, fileName, guid.get<std::string>(), tracker, callback);
      });
}

void HalviskUploadAPI::sendChunks(const std::filesystem::path& path, const Json& siteId, const std::string& fileName,
                                  const std::string& guid,
                                  const std::shared_ptr<HalviskUploadProgressTracker>& tracker,
                                  const APICallback& callback) {
  int err = 0;
  auto size = fileSize(path, &err);
  if (!size) {
    callback(false, nullptr, posixError(err));
    return;
  }
  std::uint64_t chunks = std::max<std::uint64_t>(1, (*size + kMaxChunkSize - 1) / kMaxChunkSize);
  if (tracker) tracker->setTotalSize(*size);
  // One chunk's bytes and one body, reused for every chunk: each request is
  // over before the next one is built.
  std::string data;
  auto body = std::make_shared<std::string>();
  for (std::uint64_t n = 1; n <= chunks; ++n) {
    auto length = fileUploadChunkSize(*size, n, kMaxChunkSize);
    int readErr = 0;
    if (!readChunk(data, length, static_cast<std::int64_t>(n), path, kMaxChunkSize, &readErr)) {
      callback(false, nullptr,
               platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kCannotWriteToFile,
                                                "Could not read file chunk for upload: (" + std::to_string(readErr) +
                                                    ")  " + std::strerror(readErr)));
      return;
    }
    const std::string boundary = platform::makeUUID();
    body->clear();
    appendChunkBody(*body, boundary, data, static_cast<std::int64_t>(n), *size, fileName);
    if (auto error = postChunk(body, boundary, siteId, static_cast<std::int64_t>(n), data.size(), *size, guid, tracker)) {
      callback(false, nullptr, error);
      return;
    }
  }
  callback(true, guid, std::nullopt);
}

OptionalError HalviskUploadAPI::uploadFileChunkData(const std::string& data, const Json& siteId, std::int64_t chunkNo,
                                                    std::uint64_t totalSize, const std::string& fileName,
                                                    const std::string& sessionGuid,
                                                    const std::shared_ptr<HalviskUploadProgressTracker>& tracker) {
  const std::string boundary = platform::makeUUID();
  auto body = std::make_shared<std::string>(chunkBody(boundary, data, chunkNo, totalSize, fileName));
  return postChunk(body, boundary, siteId, chunkNo, data.size(), totalSize, sessionGuid, tracker);
}

OptionalError HalviskUploadAPI::postChunk(std::shared_ptr<const std::string> body, const std::string& boundary,
                                          const Json& siteId, std::int64_t chunkNo, std::uint64_t dataLength,
                                          std::uint64_t totalSize, const std::string& sessionGuid,
                                          const std::shared_ptr<HalviskUploadProgressTracker>& tracker) {
  platform::net::Request request(
      rest::fill(baseURL_, "/sites/%@/upload-session/%@", {rest::component(siteId), rest::component(sessionGuid)}),
      "POST");
  std::uint64_t first = static_cast<std::uint64_t>(chunkNo - 1) * kMaxChunkSize;
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                     {"Authorization", "Bearer " + accessToken_},
                     {"Content-Range", "bytes " + std::to_string(first) + "-" +
                                           std::to_string(static_cast<long long>(first + dataLength) - 1) + "/" +
                                           std::to_string(totalSize)}};
  request.timeoutInterval = kChunkTimeout;
  request.body = std::move(body);

  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;    // guarded by mu
    OptionalError error;  // guarded by mu
  };
  auto outcome = std::make_shared<Outcome>();
  auto session = platform::net::Session::make(tracker, apiQueue_);
  auto task = session->dataTask(std::move(request), [outcome](std::string body,
                                                               std::optional<platform::net::Response> response,
                                                               OptionalError error) {
    {
      std::lock_guard lock(outcome->mu);
      if (!error && response->statusCode != 200) error = extractError(body, *response);
      outcome->error = std::move(error);
      outcome->done = true;
    }
    outcome->cv.notify_all();
  });
  task->resume();
  session->finishTasksAndInvalidate();

  std::unique_lock lock(outcome->mu);
  if (!clock_->waitFor(lock, outcome->cv, kChunkWaitLimit, [&] { return outcome->done; })) {
    // No answer in time is a failure, never a sent chunk.
    task->cancel();
    return platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kTimedOut,
                                            "The chunk upload got no answer in time.");
  }
  return outcome->error;
}

void HalviskUploadAPI::createUploadSessionRequest(const Json& requestBody, const Json& siteId, const Json& folderId,
                                                  SessionCallback callback) {
  platform::net::Request request(rest::fill(baseURL_, "/sites/%@/folders/%@/upload-session/request",
                                            {rest::component(siteId), rest::component(folderId)}),
                                 "POST");
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Authorization", "Bearer " + accessToken_}};
  request.setBody(requestBody.dump());
  auto session = platform::net::Session::make(nullptr, apiQueue_);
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
    const Json completed = parsed->is_object() ? parsed->value("completed", Json(false)) : Json(false);
    callback(completed.is_boolean() ? completed.get<bool>() : completed.is_number() && completed.get<double>() != 0,
             std::nullopt);
  })->resume();
  session->finishTasksAndInvalidate();
}

}  // namespace corvane::common
