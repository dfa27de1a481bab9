// Dispatch queues, groups, semaphores and operation queues.
//
// Work runs on an elastic pool of worker threads: when every worker is busy
// (for example blocked in a wait) a new one is started, at once up to two per
// core and beyond that once work has waited 2 ms, so work that blocks on an
// answer delivered by other work on the pool cannot starve it, and a burst of
// short work does not start a thread per item. Serial
// queues run one item at a time, in submission order. The main queue is not
// run by the pool: whoever owns the main thread pumps it (a test pump, or the
// Qt event loop through `setMainQueueWakeup`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::dispatch {

using Work = std::function<void()>;
using Clock = std::chrono::steady_clock;

// Quality-of-service classes of the global concurrent queues.
enum class QoS { background, utility, defaultClass, userInitiated, userInteractive };

// Handle of work scheduled with `asyncAfter`; cancelling prevents a run that
// has not started yet.
class ScheduledWork {
 public:
  virtual ~ScheduledWork() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};
using ScheduledWorkPtr = std::shared_ptr<ScheduledWork>;

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  virtual ~Queue() = default;

  // Schedules work and returns at once.
  virtual void async(Work work) = 0;

  // Runs work on the queue and waits until it has finished. Called from work
  // already running on this queue, the work runs inline instead of
  // deadlocking.
  void sync(const Work& work);

  // Schedules work once `delay` has passed.
  ScheduledWorkPtr asyncAfter(Clock::duration delay, Work work);

  // Runs work on the calling thread as an item of this queue, when the queue
  // could start it at once anyway (a free slot, nothing queued before it), and
  // answers true; otherwise false, and the work is the caller's to schedule.
  // Saves waking a worker for work whose caller is about to be free.
  virtual bool tryRunHere(const Work& work);

  const std::string& label() const { return label_; }
  bool isSerial() const { return serial_; }

  // True while the calling thread runs work of this queue.
  bool isCurrent() const;

  // The queue whose work the calling thread is running, or null.
  static Queue* current();

 protected:
  Queue(std::string label, bool serial) : label_(std::move(label)), serial_(serial) {}
  // Runs one item with `current()` set to this queue.
  void runItem(const Work& work);

 private:
  std::string label_;
  bool serial_;
};
using QueuePtr = std::shared_ptr<Queue>;

// A new serial queue with the given label.
QueuePtr makeSerialQueue(std::string label);

// A new concurrent queue with the given label (work starts as soon as it is
// submitted).
QueuePtr makeConcurrentQueue(std::string label);

// The process-wide concurrent queue of a quality-of-service class.
QueuePtr globalQueue(QoS qos = QoS::defaultClass);

// The main queue: serial, run only by the thread that pumps it.
QueuePtr mainQueue();

// True on the process's main thread (the thread that ran static
// initialisation, i.e. the one that entered main()).
bool isMainThread();

// Runs every item currently on the main queue, then returns how many ran.
// Call on the main thread.
std::size_t drainMainQueue();

// Pumps the main queue until `done()` holds or `timeout` passes; returns
// whether `done()` held. Call on the main thread.
bool runMainQueueUntil(const std::function<bool()>& done, Clock::duration timeout);

// Called (from any thread) whenever work is added to an empty main queue, so
// an event loop can schedule a `drainMainQueue()`. Pass an empty function to
// go back to plain pumping.
void setMainQueueWakeup(std::function<void()> wakeup);

// Counting semaphore. A `signal()` that comes before `wait()` is never lost.
class Semaphore {
 public:
  explicit Semaphore(long initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  // Returns true when the semaphore was taken, false on time-out.
  bool waitFor(Clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_;  // guarded by mu_
};

// Group of outstanding work: enter/leave pairs, notification when empty.
class Group : public std::enable_shared_from_this<Group> {
 public:
  static std::shared_ptr<Group> make() { return std::shared_ptr<Group>(new Group()); }

  void enter();
  void leave();
  // Runs `work` on `queue` once the group is empty (at once if it is now).
  void notify(const QueuePtr& queue, Work work);
  void wait();
  // Returns true when the group became empty, false on time-out.
  bool waitFor(Clock::duration timeout);
  // Submits work to `queue` as a member of this group.
  void async(const QueuePtr& queue, Work work);

 private:
  Group() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;                                      // guarded by mu_
  std::vector<std::pair<QueuePtr, Work>> notifiers_;  // guarded by mu_
};
using GroupPtr = std::shared_ptr<Group>;

// Queue of operations that run concurrently up to a limit, in submission
// order of starting. It is itself a Queue, so completions can target it.
class OperationQueue : public Queue {
 public:
  static constexpr int kDefaultMaxConcurrent = -1;  // no limit

  static std::shared_ptr<OperationQueue> make(std::string name, int maxConcurrent = kDefaultMaxConcurrent);
  ~OperationQueue() override;

  void async(Work work) override;
  bool tryRunHere(const Work& work) override;
  void addOperation(Work work) { async(std::move(work)); }

  void setMaxConcurrentOperationCount(int maxConcurrent);
  int maxConcurrentOperationCount() const;
  // Operations queued or running.
  std::size_t operationCount() const;
  // Drops every operation that has not started yet.
  void cancelAllOperations();
  void waitUntilAllOperationsAreFinished();

  // The operation queue whose operation the calling thread runs, or null.
  static OperationQueue* currentQueue();

  // Marks the calling operation as blocked in a wait while the scope lives:
  // it stops counting against its queue's limit, so the operations that
  // deliver what it waits for can still start when every slot is taken by
  // such waiters. Does nothing on a thread that runs no operation, or inside
  // another scope of the same queue on the same thread.
  class BlockedScope {
   public:
    BlockedScope();
    ~BlockedScope();
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;

   private:
    std::shared_ptr<OperationQueue> queue_;  // null when this scope handed nothing back
    const OperationQueue* previous_ = nullptr;
  };

 private:
  OperationQueue(std::string name, int maxConcurrent);
  void startReadyLocked();
  struct State;
  std::shared_ptr<State> state_;
};
using OperationQueuePtr = std::shared_ptr<OperationQueue>;

}  // namespace platform::dispatch
