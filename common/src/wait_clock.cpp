/*
 * Provides the real-time WaitClock returned by system() and the base class's default after() and
 * expireAfter(). The default after() runs work on the global queue after calling sleepFor, so a
 * subclass that overrides only sleepFor still controls that delay. The system clock overrides
 * after() to schedule with asyncAfter instead, which does not hold a queue thread while waiting.
 */
#include "corvane/common/wait_clock.h"

#include <thread>

namespace corvane::common {
namespace {

class SystemWaitClock final : public WaitClock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }

  void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  // Returns the predicate's final value, so false means the timeout passed with ready() still
  // false.
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
               const std::function<bool()>& ready) override {
    return cv.wait_for(lock, timeout, ready);
  }

  void after(std::chrono::milliseconds duration, platform::dispatch::Work work) override {
    platform::dispatch::globalQueue()->asyncAfter(duration, std::move(work));
  }
};

}  // namespace

// Captures this, so the clock must outlive the queued work; the queue thread stays blocked in
// sleepFor for the whole duration.
void WaitClock::after(std::chrono::milliseconds duration, platform::dispatch::Work work) {
  platform::dispatch::globalQueue()->async([this, duration, work = std::move(work)] {
    sleepFor(duration);
    work();
  });
}

platform::dispatch::ScheduledWorkPtr WaitClock::expireAfter(std::chrono::milliseconds timeout,
                                                            platform::dispatch::Work expired) {
  return platform::dispatch::globalQueue()->asyncAfter(timeout, std::move(expired));
}

// One shared instance, created on the first call and handed out to every caller.
std::shared_ptr<WaitClock> WaitClock::system() {
  static const auto clock = std::make_shared<SystemWaitClock>();
  return clock;
}

}  // namespace corvane::common
