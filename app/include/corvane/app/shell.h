// Pieces of the application shell that need no toolkit: the free-port
// finder, the help page and the hand-over of a second launch's arguments to
// the instance that is already running.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/file_socket_server.h"

namespace corvane::app {

// The product help page (on the service maker's web site).
inline constexpr const char* kHelpPageURL = "https://www.vantorel.com/help/corvane-drive";

// Asks the system for a free TCP port: 1 to 65535, or -1 after a failing
// socket call was reported with perror. Nothing listens on the port.
std::int32_t findFreePort();

// The help action of the application's menu.
class HalviskHelp {
 public:
  // Opens the product help page. When it cannot be opened (no browser), an
  // error alert says where the page is.
  void showHelp(const void* sender = nullptr) const;
};

// The error alert's text when the help page could not be opened.
std::string helpNotOpenedMessage(const std::string& problem);

// --- Command line ----------------------------------------------------------------

// What the command line asks for: run with the given URLs and files (handed
// to the running instance, or opened by this one), print the usage or the
// version and exit 0, or print the usage on standard error and exit 2.
struct CommandLine {
  enum class Action { run, help, version, usageError };
  Action action = Action::run;
  std::vector<std::string> arguments;  // the URLs and files to open (run)
  std::string problem;                 // what was wrong (usageError)
};

// Reads the arguments after the program name. "--help" (or "-h") and
// "--version" are the options; "--" ends them, so a file whose name starts
// with "-" can follow; any other argument starting with "-" is an unknown
// option. A lone "-" is a file name.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The usage text (ends with a newline) and the version line.
std::string usageText();
std::string versionText();

// --- One instance per user ---------------------------------------------------------

// The local socket on which the running instance takes the arguments of
// later launches: "$XDG_RUNTIME_DIR/corvane-drive.sock", else the same name
// in "corvane-drive-<uid>" under the temporary directory. Nothing when that
// folder is not a private one of this user (made 0700 when missing): the
// application then runs without the hand-over.
std::optional<std::filesystem::path> instanceSocketPath();

// Whether `folder` is a real folder (no link) owned by this user that no one
// else may enter.
bool isPrivateFolder(const std::filesystem::path& folder);

// Whether the hand-over socket is stale: the framework's check, which its
// socket server makes before it replaces a socket file.
using common::isStaleSocket;

// The arguments of a launch as the running instance must read them: every
// argument that is no URL and no absolute path is taken relative to `base`
// (the launch's working folder), since the running instance has its own.
std::vector<std::string> absoluteArguments(const std::vector<std::string>& arguments,
                                           const std::filesystem::path& base);

// The wire form of a hand-over: a JSON array of texts and a newline.
std::string encodeArguments(const std::vector<std::string>& arguments);
// The arguments of one hand-over line; nothing when it is not a JSON array
// of texts.
std::optional<std::vector<std::string>> decodeArguments(const std::string& line);

// The longest hand-over line the running instance accepts.
inline constexpr std::size_t kMaxHandOverBytes = 1 << 20;
// The acknowledgement the running instance sends back.
inline constexpr char kHandOverAck = '\n';

// Hands `arguments` to the instance listening at `socketPath` and waits for
// its acknowledgement. False when none listens or it does not answer in time.
bool forwardToRunningInstance(const std::filesystem::path& socketPath, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace corvane::app
