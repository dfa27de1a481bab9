/*
 * Sends log lines to one replaceable sink function or, when none is set, to stderr and the system
 * log. A single mutex serialises writes and sink swaps. Debug lines pass only while the minimum
 * level is exactly debug. Failures of one kind are throttled to one line per minute, and the next
 * printed line reports how many were held back.
 */
#include "corvane/common/log_sink.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/foundation/system_log.h"

namespace corvane::common {
namespace {

std::atomic<LogLevel> gMinimumLevel{LogLevel::info};
std::mutex gSinkMu;
// Call only with gSinkMu held, since the returned sink is shared by every writer.
LogSink& sinkLocked() {
  static LogSink sink;  // guarded by gSinkMu
  return sink;
}

}  // namespace

namespace {

void writeLine(platform::Logger::Level level, std::string_view line) {
  std::lock_guard lock(gSinkMu);
  // A default-constructed or cleared sink tests false, so output falls back to stderr and the
  // system log.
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
  // A relaxed load is enough here: the level is a single value and nothing else is ordered by it.
  if (gMinimumLevel.load(std::memory_order_relaxed) == LogLevel::debug) writeLine(platform::Logger::Level::debug, line);
}

void setLogLevel(LogLevel minimum) { gMinimumLevel.store(minimum, std::memory_order_relaxed); }

void setLogSink(LogSink sink) {
  std::lock_guard lock(gSinkMu);
  sinkLocked() = std::move(sink);
}

void logFailure(std::string_view kind, std::string_view line) {
  struct Seen {
    std::chrono::steady_clock::time_point written;
    std::size_t more = 0;
  };
  static std::mutex mu;
  static std::map<std::string, Seen, std::less<>> kinds;  // guarded by mu
  const auto now = std::chrono::steady_clock::now();
  std::size_t more = 0;
  {
    std::lock_guard lock(mu);
    auto [it, fresh] = kinds.try_emplace(std::string(kind));
    // For example, kind "net" logged at 0s prints. Calls at 10s and 40s raise more to 2 and
    // return. A call at 70s prints the line with "(and 2 more failures ...)" and restarts the
    // one-minute window.
    if (!fresh && now - it->second.written < std::chrono::minutes(1)) {
      ++it->second.more;
      return;
    }
    more = it->second.more;
    it->second = {now, 0};
  }
  // This runs after mu is released, so a slow sink never holds up the bookkeeping of other kinds.
  if (more == 0) return logLine(line);
  logLine(std::string(line) + " (and " + std::to_string(more) + (more == 1 ? " more failure" : " more failures") +
          " like it since the last line of its kind)");
}

void logSystemError(std::string_view what, int errnoValue) {
  std::string line(what);
  line += ": ";
  line += std::strerror(errnoValue);
  logLine(line);
}

}  // namespace corvane::common
