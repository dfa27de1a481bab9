// The main bundle's information dictionary and the application-group
// container.
//
// Each executable has an XML property list installed beside it at
// `<exe-dir>/../share/corvane/<exe-name>.plist`; the environment variable
// CORVANE_INFO_PLIST names another file (tests use it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

class Bundle {
 public:
  // The running executable's bundle, loaded once.
  static const Bundle& main();

  // A bundle read from the property list at `plistPath`; a missing or
  // unreadable file gives an empty dictionary.
  static Bundle fromFile(const std::filesystem::path& plistPath);

  explicit Bundle(nlohmann::json info = nlohmann::json::object());

  // The whole dictionary, as JSON (property-list dates as text, data as Base64).
  const nlohmann::json& infoDictionary() const { return info_; }

  // The value of `key` when it is a text.
  std::optional<std::string> string(const std::string& key) const;

  // "CFBundleIdentifier".
  std::optional<std::string> bundleIdentifier() const { return string("CFBundleIdentifier"); }

  // Replaces the main bundle's dictionary (tests; call before other threads use it).
  static void overrideMainForTesting(nlohmann::json info);

 private:
  nlohmann::json info_;
};

// `$XDG_DATA_HOME/<groupIdentifier>/` (default `~/.local/share/<groupIdentifier>/`),
// created with mode 0700 when missing. Empty when no home folder is known.
std::optional<std::filesystem::path> applicationGroupContainer(const std::string& groupIdentifier);

// The application-support folder: `$XDG_DATA_HOME` (default `~/.local/share`).
std::optional<std::filesystem::path> applicationSupportDirectory();

// The path of the running executable.
std::filesystem::path executablePath();

}  // namespace platform
