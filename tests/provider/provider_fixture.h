// A room of the service double, a session on it and helpers to await
// callbacks and record what enumerators report.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/common/halvisk_api.h"
#include "corvane/common/halvisk_session.h"
#include "corvane/common/online_room_model.h"
#include "corvane/testsupport/fake_wait_clock.h"
#include "corvane/testsupport/service_double.h"
#include "platform/dispatch.h"
#include "platform/fileprovider.h"
#include "recording_observer.h"

namespace corvane::provider::testing {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;
using common::Json;
using common::OptionalError;
using testsupport::Reply;

// Collects the calls of a callback; the callback may outlive the test's wait.
template <class... Args>
class Calls : public std::enable_shared_from_this<Calls<Args...>> {
 public:
  static std::shared_ptr<Calls> make() { return std::make_shared<Calls>(); }

  auto callback() {
    return [self = this->shared_from_this()](Args... args) {
      {
        std::lock_guard lock(self->mu_);
        self->calls_.emplace_back(std::move(args)...);
      }
      self->cv_.notify_all();
    };
  }
  // The first call, waiting for it (a failed test when none comes).
  std::tuple<Args...> first(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !calls_.empty(); })) {
      ADD_FAILURE() << "no callback";
      return {};
    }
    return calls_.front();
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::tuple<Args...>> calls_;  // guarded by mu_
};

// The names of items, in order.
inline std::vector<std::string> namesOf(const std::vector<fp::ItemPtr>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->filename());
  return names;
}

// Room `kSite` of a fresh service double, fetched and loaded through a
// session whose client waits on a fake clock.
class ProviderRoom : public ::testing::Test {
 protected:
  static constexpr std::int64_t kSite = 7;

  void SetUp() override {
    rootId = service.addRoom(kSite);
    clock = std::make_shared<testsupport::FakeWaitClock>();
    session = common::HalviskSession::initWithClient(
        common::HalviskAPI::make(service.baseURL(), service.accessToken(), clock));
    OptionalError error;
    room = common::HalviskOnlineFS::getRoom(session, kSite, &error);
    ASSERT_FALSE(error) << error->debugDescription();
    ASSERT_TRUE(room);
    room->load(session, true, &error);
    ASSERT_FALSE(error) << error->debugDescription();
  }

  std::string folderIdentifier(std::int64_t folderId) const {
    return "folder-" + std::to_string(kSite) + "-" + std::to_string(folderId) + "-0";
  }
  std::string fileIdentifier(std::int64_t fileId, std::int64_t parentId) const {
    return "file-" + std::to_string(kSite) + "-" + std::to_string(fileId) + "-" + std::to_string(parentId);
  }

  testsupport::ServiceDouble service;
  std::int64_t rootId = 0;
  std::shared_ptr<testsupport::FakeWaitClock> clock;
  common::SessionPtr session;
  common::HalviskRoomPtr room;
};

}  // namespace corvane::provider::testing
