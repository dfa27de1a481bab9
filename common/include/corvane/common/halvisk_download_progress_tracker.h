// Turns a download session's events into calls of one progress callback: a
// name call when the answer proposes a file name, one call per data chunk,
// then exactly one final call (finished, or an error). A failed answer's body
// is collected and becomes the service's error record.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/common/halvisk_api.h"
#include "platform/net/http.h"

namespace corvane::common {

class HalviskDownloadProgressTracker final : public platform::net::SessionDelegate {
 public:
  static constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

  explicit HalviskDownloadProgressTracker(DownloadProgressCallback callback);

  std::uint64_t totalSize() const { return totalSize_; }
  void setTotalSize(std::uint64_t size) { totalSize_ = size; }

  platform::net::ResponseDisposition didReceiveResponse(platform::net::Task& task,
                                                        const platform::net::Response& response) override;
  void didReceiveData(platform::net::Task& task, std::string_view chunk) override;
  void didComplete(platform::net::Task& task, const std::optional<platform::Error>& error) override;
  void didBecomeInvalid(const std::optional<platform::Error>& error) override;

 private:
  // The one terminal call; later ones are dropped.
  void finish(bool finished, const OptionalError& error);

  // Events arrive one at a time on the session's serial queue; the mutex only
  // makes that visible to the checker.
  std::mutex mu_;
  DownloadProgressCallback callback_;           // guarded by mu_
  bool hasFailed_ = false;                      // guarded by mu_
  bool completed_ = false;                      // guarded by mu_
  std::optional<platform::net::Response> errorResponse_;  // guarded by mu_
  std::string errorResponseData_;               // guarded by mu_
  std::atomic<std::uint64_t> totalSize_{0};
};

}  // namespace corvane::common
