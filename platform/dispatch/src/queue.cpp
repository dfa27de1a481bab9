#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <queue>
#include <thread>

#include "platform/dispatch.h"
#include "pool.h"

namespace platform::dispatch {
namespace detail {
namespace {

// Worker threads that stay idle this long exit; new ones start on demand.
constexpr auto kIdleExit = std::chrono::seconds(15);
// A runaway bound, far above any legitimate number of blocked workers.
constexpr std::size_t kMaxThreads = 2048;
// How long an idle worker spins before it sleeps, and how many spin at once.
constexpr auto kSpinTime = std::chrono::microseconds(500);
constexpr std::size_t kMaxSpinning = 1;
// Work that finds no idle worker starts a new one at once while the pool has
// fewer than `eager_` threads (two per core, at least 8). Beyond that, a new
// worker starts only for work that has waited kStarved: then the workers are
// blocked or busy with long work. A burst of short work (a thousand files
// copied at once) is taken by the workers there are instead of starting a
// thread per item.
constexpr auto kStarved = std::chrono::milliseconds(2);

// Names the calling thread as `top -H`, `ps -L` and debuggers show it (at
// most 15 characters).
void nameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

class Pool {
 public:
  void submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(Task{std::move(task), std::chrono::steady_clock::now()});
    queued_.store(tasks_.size(), std::memory_order_release);
    // A spinning worker takes it without being woken.
    if (tasks_.size() <= spinning_) return;
    if (tasks_.size() <= spinning_ + idle_ || threads_ >= kMaxThreads) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= eager_) {
      watchLocked();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { workerLoop(); }).detach();
  }

 private:
  struct Task {
    std::function<void()> run;
    std::chrono::steady_clock::time_point queued;
  };

  // Has the watcher look after work that no worker is free to take.
  void watchLocked() {
    if (watching_) return;
    watching_ = true;
    if (!watcherStarted_) {
      watcherStarted_ = true;
      std::thread([this] { watchLoop(); }).detach();
    } else {
      watchCv_.notify_one();
    }
  }

  // While work waits that no idle or spinning worker will take, starts a
  // worker whenever the oldest has waited kStarved, at most one per kStarved.
  void watchLoop() {
    nameThisThread("corvane-watch");
    std::unique_lock lock(mu_);
    for (;;) {
      watchCv_.wait(lock, [this] { return watching_; });
      while (tasks_.size() > spinning_ + idle_ && threads_ < kMaxThreads) {
        const auto waited = std::chrono::steady_clock::now() - tasks_.front().queued;
        if (waited < kStarved) {
          watchCv_.wait_for(lock, kStarved - waited);
          continue;
        }
        ++threads_;
        lock.unlock();
        std::thread([this] { workerLoop(); }).detach();
        lock.lock();
        watchCv_.wait_for(lock, kStarved);
      }
      watching_ = false;
    }
  }

  // A worker that runs out of work stays on its CPU for a moment before it
  // sleeps: work handed over within that moment (the next step of a chain of
  // tasks, each started by the one before) starts at once, where waking a
  // sleeping thread can wait a scheduler time slice on a busy machine. At
  // most kMaxSpinning workers spin at a time. Called and returns with the
  // lock held; `spinning_` counts the worker meanwhile, so a submit that
  // finds enough spinners wakes nobody and the spinner takes the task.
  void spin(std::unique_lock<std::mutex>& lock) {
    ++spinning_;
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    lock.lock();
    --spinning_;
  }

  void workerLoop() {
    nameThisThread("corvane-worker");
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty() && spinning_ < kMaxSpinning) {
        spin(lock);
      }
      if (tasks_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !tasks_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto task = std::move(tasks_.front().run);
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      lock.unlock();
      task();
      task = nullptr;  // release captures outside the lock
      lock.lock();
    }
  }

  const std::size_t eager_ = std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency());
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;     // guarded by mu_
  std::size_t idle_ = 0;       // guarded by mu_
  std::size_t spinning_ = 0;   // guarded by mu_
  // tasks_.size(), changed with mu_ held, read by spinning workers without it.
  std::atomic<std::size_t> queued_{0};
  std::size_t threads_ = 0;    // workers; guarded by mu_
  std::condition_variable watchCv_;
  bool watching_ = false;        // guarded by mu_
  bool watcherStarted_ = false;  // guarded by mu_
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached workers outlive exit
  return *p;
}

class TimerThread {
 public:
  TimerThread() { std::thread([this] { loop(); }).detach(); }

  void schedule(Clock::time_point deadline, std::shared_ptr<TimerTask> task) {
    std::lock_guard lock(mu_);
    if (cancelled_ > kPruneFloor && cancelled_ * 2 > entries_.size()) pruneLocked();
    entries_.push(Entry{deadline, seq_++, std::move(task)});
    cv_.notify_one();
  }

  void noteCancelled() {
    std::lock_guard lock(mu_);
    ++cancelled_;
  }

 private:
  static constexpr std::size_t kPruneFloor = 1024;

  struct Entry {
    Clock::time_point deadline;
    unsigned long long seq;
    std::shared_ptr<TimerTask> task;
    bool operator>(const Entry& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };
  using Heap = std::priority_queue<Entry, std::vector<Entry>, std::greater<>>;

  // Rebuilds the list without the cancelled tasks.
  void pruneLocked() {
    Heap kept;
    while (!entries_.empty()) {
      if (!entries_.top().task->isCancelled()) kept.push(entries_.top());
      entries_.pop();
    }
    entries_.swap(kept);
    cancelled_ = 0;
  }

  void loop() {
    nameThisThread("corvane-timer");
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto deadline = entries_.top().deadline;
      if (Clock::now() < deadline) {
        cv_.wait_until(lock, deadline);
        continue;
      }
      auto task = entries_.top().task;
      entries_.pop();
      if (task->isCancelled() && cancelled_ > 0) --cancelled_;
      lock.unlock();
      task->fire();
      task.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Heap entries_;                    // guarded by mu_
  unsigned long long seq_ = 0;      // guarded by mu_
  std::size_t cancelled_ = 0;       // cancelled tasks still listed; guarded by mu_
};

TimerThread& timerThread() {
  static TimerThread* t = new TimerThread();
  return *t;
}

}  // namespace

void submitToPool(std::function<void()> task) { pool().submit(std::move(task)); }

void scheduleTimer(Clock::time_point deadline, std::shared_ptr<TimerTask> task) {
  timerThread().schedule(deadline, std::move(task));
}

void noteTimerCancelled() { timerThread().noteCancelled(); }

}  // namespace detail

namespace {

thread_local Queue* tCurrentQueue = nullptr;

const std::thread::id kMainThreadId = std::this_thread::get_id();

// Work scheduled for later: listed with the timer thread until its deadline,
// then handed to its queue. Cancelling lets go of the work and the queue at
// once; work already handed on checks the flag again before it runs.
class ScheduledWorkImpl final : public ScheduledWork,
                                public detail::TimerTask,
                                public std::enable_shared_from_this<ScheduledWorkImpl> {
 public:
  ScheduledWorkImpl(QueuePtr queue, Work work) : queue_(std::move(queue)), work_(std::move(work)) {}

  void cancel() override {
    QueuePtr queue;
    Work work;
    bool wasListed;
    {
      std::lock_guard lock(mu_);
      if (cancelled_.load()) return;
      cancelled_.store(true);
      wasListed = !fired_;
      queue = std::move(queue_);
      work = std::move(work_);
    }
    // The work's captures are released here, outside the lock.
    if (wasListed) detail::noteTimerCancelled();
  }

  bool isCancelled() const override { return cancelled_.load(); }

  void fire() override {
    QueuePtr queue;
    Work work;
    {
      std::lock_guard lock(mu_);
      if (cancelled_.load()) return;
      fired_ = true;
      queue = std::move(queue_);
      work = std::move(work_);
    }
    queue->async([self = shared_from_this(), work = std::move(work)] {
      if (!self->isCancelled()) work();
    });
  }

 private:
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  bool fired_ = false;  // guarded by mu_
  QueuePtr queue_;      // guarded by mu_
  Work work_;           // guarded by mu_
};

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label) : Queue(std::move(label), true) {}

  void async(Work work) override {
    std::unique_lock lock(mu_);
    items_.push_back(std::move(work));
    if (scheduled_) return;
    scheduled_ = true;
    lock.unlock();
    scheduleDrain();
  }

  // Holds the queue (as a drain does) while the work runs here; what was
  // queued meanwhile runs after it.
  bool tryRunHere(const Work& work) override {
    {
      std::lock_guard lock(mu_);
      if (scheduled_) return false;
      scheduled_ = true;
    }
    runItem(work);
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) {
        scheduled_ = false;
        return true;
      }
    }
    scheduleDrain();
    return true;
  }

 private:
  // Runs a batch of items on one pool thread, then hands the rest to a fresh
  // task so one busy serial queue cannot hold a worker for ever.
  void scheduleDrain() {
    auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
    detail::submitToPool([self] { self->drain(); });
  }

  void drain() {
    constexpr int kBatch = 64;
    for (int i = 0; i < kBatch; ++i) {
      Work work;
      {
        std::lock_guard lock(mu_);
        if (items_.empty()) {
          scheduled_ = false;
          return;
        }
        work = std::move(items_.front());
        items_.pop_front();
      }
      runItem(work);
    }
    scheduleDrain();
  }

  std::mutex mu_;
  std::deque<Work> items_;  // guarded by mu_
  bool scheduled_ = false;  // guarded by mu_
};

class ConcurrentQueue final : public Queue {
 public:
  explicit ConcurrentQueue(std::string label) : Queue(std::move(label), false) {}

  void async(Work work) override {
    auto self = std::static_pointer_cast<ConcurrentQueue>(shared_from_this());
    detail::submitToPool([self, work = std::move(work)] { self->runItem(work); });
  }

  bool tryRunHere(const Work& work) override {
    runItem(work);
    return true;
  }
};

class MainQueueImpl final : public Queue {
 public:
  MainQueueImpl() : Queue("com.corvane.main-thread", true) {}

  void async(Work work) override {
    std::function<void()> wakeup;
    {
      std::lock_guard lock(mu_);
      bool wasEmpty = items_.empty();
      items_.push_back(std::move(work));
      cv_.notify_all();
      if (wasEmpty) wakeup = wakeup_;
    }
    if (wakeup) wakeup();
  }

  void setWakeup(std::function<void()> wakeup) {
    bool pending;
    {
      std::lock_guard lock(mu_);
      wakeup_ = std::move(wakeup);
      pending = !items_.empty() && wakeup_;
      if (pending) wakeup = wakeup_;
    }
    if (pending) wakeup();
  }

  std::size_t drain() {
    std::size_t available;
    {
      std::lock_guard lock(mu_);
      available = items_.size();
    }
    std::size_t ran = 0;
    while (ran < available) {
      Work work;
      {
        std::lock_guard lock(mu_);
        if (items_.empty()) break;
        work = std::move(items_.front());
        items_.pop_front();
      }
      runItem(work);
      ++ran;
    }
    // Items posted while draining found the queue non-empty and woke no one:
    // ask for another drain so they are not stranded.
    std::function<void()> wakeup;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) wakeup = wakeup_;
    }
    if (wakeup) wakeup();
    return ran;
  }

  bool runUntil(const std::function<bool()>& done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    // Conditions can turn true without anything being posted here, so the
    // wait is sliced and the condition looked at again between slices.
    constexpr auto kSlice = std::chrono::milliseconds(5);
    for (;;) {
      if (done()) return true;
      Work work;
      {
        std::unique_lock lock(mu_);
        if (items_.empty()) {
          auto now = Clock::now();
          if (now >= deadline) return done();
          cv_.wait_until(lock, std::min(deadline, now + kSlice), [this] { return !items_.empty(); });
          if (items_.empty()) continue;
        }
        work = std::move(items_.front());
        items_.pop_front();
      }
      runItem(work);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> items_;        // guarded by mu_
  std::function<void()> wakeup_;  // guarded by mu_
};

MainQueueImpl& mainQueueImpl() {
  static auto* q = new std::shared_ptr<MainQueueImpl>(std::make_shared<MainQueueImpl>());
  return **q;
}

}  // namespace

void Queue::runItem(const Work& work) {
  Queue* previous = tCurrentQueue;
  tCurrentQueue = this;
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch: work on queue \"%s\" threw: %s\n", label_.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "dispatch: work on queue \"%s\" threw an unknown exception\n", label_.c_str());
  }
  tCurrentQueue = previous;
}

bool Queue::tryRunHere(const Work&) { return false; }

bool Queue::isCurrent() const { return tCurrentQueue == this; }

Queue* Queue::current() { return tCurrentQueue; }

void Queue::sync(const Work& work) {
  if (isCurrent()) {
    work();
    return;
  }
  Semaphore done;
  async([&] {
    // Signal even when the work throws: runItem logs and swallows it.
    struct Signal {
      Semaphore& s;
      ~Signal() { s.signal(); }
    } signal{done};
    work();
  });
  done.wait();
}

ScheduledWorkPtr Queue::asyncAfter(Clock::duration delay, Work work) {
  auto scheduled = std::make_shared<ScheduledWorkImpl>(shared_from_this(), std::move(work));
  detail::scheduleTimer(Clock::now() + delay, scheduled);
  return scheduled;
}

QueuePtr makeSerialQueue(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

QueuePtr makeConcurrentQueue(std::string label) { return std::make_shared<ConcurrentQueue>(std::move(label)); }

QueuePtr globalQueue(QoS qos) {
  static const auto* queues = new std::vector<QueuePtr>{
      makeConcurrentQueue("com.corvane.root.background-qos"),
      makeConcurrentQueue("com.corvane.root.utility-qos"),
      makeConcurrentQueue("com.corvane.root.default-qos"),
      makeConcurrentQueue("com.corvane.root.user-initiated-qos"),
      makeConcurrentQueue("com.corvane.root.user-interactive-qos"),
  };
  return (*queues)[static_cast<std::size_t>(qos)];
}

QueuePtr mainQueue() { return mainQueueImpl().shared_from_this(); }

bool isMainThread() { return std::this_thread::get_id() == kMainThreadId; }

std::size_t drainMainQueue() { return mainQueueImpl().drain(); }

bool runMainQueueUntil(const std::function<bool()>& done, Clock::duration timeout) {
  return mainQueueImpl().runUntil(done, timeout);
}

void setMainQueueWakeup(std::function<void()> wakeup) { mainQueueImpl().setWakeup(std::move(wakeup)); }

}  // namespace platform::dispatch
