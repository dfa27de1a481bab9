// Generic-password items keyed by an account name, with the status codes of
// the classic keychain interface.
//
// Two stores: the desktop Secret Service (libsecret) when a session bus is
// present and the service answers, and otherwise a JSON file of mode 0600 in
// an application-group container. Items of one store are scoped (the
// deliverable's bundle identifier by default), so the account alone names
// an item within a scope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::keychain {

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;

class GenericPasswordStore {
 public:
  virtual ~GenericPasswordStore() = default;

  // Adds an item; an existing item under the account is never updated
  // (errSecDuplicateItem).
  virtual OSStatus add(const std::string& account, std::string_view secret) = 0;
  // The item's secret, or errSecItemNotFound.
  virtual OSStatus copy(const std::string& account, std::string& secret) = 0;
  // Removes every item with the account, or errSecItemNotFound.
  virtual OSStatus remove(const std::string& account) = 0;
};

// A store kept in one JSON file ({account: secret}); the file is created with
// mode 0600 and replaced atomically. Safe across threads and processes.
std::shared_ptr<GenericPasswordStore> makeFileStore(std::filesystem::path file);

// The Secret Service store for `scope`, or nothing when no session bus is set
// (DBUS_SESSION_BUS_ADDRESS), the service does not answer, or the build has
// no libsecret.
std::shared_ptr<GenericPasswordStore> makeSecretServiceStore(const std::string& scope);

// The Secret Service when it answers, else the file
// "<container of groupIdentifier>/keychain/<scope>.json". `scope` defaults to
// the main bundle's identifier (or the executable's name). Nothing when
// neither store can be had.
std::shared_ptr<GenericPasswordStore> openDefaultStore(const std::string& groupIdentifier,
                                                       std::optional<std::string> scope = std::nullopt);

}  // namespace platform::keychain
