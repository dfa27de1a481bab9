#include "corvane/testsupport/fake_wait_clock.h"

namespace corvane::testsupport {

FakeWaitClock::FakeWaitClock(std::chrono::milliseconds realGrace, TimePoint start)
    : now_(start), realGrace_(realGrace) {}

FakeWaitClock::TimePoint FakeWaitClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeWaitClock::sleepFor(std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  now_ += duration;
  sleeps_.push_back(duration);
}

bool FakeWaitClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  std::chrono::milliseconds grace;
  {
    std::lock_guard own(mu_);
    grace = realGrace_;
  }
  if (cv.wait_for(lock, grace, ready)) return true;
  std::lock_guard own(mu_);
  now_ += timeout;
  expired_.push_back(timeout);
  return false;
}

platform::dispatch::ScheduledWorkPtr FakeWaitClock::expireAfter(std::chrono::milliseconds timeout,
                                                                platform::dispatch::Work expired) {
  std::chrono::milliseconds grace;
  {
    std::lock_guard own(mu_);
    grace = realGrace_;
  }
  return platform::dispatch::globalQueue()->asyncAfter(grace, [this, timeout, expired = std::move(expired)] {
    {
      std::lock_guard own(mu_);
      now_ += timeout;
      expired_.push_back(timeout);
    }
    expired();
  });
}

void FakeWaitClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mu_);
  now_ += by;
}

void FakeWaitClock::setRealGrace(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu_);
  realGrace_ = grace;
}

std::vector<std::chrono::milliseconds> FakeWaitClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::vector<std::chrono::milliseconds> FakeWaitClock::expiredWaits() const {
  std::lock_guard lock(mu_);
  return expired_;
}

}  // namespace corvane::testsupport
