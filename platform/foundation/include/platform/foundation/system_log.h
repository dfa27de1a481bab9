// The system log: where a user finds what the programs said after they
// ended. Each line also goes to the user's journal (`journalctl --user`)
// through the system log socket /dev/log when the machine has one
// (systemd-journald, or any syslog daemon), else to a file of the user's
// state folder, "$XDG_STATE_HOME/corvane/<program>.log" (default
// "~/.local/state/corvane/"; kept under 1 MiB, the lines before in
// "<program>.log.1"). Tokens in a line are blanked before it is written.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/foundation/logger.h"

namespace platform::systemlog {

struct Destination {
  bool journal = false;         // the system log socket
  std::filesystem::path file;   // otherwise this file
};

// The destination for this machine: the journal when `socket` is a socket,
// else the log file of `program` in the user's state folder.
Destination chooseDestination(std::string_view program, const std::filesystem::path& socket = "/dev/log");

// "$XDG_STATE_HOME/corvane/<program>.log" ("~/.local/state/corvane/...").
std::filesystem::path logFile(std::string_view program);

// Where a user finds the lines of `program`, for a message: the log file's
// path, or "journalctl --user -t <program>" when they go to the journal.
std::string whereLogged(std::string_view program);

// Writes one line (no newline) at `level` to the destination chosen at the
// first write (for this program, by its short name). Never throws; a line
// that cannot be written is dropped.
void write(Logger::Level level, std::string_view line);

// Writes the line and a newline to `stream` (standard error or output) in one
// write, with its tokens blanked as in the system log.
void echo(std::FILE* stream, std::string_view line);

// Uses `destination` from now on (tests).
void setDestination(Destination destination);

// The line with the values of bearer tokens, access tokens and export and
// client tokens blanked ("<hidden>").
std::string withoutSecrets(std::string_view line);

}  // namespace platform::systemlog
