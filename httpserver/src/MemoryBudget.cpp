/*
 * Counts bytes taken from a shared atomic counter against a limit, where a limit of 0 admits
 * everything; a Lease remembers what it took and gives it back on release or reassignment.
 */
#include "httpserver/MemoryBudget.hpp"

namespace httpserver {

bool MemoryBudget::take(uint64_t bytes) noexcept {
  uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // The test is written as used > limit_ - bytes so that it cannot overflow; a failed
    // compare_exchange_weak reloads used, and the test runs again.
    if (limit_ != 0 && (bytes > limit_ || used > limit_ - bytes)) return false;
    if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
  }
}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool MemoryBudget::Lease::grow(uint64_t bytes) noexcept {
  if (budget_ && !budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void MemoryBudget::Lease::release() noexcept {
  if (budget_ && bytes_ != 0) budget_->give(bytes_);
  bytes_ = 0;
}

} // namespace httpserver
