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

namespace corvane::app {

// The product help page (on the service maker's web site).
inline constexpr const char* kHelpPageURL = "https://www.vantorel.com/help/corvane-drive";

// Asks the system for a free TCP port: 1 to 65535, or -1 after a failing
// socket call was reported with perror. Nothing listens on the port.
std::int32_t findFreePort();

// The help action of the application's menu.
class HalviskHelp {
 public:
  // Opens the product help page; a failure is not reported.
  void showHelp(const void* sender = nullptr) const;
};

// --- One instance per user ---------------------------------------------------------

// The local socket on which the running instance takes the arguments of
// later launches: "$XDG_RUNTIME_DIR/corvane-drive.sock", else a per-user
// folder under the temporary directory.
std::filesystem::path instanceSocketPath();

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
