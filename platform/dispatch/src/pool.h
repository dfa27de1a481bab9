// The elastic worker pool behind every queue but the main queue.
#pragma once

#include <chrono>
#include <functional>

namespace platform::dispatch::detail {

// Runs `task` on a pool thread. Starts a new thread when no idle one can take
// it, so tasks that block waiting for other tasks never starve the pool.
void submitToPool(std::function<void()> task);

// Runs `task` once `deadline` has passed, on the timer thread (which must only
// hand work on, never run it).
void scheduleTimer(std::chrono::steady_clock::time_point deadline, std::function<void()> task);

}  // namespace platform::dispatch::detail
