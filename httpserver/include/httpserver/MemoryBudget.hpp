// Memory that request bodies and WebSocket frames of all connections of a
// server may hold together. A reader takes its share before it reads and
// gives it back when the bytes are gone; what would exceed the budget is
// refused instead of read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace httpserver {

class MemoryBudget {
public:
  // limit 0: no limit (shares are still counted).
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}

  uint64_t limit() const noexcept { return limit_; }
  uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

  // Takes bytes from the budget; false (and nothing taken) when they do not fit.
  bool take(uint64_t bytes) noexcept;
  void give(uint64_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  // A share of a budget, given back when the lease is released or dropped.
  // A lease without a budget grants everything.
  class Lease {
  public:
    Lease() = default;
    explicit Lease(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
    Lease(Lease&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) { other.bytes_ = 0; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Adds bytes to the share; false when the budget cannot give them.
    bool grow(uint64_t bytes) noexcept;
    // Takes over the share of another lease of the same budget.
    void absorb(Lease& other) noexcept {
      bytes_ += other.bytes_;
      other.bytes_ = 0;
    }
    void release() noexcept;
    uint64_t bytes() const noexcept { return bytes_; }

  private:
    std::shared_ptr<MemoryBudget> budget_;
    uint64_t bytes_ = 0;
  };

private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

} // namespace httpserver
