// Waiting on the extension's completions with a deadline. A completion that
// arrives after its wait gave up lands in its own slot and is dropped.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::fileprovider::fuse::detail {

// Thrown inside the host to answer a kernel request with an errno; caught
// where the request enters the host, never beyond.
struct FsError {
  int code;
  bool transient = false;  // the service may answer later (unreachable, busy, slow)
};

// The waits of one mounted session; unmount cancels them all at once so no
// kernel thread stays blocked on a stuck extension.
class Waits {
 public:
  void cancelAll() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // Waits of a new session may block again.
  void reset() {
    std::lock_guard lock(mu_);
    cancelled_ = false;
  }

  template <class T>
  class Slot {
   public:
    explicit Slot(std::shared_ptr<Waits> waits) : waits_(std::move(waits)) {}

    // First delivery wins; later ones (an extension calling twice) are dropped.
    void deliver(T value) {
      {
        std::lock_guard lock(waits_->mu_);
        if (value_) return;
        value_ = std::move(value);
      }
      waits_->cv_.notify_all();
    }

    // The delivered value; ETIMEDOUT after `timeout`, EIO once cancelled.
    T await(std::chrono::milliseconds timeout) {
      std::unique_lock lock(waits_->mu_);
      waits_->cv_.wait_for(lock, timeout, [&] { return value_.has_value() || waits_->cancelled_; });
      if (value_) return std::move(*value_);
      throw FsError{waits_->cancelled_ ? EIO : ETIMEDOUT};
    }

    // The delivered value, left in place for other waiters.
    T awaitShared(std::chrono::milliseconds timeout) {
      std::unique_lock lock(waits_->mu_);
      waits_->cv_.wait_for(lock, timeout, [&] { return value_.has_value() || waits_->cancelled_; });
      if (value_) return *value_;
      throw FsError{waits_->cancelled_ ? EIO : ETIMEDOUT};
    }

   private:
    std::shared_ptr<Waits> waits_;
    std::optional<T> value_;  // guarded by waits_->mu_
  };

  template <class T>
  static std::shared_ptr<Slot<T>> slot(const std::shared_ptr<Waits>& waits) {
    return std::make_shared<Slot<T>>(waits);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
};

}  // namespace platform::fileprovider::fuse::detail
