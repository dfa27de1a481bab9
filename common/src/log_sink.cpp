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

namespace {

void writeLine(platform::Logger::Level level, std::string_view line) {
  std::lock_guard lock(gSinkMu);
  if (auto& sink = sinkLocked()) {
    sink(line);
    return;
  }
  platform::systemlog::echo(stderr, line);
  platform::systemlog::write(level, line);
}

}  // namespace

void logLine(std::string_view line) { writeLine(platform::Logger::Level::notice, line); }

void logDebug(std::string_view line) {
  if (gMinimumLevel.load(std::memory_order_relaxed) == LogLevel::debug) writeLine(platform::Logger::Level::debug, line);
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
