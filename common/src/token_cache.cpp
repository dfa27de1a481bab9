#include "corvane/common/token_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "corvane/common/crypto_category.h"
#include "corvane/common/log_sink.h"
#include "platform/foundation/bundle.h"

namespace corvane::common {
namespace fs = std::filesystem;

namespace {

// The key of every token file written so far; a deliverable may set another
// through its information dictionary.
constexpr std::string_view kDefaultTokenFileKey = "Cqggrv: Abbnk hcm lkfavoq e mnsegxpz sefjuf inside the common areas";

std::string tokenFileKey() {
  return platform::Bundle::main().string(std::string(kTokenCacheKeySetting)).value_or(std::string(kDefaultTokenFileKey));
}

std::optional<fs::path> tokenFilePath() {
  auto folder = getSharedTempDirectoryURL(std::string(kHalviskCommonAppGroup));
  if (!folder) return std::nullopt;
  return *folder / std::string(kTokenFileName);
}

// The whole content of a regular file; nothing when it cannot be read.
std::optional<std::string> readWholeFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes.emplace();
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        bytes.reset();
        break;
      }
    }
  }
  ::close(fd);
  return bytes;
}

// Writes `bytes` to a new 0600 file beside `path` and renames it over `path`,
// so a reader sees the old or the new whole file. Returns errno on failure.
int replaceFileAtomically(const fs::path& path, ByteView bytes) {
  std::string tmp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  std::size_t done = 0;
  while (err == 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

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
  auto cipherText = readWholeFile(*path);
  if (!cipherText) return;
  auto plain = decryptedAES256DataUsingKey(platform::crypto::bytesOf(*cipherText), tokenFileKey());
  if (!plain.ok()) return;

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
  if (int err = replaceFileAtomically(*path, *cipherText); err != 0) {
    logLine("Unable to write the token file: " + platform::posixError(err).localizedDescription());
  }
}

std::optional<std::string> HalviskBearerTokenCache::bearerTokenForHost(const std::string& baseURL) {
  std::lock_guard lock(mu_);
  loadTokenMapLocked();
  auto it = hostTokenMap_.find(baseURL);
  if (it == hostTokenMap_.end()) return std::nullopt;
  return it->second;
}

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
