// The streamed download: a one-time export token, then the file's bytes
// handed on chunk by chunk.
#include "corvane/common/halvisk_download_progress_tracker.h"
#include "platform/foundation/misc.h"
#include "rest_support.h"

namespace corvane::common {
namespace {

// The whole file comes over the one export request, so that request gets an hour.
constexpr std::chrono::seconds kDownloadTimeout{3600};
// Only the start of a failed answer's body is kept: enough for the error
// record, bounded whatever the service sends.
constexpr std::size_t kMaxErrorBody = 1 << 20;

// Stores the callback's continue-or-stop answer in goOn when one is asked for. A callback that
// throws counts as stop and never lets the exception into the network delegate.
void report(const DownloadProgressCallback& callback, bool finished, const std::optional<std::string>& name,
            std::optional<std::string_view> chunk, std::uint64_t size, const OptionalError& error, bool* goOn) {
  bool answer = true;
  try {
    answer = callback(finished, name, chunk, size, error);
  } catch (...) {
    answer = false;  // a callback that throws stops the download
  }
  if (goOn) *goOn = answer;
}

}  // namespace

HalviskDownloadProgressTracker::HalviskDownloadProgressTracker(DownloadProgressCallback callback)
    : callback_(std::move(callback)) {}

// After finish has run, any further response is cancelled. A 200 records the expected length, or
// kUnknownSize when none is given, and announces the suggested name with no chunk. Any other
// status is still allowed, so its body can be gathered as the error text; a 401 also posts the
// unauthorized notice.
platform::net::ResponseDisposition HalviskDownloadProgressTracker::didReceiveResponse(
    platform::net::Task& task, const platform::net::Response& response) {
  std::lock_guard lock(mu_);
  if (completed_) return platform::net::ResponseDisposition::cancel;
  if (response.statusCode == 200) {
    totalSize_ = response.expectedContentLength < 0 ? kUnknownSize
                                                     : static_cast<std::uint64_t>(response.expectedContentLength);
    if (auto name = response.suggestedFilename()) report(callback_, false, name, std::nullopt, totalSize_, std::nullopt, nullptr);
    return platform::net::ResponseDisposition::allow;
  }
  if (response.statusCode == 401) rest::postUnauthorized(task.originalRequest());
  hasFailed_ = true;
  errorResponse_ = response;
  errorResponseData_.clear();
  return platform::net::ResponseDisposition::allow;
}

void HalviskDownloadProgressTracker::didReceiveData(platform::net::Task& task, std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (completed_) return;
  if (hasFailed_) {
    // The error body grows to at most kMaxErrorBody. With 10 bytes of room left, only the chunk's
    // first 10 bytes are kept; once it is full, nothing more is added.
    errorResponseData_.append(chunk.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, errorResponseData_.size())));
    return;
  }
  bool goOn = true;
  report(callback_, false, std::nullopt, chunk, totalSize_, std::nullopt, &goOn);
  // A callback answering false stops the transfer.
  if (!goOn) task.cancel();
}

void HalviskDownloadProgressTracker::didComplete(platform::net::Task&, const std::optional<platform::Error>& error) {
  std::lock_guard lock(mu_);
  // A non-200 status is reported as the service's error, built from the gathered body, even when
  // the transport finished cleanly. Otherwise success is just the absence of a transport error.
  if (hasFailed_ && errorResponse_) {
    finish(false, extractError(errorResponseData_, *errorResponse_));
  } else {
    finish(!error, error);
  }
}

void HalviskDownloadProgressTracker::didBecomeInvalid(const std::optional<platform::Error>& error) {
  std::lock_guard lock(mu_);
  // Only an invalidation with an error reports. finish ignores every call after the first, so a
  // download is never reported twice.
  if (error) finish(false, error);
}

// Callers hold mu_. The closing report has size 0 and no chunk.
void HalviskDownloadProgressTracker::finish(bool finished, const OptionalError& error) {
  if (completed_) return;
  completed_ = true;
  report(callback_, finished, std::nullopt, std::nullopt, 0, error, nullptr);
  callback_ = nullptr;  // lets go of what the caller's callback holds
}

// A POST with a fresh client token asks for a one-time export token; the file is then fetched with
// both tokens in its query. A failure in the first step reaches the callback once, with finished
// false.
void HalviskAPI::getFileDownloadStream(const Json& siteId, const Json& fileId, const Json& versionNo,
                                       DownloadProgressCallback progress) {
  std::string clientToken = platform::makeUUID();
  sendJSON({{"clientToken", clientToken}}, url("/sites/%@/token-exportbinary", {rest::component(siteId)}), "POST",
           [self = shared_from_this(), siteId, fileId, versionNo, clientToken, progress = std::move(progress)](
               bool ok, Json reply, OptionalError error) {
             // A successful answer without a string token is turned into a bad-server-response
             // failure.
             if (ok && !(reply.is_object() && reply.contains("token") && reply["token"].is_string())) {
               ok = false;
               error = platform::Error::withDescription(platform::kURLErrorDomain,
                                                        platform::url_error::kBadServerResponse,
                                                        "The service gave no export token.");
             }
             if (!ok) {
               report(progress, false, std::nullopt, std::nullopt, 0, error, nullptr);
               return;
             }
             platform::net::Request request(self->url(
                 "/sites/%@/files/%@/binary/export?raw=true&userKey=&exportToken=%@&clientToken=%@&versionNo=%@",
                 {rest::component(siteId), rest::component(fileId), rest::component(reply["token"]),
                  rest::component(clientToken), rest::component(versionNo)}));
             request.timeoutInterval = kDownloadTimeout;
             // Each download gets its own session, with the tracker as its delegate.
             auto tracker = std::make_shared<HalviskDownloadProgressTracker>(progress);
             auto session = platform::net::Session::make(tracker);
             session->dataTask(std::move(request))->resume();
             session->finishTasksAndInvalidate();
           });
}

}  // namespace corvane::common
