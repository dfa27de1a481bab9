// The bearer-token cache shared by the application and the File Provider
// extension through one encrypted file in the application-group container.
//
// Token file: "<container>/tmp/20708AF2-E59E-95A3-2F27-0B179F056F6C", the
// whole file one AES-256-CBC cipher text (PKCS#7, all-zero vector, no header)
// of the compact JSON object {base URL: token}. The key is the information-
// dictionary value "HalviskTokenCacheKey" of the running deliverable, by
// default the key every earlier version used, cut to 32 bytes.
//
// Every lookup re-reads the file; every change rewrites the whole file
// (atomically, mode 0600) from this process's map, without merging.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace corvane::common {

inline constexpr std::string_view kHalviskCommonAppGroup = "QZ4T7MB2KD.com.corvane.Halvisk.CorvaneCommon";
inline constexpr std::string_view kTokenFileName = "20708AF2-E59E-95A3-2F27-0B179F056F6C";
// Information-dictionary key that overrides the token file's key.
inline constexpr std::string_view kTokenCacheKeySetting = "HalviskTokenCacheKey";

// The "tmp" folder of the group's container, created with mode 0700 when
// missing; nothing (after a log line) when there is no container or the
// folder cannot be made.
std::optional<std::filesystem::path> getSharedTempDirectoryURL(const std::string& groupIdentifier);

class HalviskBearerTokenCache {
 public:
  // Starts empty, then reads the file.
  HalviskBearerTokenCache();
  HalviskBearerTokenCache(const HalviskBearerTokenCache&) = delete;
  HalviskBearerTokenCache& operator=(const HalviskBearerTokenCache&) = delete;

  // The process-wide cache, made (and the file read) on first use.
  static HalviskBearerTokenCache& defaultCache();

  // Takes the file's map. A missing, unreadable or undecryptable file keeps
  // the current map; a file that decrypts to anything but a JSON object of
  // texts empties it. `error`, when given, is cleared; reading never fails.
  void loadTokenMap(platform::OptionalError* error = nullptr);

  // Writes the whole map to the file. Failures are logged (never the tokens).
  void storeTokenMap();

  std::optional<std::string> bearerTokenForHost(const std::string& baseURL);
  // Sets the entry (nothing removes it) and rewrites the file, without
  // reading the file first.
  void storeBearerToken(const std::optional<std::string>& token, const std::string& baseURL);
  void clearBearerTokenForHost(const std::string& baseURL);
  void clearAll();

 private:
  void loadTokenMapLocked();
  void storeTokenMapLocked();

  std::mutex mu_;
  std::map<std::string, std::string> hostTokenMap_;  // guarded by mu_
};

}  // namespace corvane::common
