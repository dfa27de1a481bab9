// A wait clock for tests: sleeping moves its date on at once. A wait gives
// its answer a real grace period whatever its time-out (answers from the
// loopback double take no time on this clock); an answer that has not come
// by then moves the date on by the whole time-out. The same holds for the
// waits without a waiting thread (`after`, `expireAfter`). Sleeps and expired
// waits are recorded.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "corvane/common/wait_clock.h"

namespace corvane::testsupport {

class FakeWaitClock final : public common::WaitClock {
 public:
  // `realGrace`: how long a wait really waits for its answer before it
  // counts as timed out.
  explicit FakeWaitClock(std::chrono::milliseconds realGrace = std::chrono::seconds(10),
                         TimePoint start = std::chrono::system_clock::now());

  TimePoint now() override;
  void sleepFor(std::chrono::milliseconds duration) override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
               const std::function<bool()>& ready) override;
  void after(std::chrono::milliseconds duration, platform::dispatch::Work work) override;
  platform::dispatch::ScheduledWorkPtr expireAfter(std::chrono::milliseconds timeout,
                                                   platform::dispatch::Work expired) override;

  void advance(std::chrono::milliseconds by);
  void setRealGrace(std::chrono::milliseconds grace);
  std::vector<std::chrono::milliseconds> sleeps() const;
  // Time-outs of the waits that ran out.
  std::vector<std::chrono::milliseconds> expiredWaits() const;

 private:
  // Shared with the timers still pending, which may outlive the clock.
  struct State {
    std::mutex mu;
    TimePoint now;                                   // guarded by mu
    std::chrono::milliseconds realGrace;             // guarded by mu
    std::vector<std::chrono::milliseconds> sleeps;   // guarded by mu
    std::vector<std::chrono::milliseconds> expired;  // guarded by mu
  };
  const std::shared_ptr<State> state_;
};

}  // namespace corvane::testsupport
