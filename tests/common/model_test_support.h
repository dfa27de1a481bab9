// A session over a fresh service double, and helpers to await the model's
// callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "corvane/common/halvisk_session.h"
#include "corvane/common/online_room_model.h"
#include "corvane/testsupport/fake_wait_clock.h"
#include "corvane/testsupport/service_double.h"

namespace corvane::testing {

using namespace std::chrono_literals;
using common::Json;
using testsupport::Reply;

// Starts a call whose callback takes `Args...` and waits (at most 20 s) for
// the first call of it; the tuple of its arguments.
template <class... Args, class Start>
std::optional<std::tuple<std::decay_t<Args>...>> awaitCallback(Start&& start) {
  using Tuple = std::tuple<std::decay_t<Args>...>;
  auto promise = std::make_shared<std::promise<Tuple>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  start([promise, calls](Args... args) {
    if (calls->fetch_add(1) == 0) promise->set_value(Tuple(std::move(args)...));
  });
  auto future = promise->get_future();
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no callback within 20 s";
    return std::nullopt;
  }
  return future.get();
}

class ModelTest : public ::testing::Test {
 protected:
  ModelTest()
      : clock(std::make_shared<testsupport::FakeWaitClock>()),
        api(common::HalviskAPI::make(service.baseURL(), service.accessToken(), clock)),
        session(common::HalviskSession::initWithClient(api)) {
    root = service.addRoom(kSite, {{"siteName", "Deals"}});
  }

  std::shared_ptr<common::HalviskOnlineRoom> room() const {
    return std::make_shared<common::HalviskOnlineRoom>(*service.room(kSite));
  }
  std::size_t count(std::string_view method, std::string_view prefix) const {
    return service.requests(method, prefix).size();
  }

  static constexpr std::int64_t kSite = 7;
  testsupport::ServiceDouble service;
  std::shared_ptr<testsupport::FakeWaitClock> clock;
  std::shared_ptr<common::HalviskAPI> api;
  common::SessionPtr session;
  std::int64_t root = 0;
};

}  // namespace corvane::testing
