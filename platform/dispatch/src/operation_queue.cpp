/*
 * Runs submitted work on the shared pool with a cap on how many items run at once. Work waits in a
 * pending deque guarded by one mutex; startReadyLocked hands items to the pool, in order, while
 * running minus blocked stays under the limit, where a negative limit means none. Each finished
 * operation decrements running, starts more, and wakes idle waiters once nothing is running or
 * pending. A BlockedScope raises blocked, so a waiting operation frees its slot for the ones it
 * depends on.
 */
#include <deque>

#include "platform/dispatch.h"
#include "pool.h"

namespace platform::dispatch {

struct OperationQueue::State {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<Work> pending;  // guarded by mu
  int running = 0;           // guarded by mu
  int blocked = 0;           // running operations inside a BlockedScope; guarded by mu
  int maxConcurrent;         // guarded by mu
};

std::shared_ptr<OperationQueue> OperationQueue::make(std::string name, int maxConcurrent) {
  return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name), maxConcurrent));
}

OperationQueue::OperationQueue(std::string name, int maxConcurrent)
    : Queue(std::move(name), maxConcurrent == 1), state_(std::make_shared<State>()) {
  state_->maxConcurrent = maxConcurrent;
}

OperationQueue::~OperationQueue() = default;

void OperationQueue::async(Work work) {
  std::lock_guard lock(state_->mu);
  state_->pending.push_back(std::move(work));
  startReadyLocked();
}

bool OperationQueue::tryRunHere(const Work& work) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // Refuses when anything is pending, so order is kept, or when no slot is free. With limit 2,
    // running 3 and blocked 1, 3 - 1 = 2 >= 2 gives false.
    if (!s.pending.empty() || (s.maxConcurrent >= 0 && s.running - s.blocked >= s.maxConcurrent)) return false;
    ++s.running;
  }
  auto self = std::static_pointer_cast<OperationQueue>(shared_from_this());  // alive until the slot is back
  runItem(work);
  std::lock_guard lock(s.mu);
  --s.running;
  startReadyLocked();
  if (s.running == 0 && s.pending.empty()) s.idle.notify_all();
  return true;
}

void OperationQueue::startReadyLocked() {
  auto& s = *state_;
  // With limit 2, running 2 and blocked 1, 2 - 1 = 1 < 2, so one more starts and running becomes
  // 3.
  while (!s.pending.empty() && (s.maxConcurrent < 0 || s.running - s.blocked < s.maxConcurrent)) {
    Work work = std::move(s.pending.front());
    s.pending.pop_front();
    ++s.running;
    // Each started operation keeps the queue alive until it has finished.
    auto self = std::static_pointer_cast<OperationQueue>(shared_from_this());
    detail::submitToPool([self, work = std::move(work)] {
      self->runItem(work);
      std::lock_guard lock(self->state_->mu);
      --self->state_->running;
      self->startReadyLocked();
      if (self->state_->running == 0 && self->state_->pending.empty()) self->state_->idle.notify_all();
    });
  }
}

void OperationQueue::setMaxConcurrentOperationCount(int maxConcurrent) {
  std::lock_guard lock(state_->mu);
  state_->maxConcurrent = maxConcurrent;
  // Raising the limit starts waiting work at once; lowering it stops nothing already running.
  startReadyLocked();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(state_->mu);
  return state_->maxConcurrent;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(state_->mu);
  // Blocked operations are still included, since they stay counted in running.
  return state_->pending.size() + static_cast<std::size_t>(state_->running);
}

void OperationQueue::cancelAllOperations() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(state_->mu);
    // Swapping moves the dropped work into a local, so it is destroyed after the lock is released.
    dropped.swap(state_->pending);
    if (state_->running == 0) state_->idle.notify_all();
  }
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [this] { return state_->running == 0 && state_->pending.empty(); });
}

namespace {
// The operation whose slot the calling thread has handed back, if any: a
// scope inside another on the same thread must not hand it back twice.
thread_local const OperationQueue* tBlockedIn = nullptr;
}  // namespace

// Does nothing outside an operation, or when this thread already holds a scope for the same queue.
// The previous value is saved so scopes for different queues can nest.
OperationQueue::BlockedScope::BlockedScope() {
  OperationQueue* current = currentQueue();
  if (current == nullptr || tBlockedIn == current) return;
  previous_ = tBlockedIn;
  tBlockedIn = current;
  queue_ = std::static_pointer_cast<OperationQueue>(current->shared_from_this());
  std::lock_guard lock(queue_->state_->mu);
  ++queue_->state_->blocked;
  // The freed slot may let pending work start at once.
  queue_->startReadyLocked();
}

OperationQueue::BlockedScope::~BlockedScope() {
  if (!queue_) return;
  tBlockedIn = previous_;
  std::lock_guard lock(queue_->state_->mu);
  --queue_->state_->blocked;
}

// Null as well when the current queue is not an operation queue.
OperationQueue* OperationQueue::currentQueue() { return dynamic_cast<OperationQueue*>(Queue::current()); }

}  // namespace platform::dispatch
