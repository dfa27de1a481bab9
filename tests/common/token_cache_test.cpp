/*
 * Checks the bearer-token file that several processes share: a JSON object from base URL to token,
 * encrypted with AES-256-CBC and kept in the group's tmp folder under the test's data home. The
 * fixture resets the bundle settings around each test and reads, writes, decrypts and encrypts the
 * file itself, so what the cache produces is checked against the format and not against the cache
 * alone. Other tests run the openssl command on the file, check file modes and failure logging,
 * and show how lookups re-read the file but keep the last good map when it cannot be read.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "corvane/common/crypto_category.h"
#include "corvane/common/token_cache.h"
#include "local_test_support.h"
#include "platform/foundation/bundle.h"

using namespace corvane::common;
using corvane::common::testing::LogCapture;
using corvane::common::testing::ScopedDataHome;
namespace fs = std::filesystem;
namespace crypto = platform::crypto;

namespace {

constexpr const char* kBase = "https://rooms.example.test/api";
// A second base URL shows that entries are kept apart by the exact base string.
constexpr const char* kOtherBase = "https://other.example.test/api";
// The file key every deliverable used before it became a setting.
constexpr std::string_view kKnownKey = "Cqggrv: Abbnk hcm lkfavoq e mnsegxpz sefjuf inside the common areas";

class TokenCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Bundle::overrideMainForTesting(nlohmann::json::object()); }
  void TearDown() override { platform::Bundle::overrideMainForTesting(nlohmann::json::object()); }

  // The folder is the data home, then the group name, then tmp; the file sits inside it.
  fs::path folder() const { return home.path() / std::string(kHalviskCommonAppGroup) / "tmp"; }
  fs::path file() const { return folder() / std::string(kTokenFileName); }

  std::string readFile() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void writeFile(const Bytes& bytes) const {
    fs::create_directories(folder());
    // trunc ensures a shorter write leaves none of the earlier content behind.
    std::ofstream(file(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The file decrypted as a reader of the format would: AES-256-CBC, the
  // key's first 32 bytes, an all-zero vector.
  std::optional<std::string> plaintext(std::string_view key = kKnownKey) const {
    const std::string cipherText = readFile();
    // Only the first 32 bytes of the key are used, the key length for AES-256; a failed
    // decryption, such as a wrong key or bad padding, gives nullopt.
    auto plain = crypto::aesCBCDecrypt(crypto::bytesOf(key.substr(0, 32)), {}, crypto::bytesOf(cipherText));
    if (!plain.ok()) return std::nullopt;
    return std::string(plain->begin(), plain->end());
  }
  void writePlaintext(std::string_view text) const {
    auto cipherText = crypto::aesCBCEncrypt(crypto::bytesOf(kKnownKey.substr(0, 32)), {}, crypto::bytesOf(text));
    ASSERT_TRUE(cipherText.ok());
    writeFile(*cipherText);
  }

  ScopedDataHome home;
};

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 drops the file-type bits and keeps the permission and special bits, so
  // directories compare as 0700.
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(TokenCacheTest, FirstRunWithoutAFileFindsNothing) {
  HalviskBearerTokenCache cache;
  // Neither constructing the cache nor looking up a token creates the file.
  EXPECT_EQ(cache.bearerTokenForHost(kBase), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(TokenCacheTest, TokenStoredByOneProcessIsReadByAnother) {
  HalviskBearerTokenCache application;
  // The extension is built before any file exists; it still sees the token because every lookup
  // reads the file again.
  HalviskBearerTokenCache extension;  // already running, read the (missing) file at start
  application.storeBearerToken("token-1", kBase);
  EXPECT_EQ(extension.bearerTokenForHost(kBase), "token-1");
  EXPECT_EQ(extension.bearerTokenForHost(kOtherBase), std::nullopt);

  // Lookups re-read the file: a newer token replaces the old one.
  application.storeBearerToken("token-2", kBase);
  EXPECT_EQ(extension.bearerTokenForHost(kBase), "token-2");
  // The base URL is used exactly as configured.
  EXPECT_EQ(extension.bearerTokenForHost(std::string(kBase) + "/"), std::nullopt);
}

TEST_F(TokenCacheTest, FileHoldsTheCompactJSONUnderTheKnownKeyWithPrivateModes) {
  HalviskBearerTokenCache cache;
  cache.storeBearerToken("abc", kBase);
  cache.storeBearerToken("def", kOtherBase);
  // Keys come out sorted ("other" before "rooms") and with no spaces.
  EXPECT_EQ(plaintext(), R"({"https://other.example.test/api":"def","https://rooms.example.test/api":"abc"})");
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  // Nothing but the file is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(TokenCacheTest, FilesWrittenWithTheKnownKeyStillOpen) {
  // The helper encrypts with the built-in key, the same one used for files the cache finds already
  // on disk.
  writePlaintext(R"({"https://rooms.example.test/api":"from-an-older-version"})");
  HalviskBearerTokenCache cache;
  EXPECT_EQ(cache.bearerTokenForHost(kBase), "from-an-older-version");
}

// The token file as another tool writes and reads it: the openssl command
// line, AES-256-CBC with PKCS#7 padding (its default), an all-zero vector and
// the key's first 32 bytes given in hexadecimal. The fixture was made with
//   printf '%s' '{"https://other.example.test/api":"second token","https://rooms.example.test/api":"token-made-by-openssl"}' |
//   openssl enc -aes-256-cbc -K 4371676772763a204162626e6b2068636d206c6b6661766f712065206d6e7365
//   -iv 00000000000000000000000000000000 -out token_file_openssl.bin
// (one command line).
std::string opensslKeyHex() {
  std::string hex;
  char digits[3];
  // Each byte becomes two lowercase hex digits, giving 64 characters for 32 bytes; digits has room
  // for the terminating null.
  for (unsigned char c : kKnownKey.substr(0, 32)) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// system returns 0 only when the command ran and exited with status 0.
bool hasOpenSSLTool() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// What `openssl enc -d` makes of a file; nothing when it refuses it.
std::optional<std::string> opensslDecrypt(const fs::path& path) {
  // The path is single-quoted for the shell, and stderr is discarded so that only the plaintext is
  // read.
  const std::string command = "openssl enc -d -aes-256-cbc -K " + opensslKeyHex() +
                              " -iv 00000000000000000000000000000000 -in '" + path.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // openssl exits non-zero when it refuses the input, for example on bad padding, and that case
  // becomes nullopt.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST_F(TokenCacheTest, AFileMadeByTheOpenSSLToolIsRead) {
  // Makes sure the key conversion still matches the key that made the fixture file.
  ASSERT_EQ(opensslKeyHex(), "4371676772763a204162626e6b2068636d206c6b6661766f712065206d6e7365");
  fs::create_directories(folder());
  fs::copy_file(fs::path(CORVANE_COMMON_TEST_FIXTURES) / "token_file_openssl.bin", file());
  HalviskBearerTokenCache cache;
  EXPECT_EQ(cache.bearerTokenForHost(kBase), "token-made-by-openssl");
  EXPECT_EQ(cache.bearerTokenForHost(kOtherBase), "second token");
}

TEST_F(TokenCacheTest, WhatTheCacheWritesOpensWithTheOpenSSLTool) {
  // Skipped rather than failed on machines without openssl on the PATH.
  if (!hasOpenSSLTool()) GTEST_SKIP() << "the openssl command is not installed";
  HalviskBearerTokenCache cache;
  cache.storeBearerToken("abc", kBase);
  // The expected plaintext shows that the quotes are escaped and the é is written as UTF-8.
  cache.storeBearerToken("a token with \"quotes\" and \u00e9", kOtherBase);
  EXPECT_EQ(opensslDecrypt(file()),
            R"({"https://other.example.test/api":"a token with \"quotes\" and é","https://rooms.example.test/api":"abc"})");
  cache.clearAll();
  EXPECT_EQ(opensslDecrypt(file()), "{}");
  // The tool refuses a file that is no whole number of blocks (the check is real).
  writeFile(Bytes(17, 0x41));
  EXPECT_EQ(opensslDecrypt(file()), std::nullopt);
}

TEST_F(TokenCacheTest, KeyComesFromTheInformationDictionaryWhenSet) {
  const std::string key = "a deployment's own token file key, longer than 32 bytes";
  // The setting replaces the built-in key; the key is longer than 32 bytes, and plaintext(key)
  // takes its first 32 bytes, as the cache does.
  platform::Bundle::overrideMainForTesting({{std::string(kTokenCacheKeySetting), key}});
  HalviskBearerTokenCache cache;
  cache.storeBearerToken("secret", kBase);
  EXPECT_EQ(plaintext(), std::nullopt);  // not the built-in key
  EXPECT_EQ(plaintext(key), R"({"https://rooms.example.test/api":"secret"})");
  // A fresh cache with the same setting decrypts the file.
  EXPECT_EQ(HalviskBearerTokenCache().bearerTokenForHost(kBase), "secret");
}

TEST_F(TokenCacheTest, ClearAllLeavesAnEmptyObject) {
  HalviskBearerTokenCache a;
  HalviskBearerTokenCache b;
  a.storeBearerToken("t", kBase);
  ASSERT_EQ(b.bearerTokenForHost(kBase), "t");
  a.clearAll();
  // clearAll writes an empty object instead of deleting the file, and b sees the cleared state on
  // its next read.
  EXPECT_EQ(plaintext(), "{}");
  EXPECT_EQ(a.bearerTokenForHost(kBase), std::nullopt);
  EXPECT_EQ(b.bearerTokenForHost(kBase), std::nullopt);
}

TEST_F(TokenCacheTest, AbsentTokenAndClearForHostRemoveOneEntry) {
  HalviskBearerTokenCache cache;
  cache.storeBearerToken("t1", kBase);
  cache.storeBearerToken("t2", kOtherBase);
  // Storing nullopt removes that base's entry.
  cache.storeBearerToken(std::nullopt, kBase);
  EXPECT_EQ(plaintext(), R"({"https://other.example.test/api":"t2"})");
  cache.clearBearerTokenForHost(kOtherBase);
  EXPECT_EQ(plaintext(), "{}");
  // Clearing a host that was never stored still rewrites the file.
  cache.clearBearerTokenForHost("never-stored");  // rewrites in every case
  EXPECT_EQ(plaintext(), "{}");
}

TEST_F(TokenCacheTest, GarbageFileKeepsWhatTheProcessHad) {
  HalviskBearerTokenCache cache;
  cache.storeBearerToken("kept", kBase);
  Bytes garbage(45);
  // 45 bytes is not a whole number of 16-byte blocks, so decryption fails.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
  writeFile(garbage);
  EXPECT_EQ(cache.bearerTokenForHost(kBase), "kept");
  // 48 bytes is three blocks, so decryption runs but rejects the padding.
  writeFile(Bytes(48, 0x42));  // whole blocks, bad padding
  EXPECT_EQ(cache.bearerTokenForHost(kBase), "kept");
  // A fresh instance has no earlier map to fall back on.
  EXPECT_EQ(HalviskBearerTokenCache().bearerTokenForHost(kBase), std::nullopt);
}

TEST_F(TokenCacheTest, PlaintextThatIsNotAnObjectOfTextsEmptiesTheMap) {
  // Each text decrypts but is not an object of strings: not JSON, an array, a string, a number
  // value, a null value, a nested object.
  for (const char* text : {"not json", "[\"https://rooms.example.test/api\"]", "\"text\"",
                           R"({"https://rooms.example.test/api":17})", R"({"https://rooms.example.test/api":null})",
                           R"({"a":"b","https://rooms.example.test/api":{"token":"x"}})"}) {
    SCOPED_TRACE(text);
    HalviskBearerTokenCache cache;
    cache.storeBearerToken("before", kBase);
    writePlaintext(text);
    EXPECT_EQ(cache.bearerTokenForHost(kBase), std::nullopt);
    // The valid "a":"b" pair is dropped as well, so one bad value empties the whole map.
    EXPECT_EQ(cache.bearerTokenForHost("a"), std::nullopt);
  }
}

TEST_F(TokenCacheTest, WriterDoesNotMergeWhatAnotherProcessWrote) {
  HalviskBearerTokenCache a;
  HalviskBearerTokenCache b;
  a.storeBearerToken("from-a", kBase);
  // b's in-memory map was still empty, and it writes that map plus its own entry, so a's entry is
  // lost.
  b.storeBearerToken("from-b", kOtherBase);  // b never re-read the file
  EXPECT_EQ(plaintext(), R"({"https://other.example.test/api":"from-b"})");
}

TEST_F(TokenCacheTest, FolderFailureIsLoggedWithoutTheKey) {
  fs::create_directories(folder().parent_path());
  // A plain file where the folder belongs makes folder creation fail.
  std::ofstream(folder()) << "a file where the folder belongs";
  LogCapture log;
  HalviskBearerTokenCache cache;
  cache.storeBearerToken("token-value", kBase);
  EXPECT_EQ(cache.bearerTokenForHost(kBase), "token-value");  // kept in memory
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Unable to create the shared token folder. Not a directory");
  for (const auto& line : lines) {
    // Neither the start of the built-in key nor the token may appear in any logged line.
    EXPECT_EQ(line.find("Cqggrv"), std::string::npos) << line;
    EXPECT_EQ(line.find("token-value"), std::string::npos) << line;
  }
  // When the folder cannot be made, the lookup of the shared folder also returns nullopt.
  EXPECT_EQ(getSharedTempDirectoryURL(std::string(kHalviskCommonAppGroup)), std::nullopt);
}

TEST_F(TokenCacheTest, WriteFailureIsLoggedWithoutTheToken) {
  fs::create_directories(file());  // a folder where the file belongs
  LogCapture log;
  HalviskBearerTokenCache cache;
  cache.storeBearerToken("token-value", kBase);
  // A directory at the file's path makes the write fail with a single log line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines().front(), "Unable to write the token file: Is a directory");
  // Only that directory remains, so a failed write leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);  // no leftovers
}

TEST_F(TokenCacheTest, MissingContainerIsLogged) {
  // HOME is saved first. With XDG_DATA_HOME unset and HOME empty, the container cannot be located;
  // both are restored before the log check, with XDG_DATA_HOME set back to the fixture's data
  // home.
  const char* home = std::getenv("HOME");
  const std::string savedHome = home != nullptr ? home : "";
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "", 1);
  LogCapture log;
  EXPECT_EQ(getSharedTempDirectoryURL(std::string(kHalviskCommonAppGroup)), std::nullopt);
  ::setenv("HOME", savedHome.c_str(), 1);
  ::setenv("XDG_DATA_HOME", this->home.path().c_str(), 1);
  EXPECT_TRUE(log.contains("Error: Unable to access the shared container URL."));
}

TEST_F(TokenCacheTest, DefaultCacheIsOneInstance) {
  // defaultCache returns the same object on every call.
  EXPECT_EQ(&HalviskBearerTokenCache::defaultCache(), &HalviskBearerTokenCache::defaultCache());
}

TEST_F(TokenCacheTest, LoadClearsTheErrorOutParameter) {
  HalviskBearerTokenCache cache;
  platform::OptionalError error = platform::Error("x", 1);
  // Five bytes cannot be decrypted, yet loadTokenMap resets the preset error and leaves it empty.
  writeFile(Bytes(5, 1));
  cache.loadTokenMap(&error);
  EXPECT_FALSE(error.has_value());
}
