#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/keychain.h"

using namespace platform::keychain;
namespace fs = std::filesystem;

namespace {

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-keychain-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    file = dir / "store" / "scope.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  fs::path file;
};

}  // namespace

TEST_F(FileStoreTest, AddNeverUpdatesAndCopyFindsTheFirstSecret) {
  auto store = makeFileStore(file);
  EXPECT_EQ(store->add("alice", "first"), errSecSuccess);
  EXPECT_EQ(store->add("alice", "second"), errSecDuplicateItem);
  std::string secret;
  EXPECT_EQ(store->copy("alice", secret), errSecSuccess);
  EXPECT_EQ(secret, "first");
  EXPECT_EQ(store->copy("bob", secret), errSecItemNotFound);
  EXPECT_EQ(store->remove("alice"), errSecSuccess);
  EXPECT_EQ(store->remove("alice"), errSecItemNotFound);
  EXPECT_EQ(store->copy("alice", secret), errSecItemNotFound);
}

TEST_F(FileStoreTest, FileIsPrivateAndSharedBetweenStoresAndProcesses) {
  auto a = makeFileStore(file);
  ASSERT_EQ(a->add("k", "v"), errSecSuccess);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Another process adds under another account; both items survive.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(makeFileStore(file)->add("from-child", "c") == errSecSuccess ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string secret;
  EXPECT_EQ(a->copy("from-child", secret), errSecSuccess);
  EXPECT_EQ(secret, "c");
  EXPECT_EQ(a->copy("k", secret), errSecSuccess);
  EXPECT_EQ(secret, "v");
}

TEST_F(FileStoreTest, DamagedFileIsReportedNotReplaced) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "not json";
  auto store = makeFileStore(file);
  std::string secret;
  EXPECT_EQ(store->copy("k", secret), errSecDecode);
  EXPECT_EQ(store->add("k", "v"), errSecDecode);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not json");
}

TEST_F(FileStoreTest, DefaultStoreFallsBackToTheContainerFileWithoutABus) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string savedBus = bus != nullptr ? bus : "";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const std::string savedXdg = xdg != nullptr ? xdg : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  EXPECT_EQ(makeSecretServiceStore("scope"), nullptr);
  auto store = openDefaultStore("group.example", std::string("com.example.app"));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->add("k", "v"), errSecSuccess);
  EXPECT_TRUE(fs::exists(dir / "group.example" / "keychain" / "com.example.app.json"));
  if (bus != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
  if (xdg != nullptr) {
    ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}
