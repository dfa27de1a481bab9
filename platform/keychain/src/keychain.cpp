/*
 * Opens the keychain store for a scope. The scope is resolved from the argument, the bundle
 * identifier or the executable name. The Secret Service is tried first, with a JSON file in the
 * application-group container as fallback. Without libsecret the Secret Service factory always
 * returns null.
 */
#include <algorithm>

#include "platform/foundation/bundle.h"
#include "platform/keychain.h"

namespace platform::keychain {

#ifndef CORVANE_HAVE_LIBSECRET
std::shared_ptr<GenericPasswordStore> makeSecretServiceStore(const std::string&) { return nullptr; }
#endif

std::shared_ptr<GenericPasswordStore> openDefaultStore(const std::string& groupIdentifier,
                                                       std::optional<std::string> scope) {
  if (!scope) {
    scope = Bundle::main().bundleIdentifier().value_or(executablePath().filename().string());
  }
  // The scope becomes a file name, so an empty, "." or ".." scope is replaced.
  if (scope->empty() || *scope == "." || *scope == "..") scope = "default";
  if (auto store = makeSecretServiceStore(*scope)) return store;

  auto container = applicationGroupContainer(groupIdentifier);
  if (!container) return nullptr;
  std::string fileName = *scope;
  // Keeps the scope a single path component; for example, "a/b" gives "a_b.json".
  std::replace(fileName.begin(), fileName.end(), '/', '_');
  return makeFileStore(*container / "keychain" / (fileName + ".json"));
}

}  // namespace platform::keychain
