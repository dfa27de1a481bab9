// Helpers of the application suites: a private data home with its own File
// Provider host folders and service double, recording alerts and workspace,
// and waiting on conditions while the main queue (and, in the Qt suite, the
// Qt event loop) runs.
#pragma once

#ifdef CORVANE_APP_TESTS_WITH_QT
#include <QCoreApplication>
#include <QtTest/QTest>
#endif

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/common/halvisk_session.h"
#include "corvane/common/token_cache.h"
#include "corvane/testsupport/service_double.h"
#include "local_test_support.h"
#include "platform/dispatch.h"
#include "platform/fileprovider.h"
#include "platform/foundation/bundle.h"
#include "platform/ui.h"
#include "platform/ui/alert.h"

namespace corvane::app::testing {

using namespace std::chrono_literals;
namespace fp = platform::fileprovider;

// Runs the main queue (and the Qt event loop) until `done()` holds.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
#ifdef CORVANE_APP_TESTS_WITH_QT
  return QTest::qWaitFor(
      [&] {
        platform::dispatch::drainMainQueue();
        return done();
      },
      static_cast<int>(timeout.count()));
#else
  return platform::dispatch::runMainQueueUntil(done, timeout);
#endif
}

// Answers alerts from a script (the first button when it runs out) and
// records them.
class RecordingAlerts : public platform::ui::AlertPresenter {
 public:
  int runModal(const platform::ui::Alert& alert) override {
    std::lock_guard lock(mu_);
    shown_.push_back(alert);
    if (answers_.empty()) return 0;
    int answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  void answerNext(int index) {
    std::lock_guard lock(mu_);
    answers_.push_back(index);
  }
  std::vector<platform::ui::Alert> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // The informative texts of the "Error" alerts shown so far.
  std::vector<std::string> errorTexts() const {
    std::vector<std::string> texts;
    for (const auto& alert : shown()) {
      if (alert.messageText == "Error") texts.push_back(alert.informativeText);
    }
    return texts;
  }

 private:
  mutable std::mutex mu_;
  std::vector<platform::ui::Alert> shown_;  // guarded by mu_
  std::deque<int> answers_;                 // guarded by mu_
};

class RecordingWorkspace : public platform::ui::Workspace {
 public:
  bool openURL(const std::string& url, platform::ui::OpenFailed failed) override {
    std::string problem;
    {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      problem = openProblem_;
    }
    if (!problem.empty() && failed) std::thread([failed, problem] { failed(problem); }).detach();
    return true;
  }
  bool revealInFileManager(const std::string& path, platform::ui::OpenFailed failed) override {
    std::string problem;
    {
      std::lock_guard lock(mu_);
      revealed_.push_back(path);
      problem = revealProblem_;
    }
    // As the opener's thread reports it: after the call returned.
    if (!problem.empty() && failed) std::thread([failed, problem] { failed(problem); }).detach();
    return true;
  }
  // Every later reveal fails with `problem`, as a failing opener reports it.
  void failRevealsWith(std::string problem) {
    std::lock_guard lock(mu_);
    revealProblem_ = std::move(problem);
  }
  // Every later URL fails to open with `problem`.
  void failURLsWith(std::string problem) {
    std::lock_guard lock(mu_);
    openProblem_ = std::move(problem);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> revealed() const {
    std::lock_guard lock(mu_);
    return revealed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;    // guarded by mu_
  std::vector<std::string> revealed_;  // guarded by mu_
  std::string revealProblem_;          // guarded by mu_
  std::string openProblem_;            // guarded by mu_
};

// Starts a request with a function that delivers its answer, and waits for
// the answer (nothing after 10 s). The answer may come from any thread.
template <class T>
std::optional<T> awaitReply(const std::function<void(std::function<void(T)>)>& start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  if (answer.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Asks the host for its domains and waits for the answer.
inline std::vector<fp::Domain> currentDomains() {
  auto domains = awaitReply<std::vector<fp::Domain>>([](auto deliver) {
    fp::Manager::getDomains([deliver](std::vector<fp::Domain> list, platform::OptionalError) { deliver(std::move(list)); });
  });
  EXPECT_TRUE(domains.has_value());
  return domains.value_or(std::vector<fp::Domain>{});
}

// Adds a domain and waits for the reply.
inline void addDomainNow(const fp::Domain& domain) {
  auto result = awaitReply<platform::OptionalError>(
      [&](auto deliver) { fp::Manager::addDomain(domain, [deliver](platform::OptionalError error) { deliver(error); }); });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result) << (*result)->localizedDescription();
}

// Standard output, captured through a pipe line by line, so a test can wait
// for lines that other threads print.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~CapturedStdout() { restore(); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // The lines printed so far, once there are at least `count` of them (or
  // the deadline passed).
  std::vector<std::string> waitForLines(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines().size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const auto n = ::read(read_, buffer, sizeof buffer);
      if (n <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return lines();
  }
  // Takes what is left and puts standard output back.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    pollfd p{read_, POLLIN, 0};
    char buffer[4096];
    while (::poll(&p, 1, 0) > 0) {
      const auto n = ::read(read_, buffer, sizeof buffer);
      if (n <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(read_);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text_.substr(start, end - start));
    return out;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
  std::string text_;
};

// Sets an environment variable (or unsets it, for nothing) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Points the File Provider host at a folder it cannot create, so every
// domain operation (list, add, remove) fails.
inline void breakDomainRegistry(const std::filesystem::path& home) {
  const auto blocker = home / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  fp::host::setStateDirectory(blocker / "state");
}

// A private XDG data home, File Provider host folders, a service double the
// main bundle points at, and the recording alerts and workspace installed.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Bundle::overrideMainForTesting({{"HalviskBaseAPIURL", service.baseURL()}});
    common::HalviskBearerTokenCache::defaultCache().clearAll();
    fp::host::setStateDirectory(home.path() / "state");
    fp::host::setMountRoot(home.path() / "mounts");
    platform::ui::setAlertPresenter(alerts);
    platform::ui::setWorkspace(workspace);
  }
  void TearDown() override {
    // Let replies still on their way land while the fixture is alive.
    platform::dispatch::drainMainQueue();
    common::HalviskBearerTokenCache::defaultCache().clearAll();
    platform::ui::setAlertPresenter(nullptr);
    platform::ui::setWorkspace(nullptr);
    platform::Bundle::overrideMainForTesting(nlohmann::json::object());
  }

  void storeToken() {
    common::HalviskBearerTokenCache::defaultCache().storeBearerToken(service.accessToken(), service.baseURL());
  }

  // A session on the double, with the user's record loaded.
  common::SessionPtr signedInSession() {
    auto session = common::HalviskSession::initWithClient(common::HalviskAPI::make(service.baseURL(), service.accessToken()));
    bool refreshed = false;
    session->refresh([&](common::SessionPtr) { refreshed = true; });
    EXPECT_TRUE(pumpUntil([&] { return refreshed; }));
    return session;
  }

  std::filesystem::path mountPointOf(const std::string& displayName) const { return home.path() / "mounts" / displayName; }

  common::testing::ScopedDataHome home;
  testsupport::ServiceDouble service;
  std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
  std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
};

}  // namespace corvane::app::testing
