#include "corvane/common/log_sink.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/foundation/system_log.h"

namespace corvane::common {
namespace {

std::atomic<LogLevel> gMinimumLevel{LogLevel::info};
std::mutex gSinkMu;
LogSink& sinkLocked() {
  static LogSink sink;  // guarded by gSinkMu
  return sink;
}

}  // namespace

void logLine(std::string_view line) {
  std::lock_guard lock(gSinkMu);
  if (auto& sink = sinkLocked()) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  platform::systemlog::write(platform::Logger::Level::notice, line);
}

void logDebug(std::string_view line) {
  if (gMinimumLevel.load(std::memory_order_relaxed) == LogLevel::debug) logLine(line);
}

void setLogLevel(LogLevel minimum) { gMinimumLevel.store(minimum, std::memory_order_relaxed); }

void setLogSink(LogSink sink) {
  std::lock_guard lock(gSinkMu);
  sinkLocked() = std::move(sink);
}

void logSystemError(std::string_view what, int errnoValue) {
  std::string line(what);
  line += ": ";
  line += std::strerror(errnoValue);
  logLine(line);
}

}  // namespace corvane::common
