// A REST client talking to a fresh service double, and a way to wait for one
// callback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "corvane/common/halvisk_api.h"
#include "corvane/testsupport/fake_wait_clock.h"
#include "corvane/testsupport/service_double.h"
#include "platform/foundation/notification.h"

namespace corvane::testing {

using common::Json;
using common::OptionalError;
using testsupport::Reply;
using namespace std::chrono_literals;

struct CallResult {
  bool ok = false;
  Json result;
  OptionalError error;
};

// Starts an asynchronous call and waits (at most 20 s) for its one callback.
template <class Start>
CallResult await(Start&& start) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  start([promise, calls](bool ok, Json result, OptionalError error) {
    if (calls->fetch_add(1) == 0) promise->set_value({ok, std::move(result), std::move(error)});
  });
  auto future = promise->get_future();
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no callback within 20 s";
    return {};
  }
  return future.get();
}

// Counts HalviskUnauthorizedNotification posts (delivered on the main queue).
class UnauthorizedCounter {
 public:
  UnauthorizedCounter() {
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        "HalviskUnauthorizedNotification", [this](const platform::Notification& n) {
          ++count_;
          last_ = n.userInfo;
        });
  }
  ~UnauthorizedCounter() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  // Pumps the main queue until `n` posts arrived (or 10 s passed).
  bool waitFor(int n) {
    return platform::dispatch::runMainQueueUntil([&] { return count_ >= n; }, 10s);
  }
  // Pumps what is queued and reports the count.
  int settled() {
    platform::dispatch::drainMainQueue();
    return count_;
  }
  const Json& last() const { return last_; }

 private:
  platform::NotificationCenter::ObserverToken token_;
  std::atomic<int> count_{0};
  Json last_;
};

class RestTest : public ::testing::Test {
 protected:
  RestTest()
      : clock(std::make_shared<testsupport::FakeWaitClock>()),
        api(common::HalviskAPI::make(service.baseURL(), service.accessToken(), clock)) {
    root = service.addRoom(kSite);
  }

  static constexpr std::int64_t kSite = 7;
  testsupport::ServiceDouble service;
  std::shared_ptr<testsupport::FakeWaitClock> clock;
  std::shared_ptr<common::HalviskAPI> api;
  std::int64_t root = 0;
};

}  // namespace corvane::testing
