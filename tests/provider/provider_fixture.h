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

// Records every observer call as a line, with the items reported.
class RecordingObserver : public fp::EnumerationObserver, public fp::ChangeObserver {
 public:
  void didEnumerateItems(std::vector<fp::ItemPtr> items) override { add("items", items); }
  void finishEnumeratingUpToPage(std::optional<fp::Page> page) override {
    add(page ? "page" : "end", {});
  }
  void finishEnumeratingWithError(platform::Error error) override {
    std::lock_guard lock(mu_);
    error_ = error;
    events_.push_back("error");
    cv_.notify_all();
  }
  void didUpdateItems(std::vector<fp::ItemPtr> items) override { add("updated", items); }
  void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> identifiers) override {
    std::lock_guard lock(mu_);
    deleted_.insert(deleted_.end(), identifiers.begin(), identifiers.end());
    events_.push_back("deleted");
  }
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool moreComing) override {
    std::lock_guard lock(mu_);
    anchor_ = anchor;
    events_.push_back(moreComing ? "anchor+more" : "anchor");
    cv_.notify_all();
  }

  // Waits for the enumeration's last call.
  bool waitDone(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] {
      return !events_.empty() && (events_.back() == "end" || events_.back() == "page" || events_.back() == "error" ||
                                  events_.back().rfind("anchor", 0) == 0);
    });
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<fp::ItemPtr> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<fp::ItemIdentifier> deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  std::optional<platform::Error> error() const {
    std::lock_guard lock(mu_);
    return error_;
  }
  fp::SyncAnchor anchor() const {
    std::lock_guard lock(mu_);
    return anchor_;
  }

 private:
  void add(const char* event, const std::vector<fp::ItemPtr>& items) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    items_.insert(items_.end(), items.begin(), items.end());
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;         // guarded by mu_
  std::vector<fp::ItemPtr> items_;          // guarded by mu_
  std::vector<fp::ItemIdentifier> deleted_;  // guarded by mu_
  std::optional<platform::Error> error_;          // guarded by mu_
  fp::SyncAnchor anchor_;                   // guarded by mu_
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
