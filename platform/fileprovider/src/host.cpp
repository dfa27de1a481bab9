// The host's settings (state and mount folders) and its enumerator-signal
// handlers.
#include <cstdlib>
#include <map>
#include <mutex>

#include "host_internal.h"
#include "platform/fileprovider.h"

namespace platform::fileprovider {
namespace {

constexpr const char* kSharedAppGroup = "QZ4T7MB2KD.com.corvane.Halvisk.CorvaneCommon";

struct HostState {
  std::mutex mu;
  std::optional<std::filesystem::path> stateDirectory;  // guarded by mu
  std::optional<std::filesystem::path> mountRoot;       // guarded by mu
  std::map<int, host::SignalHandler> handlers;          // guarded by mu
  int nextToken = 1;                                    // guarded by mu
};

HostState& state() {
  static auto* s = new HostState();  // outlives work still running at exit
  return *s;
}

std::filesystem::path defaultStateDirectory() {
  if (auto container = applicationGroupContainer(kSharedAppGroup)) return *container / "FileProvider";
  // No home folder: keep the state in a private folder of the temporary directory.
  return std::filesystem::temp_directory_path() / "corvane-fileprovider";
}

std::filesystem::path defaultMountRoot() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && *home) ? std::filesystem::path(home) : std::filesystem::temp_directory_path();
  return base / "Corvane Drive";
}

}  // namespace

namespace host {

void setStateDirectory(std::filesystem::path folder) {
  std::lock_guard lock(state().mu);
  state().stateDirectory = std::move(folder);
}

std::filesystem::path stateDirectory() {
  std::lock_guard lock(state().mu);
  if (!state().stateDirectory) state().stateDirectory = defaultStateDirectory();
  return *state().stateDirectory;
}

void setMountRoot(std::filesystem::path folder) {
  std::lock_guard lock(state().mu);
  state().mountRoot = std::move(folder);
}

std::filesystem::path mountRoot() {
  std::lock_guard lock(state().mu);
  if (!state().mountRoot) state().mountRoot = defaultMountRoot();
  return *state().mountRoot;
}

int addSignalHandler(SignalHandler handler) {
  std::lock_guard lock(state().mu);
  int token = state().nextToken++;
  state().handlers.emplace(token, std::move(handler));
  return token;
}

void removeSignalHandler(int token) {
  std::lock_guard lock(state().mu);
  state().handlers.erase(token);
}

}  // namespace host

namespace detail {
std::vector<host::SignalHandler> signalHandlers() {
  std::lock_guard lock(state().mu);
  std::vector<host::SignalHandler> out;
  out.reserve(state().handlers.size());
  for (const auto& [token, handler] : state().handlers) out.push_back(handler);
  return out;
}
}  // namespace detail

}  // namespace platform::fileprovider
