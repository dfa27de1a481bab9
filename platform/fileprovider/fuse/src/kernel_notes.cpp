// The notices' thread (kernel_notes.h) and the checks of the rule between
// the host and the kernel.
#include "kernel_notes.h"

#include <pthread.h>

#include <cassert>

#include "platform/foundation/logger.h"

namespace platform::fileprovider::fuse::detail {

const Logger& logger();

namespace {

// Counts the RequestScope objects alive on this thread, so nested scopes keep onRequestThread()
// true until the outermost one ends.
thread_local int requestDepth = 0;

Mutex& hookMu() {
  static Mutex mu;
  return mu;
}
std::function<void(const std::string&)>& hookLocked() CORVANE_REQUIRES(hookMu()) {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

RequestScope::RequestScope() { ++requestDepth; }
RequestScope::~RequestScope() { --requestDepth; }
bool onRequestThread() { return requestDepth > 0; }

void setKernelRuleHook(std::function<void(const std::string&)> hook) {
  MutexLock lock(hookMu());
  hookLocked() = std::move(hook);
}

// The hook is copied out under hookMu and called without it, so a hook that calls
// setKernelRuleHook does not wait on itself; the assertion comes only after the hook ran.
void kernelRuleBroken(const std::string& what) {
  logger().error("a wait between the mount and the kernel could close on itself: " + what);
  std::function<void(const std::string&)> hook;
  {
    MutexLock lock(hookMu());
    hook = hookLocked();
  }
  if (hook) hook(what);
  assert(!"the rule between the host and the kernel was broken (host_impl.h)");
}

// Zero grace: stop() returns at once, and join() then waits for a notice under way to come back
// from the kernel.
KernelNotes::~KernelNotes() {
  stop(std::chrono::milliseconds(0));
  join();
}

void KernelNotes::start(Tell tell) {
  {
    MutexLock lock(mu_);
    queue_.clear();
    stopping_ = false;
    busy_ = false;
    // posted_ is never reset, so made_ is set level with it: a restarted thread begins with
    // posted() == made().
    made_ = posted_;
  }
  tell_ = std::move(tell);
  thread_ = std::thread([this] { run(); });
  id_ = thread_.get_id();
}

void KernelNotes::post(std::vector<KernelNote> notes) {
  if (notes.empty()) return;
  {
    MutexLock lock(mu_);
    // Notices posted while stopping or before start() are dropped without being counted in
    // posted_.
    if (stopping_ || !thread_.joinable()) return;
    for (auto& note : notes) queue_.push_back(std::move(note));
    posted_ += notes.size();
  }
  cv_.notify_one();
}

bool KernelNotes::stop(std::chrono::milliseconds grace) {
  if (onRequestThread()) kernelRuleBroken("a request waits for the kernel's notices");
  MutexLock lock(mu_);
  stopping_ = true;
  // Dropped notices count as made, so posted() == made() still means none is left.
  made_ += queue_.size();
  queue_.clear();
  cv_.notify_all();
  return cv_.wait_for(lock, grace, [&] {
    mu_.assertHeld();  // the wait looks with it held
    return !busy_;
  });
}

void KernelNotes::join() {
  if (thread_.joinable()) thread_.join();
}

std::uint64_t KernelNotes::posted() const {
  MutexLock lock(mu_);
  return posted_;
}

std::uint64_t KernelNotes::made() const {
  MutexLock lock(mu_);
  return made_;
}

bool KernelNotes::isCurrent() const { return std::this_thread::get_id() == id_; }

void KernelNotes::run() {
  pthread_setname_np(pthread_self(), "corvane-kernel");
  MutexLock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] {
      mu_.assertHeld();  // the wait looks with it held
      return stopping_ || !queue_.empty();
    });
    if (stopping_) break;
    auto note = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Unlocked while the kernel is told, so post() and stop() never wait on the kernel.
    lock.unlock();
    // Made with no host lock held, on no request's thread: a notice may wait
    // for a folder that a request of a program holds until it is answered.
    if (hostLocksHeld != 0 || onRequestThread()) {
      kernelRuleBroken("a notice to the kernel is made with a host lock held");
    } else {
      tell_(note);
    }
    lock.lock();
    busy_ = false;
    // Counted even when the rule check skipped telling the kernel.
    ++made_;
    cv_.notify_all();
  }
  // Wakes a stop() still waiting, which then returns true.
  busy_ = false;
  cv_.notify_all();
}

}  // namespace platform::fileprovider::fuse::detail
