// The clock and sleeper behind the client's waits. The system clock waits for
// real; tests pass a fake whose time moves on at once, so waits of minutes
// take no time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch.h"

namespace corvane::common {

class WaitClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~WaitClock() = default;

  // The current date.
  virtual TimePoint now() = 0;
  // Blocks the calling thread for `duration`.
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
  // With `lock` held on the mutex that guards what `ready` reads: waits on
  // `cv` until `ready()` holds or `timeout` has passed; returns `ready()`.
  virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::chrono::milliseconds timeout, const std::function<bool()>& ready) = 0;

  // The waits above without a waiting thread, for waits that many requests
  // run at once (one per upload under way). The clock must outlive the work
  // it holds; work that keeps a pointer to its clock sees to that.
  //
  // Runs `work` on a global queue once `duration` has passed, as `sleepFor`
  // would. This default sleeps on a worker; the system clock sets a timer.
  virtual void after(std::chrono::milliseconds duration, platform::dispatch::Work work);
  // Runs `expired` on a global queue once `timeout` has passed, unless the
  // returned handle was cancelled before (the answer came): the time-out of
  // `waitFor`. This default times out for real.
  virtual platform::dispatch::ScheduledWorkPtr expireAfter(std::chrono::milliseconds timeout,
                                                           platform::dispatch::Work expired);

  // The real clock, shared.
  static std::shared_ptr<WaitClock> system();
};

using WaitClockPtr = std::shared_ptr<WaitClock>;

}  // namespace corvane::common
