// The shell's helpers: the free-port finder, the help page, and handing a
// later launch's arguments to the running instance.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "app_test_support.h"
#include "corvane/app/action_handler.h"
#include "corvane/app/shell.h"
#include "platform/foundation.h"
#include "platform/foundation/system_log.h"

using namespace corvane::app;
using namespace corvane::app::testing;

namespace {

int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

TEST(FindFreePortTest, GivesAPortInRangeAndLeavesNoSocketOpen) {
  const int before = openDescriptors();
  for (int i = 0; i < 50; ++i) {
    const auto port = findFreePort();
    ASSERT_GE(port, 1);
    ASSERT_LE(port, 65535);
  }
  EXPECT_LE(openDescriptors(), before);
}

TEST(FindFreePortTest, ThePortCanBeBoundAfterwards) {
  const auto port = findFreePort();
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Another process may take the port first; on this quiet loopback it is ours.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class ShellTest : public AppFixture {};

TEST_F(ShellTest, OnlyTheHelpObjectOpensTheHelpPage) {
  HalviskHelp().showHelp();
  EXPECT_EQ(workspace->opened(), std::vector<std::string>{kHelpPageURL});
  EXPECT_EQ(std::string(kHelpPageURL).rfind("https://", 0), 0u);
}

// Without a browser the help page is not lost: an alert says where it is.
TEST_F(ShellTest, AHelpPageThatCannotBeOpenedIsNamedInAnAlert) {
  const std::string problem = "xdg-open ended with status 3 (no program to open it was found)";
  workspace->failURLsWith(problem);
  HalviskHelp().showHelp();
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 1; }));
  const auto text = alerts->errorTexts()[0];
  EXPECT_EQ(text, helpNotOpenedMessage(problem));
  EXPECT_NE(text.find(kHelpPageURL), std::string::npos) << text;
  EXPECT_NE(text.find(problem), std::string::npos) << text;
}

TEST(HandOverWireTest, ArgumentsRoundTripAndBadLinesAreRefused) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {"halviskaction://eject/production-1"}, {"/tmp/a b.halviskaction", "file:///x%20y", "ünï\"quote\\"}};
  for (const auto& list : lists) {
    auto wire = encodeArguments(list);
    ASSERT_EQ(wire.back(), '\n');
    EXPECT_EQ(wire.find('\n'), wire.size() - 1);
    EXPECT_EQ(decodeArguments(wire.substr(0, wire.size() - 1)), list);
  }
  for (const char* bad : {"", "{}", "[1]", "[\"a\",null]", "not json", "\"text\""}) {
    EXPECT_FALSE(decodeArguments(bad)) << bad;
  }
}

TEST_F(ShellTest, TheInstanceSocketLivesOnlyInAPrivateFolder) {
  namespace fs = std::filesystem;
  const fs::path runtime = home.path() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(instanceSocketPath(), runtime / "corvane-drive.sock");
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_FALSE(instanceSocketPath());
  }
  // Without a runtime folder: a folder of our own under the temporary one.
  const fs::path tmp = home.path() / "tmp";
  fs::create_directory(tmp);
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path own = tmp / ("corvane-drive-" + std::to_string(::getuid()));
  EXPECT_EQ(instanceSocketPath(), own / "corvane-drive.sock");
  EXPECT_TRUE(isPrivateFolder(own));
  // A folder that others may enter, or a link in its place, is not used.
  fs::permissions(own, fs::perms::all);
  EXPECT_FALSE(instanceSocketPath());
  fs::remove(own);
  fs::create_directory(tmp / "elsewhere");
  fs::permissions(tmp / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(tmp / "elsewhere", own);
  EXPECT_FALSE(instanceSocketPath());
}

// A stand-in for the desktop's opener, first on PATH: it notes its argument,
// then waits until the test lets it go (a line on a named pipe).
class SlowOpener {
 public:
  explicit SlowOpener(const std::filesystem::path& folder)
      : bin_(folder / "bin"), gate_(folder / "gate"), seen_(folder / "seen"),
        path_("PATH", bin_.string() + ":" + std::getenv("PATH")) {
    std::filesystem::create_directory(bin_);
    EXPECT_EQ(::mkfifo(gate_.c_str(), 0600), 0);
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << seen_.string()
                                     << "'\nread line < '" << gate_.string() << "'\n";
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
  }
  // What the opener was started with, once it has noted `count` arguments.
  std::vector<std::string> seen(std::size_t count) const {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      lines.clear();
      std::ifstream in(seen_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(5ms);  // polling a file the opener writes
    }
    return lines;
  }
  // Lets one waiting opener end.
  void release() const { std::ofstream(gate_) << "go\n"; }

 private:
  std::filesystem::path bin_, gate_, seen_;
  ScopedEnv path_;
};

// Opening the help page or a room's folder hands the target to the opener
// and goes on at once: the window must not freeze while the opener runs.
TEST_F(ShellTest, TheOpenerIsStartedAndNeverWaitedFor) {
  SlowOpener opener(home.path());
  platform::ui::setWorkspace(nullptr);  // the default workspace: xdg-open
  const std::vector<std::function<void()>> opens = {
      [] { HalviskHelp().showHelp(); },
      [] { platform::ui::workspace()->revealInFileManager("/srv/Corvane Drive/Room", {}); },
  };
  for (std::size_t i = 0; i < opens.size(); ++i) {
    auto opened = std::async(std::launch::async, opens[i]);
    const bool returned = opened.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "open " << i << " waited for the opener";
    ASSERT_EQ(opener.seen(i + 1).size(), i + 1);
    opener.release();
    opened.wait();
  }
  EXPECT_EQ(opener.seen(2), (std::vector<std::string>{kHelpPageURL, "/srv/Corvane Drive/Room"}));
}

// An opener that cannot open the folder (no file manager, a failing one) is
// heard: the caller is told why, and the log keeps it.
TEST_F(ShellTest, AnOpenerThatFailsIsReportedAndLogged) {
  namespace fs = std::filesystem;
  const auto log = home.path() / "app.log";
  platform::systemlog::setDestination({false, log});
  platform::ui::setWorkspace(nullptr);  // the default workspace: xdg-open
  const std::vector<std::pair<int, std::string>> cases = {
      {3, "xdg-open ended with status 3 (no program to open it was found)"},
      {4, "xdg-open ended with status 4 (the program that opens it failed)"},
      {1, "xdg-open ended with status 1"},
  };
  for (const auto& [status, problem] : cases) {
    const fs::path bin = home.path() / ("bin-" + std::to_string(status));
    fs::create_directory(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit " << status << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto heard = std::make_shared<std::promise<std::string>>();
    const std::string folder = "/srv/Corvane Drive/Room " + std::to_string(status);
    EXPECT_TRUE(platform::ui::workspace()->revealInFileManager(
        folder, [heard](const std::string& said) { heard->set_value(said); }));
    auto answer = heard->get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << status;
    EXPECT_EQ(answer.get(), problem);
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("warning: com.corvane.ui[workspace] \"" + folder + "\" is not opened: " + problem),
              std::string::npos)
        << logged;
  }
  platform::systemlog::setDestination({false, home.path() / "unused.log"});
}

// Only a socket that nobody listens on may be replaced.
TEST_F(ShellTest, OnlyASocketNobodyListensOnIsStale) {
  namespace fs = std::filesystem;
  const fs::path live = home.path() / "live.sock", gone = home.path() / "gone.sock", file = home.path() / "plain";
  auto bound = [](const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const int listening = bound(live);
  ASSERT_EQ(::listen(listening, 4), 0);
  ::close(bound(gone));  // the file stays, nobody listens
  std::ofstream(file) << "x";
  EXPECT_FALSE(isStaleSocket(live));
  EXPECT_TRUE(isStaleSocket(gone));
  EXPECT_FALSE(isStaleSocket(file));
  EXPECT_FALSE(isStaleSocket(home.path() / "missing.sock"));
  ::close(listening);
  EXPECT_TRUE(isStaleSocket(live));
}

// A later launch's relative paths name files in its own working folder; the
// running instance, which reads them, has another one.
TEST(HandOverWireTest, RelativePathsAreMadeAbsoluteBeforeTheyGo) {
  const std::vector<std::string> given = {"Login to Halvisk.halviskaction",
                                          "../up/doc.halviskaction",
                                          "/abs/doc.halviskaction",
                                          "halviskaction://eject/production-1",
                                          "file:///x/y.halviskaction",
                                          ""};
  EXPECT_EQ(absoluteArguments(given, "/home/ann/Downloads"),
            (std::vector<std::string>{"/home/ann/Downloads/Login to Halvisk.halviskaction",
                                      "/home/ann/Downloads/../up/doc.halviskaction", "/abs/doc.halviskaction",
                                      "halviskaction://eject/production-1", "file:///x/y.halviskaction", ""}));
}

}  // namespace

namespace {

TEST(CommandLineTest, OptionsAreReadAsEveryLinuxProgramReadsThem) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<std::string> arguments;
    Action action;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{}, Action::run, {}},
      {{"halviskaction://eject/production-1", "login.halviskaction"},
       Action::run,
       {"halviskaction://eject/production-1", "login.halviskaction"}},
      {{"--help"}, Action::help, {}},
      {{"-h", "some.halviskaction"}, Action::help, {}},
      {{"--version"}, Action::version, {}},
      {{"--version", "--help"}, Action::version, {}},
      {{"--", "--help", "-x"}, Action::run, {"--help", "-x"}},
      {{"-"}, Action::run, {"-"}},
      {{"--frobnicate"}, Action::usageError, {}},
      {{"file.halviskaction", "-x"}, Action::usageError, {}},
      {{"--help", "--frobnicate"}, Action::usageError, {}},
  };
  for (const auto& c : cases) {
    const auto line = parseCommandLine(c.arguments);
    std::string shown;
    for (const auto& a : c.arguments) shown += " " + a;
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.arguments, c.files) << shown;
    EXPECT_EQ(line.problem.empty(), c.action != Action::usageError) << shown;
  }
  EXPECT_EQ(parseCommandLine({"--frobnicate"}).problem, "unknown option --frobnicate");
  EXPECT_EQ(usageText().rfind("Usage: corvane-drive", 0), 0u);
  EXPECT_EQ(versionText().rfind("corvane-drive ", 0), 0u);
}

}  // namespace
