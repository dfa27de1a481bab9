// The elastic worker pool behind every queue but the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform::dispatch::detail {

// Runs `task` on a pool thread. Starts a new thread when no idle one can take
// it (beyond a few threads per core, once it has waited a moment), so tasks
// that block waiting for other tasks never starve the pool.
void submitToPool(std::function<void()> task);

// Something the timer thread fires once its deadline has passed. `fire` runs
// on the timer thread and must only hand work on, never run it.
class TimerTask {
 public:
  virtual ~TimerTask() = default;
  virtual void fire() = 0;
  virtual bool isCancelled() const = 0;
};

void scheduleTimer(std::chrono::steady_clock::time_point deadline, std::shared_ptr<TimerTask> task);

// A scheduled task was cancelled before it fired. Cancelled tasks are dropped
// from the timer's list once they make up most of it, so code that keeps
// rescheduling (a keep-alive reset on every send) does not pile them up.
void noteTimerCancelled();

}  // namespace platform::dispatch::detail
