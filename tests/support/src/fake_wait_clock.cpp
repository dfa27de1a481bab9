/*
 * Keeps a fake date in one shared `State`, guarded by its mutex. `now`, `sleepFor` and `advance`
 * read or move that date. `waitFor` really blocks on the caller's condition variable, but only for
 * the real grace; an answer that has not come by then moves the date on by the full time-out.
 * `expireAfter` does the same on the global queue, and its task holds its own `shared_ptr` to the
 * state, so it can still run after the clock is destroyed.
 */
#include "corvane/testsupport/fake_wait_clock.h"

namespace corvane::testsupport {

FakeWaitClock::FakeWaitClock(std::chrono::milliseconds realGrace, TimePoint start)
    : state_(std::make_shared<State>()) {
  state_->now = start;
  state_->realGrace = realGrace;
}

FakeWaitClock::TimePoint FakeWaitClock::now() {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

void FakeWaitClock::sleepFor(std::chrono::milliseconds duration) {
  std::lock_guard lock(state_->mu);
  state_->now += duration;
  state_->sleeps.push_back(duration);
}

bool FakeWaitClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  std::chrono::milliseconds grace;
  {
    // The grace is copied and the state mutex released before blocking, so `now` and the other
    // calls are not stalled for the whole grace.
    std::lock_guard own(state_->mu);
    grace = state_->realGrace;
  }
  // The real wait uses the grace, never `timeout`: with a 30 s time-out and a 10 s grace, it waits
  // 10 s of real time, then moves the date on by 30 s.
  if (cv.wait_for(lock, grace, ready)) return true;
  std::lock_guard own(state_->mu);
  state_->now += timeout;
  state_->expired.push_back(timeout);
  return false;
}

void FakeWaitClock::after(std::chrono::milliseconds duration, platform::dispatch::Work work) {
  // `after` counts as a sleep: the date moves and the duration is recorded in `sleeps`, then the
  // work is queued at once.
  sleepFor(duration);
  platform::dispatch::globalQueue()->async(std::move(work));
}

platform::dispatch::ScheduledWorkPtr FakeWaitClock::expireAfter(std::chrono::milliseconds timeout,
                                                                platform::dispatch::Work expired) {
  std::chrono::milliseconds grace;
  {
    std::lock_guard own(state_->mu);
    grace = state_->realGrace;
  }
  return platform::dispatch::globalQueue()->asyncAfter(
      grace, [state = state_, timeout, expired = std::move(expired)] {
        {
          std::lock_guard own(state->mu);
          state->now += timeout;
          state->expired.push_back(timeout);
        }
        expired();
      });
}

void FakeWaitClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(state_->mu);
  state_->now += by;
}

void FakeWaitClock::setRealGrace(std::chrono::milliseconds grace) {
  std::lock_guard lock(state_->mu);
  state_->realGrace = grace;
}

std::vector<std::chrono::milliseconds> FakeWaitClock::sleeps() const {
  std::lock_guard lock(state_->mu);
  return state_->sleeps;
}

std::vector<std::chrono::milliseconds> FakeWaitClock::expiredWaits() const {
  std::lock_guard lock(state_->mu);
  return state_->expired;
}

}  // namespace corvane::testsupport
