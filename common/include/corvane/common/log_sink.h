// Where the framework's log lines go: standard error and the system log
// (tokens blanked in both) unless a sink is set (the application may route
// them elsewhere; tests capture them).
#pragma once

#include <functional>
#include <string_view>

namespace corvane::common {

using LogSink = std::function<void(std::string_view line)>;

enum class LogLevel { debug, info };

// Writes one line (without trailing newline) to the current sink.
void logLine(std::string_view line);
// A line at debug level (for example a chunk's multipart head): written like
// `logLine`, at the system log's debug level, only while the log level is
// debug.
void logDebug(std::string_view line);

// The lowest level that is written; info unless set.
void setLogLevel(LogLevel minimum);

// Replaces the sink; an empty function restores standard error. The sink is
// called under an internal lock, one line at a time, and must not log itself.
void setLogSink(LogSink sink);

// A perror-style line: "<what>: <strerror(errnoValue)>".
void logSystemError(std::string_view what, int errnoValue);

// A failure that may come again and again (every look-up of a folder
// removed meanwhile, every request while the service cannot be reached):
// the first line of a `kind` is written whole, with its context (which
// request, which item); more of that kind within a minute are counted, and
// the count goes with the next line of that kind written after the minute.
void logFailure(std::string_view kind, std::string_view line);

}  // namespace corvane::common
