/*
 * A counting semaphore and a group that counts work in flight, each guarded by its own mutex and
 * condition variable. Group::enter and leave move the count. Waiters block until the count reaches
 * zero, and notify() holds work until it does. Group::async pairs enter with a leave run by a
 * destructor, so the leave happens even when the work throws.
 */
#include "platform/dispatch.h"

namespace platform::dispatch {

void Semaphore::signal() {
  std::lock_guard lock(mu_);
  ++count_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitFor(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void Group::enter() {
  std::lock_guard lock(mu_);
  ++count_;
}

void Group::leave() {
  std::vector<std::pair<QueuePtr, Work>> ready;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return;  // unbalanced leave: ignore rather than underflow
    if (--count_ != 0) return;
    ready.swap(notifiers_);
    cv_.notify_all();
  }
  // Notifiers are posted after the lock is released, so no queue is called with mu_ held.
  for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void Group::notify(const QueuePtr& queue, Work work) {
  {
    std::lock_guard lock(mu_);
    if (count_ != 0) {
      notifiers_.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

void Group::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool Group::waitFor(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

void Group::async(const QueuePtr& queue, Work work) {
  enter();
  // The group must be owned by a shared_ptr; self keeps it alive until the queued work has left.
  auto self = shared_from_this();
  queue->async([self, work = std::move(work)] {
    struct Leave {
      Group& g;
      ~Leave() { g.leave(); }
    } leave{*self};
    work();
  });
}

}  // namespace platform::dispatch
