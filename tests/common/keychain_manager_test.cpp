/*
 * Tests the keychain manager over a file-backed store kept in a private data home: saving, reading
 * and deleting secrets by account key, and the error each failure reports. Failures come back
 * through an optional error out-parameter holding the OS status domain and code with empty user
 * info, which expectStatusError checks. The last test uses the shared instance, which chooses its
 * own store inside the data home's group container.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "corvane/common/keychain_manager.h"
#include "corvane/common/token_cache.h"
#include "local_test_support.h"

using namespace corvane::common;
using corvane::common::testing::ScopedDataHome;
namespace keychain = platform::keychain;

namespace {

class KeyChainManagerTest : public ::testing::Test {
 protected:
  ScopedDataHome home;
  // home is declared before manager, so the fresh folder exists and its path is set before the
  // store file path is built from it.
  KeyChainManager manager{keychain::makeFileStore(home.path() / "keychain.json")};
};

// An ASSERT failing here only returns from this helper; the calling test goes on.
void expectStatusError(const platform::OptionalError& error, keychain::OSStatus status) {
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), platform::kOSStatusErrorDomain);
  EXPECT_EQ(error->code(), status);
  EXPECT_TRUE(error->userInfo().empty());
}

}  // namespace

TEST_F(KeyChainManagerTest, SaveTwiceKeepsTheFirstSecret) {
  platform::OptionalError error;
  EXPECT_TRUE(manager.saveSecret("first", "account", &error));
  EXPECT_FALSE(error.has_value());
  // A second save under the same key fails with the duplicate-item status instead of overwriting
  // the first secret.
  EXPECT_FALSE(manager.saveSecret("second", "account", &error));
  expectStatusError(error, keychain::errSecDuplicateItem);
  EXPECT_EQ(manager.retrieveSecretForKey("account"), "first");
}

TEST_F(KeyChainManagerTest, NeverSavedAndDeletedKeysAreNotFound) {
  platform::OptionalError error;
  EXPECT_EQ(manager.retrieveSecretForKey("never", &error), std::nullopt);
  expectStatusError(error, keychain::errSecItemNotFound);

  // A non-ASCII secret is stored before the delete round trip.
  ASSERT_TRUE(manager.saveSecret("s\u00e9cret", "account"));
  // The error is cleared so the next check sees only what deleteSecretForKey reports.
  error.reset();
  EXPECT_TRUE(manager.deleteSecretForKey("account", &error));
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(manager.retrieveSecretForKey("account", &error), std::nullopt);
  expectStatusError(error, keychain::errSecItemNotFound);
  // Deleting a key that is already gone fails with not-found.
  EXPECT_FALSE(manager.deleteSecretForKey("account", &error));
  expectStatusError(error, keychain::errSecItemNotFound);
}

TEST_F(KeyChainManagerTest, WithoutAStoreEveryCallFails) {
  // A null store makes each call fail with the not-available status, and retrieval returns
  // nullopt.
  KeyChainManager none(nullptr);
  platform::OptionalError error;
  EXPECT_FALSE(none.saveSecret("s", "k", &error));
  expectStatusError(error, keychain::errSecNotAvailable);
  EXPECT_EQ(none.retrieveSecretForKey("k"), std::nullopt);
}

TEST_F(KeyChainManagerTest, SharedInstanceUsesTheGroupContainerWithoutABus) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto& shared = KeyChainManager::sharedInstance();
  // Both calls return the same object.
  EXPECT_EQ(&shared, &KeyChainManager::sharedInstance());
  ASSERT_TRUE(shared.saveSecret("v", "shared-instance-key"));
  EXPECT_EQ(shared.retrieveSecretForKey("shared-instance-key"), "v");
  EXPECT_TRUE(std::filesystem::exists(home.path() / std::string(kHalviskCommonAppGroup) / "keychain"));
  // The key is removed so the shared store is left without it.
  EXPECT_TRUE(shared.deleteSecretForKey("shared-instance-key"));
}
