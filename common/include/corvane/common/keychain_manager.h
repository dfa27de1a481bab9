// Short secret texts kept as generic-password items keyed by an account name.
// Failures carry the keychain status as an error of the OSStatus domain
// (code = status, no user information).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/keychain.h"

namespace corvane::common {

class KeyChainManager {
 public:
  // The process-wide manager over the platform's default store for the
  // framework's application group.
  static KeyChainManager& sharedInstance();

  // A manager over another store (nothing: every call fails with
  // errSecNotAvailable).
  explicit KeyChainManager(std::shared_ptr<platform::keychain::GenericPasswordStore> store);

  // Adds the item; an existing item under `key` is left as it is and the call
  // fails with errSecDuplicateItem.
  bool saveSecret(const std::string& secret, const std::string& key, platform::OptionalError* error = nullptr);
  std::optional<std::string> retrieveSecretForKey(const std::string& key, platform::OptionalError* error = nullptr);
  bool deleteSecretForKey(const std::string& key, platform::OptionalError* error = nullptr);

 private:
  const std::shared_ptr<platform::keychain::GenericPasswordStore> store_;
};

}  // namespace corvane::common
