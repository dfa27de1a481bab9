// Log lines of failures that come again and again (a service that cannot be
// reached fails every request, thousands of changes are retried): the first
// of a kind is written whole, with its context (which change, which
// request); more of that kind within a minute are counted, and the count is
// written with the next line of that kind after the minute, so a storm of
// failures is a line a minute, not a line each.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "annotated_mutex.h"
#include "platform/foundation/logger.h"

namespace platform::fileprovider::fuse::detail {

class RepeatedLines {
 public:
  explicit RepeatedLines(std::chrono::steady_clock::duration window = std::chrono::minutes(1)) : window_(window) {}

  // Writes `line` at `level`, unless a line of `kind` was written within the
  // window: then it is counted, and the count goes with the next one written.
  void log(const Logger& logger, Logger::Level level, const std::string& kind, const std::string& line)
      CORVANE_EXCLUDES(mu_) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t more = 0;
    {
      MutexLock lock(mu_);
      auto& seen = kinds_[kind];
      if (seen.written.time_since_epoch().count() != 0 && now - seen.written < window_) {
        ++seen.more;
        return;
      }
      more = seen.more;
      seen = {now, 0};
    }
    if (more == 0) return logger.log(level, line);
    logger.log(level, line + " (and " + std::to_string(more) + (more == 1 ? " more failure" : " more failures") +
                          " like it since the last line of its kind)");
  }

 private:
  struct Seen {
    std::chrono::steady_clock::time_point written;
    std::size_t more = 0;
  };
  const std::chrono::steady_clock::duration window_;
  Mutex mu_;
  std::map<std::string, Seen> kinds_ CORVANE_GUARDED_BY(mu_);
};

// The host's: failures of requests to the extension and retries of changes.
RepeatedLines& repeatedFailures();

}  // namespace platform::fileprovider::fuse::detail
