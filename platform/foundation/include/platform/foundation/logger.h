// Structured log lines, standing in for the unified logging system: each
// logger names its subsystem and category, and a line goes to standard error
// as "<subsystem>[<category>] <level>: <message>", and to the system log as
// "<subsystem>[<category>] <message>" at its level (which the system log
// names once).
#pragma once

#include <string>
#include <string_view>

namespace platform {

class Logger {
 public:
  enum class Level { debug, info, notice, warning, error, fault };
  // The level as log lines name it ("debug" ... "fault").
  static std::string_view levelName(Level level);

  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void log(Level level, std::string_view message) const;
  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }

  // The line `log` writes, without the trailing newline.
  std::string format(Level level, std::string_view message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace platform
