// A mounted room for the extension object's tests: a service double with
// room 7, a loopback hub, a private data home (token file, domain registry,
// temporary directories), the domain registered, and helpers that wait for
// one completion while pumping the main queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/common/log_sink.h"
#include "corvane/common/provider_identifiers.h"
#include "corvane/common/token_cache.h"
#include "corvane/provider/enumerators.h"
#include "corvane/provider/file_provider_extension.h"
#include "corvane/testsupport/fake_wait_clock.h"
#include "corvane/testsupport/service_double.h"
#include "corvane/testsupport/test_hub.h"
#include "platform/dispatch.h"
#include "platform/fileprovider.h"
#include "platform/ui.h"
#include "recording_observer.h"

namespace corvane::provider::extension_testing {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Reply;

// Runs main-queue work on the calling thread until done holds or timeout passes. It answers false
// when the time runs out, and every wait in these tests goes through it.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  return platform::dispatch::runMainQueueUntil(done, timeout);
}

// The arguments of the first call of a completion; counts every call.
template <class... Args>
class Completion : public std::enable_shared_from_this<Completion<Args...>> {
 public:
  // The returned function holds a shared_ptr to this completion, so it stays valid after the test
  // drops its own pointer. shared_from_this needs an owning shared_ptr to exist already, which is
  // why instances come from makeCompletion.
  std::function<void(Args...)> callback() {
    return [self = this->shared_from_this()](Args... args) {
      std::lock_guard lock(self->mu_);
      // Every call is counted, but only the first one stores its arguments. A callback invoked
      // three times leaves calls_ at 3 and values_ holding the first call's arguments.
      if (++self->calls_ == 1) self->values_.emplace(std::move(args)...);
    };
  }
  // Pumps the main queue until the first call came.
  bool wait(std::chrono::milliseconds timeout = 20s) {
    // Captures this, not a shared pointer, so the completion must outlive the wait. It answers
    // false when no call came within timeout.
    return pumpUntil([this] { return calls() > 0; }, timeout);
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  template <std::size_t I>
  auto get() const {
    std::lock_guard lock(mu_);
    return std::get<I>(*values_);
  }

 private:
  mutable std::mutex mu_;
  int calls_ = 0;                              // guarded by mu_
  std::optional<std::tuple<Args...>> values_;  // guarded by mu_
};

template <class... Args>
std::shared_ptr<Completion<Args...>> makeCompletion() {
  return std::make_shared<Completion<Args...>>();
}

using ItemResult = Completion<fp::ItemPtr, std::optional<platform::Error>>;
using FetchResult = Completion<std::optional<std::filesystem::path>, fp::ItemPtr, std::optional<platform::Error>>;
using ChangeResult = Completion<fp::ItemPtr, fp::ItemFields, bool, std::optional<platform::Error>>;
using ErrorResult = Completion<std::optional<platform::Error>>;

using testing::RecordingObserver;

// Lists a container through its enumerator.
inline std::shared_ptr<RecordingObserver> listItems(const std::shared_ptr<fp::Enumerator>& enumerator) {
  // Enumerates with a default-constructed second argument. A failed waitDone is only an EXPECT, so
  // the caller still gets the observer and can inspect what arrived.
  auto observer = std::make_shared<RecordingObserver>();
  enumerator->enumerateItems(observer, {});
  EXPECT_TRUE(observer->waitDone());
  return observer;
}

// Takes what the working set has collected so far.
inline std::shared_ptr<RecordingObserver> takeWorkingSetChanges() {
  auto observer = std::make_shared<RecordingObserver>();
  // The working set enumerator is process-wide, so each call drains whatever earlier steps, or
  // earlier tests in the process, left in it.
  HVWorkingSetEnumerator::defaultEnumerator()->enumerateChanges(observer, {});
  EXPECT_TRUE(observer->waitDone());
  return observer;
}

// A workspace double. Each opened URL is kept in call order, and both open requests report success
// without opening anything.
class RecordingWorkspace : public platform::ui::Workspace {
 public:
  bool openURL(const std::string& url, platform::ui::OpenFailed) override {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    return true;
  }
  bool revealInFileManager(const std::string&, platform::ui::OpenFailed) override { return true; }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;  // guarded by mu_
};

// The framework's log lines while alive.
class LogLines {
 public:
  LogLines() {
    // The sink captures this, so the destructor must clear it first. A second LogLines would
    // replace this sink, and whichever one is destroyed first clears the sink for both.
    common::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { common::setLogSink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class ExtensionTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kSite = 7;

  ExtensionTest() {
    // The steps run in order. First a private home from mkdtemp, which rewrites the XXXXXX in the
    // buffer. Then data and state directories inside it, bundle URLs pointing at the doubles, and
    // an empty token cache so start() begins signed out. Last, the room, and the domain registered
    // and waited for.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-provider-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    fp::host::setStateDirectory(home_ / "FileProvider");
    platform::Bundle::overrideMainForTesting({{"HalviskBaseAPIURL", service.baseURL()}, {"HalviskHubURL", hub.url()}});
    common::HalviskBearerTokenCache::defaultCache().clearAll();
    root = service.addRoom(kSite);
    domain = {common::HVProviderHelper::domainForSiteID(kSite), "Room 7"};
    auto added = makeCompletion<std::optional<platform::Error>>();
    fp::Manager::addDomain(domain, added->callback());
    EXPECT_TRUE(added->wait());
    platform::ui::setWorkspace(workspace);
    // Signals for other domains are dropped, so signals() lists only containers signalled for this
    // room.
    signalToken_ = fp::host::addSignalHandler([this](const fp::Domain& signalled, const fp::ItemIdentifier& container) {
      std::lock_guard lock(signalMu_);
      if (signalled == domain) signals_.push_back(container);
    });
    // Empties the working set so a test sees only the changes its own steps cause.
    takeWorkingSetChanges();
  }

  ~ExtensionTest() override {
    // The extension goes first, then queued main-queue work runs. Nothing it posted can run after
    // the signal handler, workspace, bundle override and home are torn down.
    extension.reset();
    platform::dispatch::drainMainQueue();
    fp::host::removeSignalHandler(signalToken_);
    platform::ui::setWorkspace(nullptr);
    platform::Bundle::overrideMainForTesting(Json::object());
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  void signIn() {
    // Must come before start() for the extension to start ready; the token is stored for the
    // double's base URL.
    common::HalviskBearerTokenCache::defaultCache().storeBearerToken(service.accessToken(), service.baseURL());
  }

  FileProviderExtension& start() {
    FileProviderExtension::Options options;
    // The 200 ms memory is what the unchanged-contents test waits out. printLine swallows
    // live-change output, and the shared fake clock lets tests read its waits. Calling start()
    // again replaces the extension.
    options.unchangedContentMemory = 200ms;
    options.liveChanges.restartDelay = 100ms;
    options.liveChanges.printLine = [](std::string_view) {};
    options.clock = clock;
    extension = std::make_unique<FileProviderExtension>(domain, options);
    return *extension;
  }

  FileProviderExtension& startSignedIn() {
    signIn();
    auto& started = start();
    EXPECT_EQ(started.vantorelState(), kVantorelStateReady);
    return started;
  }

  std::vector<fp::ItemIdentifier> signals() const {
    std::lock_guard lock(signalMu_);
    return signals_;
  }

  // Identifiers are built from kind, site 7, id and parent: folders pass 0, files pass their
  // folder's id. The optional is dereferenced, so the helper must yield a value for these inputs.
  std::string folderIdentifier(std::int64_t id) const {
    return *common::HVProviderHelper::itemIdentifierForItem(
        {common::kHVItemKindFolder, static_cast<std::uint64_t>(kSite), static_cast<std::uint64_t>(id), 0});
  }
  std::string fileIdentifier(std::int64_t id, std::int64_t parent) const {
    return *common::HVProviderHelper::itemIdentifierForItem({common::kHVItemKindFile, static_cast<std::uint64_t>(kSite),
                                                             static_cast<std::uint64_t>(id),
                                                             static_cast<std::uint64_t>(parent)});
  }

  std::shared_ptr<ItemResult> lookUp(const fp::ItemIdentifier& identifier) {
    auto result = makeCompletion<fp::ItemPtr, std::optional<platform::Error>>();
    extension->itemForIdentifier(identifier, {}, result->callback());
    EXPECT_TRUE(result->wait());
    return result;
  }

  std::filesystem::path home_;
  testsupport::ServiceDouble service;
  testsupport::TestHub hub;
  std::shared_ptr<testsupport::FakeWaitClock> clock = std::make_shared<testsupport::FakeWaitClock>();
  std::int64_t root = 0;
  fp::Domain domain;
  std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
  std::unique_ptr<FileProviderExtension> extension;

 private:
  int signalToken_ = 0;
  mutable std::mutex signalMu_;
  std::vector<fp::ItemIdentifier> signals_;  // guarded by signalMu_
};

}  // namespace corvane::provider::extension_testing
