// A logger for tests that keeps every line it is given.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hubclient/logging.h"

namespace hubclient::testing {

class RecordingLogger : public Logger {
 public:
  void log(LogLevel level, const LogMessage& message) override {
    std::string text = message();
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::move(text));
  }

  std::vector<std::pair<LogLevel, std::string>> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // True when a line of that level begins with `prefix`.
  bool has(LogLevel level, const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.first == level && line.second.rfind(prefix, 0) == 0;
    });
  }

  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;  // guarded by mu_
};

}  // namespace hubclient::testing
