// The clock and sleeper behind the client's blocking waits. The system clock
// waits for real; tests pass a fake whose time moves on at once, so waits of
// minutes take no time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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

  // The real clock, shared.
  static std::shared_ptr<WaitClock> system();
};

using WaitClockPtr = std::shared_ptr<WaitClock>;

}  // namespace corvane::common
