/*
 * Maps raw values to log levels and provides two loggers. PrintLogger writes each message as one
 * line of UTC timestamp, level and text, and FilteringLogger forwards only levels at least as
 * severe as its minimum to another logger. A message is a callable, so its text is built only when
 * PrintLogger writes it, and filtered messages cost no formatting.
 */
#include "hubclient/logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/foundation/system_log.h"

namespace hubclient {

std::optional<LogLevel> logLevelFromRawValue(int rawValue) {
  // Every raw value from error's through debug's is accepted, so these enumerators must stay
  // contiguous.
  if (rawValue < static_cast<int>(LogLevel::error) || rawValue > static_cast<int>(LogLevel::debug)) {
    return std::nullopt;
  }
  return static_cast<LogLevel>(rawValue);
}

std::string_view toString(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "error";
    case LogLevel::warning:
      return "warning";
    case LogLevel::info:
      return "info";
    case LogLevel::debug:
      return "debug";
  }
  return "debug";
}

PrintLogger::PrintLogger()
    : PrintLogger([](std::string_view line) {
        // One write per line (lines of different threads never interleave),
        // its tokens blanked as in every other copy of a log line.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        platform::systemlog::echo(stdout, line);
      }) {}

PrintLogger::PrintLogger(LineWriter writeLine) : writeLine_(std::move(writeLine)) {}

std::string PrintLogger::formatTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
  // duration_cast truncates toward zero, so 1 ms before the epoch gives secs 0 and millis -1; this
  // step turns that into second -1 with millis 999, printed as .999.
  if (millis < 0) {  // before 1970: floor, not truncate
    secs -= seconds(1);
    millis += 1000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

void PrintLogger::log(LogLevel logLevel, const LogMessage& message) {
  std::string line = formatTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line += toString(logLevel);
  line += ": ";
  line += message();
  line += '\n';
  writeLine_(line);
}

FilteringLogger::FilteringLogger(LogLevel minLogLevel, LoggerPtr logger)
    : minLogLevel_(minLogLevel), logger_(std::move(logger)) {}

// With minimum warning, error and warning pass while info and debug are dropped; a null target
// drops everything.
void FilteringLogger::log(LogLevel logLevel, const LogMessage& message) {
  // Lower raw values are more severe.
  if (static_cast<int>(logLevel) <= static_cast<int>(minLogLevel_) && logger_) {
    logger_->log(logLevel, message);
  }
}

}  // namespace hubclient
