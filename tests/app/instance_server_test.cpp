// The running instance's end of the hand-over (the Qt local socket server)
// and the files the build installs beside the application.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "app_test_support.h"
#include "corvane/app/action_handler.h"
#include "corvane/app/shell.h"
#include "platform/foundation.h"
#include "qt/instance_server.h"

using namespace corvane::app;
using namespace corvane::app::testing;

namespace {

// Each test gets a private "run" folder for the instance socket. Servers listen there, and
// forwards run on a helper thread while the test thread pumps the server's event loop.
class HandOverTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The folder must exist before listen binds the socket inside it. With owner-only permissions,
    // no other user can traverse into the folder to reach the socket.
    std::filesystem::create_directory(socketPath().parent_path());
    std::filesystem::permissions(socketPath().parent_path(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path socketPath() const { return home.path() / "run" / "corvane-drive.sock"; }

  // Forwards from another thread while this one runs the server's event loop.
  bool forward(const std::vector<std::string>& arguments) {
    // forwardToRunningInstance blocks until the server answers, and the server answers only while
    // this thread pumps. wait_for(0s) polls the future without blocking. If the pump times out,
    // get() still waits for the forward's ten-second limit, so the by-reference captures never
    // outlive this call.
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
  // The socket file itself has no permission bits for other users.
  EXPECT_EQ(std::filesystem::status(socketPath()).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  // An empty argument list is still handed over, and it arrives as an empty vector, first in
  // order.
  EXPECT_TRUE(forward({}));
  EXPECT_TRUE(forward({"halviskaction://eject/production-1", "/tmp/doc.halviskaction"}));
  // A successful forward does not mean the handler has run yet, so the test pumps until both lists
  // have been received.
  ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }));
  EXPECT_TRUE(received[0].empty());
  EXPECT_EQ(received[1], (std::vector<std::string>{"halviskaction://eject/production-1", "/tmp/doc.halviskaction"}));
}

TEST_F(HandOverTest, WithoutARunningInstanceTheLaunchRunsItself) {
  // With nothing listening, the forward gives up and reports false within its two-second limit.
  EXPECT_FALSE(forwardToRunningInstance(socketPath(), {"x"}, std::chrono::seconds(2)));
  // A socket file left behind by an instance that is gone (one that
  // crashed leaves its file) is taken over.
  {
    // This instance listens and is then destroyed at the end of its scope.
    qt::InstanceServer gone(nullptr);
    ASSERT_TRUE(gone.listen(socketPath()));
  }
  {
    // A socket is bound to the path and closed at once, leaving a socket file that nothing listens
    // on, just as a crashed instance leaves it. The path is unlinked first because bind fails on
    // an existing path.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size-1 bytes are copied, so sun_path always ends
    // in a zero byte.
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ::unlink(socketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(isStaleSocket(socketPath()));
  }
  int calls = 0;
  qt::InstanceServer server([&](const std::vector<std::string>&) { ++calls; });
  // listen takes over the stale file instead of failing on it.
  ASSERT_TRUE(server.listen(socketPath()));
  EXPECT_TRUE(forward({"y"}));
  ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
}

// A second instance whose hand-over failed must not take the socket of the
// one that runs: that one keeps listening and keeps getting the hand-overs.
TEST_F(HandOverTest, ALiveInstancesSocketIsNeverTakenOver) {
  std::vector<std::vector<std::string>> first, second;
  qt::InstanceServer running([&](const std::vector<std::string>& arguments) { first.push_back(arguments); });
  ASSERT_TRUE(running.listen(socketPath()));
  qt::InstanceServer later([&](const std::vector<std::string>& arguments) { second.push_back(arguments); });
  // The second server's listen fails while the first is alive, and the first keeps the path.
  EXPECT_FALSE(later.listen(socketPath()));
  EXPECT_TRUE(forward({"halviskaction://eject/production-1"}));
  ASSERT_TRUE(pumpUntil([&] { return first.size() == 1; }));
  EXPECT_EQ(first[0], std::vector<std::string>{"halviskaction://eject/production-1"});
  EXPECT_TRUE(second.empty());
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
    // The ten-second receive timeout keeps recv from hanging if the server neither answers nor
    // closes the connection.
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
  // recv returns 0 when the server closes, or -1 on a timeout. A byte read back would be an
  // acknowledgement, and 1 fails this check.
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
  // Each of these keys must be present and parse as an https URL.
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
  // The first URL type's scheme must equal kActionURLScheme, which the handler checks URLs
  // against, and the first document type must claim the halviskaction extension.
  EXPECT_EQ(bundle.infoDictionary()["CFBundleURLTypes"][0]["CFBundleURLSchemes"][0], kActionURLScheme);
  EXPECT_EQ(bundle.infoDictionary()["CFBundleDocumentTypes"][0]["CFBundleTypeExtensions"][0], "halviskaction");

  const auto desktop = platform::readRegularFile(CORVANE_APP_DESKTOP).value_or("");
  // Both checks include the newline before and after, so they match whole lines only. %U lets the
  // desktop pass URLs and files to the program as arguments.
  EXPECT_NE(desktop.find("\nExec=corvane-drive %U\n"), std::string::npos);
  EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/halviskaction;application/x-halvisk-login;\n"),
            std::string::npos);
  const auto mime = platform::readRegularFile(CORVANE_APP_MIME).value_or("");
  // The MIME definition ties the *.halviskaction glob to the login type that the desktop entry
  // lists.
  EXPECT_NE(mime.find("type=\"application/x-halvisk-login\""), std::string::npos);
  EXPECT_NE(mime.find("<glob pattern=\"*.halviskaction\"/>"), std::string::npos);
}

}  // namespace
