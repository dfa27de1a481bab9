/*
 * Formats each log line and sends it twice. The full line, with its level name, goes to standard
 * error through systemlog::echo. A line without the level goes to systemlog::write, which records
 * the level separately.
 */
#include "platform/foundation/logger.h"

#include <cstdio>

#include "platform/foundation/system_log.h"

namespace platform {

std::string_view Logger::levelName(Level level) {
  switch (level) {
    case Logger::Level::debug: return "debug";
    case Logger::Level::info: return "info";
    case Logger::Level::notice: return "notice";
    case Logger::Level::warning: return "warning";
    case Logger::Level::error: return "error";
    case Logger::Level::fault: return "fault";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it is
  // named "notice".
  return "notice";
}

std::string Logger::format(Level level, std::string_view message) const {
  std::string line;
  // The 16 extra bytes cover "[", "] ", ": " and the longest level name, "warning" (7).
  line.reserve(subsystem_.size() + category_.size() + message.size() + 16);
  line.append(subsystem_).append("[").append(category_).append("] ");
  line.append(levelName(level)).append(": ").append(message);
  return line;
}

void Logger::log(Level level, std::string_view message) const {
  systemlog::echo(stderr, format(level, message));
  // The system log names the level itself.
  std::string line;
  line.reserve(subsystem_.size() + category_.size() + message.size() + 3);
  line.append(subsystem_).append("[").append(category_).append("] ").append(message);
  systemlog::write(level, line);
}

}  // namespace platform
