/*
 * Loads the main program's information property list once, on first use, into a process-wide
 * Bundle guarded by a mutex, and finds the user's data folder, group folders and the running
 * executable. The file comes from CORVANE_INFO_PLIST when that is set, else from
 * share/corvane/<executable name>.plist one level above the executable's folder. A file that is
 * missing, unreadable or not a dictionary gives an empty object rather than an error. A test
 * override installs a new main bundle without freeing the old one, so references from main() stay
 * valid.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/misc.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::mutex gMainMu;
Bundle* gMain = nullptr;  // guarded by gMainMu; never freed

nlohmann::json readInfo(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto parsed = parsePropertyList(bytes.str());
  // A property list whose root is not a dictionary counts as absent, so every Bundle's info ends
  // up an object.
  if (!parsed.ok() || !parsed->is_object()) return nlohmann::json::object();
  return std::move(parsed).value();
}

fs::path mainInfoPath() {
  if (const char* env = std::getenv("CORVANE_INFO_PLIST"); env != nullptr && *env != '\0') return env;
  fs::path exe = executablePath();
  // For /opt/x/bin/tool this gives /opt/x/share/corvane/tool.plist.
  return exe.parent_path().parent_path() / "share" / "corvane" / (exe.filename().string() + ".plist");
}

std::optional<fs::path> dataHome() {
  // Only absolute values count; a relative XDG_DATA_HOME falls back to HOME, and a relative HOME
  // gives nothing.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace

Bundle::Bundle(nlohmann::json info) : info_(std::move(info)) {
  if (!info_.is_object()) info_ = nlohmann::json::object();
}

const Bundle& Bundle::main() {
  std::lock_guard lock(gMainMu);
  if (gMain == nullptr) gMain = new Bundle(readInfo(mainInfoPath()));
  return *gMain;
}

void Bundle::overrideMainForTesting(nlohmann::json info) {
  std::lock_guard lock(gMainMu);
  // The previous bundle is kept alive on purpose: references to it may still
  // be held. Keeping it reachable keeps leak checkers quiet.
  static auto* retired = new std::vector<Bundle*>();  // guarded by gMainMu; never freed
  if (gMain != nullptr) retired->push_back(gMain);
  gMain = new Bundle(std::move(info));
}

Bundle Bundle::fromFile(const fs::path& plistPath) { return Bundle(readInfo(plistPath)); }

std::optional<std::string> Bundle::string(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<fs::path> applicationSupportDirectory() { return dataHome(); }

std::optional<fs::path> applicationGroupContainer(const std::string& groupIdentifier) {
  auto base = dataHome();
  // An empty name, "." , ".." or any name with a slash would escape or alias the data folder, so
  // each gives nothing.
  if (!base || groupIdentifier.empty() || groupIdentifier.find('/') != std::string::npos ||
      groupIdentifier == "." || groupIdentifier == "..") {
    return std::nullopt;
  }
  fs::path dir = *base / groupIdentifier;
  std::error_code ec;
  fs::create_directories(*base, ec);
  // mkdir with mode 0700 makes the group folder alone private, and an existing folder is accepted
  // as it is. If create_directories failed, mkdir fails too and the result is nothing.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  return dir;
}

fs::path executablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace platform
