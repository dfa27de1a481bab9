// The shell's helpers: the free-port finder, the help page, and handing a
// later launch's arguments to the running instance.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <future>
#include <thread>

#include "app_test_support.h"
#include "corvane/app/action_handler.h"
#include "corvane/app/shell.h"
#include "platform/foundation.h"
#include "qt/instance_server.h"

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

// Sets an environment variable (or unsets it, for nothing) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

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

class HandOverTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    std::filesystem::create_directory(socketPath().parent_path());
    std::filesystem::permissions(socketPath().parent_path(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path socketPath() const { return home.path() / "run" / "corvane-drive.sock"; }

  // Forwards from another thread while this one runs the server's event loop.
  bool forward(const std::vector<std::string>& arguments) {
    auto done = std::async(std::launch::async,
                           [&] { return forwardToRunningInstance(socketPath(), arguments, std::chrono::seconds(10)); });
    EXPECT_TRUE(pumpUntil([&] { return done.wait_for(0s) == std::future_status::ready; }));
    return done.get();
  }
};

TEST_F(HandOverTest, TheRunningInstanceGetsEachLaunchsArgumentsInOrder) {
  std::vector<std::vector<std::string>> received;
  qt::InstanceServer server([&](const std::vector<std::string>& arguments) { received.push_back(arguments); });
  ASSERT_TRUE(server.listen(socketPath()));
  EXPECT_EQ(std::filesystem::status(socketPath()).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  EXPECT_TRUE(forward({}));
  EXPECT_TRUE(forward({"halviskaction://eject/production-1", "/tmp/doc.halviskaction"}));
  ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }));
  EXPECT_TRUE(received[0].empty());
  EXPECT_EQ(received[1], (std::vector<std::string>{"halviskaction://eject/production-1", "/tmp/doc.halviskaction"}));
}

TEST_F(HandOverTest, WithoutARunningInstanceTheLaunchRunsItself) {
  EXPECT_FALSE(forwardToRunningInstance(socketPath(), {"x"}, std::chrono::seconds(2)));
  // A socket file left behind by an instance that is gone is taken over.
  {
    qt::InstanceServer gone(nullptr);
    ASSERT_TRUE(gone.listen(socketPath()));
  }
  int calls = 0;
  qt::InstanceServer server([&](const std::vector<std::string>&) { ++calls; });
  ASSERT_TRUE(server.listen(socketPath()));
  EXPECT_TRUE(forward({"y"}));
  ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
}

TEST_F(HandOverTest, ALineThatIsNoArgumentListIsDropped) {
  int calls = 0;
  qt::InstanceServer server([&](const std::vector<std::string>&) { ++calls; });
  ASSERT_TRUE(server.listen(socketPath()));
  auto sent = std::async(std::launch::async, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -2;
    }
    timeval deadline{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    const char line[] = "{\"not\":\"a list\"}\n";
    ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
    char ack = 0;
    // The server closes the connection without an acknowledgement.
    const auto n = ::recv(fd, &ack, 1, 0);
    ::close(fd);
    return static_cast<int>(n);
  });
  ASSERT_TRUE(pumpUntil([&] { return sent.wait_for(0s) == std::future_status::ready; }));
  EXPECT_LE(sent.get(), 0);
  // A good launch after it is still served.
  EXPECT_TRUE(forward({"z"}));
  ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
}

}  // namespace

namespace {

// The information dictionary beside the built application carries every key
// the framework reads, and the desktop entry registers what the extension opens.
TEST(InstalledFilesTest, TheBundleAndTheDesktopEntryDeclareWhatTheApplicationHandles) {
  const auto bundle = platform::Bundle::fromFile(CORVANE_APP_PLIST);
  for (const char* key : {"HalviskBaseAPIURL", "HalviskHubURL", "OstrelLoginURL"}) {
    auto value = bundle.string(key);
    ASSERT_TRUE(value) << key;
    auto url = platform::URLComponents::parse(*value);
    ASSERT_TRUE(url) << key;
    EXPECT_EQ(url->scheme, "https") << key;
  }
  const auto login = *bundle.string("OstrelLoginURL");
  EXPECT_NE(login.find("{{nonce}}"), std::string::npos);
  EXPECT_NE(login.find("{{state}}"), std::string::npos);
  EXPECT_EQ(bundle.bundleIdentifier(), "com.corvane.Halvisk.Corvane-Drive");
  EXPECT_TRUE(bundle.string("CFBundleShortVersionString").value_or("").size() > 0);
  EXPECT_EQ(bundle.infoDictionary()["CFBundleURLTypes"][0]["CFBundleURLSchemes"][0], kActionURLScheme);
  EXPECT_EQ(bundle.infoDictionary()["CFBundleDocumentTypes"][0]["CFBundleTypeExtensions"][0], "halviskaction");

  const auto desktop = platform::readRegularFile(CORVANE_APP_DESKTOP).value_or("");
  EXPECT_NE(desktop.find("\nExec=corvane-drive %U\n"), std::string::npos);
  EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/halviskaction;application/x-halvisk-login;\n"),
            std::string::npos);
  const auto mime = platform::readRegularFile(CORVANE_APP_MIME).value_or("");
  EXPECT_NE(mime.find("type=\"application/x-halvisk-login\""), std::string::npos);
  EXPECT_NE(mime.find("<glob pattern=\"*.halviskaction\"/>"), std::string::npos);
}

}  // namespace
