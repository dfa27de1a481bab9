// The program-wide operator new and delete of the hubclient tests, counting
// the bytes held (malloc_usable_size gives a block's size back on delete).
#include "allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace hubclient::testing::allocations {
namespace {

// Bytes currently held, summed from malloc_usable_size of each live block, so a block counts at
// its usable size, which can be more than was requested.
constinit std::atomic<std::int64_t> gLive{0};
// Highest value gLive has reached since the last resetPeak; only added raises it, and frees never
// lower it.
constinit std::atomic<std::int64_t> gPeak{0};

void added(void* p) {
  // fetch_add returns the total before the add, so adding the size again gives the total that
  // includes this block.
  const auto now = gLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = gPeak.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads peak when it fails, so the loop retries while another thread
  // raises gPeak first, and it stops once now is no longer above peak.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void removed(void* p) {
  // Deleting a null pointer also reaches here, and the check keeps it out of the count.
  if (p) gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  // malloc(0) may return null, which the check below would take as a failure.
  if (size == 0) size = 1;
  // aligned_alloc needs a size that is a multiple of the alignment, so size 100 with alignment 64
  // becomes (100 + 63) / 64 * 64 = 128. The plain forms pass alignment 0, which takes malloc.
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  if (!p) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  added(p);
  return p;
}

void release(void* p) {
  removed(p);
  std::free(p);
}

}  // namespace

std::int64_t live() { return gLive.load(); }

void resetPeak() { gPeak.store(gLive.load()); }

std::int64_t peak() { return gPeak.load(); }

}  // namespace hubclient::testing::allocations

using hubclient::testing::allocations::allocate;
using hubclient::testing::allocations::release;

// The nothrow forms return null on failure, and the others throw bad_alloc.
void* operator new(std::size_t size) { return allocate(size, 0, false); }
void* operator new[](std::size_t size) { return allocate(size, 0, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, true); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a), true);
}
// The sized and aligned deletes ignore their extra arguments, because release reads the block's
// size again and free also releases aligned_alloc blocks.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
