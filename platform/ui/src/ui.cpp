#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/foundation/logger.h"
#include "platform/ui.h"

extern char** environ;

namespace platform::ui {
namespace {

std::mutex gMu;
WebLoginWindowFactory gFactory;            // guarded by gMu
std::shared_ptr<Workspace> gWorkspace;     // guarded by gMu

// What xdg-open's exit status says.
std::string openerProblem(int status) {
  if (WIFSIGNALED(status)) return "xdg-open was ended by signal " + std::to_string(WTERMSIG(status));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string problem = "xdg-open ended with status " + std::to_string(code);
  switch (code) {
    case 2: return problem + " (it does not exist)";
    case 3: return problem + " (no program to open it was found)";
    case 4: return problem + " (the program that opens it failed)";
    default: return problem;
  }
}

// Hands a URL or path to the desktop's opener. The argument goes to the
// program directly, never through a shell. The opener can take seconds (some
// wait for the program they start), so nobody waits for it: true means it
// was started, and a thread of its own reaps it and logs a failure.
class XdgWorkspace final : public Workspace {
 public:
  bool openURL(const std::string& url, OpenFailed failed) override { return run(url, std::move(failed)); }
  bool revealInFileManager(const std::string& path, OpenFailed failed) override {
    return run(path, std::move(failed));
  }

 private:
  static const Logger& log() {
    static const auto* logger = new Logger("com.corvane.ui", "workspace");
    return *logger;
  }

  static bool run(const std::string& target, OpenFailed failed) {
    pid_t pid = 0;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
    if (const int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); error != 0) {
      const std::string problem = std::string("xdg-open cannot be started: ") + std::strerror(error);
      log().warning("\"" + target + "\" is not opened: " + problem);
      if (failed) failed(problem);
      return false;
    }
    std::thread([pid, target, failed = std::move(failed)] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return;
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
      const std::string problem = openerProblem(status);
      log().warning("\"" + target + "\" is not opened: " + problem);
      if (failed) failed(problem);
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
