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

}  // namespace corvane::common
