// One answer that a blocking member waits for while it is produced on the
// REST client's queue. The answer may come before the wait begins (it is
// kept), after a timed wait gave up (it is dropped, the state stays alive in
// the completion), or never. While a wait runs on a thread of an operation
// queue, that thread's slot is handed back to the queue, so waiters called
// from the client's own queue cannot take every slot its answers need.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "corvane/common/wait_clock.h"
#include "platform/dispatch.h"

namespace corvane::common::detail {

template <class T>
class PendingAnswer {
 public:
  static std::shared_ptr<PendingAnswer> make() { return std::make_shared<PendingAnswer>(); }

  // Keeps the first answer and wakes the waiter.
  void deliver(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }

  // Waits with no time limit.
  T wait() {
    platform::dispatch::OperationQueue::BlockedScope blocked;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

  // Waits at most `timeout` on `clock`; nothing when no answer came in time.
  std::optional<T> waitFor(WaitClock& clock, std::chrono::milliseconds timeout) {
    platform::dispatch::OperationQueue::BlockedScope blocked;
    std::unique_lock lock(mu_);
    if (!clock.waitFor(lock, cv_, timeout, [this] { return value_.has_value(); })) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;  // guarded by mu_
};

}  // namespace corvane::common::detail
