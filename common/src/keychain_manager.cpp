/*
 * Wraps a generic-password store behind three calls that save, read and delete a secret by key.
 * Each call turns the store's status code into a bool or optional, plus an optional error. The
 * shared instance opens the default store for the common app group on its first use. A manager
 * built without a store reports errSecNotAvailable for every call.
 */
#include "corvane/common/keychain_manager.h"

#include "corvane/common/token_cache.h"

namespace corvane::common {
namespace keychain = platform::keychain;

namespace {

// Only errSecSuccess counts as success. Any other status becomes an error in the OSStatus domain
// that keeps the status as its code, and it is written only when the caller gave somewhere to put
// it.
bool succeeded(keychain::OSStatus status, platform::OptionalError* error) {
  if (status == keychain::errSecSuccess) return true;
  if (error != nullptr) *error = platform::Error(std::string(platform::kOSStatusErrorDomain), status);
  return false;
}

}  // namespace

// The function-local static is initialised once, even under concurrent first calls. Because the
// object lives on the heap, it is still usable while other statics are being destroyed.
KeyChainManager& KeyChainManager::sharedInstance() {
  static KeyChainManager* manager =
      new KeyChainManager(keychain::openDefaultStore(std::string(kHalviskCommonAppGroup)));  // never freed
  return *manager;
}

KeyChainManager::KeyChainManager(std::shared_ptr<keychain::GenericPasswordStore> store) : store_(std::move(store)) {}

bool KeyChainManager::saveSecret(const std::string& secret, const std::string& key, platform::OptionalError* error) {
  return succeeded(store_ ? store_->add(key, secret) : keychain::errSecNotAvailable, error);
}

std::optional<std::string> KeyChainManager::retrieveSecretForKey(const std::string& key,
                                                                 platform::OptionalError* error) {
  std::string secret;
  // The store fills secret in place, and the string is handed back only when copy reports success.
  if (!succeeded(store_ ? store_->copy(key, secret) : keychain::errSecNotAvailable, error)) return std::nullopt;
  return secret;
}

bool KeyChainManager::deleteSecretForKey(const std::string& key, platform::OptionalError* error) {
  return succeeded(store_ ? store_->remove(key) : keychain::errSecNotAvailable, error);
}

}  // namespace corvane::common
