/*
 * Keeps a map from API base URL to bearer token, mirrored in one encrypted JSON file in the app
 * group's shared tmp folder. Lookups reload the file before reading the map, and every change
 * rewrites the whole file, each under the cache mutex; the Locked helpers expect the caller to
 * hold it. A missing file or a failed decryption leaves the map unchanged, while unparsable
 * content empties it. Write failures are logged and dropped.
 */
#include "corvane/common/token_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "corvane/common/crypto_category.h"
#include "corvane/common/log_sink.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file.h"

namespace corvane::common {
namespace fs = std::filesystem;

namespace {

// The key of every token file written so far; a deliverable may set another
// through its information dictionary.
constexpr std::string_view kDefaultTokenFileKey = "Cqggrv: Abbnk hcm lkfavoq e mnsegxpz sefjuf inside the common areas";

// The bundle setting overrides the default key; a file written under one key cannot be decrypted
// under another, and loading then leaves the map as it was.
std::string tokenFileKey() {
  return platform::Bundle::main().string(std::string(kTokenCacheKeySetting)).value_or(std::string(kDefaultTokenFileKey));
}

// nullopt when the shared folder cannot be found or made, which makes both load and store do
// nothing.
std::optional<fs::path> tokenFilePath() {
  auto folder = getSharedTempDirectoryURL(std::string(kHalviskCommonAppGroup));
  if (!folder) return std::nullopt;
  return *folder / std::string(kTokenFileName);
}

}  // namespace

// Creates "tmp" inside the group container with mode 0700; EEXIST is accepted only when the path
// is a directory, and a non-directory there is reported as ENOTDIR.
std::optional<fs::path> getSharedTempDirectoryURL(const std::string& groupIdentifier) {
  auto container = platform::applicationGroupContainer(groupIdentifier);
  if (!container) {
    logLine("Error: Unable to access the shared container URL.");
    return std::nullopt;
  }
  fs::path folder = *container / "tmp";
  std::error_code ec;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST || !fs::is_directory(folder, ec)) {
      logLine("Unable to create the shared token folder. " +
              platform::posixError(err == EEXIST ? ENOTDIR : err).localizedDescription());
      return std::nullopt;
    }
  }
  return folder;
}

HalviskBearerTokenCache::HalviskBearerTokenCache() { loadTokenMap(); }

HalviskBearerTokenCache& HalviskBearerTokenCache::defaultCache() {
  static HalviskBearerTokenCache* cache = new HalviskBearerTokenCache();  // lives as long as the process
  return *cache;
}

void HalviskBearerTokenCache::loadTokenMap(platform::OptionalError* error) {
  if (error != nullptr) error->reset();
  std::lock_guard lock(mu_);
  loadTokenMapLocked();
}

void HalviskBearerTokenCache::loadTokenMapLocked() {
  auto path = tokenFilePath();
  if (!path) return;
  auto cipherText = platform::readRegularFile(*path);
  if (!cipherText) return;
  auto plain = decryptedAES256DataUsingKey(platform::crypto::bytesOf(*cipherText), tokenFileKey());
  if (!plain.ok()) return;

  // Parsed without exceptions; a parse failure or a non-object leaves the map empty, and a single
  // non-string token empties the whole map, so the cached map is replaced by nothing rather than
  // by partial data.
  auto parsed = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, /*allow_exceptions=*/false);
  std::map<std::string, std::string> map;
  if (parsed.is_object()) {
    for (const auto& [baseURL, token] : parsed.items()) {
      if (!token.is_string()) {
        map.clear();
        break;
      }
      map.emplace(baseURL, token.get<std::string>());
    }
  }
  hostTokenMap_ = std::move(map);
}

void HalviskBearerTokenCache::storeTokenMap() {
  std::lock_guard lock(mu_);
  storeTokenMapLocked();
}

// Serialising throws on text that is not valid UTF-8, which is caught and logged so nothing is
// written; otherwise the file is replaced atomically with the freshly encrypted map.
void HalviskBearerTokenCache::storeTokenMapLocked() {
  std::string plain;
  try {
    plain = nlohmann::json(hostTokenMap_).dump();
  } catch (const nlohmann::json::exception&) {
    logLine("Unable to write the token file: a base URL or token is not valid UTF-8.");
    return;
  }
  auto cipherText = AES256EncryptedDataUsingKey(platform::crypto::bytesOf(plain), tokenFileKey());
  if (!cipherText.ok()) {
    logLine("Unable to write the token file: " + cipherText.error().localizedDescription());
    return;
  }
  auto path = tokenFilePath();
  if (!path) return;
  const std::string_view bytes(reinterpret_cast<const char*>(cipherText->data()), cipherText->size());
  if (int err = platform::replaceFileAtomically(*path, bytes); err != 0) {
    logLine("Unable to write the token file: " + platform::posixError(err).localizedDescription());
  }
}

// Reloads the file on every call so tokens stored by other processes sharing the group are seen;
// the base URL must match a stored key exactly.
std::optional<std::string> HalviskBearerTokenCache::bearerTokenForHost(const std::string& baseURL) {
  std::lock_guard lock(mu_);
  loadTokenMapLocked();
  auto it = hostTokenMap_.find(baseURL);
  if (it == hostTokenMap_.end()) return std::nullopt;
  return it->second;
}

// An empty token removes the host's entry instead of storing one.
void HalviskBearerTokenCache::storeBearerToken(const std::optional<std::string>& token, const std::string& baseURL) {
  std::lock_guard lock(mu_);
  if (token) {
    hostTokenMap_[baseURL] = *token;
  } else {
    hostTokenMap_.erase(baseURL);
  }
  storeTokenMapLocked();
}

void HalviskBearerTokenCache::clearBearerTokenForHost(const std::string& baseURL) {
  std::lock_guard lock(mu_);
  hostTokenMap_.erase(baseURL);
  storeTokenMapLocked();
}

void HalviskBearerTokenCache::clearAll() {
  std::lock_guard lock(mu_);
  hostTokenMap_.clear();
  storeTokenMapLocked();
}

}  // namespace corvane::common
