// Log levels and the loggers through which every layer of the hub client
// writes its diagnostic lines.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace hubclient {

// Severity of a log line, from most to least severe.
enum class LogLevel : int { error = 1, warning = 2, info = 3, debug = 4 };

// The level of a raw value, nothing for 0 and for 5 and up.
std::optional<LogLevel> logLevelFromRawValue(int rawValue);

// "error", "warning", "info" or "debug".
std::string_view toString(LogLevel level);

// The text of a log line, built only when a logger really writes it.
//
// It refers to the callable (or literal) it was made from without owning it,
// so it is valid only during the `log` call it is passed to; a logger that
// wants the text later must evaluate it before returning.
class LogMessage {
 public:
  template <class F>
    requires(std::invocable<const F&> && std::convertible_to<std::invoke_result_t<const F&>, std::string> &&
             !std::is_convertible_v<const F&, const char*>)
  LogMessage(const F& build)  // NOLINT: implicit on purpose, log calls pass lambdas
      : object_(&build), build_([](const void* object) -> std::string {
          return (*static_cast<const F*>(object))();
        }) {}

  LogMessage(const char* literal)  // NOLINT: implicit on purpose
      : object_(literal), build_([](const void* object) -> std::string {
          return std::string(static_cast<const char*>(object));
        }) {}

  std::string operator()() const { return build_(object_); }

 private:
  const void* object_;
  std::string (*build_)(const void*);
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(LogLevel logLevel, const LogMessage& message) = 0;
};
using LoggerPtr = std::shared_ptr<Logger>;

// Prints "<UTC time with milliseconds> <level>: <message>" lines to standard
// output (or to the given line writer), each line written whole.
class PrintLogger : public Logger {
 public:
  using LineWriter = std::function<void(std::string_view line)>;

  PrintLogger();
  // Writes each finished line (newline included) through `writeLine`.
  explicit PrintLogger(LineWriter writeLine);

  void log(LogLevel logLevel, const LogMessage& message) override;

  // A point in time as "yyyy-MM-ddTHH:mm:ss.SSSZ" in UTC, whatever the
  // machine's own time zone and locale.
  static std::string formatTimestamp(std::chrono::system_clock::time_point time);

 private:
  LineWriter writeLine_;
};

// Drops everything without ever building a message.
class NullLogger : public Logger {
 public:
  void log(LogLevel, const LogMessage&) override {}
};

// Passes lines of `minLogLevel` or more severe to the wrapped logger and
// drops the others without building their text.
class FilteringLogger : public Logger {
 public:
  FilteringLogger(LogLevel minLogLevel, LoggerPtr logger);

  void log(LogLevel logLevel, const LogMessage& message) override;

  LogLevel minLogLevel() const { return minLogLevel_; }
  const LoggerPtr& logger() const { return logger_; }

 private:
  LogLevel minLogLevel_;
  LoggerPtr logger_;
};

}  // namespace hubclient
