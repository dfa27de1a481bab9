#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/ui.h"

extern char** environ;

namespace platform::ui {
namespace {

std::mutex gMu;
WebLoginWindowFactory gFactory;            // guarded by gMu
std::shared_ptr<Workspace> gWorkspace;     // guarded by gMu

// Hands a URL or path to the desktop's opener. The argument goes to the
// program directly, never through a shell. The opener can take seconds (some
// wait for the program they start), so nobody waits for it: true means it
// was started, and a thread of its own reaps it.
class XdgWorkspace final : public Workspace {
 public:
  bool openURL(const std::string& url) override { return run(url); }
  bool revealInFileManager(const std::string& path) override { return run(path); }

 private:
  static bool run(const std::string& target) {
    pid_t pid = 0;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "workspace: cannot start xdg-open\n");
      return false;
    }
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }
};

}  // namespace

void setWebLoginWindowFactory(WebLoginWindowFactory factory) {
  std::lock_guard lock(gMu);
  gFactory = std::move(factory);
}

std::unique_ptr<WebLoginWindow> makeWebLoginWindow() {
  WebLoginWindowFactory factory;
  {
    std::lock_guard lock(gMu);
    factory = gFactory;
  }
  return factory ? factory() : nullptr;
}

void setWorkspace(std::shared_ptr<Workspace> workspace) {
  std::lock_guard lock(gMu);
  gWorkspace = std::move(workspace);
}

std::shared_ptr<Workspace> workspace() {
  std::lock_guard lock(gMu);
  if (!gWorkspace) gWorkspace = std::make_shared<XdgWorkspace>();
  return gWorkspace;
}

}  // namespace platform::ui
