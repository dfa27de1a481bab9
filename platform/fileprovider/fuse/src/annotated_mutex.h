// A mutex and a scoped lock that carry Clang's thread-safety attributes, so
// that `-Wthread-safety` checks which lock guards which field and which
// functions must be called with it held (libstdc++'s std::mutex carries
// none). Other compilers see plain types: the macros expand to nothing.
// Condition variables wait on them as std::condition_variable_any.
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CORVANE_CAPABILITY(name) CORVANE_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime.
#define CORVANE_SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define CORVANE_GUARDED_BY(mu) CORVANE_THREAD_ANNOTATION(guarded_by(mu))
// A pointer whose target is read or written only with the lock held.
#define CORVANE_PT_GUARDED_BY(mu) CORVANE_THREAD_ANNOTATION(pt_guarded_by(mu))
// Lock order: this lock is taken after (inside) / before (outside) those.
#define CORVANE_ACQUIRED_AFTER(...) CORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define CORVANE_ACQUIRED_BEFORE(...) CORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// A function called with the lock held / not held.
#define CORVANE_REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CORVANE_EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes / lets go of the lock.
#define CORVANE_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CORVANE_RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CORVANE_TRY_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns the lock guarding what it is called on.
#define CORVANE_RETURN_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(lock_returned(x))
// Tells the analysis the lock is held here (checked by nothing at run time).
#define CORVANE_ASSERT_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(assert_capability(x))
// A function the analysis does not look into; say why where it is used.
#define CORVANE_NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform::fileprovider::fuse::detail {

// How many host mutexes the calling thread holds: a notice to the kernel is
// never made with one held (see host_impl.h).
inline thread_local int hostLocksHeld = 0;

class CORVANE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CORVANE_ACQUIRE() {
    mu_.lock();
    held();
  }
  void unlock() CORVANE_RELEASE() {
    released();
    mu_.unlock();
  }
  bool try_lock() CORVANE_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    held();
    return true;
  }
  // A function run with the lock held that the analysis cannot follow (a
  // condition variable's predicate, a callback) says so; checked at run
  // time in builds with assertions.
  void assertHeld() const CORVANE_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

 private:
#ifndef NDEBUG
  void held() {
    ++hostLocksHeld;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void released() {
    --hostLocksHeld;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
  }
  std::atomic<std::thread::id> owner_{};
#else
  void held() { ++hostLocksHeld; }
  void released() { --hostLocksHeld; }
#endif
  std::mutex mu_;
};

// Holds `mu` from construction to destruction; unlock() and lock() let go of
// it for a while (long work, a call out) and take it again. A condition
// variable waits on it as std::condition_variable_any.
class CORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) CORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() CORVANE_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() CORVANE_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() CORVANE_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace platform::fileprovider::fuse::detail
