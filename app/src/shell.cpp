/*
 * Holds the desktop application's launch helpers. It parses the command line into an action and
 * arguments, gives the usage and version text, finds a free TCP port, and opens the help page with
 * an error alert as fallback. A second launch hands its arguments to a running instance in three
 * steps: absoluteArguments makes relative paths absolute, encodeArguments turns them into one JSON
 * line, and forwardToRunningInstance sends that line over the Unix socket from instanceSocketPath
 * and waits for a one-byte acknowledgement. decodeArguments is the receiving side's parse of that
 * same line. The socket is only placed in a folder that passes isPrivateFolder.
 */
#include "corvane/app/shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "corvane/app/action_handler.h"
#include "corvane/app/room_list.h"
#include "platform/dispatch.h"
#include "platform/ui.h"

namespace corvane::app {

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back; the socket
// is then closed and the port returned. Any failure prints the failing call and gives -1. The port
// is only known to be free at the moment of the call.
std::int32_t findFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return -1;
  }
  // Every failure after the socket exists goes through this lambda, so no error return leaks the
  // descriptor.
  auto fail = [fd](const char* call) {
    std::perror(call);
    ::close(fd);
    return -1;
  };
  std::int32_t reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return fail("setsockopt");
  // Zero-initialised, so the address is INADDR_ANY and the port is 0, which asks for an ephemeral
  // port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail("bind");
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail("getsockname");
  ::close(fd);
  // getsockname fills the port in network byte order; for example, bytes 0x1F 0x90 become 8080.
  return static_cast<std::int32_t>(ntohs(address.sin_port));
}

// The message names the problem and the page's address, so the user can still open the page by
// hand.
std::string helpNotOpenedMessage(const std::string& problem) {
  return std::string("The help page could not be opened (") + problem + "). It is at " + kHelpPageURL +
         ": open it in your web browser.";
}

void HalviskHelp::showHelp(const void*) const {
  // The failure callback does not show the alert where it runs; it builds the text first and posts
  // it, captured by value, to the main queue.
  platform::ui::workspace()->openURL(kHelpPageURL, [](const std::string& problem) {
    platform::dispatch::mainQueue()->async([text = helpNotOpenedMessage(problem)] { showErrorAlert(text); });
  });
}

// Options are recognised only until "--". Help and version replace only the default run action, so
// the first one wins: "--version -h" gives version. Any other argument longer than one character
// that starts with '-' ends parsing at once as a usage error. A lone "-" is kept as an argument,
// and so is "-h" when it comes after "--".
CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  bool options = true;
  for (const auto& argument : arguments) {
    if (options && argument == "--") {
      options = false;
    } else if (options && (argument == "--help" || argument == "-h")) {
      if (line.action == CommandLine::Action::run) line.action = CommandLine::Action::help;
    } else if (options && argument == "--version") {
      if (line.action == CommandLine::Action::run) line.action = CommandLine::Action::version;
    } else if (options && argument.size() > 1 && argument.front() == '-') {
      line.action = CommandLine::Action::usageError;
      line.problem = "unknown option " + argument;
      line.arguments.clear();
      return line;
    } else {
      line.arguments.push_back(argument);
    }
  }
  // Arguments are kept only for a run; help and version drop them.
  if (line.action != CommandLine::Action::run) line.arguments.clear();
  return line;
}

std::string usageText() {
  return "Usage: corvane-drive [OPTION]... [URL|FILE]...\n"
         "Shows your Vantorel data rooms and mounts them as folders under ~/Corvane Drive.\n"
         "\n"
         "URLs and files are action URLs (halviskaction://eject/<domain>,\n"
         "halviskaction://login/<domain>) and login documents (*.halviskaction). When the\n"
         "application runs already, they are handed to it (without any, its window is\n"
         "brought back) and this launch ends.\n"
         "\n"
         "  -h, --help     show this help and exit\n"
         "      --version  show the version and exit\n"
         "  --             take every argument after it as a URL or file\n";
}

std::string versionText() { return std::string("corvane-drive ") + CORVANE_VERSION + "\n"; }

// lstat does not follow symbolic links, so a link to a private folder fails the S_ISDIR test. The
// folder must belong to the current user and have no group or other permission bits: mode 0700
// passes, 0750 fails.
bool isPrivateFolder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::optional<std::filesystem::path> instanceSocketPath() {
  std::filesystem::path folder;
  // XDG_RUNTIME_DIR is used only when it is set to an absolute path; otherwise a folder named
  // after the uid in the temp directory is used.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    folder = runtime;
  } else {
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec) / ("corvane-drive-" + std::to_string(::getuid()));
    ::mkdir(folder.c_str(), S_IRWXU);  // an existing folder is checked below
  }
  // With no private folder there is no socket path at all.
  if (!isPrivateFolder(folder)) return std::nullopt;
  return folder / "corvane-drive.sock";
}

// Empty arguments, arguments with a URL scheme and absolute paths pass unchanged; any other
// argument is joined onto base. For example, "doc.halviskaction" with base /home/u becomes
// /home/u/doc.halviskaction, so the path no longer depends on this process's working directory.
std::vector<std::string> absoluteArguments(const std::vector<std::string>& arguments,
                                           const std::filesystem::path& base) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const auto& argument : arguments) {
    if (argument.empty() || urlSchemeOf(argument) || argument.front() == '/') {
      out.push_back(argument);
    } else {
      out.push_back((base / argument).string());
    }
  }
  return out;
}

// The dump is compact because the indent is -1, so no newline appears inside the JSON and the
// trailing newline ends the message; {"a","b"} becomes ["a","b"] followed by a newline.
std::string encodeArguments(const std::vector<std::string>& arguments) {
  // Invalid UTF-8 is replaced rather than refused: a path is handed on as well
  // as it can be.
  return nlohmann::json(arguments).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::vector<std::string>> decodeArguments(const std::string& line) {
  // With exceptions off, malformed JSON yields a discarded value that is not an array, so bad
  // input gives nullopt instead of throwing.
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> arguments;
  for (const auto& item : value) {
    // One element that is not a string rejects the whole line; an empty array gives an empty
    // vector.
    if (!item.is_string()) return std::nullopt;
    arguments.push_back(item.get<std::string>());
  }
  return arguments;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is recomputed on each pass, so a retry after EINTR never runs past the
    // deadline. Less than 1 ms left truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool forwardOn(int fd, const std::filesystem::path& socketPath, const std::string& message,
               Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // The path and its terminating NUL must fit in sun_path; otherwise nothing is sent.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The socket is nonblocking, so connect can report EINPROGRESS; writability then marks
    // completion, and SO_ERROR holds the result.
    if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  std::size_t sent = 0;
  // send may take only part of the message, so the loop resumes at the offset sent so far.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  while (sent < message.size()) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    // The handover counts as delivered only when the first byte received equals kHandOverAck; end
    // of stream or a real error before that is a failure.
    if (!waitFor(fd, POLLIN, deadline)) return false;
    char ack = 0;
    ssize_t n = ::recv(fd, &ack, 1, 0);
    if (n == 1) return ack == kHandOverAck;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
  }
}

}  // namespace

bool forwardToRunningInstance(const std::filesystem::path& socketPath, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds timeout) {
  // A single deadline covers connecting, sending and the acknowledgement, so timeout bounds the
  // whole handover, and the descriptor is closed however forwardOn ends.
  const auto deadline = Clock::now() + timeout;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool delivered = forwardOn(fd, socketPath, encodeArguments(arguments), deadline);
  ::close(fd);
  return delivered;
}

}  // namespace corvane::app
