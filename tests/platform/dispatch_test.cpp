#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"

using namespace platform::dispatch;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsItemsInOrderOneAtATime) {
  auto queue = makeSerialQueue("test.serial");
  std::vector<int> seen;  // touched only by the queue's work
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Semaphore done;
  constexpr int kItems = 500;
  for (int i = 0; i < kItems; ++i) {
    queue->async([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      inside.fetch_sub(1);
      if (i == kItems - 1) done.signal();
    });
  }
  ASSERT_TRUE(done.waitFor(10s));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, SyncWaitsForEarlierWorkAndIsReentrant) {
  auto queue = makeSerialQueue("test.sync");
  std::atomic<bool> earlierDone{false};
  queue->async([&] {
    std::this_thread::sleep_for(20ms);
    earlierDone = true;
  });
  bool sawEarlier = false;
  bool nestedRan = false;
  queue->sync([&] {
    sawEarlier = earlierDone.load();
    EXPECT_TRUE(queue->isCurrent());
    queue->sync([&] { nestedRan = true; });  // inline, no deadlock
  });
  EXPECT_TRUE(sawEarlier);
  EXPECT_TRUE(nestedRan);
  EXPECT_FALSE(queue->isCurrent());
}

TEST(Queue, AsyncAfterRunsLaterAndCanBeCancelled) {
  auto queue = makeSerialQueue("test.after");
  Semaphore ran;
  std::atomic<bool> cancelledRan{false};
  // The queue runs nothing before the cancel: the cancelled work is stopped
  // whether it was still listed then or already handed to the queue (this
  // thread may be held up past its deadline on a loaded machine).
  Semaphore cancelDone;
  queue->async([&] { cancelDone.wait(); });
  auto start = Clock::now();
  auto cancelled = queue->asyncAfter(30ms, [&] { cancelledRan = true; });
  queue->asyncAfter(60ms, [&] { ran.signal(); });
  cancelled->cancel();
  cancelDone.signal();
  ASSERT_TRUE(ran.waitFor(5s));
  EXPECT_GE(Clock::now() - start, 60ms);
  EXPECT_FALSE(cancelledRan);
}

TEST(Queue, CancellingScheduledWorkReleasesItAtOnce) {
  // A keep-alive that is reset on every send schedules and cancels work over
  // and over: what the cancelled work holds must not wait for its deadline.
  auto queue = makeSerialQueue("test.after.cancel");
  auto payload = std::make_shared<int>(42);
  std::weak_ptr<int> watch = payload;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5000; ++i) {
    auto handle = queue->asyncAfter(1h, [payload, &ran] { ran.fetch_add(*payload); });
    handle->cancel();
    handle->cancel();  // a second cancel changes nothing
    EXPECT_TRUE(handle->isCancelled());
  }
  payload.reset();
  EXPECT_TRUE(watch.expired());

  // Work scheduled after many cancellations still runs, in deadline order.
  // Each deadline is taken during its call: the second is the earlier one
  // unless this thread was held up 30ms between the calls (a loaded machine),
  // when either order is right.
  std::vector<int> order;  // touched by the queue's work only, until both ran
  std::atomic<int> finished{0};
  Semaphore done;
  const auto before = Clock::now();
  queue->asyncAfter(40ms, [&] {
    order.push_back(2);
    if (++finished == 2) done.signal();
  });
  queue->asyncAfter(10ms, [&] {
    order.push_back(1);
    if (++finished == 2) done.signal();
  });
  const bool secondDeadlineFirst = Clock::now() - before < 30ms;
  ASSERT_TRUE(done.waitFor(5s));
  if (secondDeadlineFirst) {
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  } else {
    EXPECT_EQ(std::set<int>(order.begin(), order.end()), (std::set<int>{1, 2}));
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(GlobalQueue, BlockedWorkersDoNotStarveThePool) {
  // Many items block until one submitted last runs: the pool must grow.
  constexpr int kBlocked = 200;
  Semaphore release;
  Semaphore finished;
  for (int i = 0; i < kBlocked; ++i) {
    globalQueue()->async([&] {
      release.wait();
      finished.signal();
    });
  }
  globalQueue(QoS::utility)->async([&] {
    for (int i = 0; i < kBlocked; ++i) release.signal();
  });
  for (int i = 0; i < kBlocked; ++i) ASSERT_TRUE(finished.waitFor(10s));
}

// The threads of this process.
long threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(GlobalQueue, ABurstOfShortWorkDoesNotStartAThreadPerItem) {
  // Two thousand short items submitted at once (as when a thousand files are
  // copied in): the workers there are take them in turn. A thread for each
  // item that finds the workers busy would be hundreds of threads; the pool
  // may grow by two per core at once, and by one per 2 ms of waiting beyond
  // that (a few, more on a loaded machine).
  constexpr int kItems = 2000;
  const long eager = std::max(8L, 2L * static_cast<long>(std::thread::hardware_concurrency()));
  const long before = threadCount();
  ASSERT_GT(before, 0);
  std::atomic<long> peak{0};
  Semaphore done;
  for (int i = 0; i < kItems; ++i) {
    globalQueue()->async([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (std::chrono::steady_clock::now() < until) {
      }
      long now = threadCount();
      for (long seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      done.signal();
    });
  }
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(done.waitFor(30s));
  EXPECT_LT(peak.load() - before, eager + 50) << "threads before: " << before << ", at most: " << peak.load();
}

TEST(GlobalQueue, WorkSubmittedWhileWorkersGoIdleAlwaysRuns) {
  // Workers that run out of work spin for a moment and then sleep; work may
  // come at any point of that. Chains of work, each step submitted by the
  // step before, run while single items come from outside, then single items
  // come one at a time after pauses of different lengths, so each finds the
  // workers busy, spinning or asleep. No item may be left waiting: a worker
  // left asleep beside waiting work would only look again when its idle time
  // runs out (15 s), where a healthy run takes well under a second.
  constexpr int kChains = 4;
  constexpr int kSteps = 2000;
  constexpr int kSingles = 200;
  Semaphore chainsDone;
  Semaphore singleDone;
  std::function<void(int)> step = [&](int left) {
    if (left == 0) return chainsDone.signal();
    globalQueue()->async([&step, left] { step(left - 1); });
  };
  for (int c = 0; c < kChains; ++c) step(kSteps);
  for (int i = 0; i < kSingles; ++i) {
    if (i >= kSingles / 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 8 * 250));
    globalQueue(QoS::utility)->async([&] { singleDone.signal(); });
    ASSERT_TRUE(singleDone.waitFor(10s)) << "item " << i;
  }
  for (int c = 0; c < kChains; ++c) ASSERT_TRUE(chainsDone.waitFor(10s));
}

// A queue runs work on the calling thread only when it could start it at
// once anyway; work queued meanwhile waits its turn behind it.
TEST(Queue, TryRunHereOnlyWhenTheQueueIsFree) {
  const std::vector<std::pair<const char*, std::function<QueuePtr()>>> kinds = {
      {"serial", [] { return makeSerialQueue("test.here.serial"); }},
      {"operations of one", [] { return QueuePtr(OperationQueue::make("test.here.ops", 1)); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    auto queue = make();
    const auto caller = std::this_thread::get_id();

    // Free: runs here, as an item of the queue; work it queues runs after it.
    std::vector<std::string> order;  // touched by the queue's items only
    std::thread::id ranOn;
    bool wasCurrent = false;
    Semaphore afterDone;
    ASSERT_TRUE(queue->tryRunHere([&] {
      ranOn = std::this_thread::get_id();
      wasCurrent = queue->isCurrent();
      queue->async([&] {
        order.push_back("after");
        afterDone.signal();
      });
      std::this_thread::sleep_for(20ms);  // room for the queued item to overlap, were it let
      order.push_back("here");
    }));
    EXPECT_EQ(ranOn, caller);
    EXPECT_TRUE(wasCurrent);
    EXPECT_FALSE(queue->isCurrent());
    ASSERT_TRUE(afterDone.waitFor(10s));
    EXPECT_EQ(order, (std::vector<std::string>{"here", "after"}));

    // Busy: the work is left to the caller, and does not run.
    Semaphore started, release, finished;
    queue->async([&] {
      started.signal();
      release.wait();
      finished.signal();
    });
    ASSERT_TRUE(started.waitFor(10s));
    bool ran = false;
    EXPECT_FALSE(queue->tryRunHere([&] { ran = true; }));
    EXPECT_FALSE(ran);
    release.signal();
    ASSERT_TRUE(finished.waitFor(10s));
  }
  // A concurrent queue always has room.
  bool ran = false;
  EXPECT_TRUE(globalQueue()->tryRunHere([&] { ran = globalQueue()->isCurrent(); }));
  EXPECT_TRUE(ran);
}

TEST(Semaphore, SignalBeforeWaitIsNotLost) {
  Semaphore s;
  std::thread t([&] { s.signal(); });
  t.join();
  EXPECT_TRUE(s.waitFor(0ms));
  EXPECT_FALSE(s.waitFor(10ms));
}

TEST(Group, NotifyAndWaitAfterAllLeave) {
  auto group = Group::make();
  auto queue = makeSerialQueue("test.group");
  std::atomic<int> count{0};
  for (int i = 0; i < 10; ++i) group->async(globalQueue(), [&] { count.fetch_add(1); });
  Semaphore notified;
  int countAtNotify = -1;
  group->notify(queue, [&] {
    countAtNotify = count.load();
    notified.signal();
  });
  ASSERT_TRUE(group->waitFor(5s));
  ASSERT_TRUE(notified.waitFor(5s));
  EXPECT_EQ(countAtNotify, 10);

  group->enter();
  EXPECT_FALSE(group->waitFor(10ms));
  group->leave();
  EXPECT_TRUE(group->waitFor(0ms));
}

TEST(OperationQueue, NeverRunsMoreThanItsLimit) {
  for (int limit : {1, 3, 10}) {
    auto queue = OperationQueue::make("test.ops", limit);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    for (int i = 0; i < 60; ++i) {
      queue->addOperation([&] {
        int now = running.fetch_add(1) + 1;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        EXPECT_EQ(OperationQueue::currentQueue(), queue.get());
        std::this_thread::sleep_for(1ms);
        running.fetch_sub(1);
      });
    }
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue->operationCount(), 0u);
    EXPECT_LE(peak.load(), limit) << "limit " << limit;
    if (limit > 1) {
      EXPECT_GT(peak.load(), 1) << "limit " << limit;
    }
  }
}

TEST(OperationQueue, BlockingWaitInsideAnOperationGetsAnswerFromSameQueue) {
  // An operation waits for an answer delivered by a later operation of the
  // same queue, as the REST client's blocking calls do.
  auto queue = OperationQueue::make("test.ops.nested", 64);
  constexpr int kWaiters = 16;
  Semaphore allDone;
  std::atomic<int> answered{0};
  for (int i = 0; i < kWaiters; ++i) {
    queue->addOperation([&] {
      auto answer = std::make_shared<Semaphore>();
      queue->addOperation([answer] { answer->signal(); });
      if (answer->waitFor(10s)) answered.fetch_add(1);
      allDone.signal();
    });
  }
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(allDone.waitFor(20s));
  EXPECT_EQ(answered.load(), kWaiters);
  queue->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, WaitersInABlockedScopeDoNotExhaustTheLimit) {
  // Every slot of the queue is taken by an operation that waits for an
  // answer which only a later operation of the same queue delivers.
  constexpr int kLimit = 4;
  constexpr int kWaiters = 12;
  auto queue = OperationQueue::make("test.ops.blocked", kLimit);
  Semaphore allDone;
  std::atomic<int> answered{0};
  std::atomic<int> unblockedRunning{0};
  std::atomic<int> unblockedPeak{0};
  for (int i = 0; i < kWaiters; ++i) {
    queue->addOperation([&] {
      auto answer = std::make_shared<Semaphore>();
      queue->addOperation([answer, &unblockedRunning, &unblockedPeak] {
        int now = unblockedRunning.fetch_add(1) + 1;
        int seen = unblockedPeak.load();
        while (now > seen && !unblockedPeak.compare_exchange_weak(seen, now)) {
        }
        answer->signal();
        unblockedRunning.fetch_sub(1);
      });
      {
        OperationQueue::BlockedScope blocked;
        if (answer->waitFor(10s)) answered.fetch_add(1);
      }
      allDone.signal();
    });
  }
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(allDone.waitFor(20s));
  EXPECT_EQ(answered.load(), kWaiters);
  EXPECT_LE(unblockedPeak.load(), kLimit);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueue, BlockedScopeOutsideAnOperationChangesNothing) {
  auto queue = OperationQueue::make("test.ops.outside", 1);
  { OperationQueue::BlockedScope blocked; }
  Semaphore first, release;
  std::atomic<bool> secondStarted{false};
  queue->addOperation([&] {
    first.signal();
    release.wait();
  });
  queue->addOperation([&] { secondStarted = true; });
  ASSERT_TRUE(first.waitFor(5s));
  {
    OperationQueue::BlockedScope blocked;  // on the test thread: no slot is freed
    EXPECT_FALSE(secondStarted.load());
  }
  EXPECT_EQ(queue->operationCount(), 2u);
  release.signal();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(secondStarted.load());
}

TEST(OperationQueue, NestedBlockedScopesHandBackOneSlot) {
  // A wait inside another wait of the same operation frees its slot once:
  // with a limit of 1, exactly one more operation may start.
  auto queue = OperationQueue::make("test.ops.nested-scopes", 1);
  Semaphore blockedInside, secondStarted, release;
  std::atomic<bool> thirdStarted{false};
  queue->addOperation([&] {
    OperationQueue::BlockedScope outer;
    {
      OperationQueue::BlockedScope inner;
      blockedInside.signal();
      release.wait();
    }
  });
  ASSERT_TRUE(blockedInside.waitFor(5s));
  queue->addOperation([&] {
    secondStarted.signal();
    release.wait();
  });
  queue->addOperation([&] { thirdStarted = true; });
  ASSERT_TRUE(secondStarted.waitFor(5s));
  EXPECT_FALSE(secondStarted.waitFor(50ms));
  EXPECT_FALSE(thirdStarted.load());
  release.signal();
  release.signal();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(thirdStarted.load());
}

TEST(MainQueue, PumpedByTheOwnerThread) {
  ASSERT_TRUE(isMainThread());
  std::vector<int> order;
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) mainQueue()->async([&order, i] { order.push_back(i); });
    posted = true;
  });
  poster.join();
  EXPECT_TRUE(runMainQueueUntil([&] { return order.size() == 5; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(drainMainQueue(), 0u);

  std::atomic<int> wakeups{0};
  setMainQueueWakeup([&] { wakeups.fetch_add(1); });
  mainQueue()->async([] {});
  mainQueue()->async([] {});
  EXPECT_EQ(wakeups.load(), 1);  // only the first item into an empty queue wakes
  EXPECT_EQ(drainMainQueue(), 2u);
  setMainQueueWakeup(nullptr);
}
