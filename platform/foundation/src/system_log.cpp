/*
 * Writes the process's log lines either to the user journal through syslog or to a per-program
 * file. The choice is made on the first `write` unless `setDestination` fixed it earlier. All
 * mutable state sits in one never-freed `State` guarded by its mutex. Every line first passes
 * through `withoutSecrets`. File lines get a UTC timestamp, program name, pid and level, and go
 * out in a single `write` on a lazily opened descriptor. Failures and exceptions are dropped and
 * never reach the caller.
 */
#include "platform/foundation/system_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace platform::systemlog {
namespace {

// 1 MiB. A file at or above this size when it is opened is renamed to ".1", replacing any earlier
// ".1", so at most one older file is kept.
constexpr off_t kLogFileLimit = 1 << 20;

int priorityOf(Logger::Level level) {
  switch (level) {
    case Logger::Level::debug: return LOG_DEBUG;
    case Logger::Level::info: return LOG_INFO;
    case Logger::Level::notice: return LOG_NOTICE;
    case Logger::Level::warning: return LOG_WARNING;
    case Logger::Level::error: return LOG_ERR;
    case Logger::Level::fault: return LOG_CRIT;
  }
  // Reached only for a value outside the enumerators listed above.
  return LOG_NOTICE;
}

struct State {
  std::mutex mu;
  std::optional<Destination> destination;  // guarded by mu
  int fd = -1;                             // guarded by mu; the open log file
  bool syslogOpen = false;                 // guarded by mu
};

State& state() {
  static auto* s = new State();  // lines may still come while the process ends
  return *s;
}

// `program_invocation_short_name` is the glibc short program name; the literal is used when it is
// null.
std::string programName() { return program_invocation_short_name ? program_invocation_short_name : "corvane"; }

// Opens the log file (its folder made 0700), moving a full one aside first.
int openLogFileLocked(const std::filesystem::path& file) {
  std::error_code ec;
  // Failures are ignored here. If the folder cannot be made, the `open` below fails and the line
  // is dropped.
  std::filesystem::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  struct stat st {};
  // Size is checked only when the file is opened, so a descriptor kept open can grow past the
  // limit until it is reopened.
  if (::stat(file.c_str(), &st) == 0 && st.st_size >= kLogFileLimit) {
    std::filesystem::rename(file, std::filesystem::path(file.string() + ".1"), ec);
  }
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

std::filesystem::path logFile(std::string_view program) {
  std::filesystem::path folder;
  // Only an absolute `XDG_STATE_HOME` is honoured; a relative one falls through to `HOME`.
  if (const char* stateHome = std::getenv("XDG_STATE_HOME"); stateHome && stateHome[0] == '/') {
    folder = stateHome;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folder = std::filesystem::path(home) / ".local" / "state";
  } else {
    // Last resort: a per-user folder in the temp directory, keyed by uid.
    folder = std::filesystem::temp_directory_path() / ("corvane-" + std::to_string(::getuid()));
  }
  return folder / "corvane" / (std::string(program) + ".log");
}

Destination chooseDestination(std::string_view program, const std::filesystem::path& socket) {
  struct stat st {};
  // The journal is chosen only when the path exists and is a socket; anything else means the log
  // file.
  if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {true, {}};
  return {false, logFile(program)};
}

std::string whereLogged(std::string_view program) {
  const auto destination = chooseDestination(program);
  if (destination.journal) return "journalctl --user -t " + std::string(program);
  return destination.file.string();
}

void setDestination(Destination destination) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Dropping the descriptor makes the next `write` open the file of the new destination. An
  // already opened syslog stays open.
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.destination = std::move(destination);
}

std::string withoutSecrets(std::string_view line) {
  std::string out(line);
  // Each marker is followed by the secret up to the next space, quote, "&" or end.
  for (std::string_view marker : {"Bearer ", "access_token=", "\"access_token\":\"", "exportToken=", "clientToken=",
                                  "x-vantorel-hubbearer="}) {
    // After each replacement the search resumes at the secret's start, past the marker. "<hidden>"
    // contains no marker, so the loop ends. Example: "Bearer abc def" becomes "Bearer <hidden>
    // def".
    for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) {
      std::size_t start = at + marker.size();
      // A secret ends at a space, double quote, '&', ',', ';' or tab.
      std::size_t end = out.find_first_of(" \"&,;\t", start);
      if (end == std::string::npos) end = out.size();
      // A marker followed directly by a delimiter has nothing to hide and is left alone.
      if (end > start) out.replace(start, end - start, "<hidden>");
      at = start;
    }
  }
  return out;
}

void echo(std::FILE* stream, std::string_view line) {
  std::string text = withoutSecrets(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);  // one write: lines of two threads never interleave
  std::fflush(stream);
}

void write(Logger::Level level, std::string_view line) {
  try {
    const std::string text = withoutSecrets(line);
    auto& s = state();
    std::lock_guard lock(s.mu);
    // The destination is chosen lazily on the first line, under the lock.
    if (!s.destination) s.destination = chooseDestination(programName());
    if (s.destination->journal) {
      if (!s.syslogOpen) {
        static const std::string ident = programName();  // openlog keeps the pointer
        ::openlog(ident.c_str(), LOG_PID, LOG_USER);
        s.syslogOpen = true;
      }
      ::syslog(priorityOf(level), "%.*s", static_cast<int>(text.size()), text.data());
      return;
    }
    if (s.fd < 0) s.fd = openLogFileLocked(s.destination->file);
    // The descriptor stays -1, so the next line tries to open the file again.
    if (s.fd < 0) return;
    // "2026-12-13T15:11:27Z corvane-provider[123] notice: the line"
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // The fixed-width UTC format takes 20 characters plus the terminator, well within 32.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string record = std::string(stamp) + " " + programName() + "[" + std::to_string(::getpid()) + "] " +
                         std::string(Logger::levelName(level)) + ": " + text + "\n";
    [[maybe_unused]] auto n = ::write(s.fd, record.data(), record.size());  // one write: lines never interleave
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace platform::systemlog
