// What the kernel is told of changes it did not see (names and folders
// changed elsewhere, or by the write-back): its cached names and folder
// contents are dropped (libfuse's notify_inval_entry and notify_inval_inode).
//
// A notice takes the kernel's lock of the folder it names, and waits for it:
// a program in the middle of an rmdir, a rename or a listing of that folder
// holds it while it waits for our answer. So notices go out from a thread of
// their own, which no request and no host lock ever waits on (the rule is
// written with the lock order in host_impl.h): a notice that waits for a
// folder holds up later notices only, never an answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "annotated_mutex.h"

namespace platform::fileprovider::fuse::detail {

// One notice: an entry (a name in a folder) or a whole folder (`name`
// empty), by the kernel's inode numbers.
struct KernelNote {
  std::uint64_t folder = 0;
  std::string name;
};

// Marks the calling thread as answering a request of the kernel while it
// lives (session.cpp opens one around every request).
class RequestScope {
 public:
  RequestScope();
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
};
// Whether the calling thread answers a request of the kernel now.
bool onRequestThread();

// The rule between the host and the kernel was broken (a notice made on a
// request's thread or with a host lock held, a request that would wait on
// the notices' thread): logged, and an assertion in builds with assertions.
// Tests set a hook that fails them in every build.
void kernelRuleBroken(const std::string& what);
void setKernelRuleHook(std::function<void(const std::string&)> hook);

class KernelNotes {
 public:
  // `tell` makes one notice to the kernel (on the notices' thread only).
  using Tell = std::function<void(const KernelNote&)>;

  KernelNotes() = default;
  ~KernelNotes();
  KernelNotes(const KernelNotes&) = delete;
  KernelNotes& operator=(const KernelNotes&) = delete;

  // The thread starts taking notices; `tell` makes them.
  void start(Tell tell) CORVANE_EXCLUDES(mu_);
  // Queues notices and returns at once (never waits for the kernel).
  void post(std::vector<KernelNote> notes) CORVANE_EXCLUDES(mu_);
  // No more notices are taken (those not made yet are dropped); waits up to
  // `grace` for the one under way. False when it is still waiting for the
  // kernel then (a folder's lock held by a program whose request is still
  // unanswered): the caller ends the connection, which answers it. Never
  // called while answering a request.
  bool stop(std::chrono::milliseconds grace) CORVANE_EXCLUDES(mu_);
  // Joins the thread (after stop(), once the kernel let it go).
  void join();
  // Whether the calling thread is the notices' thread.
  bool isCurrent() const;
  // Notices posted so far, and how many of them were made (or dropped by a
  // stop): all are once the two are equal.
  std::uint64_t posted() const CORVANE_EXCLUDES(mu_);
  std::uint64_t made() const CORVANE_EXCLUDES(mu_);

 private:
  void run() CORVANE_EXCLUDES(mu_);

  mutable Mutex mu_;  // a leaf: nothing is taken under it, and no notice is made with it held
  std::condition_variable_any cv_;
  std::deque<KernelNote> queue_ CORVANE_GUARDED_BY(mu_);
  bool stopping_ CORVANE_GUARDED_BY(mu_) = false;
  bool busy_ CORVANE_GUARDED_BY(mu_) = false;  // a notice is being made
  std::uint64_t posted_ CORVANE_GUARDED_BY(mu_) = 0;
  std::uint64_t made_ CORVANE_GUARDED_BY(mu_) = 0;
  Tell tell_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace platform::fileprovider::fuse::detail
