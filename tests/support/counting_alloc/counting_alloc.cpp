/*
 * Replaces the global new and delete operators with malloc and free, and keeps two kinds of
 * statistics on the way. Totals are per thread and grow only while that thread's g_counting is
 * set. Blocks of one chosen size are tracked across all threads, from allocation to free, to see
 * whether they were zeroed before release. watch_allocations_of() starts such a watch and
 * watched_blocks() reads its counts.
 */
#include "zv/testing/counting_alloc.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zv::testing {

thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
thread_local std::size_t g_allocated_bytes = 0;
thread_local std::size_t g_largest_allocation = 0;

}  // namespace zv::testing

namespace {

// The watched blocks: a fixed table under a spin lock (nothing here may allocate).
constexpr std::size_t kWatchSlots = 64;
// Zero means no watch, which lets both hooks return without taking the lock.
std::atomic<std::size_t> g_watch_size{0};
std::atomic_flag g_watch_lock = ATOMIC_FLAG_INIT;
void* g_watched[kWatchSlots] = {};
zv::testing::WatchedBlocks g_watch_counts;

struct WatchLock {
  WatchLock() noexcept {
    while (g_watch_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~WatchLock() { g_watch_lock.clear(std::memory_order_release); }
};

void note_allocation(void* p, std::size_t n) noexcept {
  const std::size_t watched = g_watch_size.load(std::memory_order_relaxed);
  if (watched == 0 || n != watched || !p) return;
  WatchLock lock;
  ++g_watch_counts.allocated;
  // With all 64 slots taken, the block stays in the allocated count but is not remembered, so its
  // free goes uncounted.
  for (auto& slot : g_watched) {
    if (!slot) {
      slot = p;
      return;
    }
  }
}

void note_free(void* p) noexcept {
  const std::size_t watched = g_watch_size.load(std::memory_order_relaxed);
  if (watched == 0 || !p) return;
  WatchLock lock;
  for (auto& slot : g_watched) {
    if (slot != p) continue;
    slot = nullptr;
    ++g_watch_counts.freed;
    // The bytes are read here because the block is still allocated until released() calls
    // std::free. One nonzero byte marks the whole block dirty, once.
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < watched; ++i) {
      if (bytes[i] != 0) {
        ++g_watch_counts.freed_dirty;
        break;
      }
    }
    return;
  }
}

void* counted(std::size_t n) noexcept {
  if (zv::testing::g_counting) {
    ++zv::testing::g_allocations;
    zv::testing::g_allocated_bytes += n;
    if (n > zv::testing::g_largest_allocation) zv::testing::g_largest_allocation = n;
  }
  // A zero-byte request still gets a real block, so null means failure only; the totals record it
  // as one allocation of 0 bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  note_allocation(p, n);
  return p;
}

void released(void* p) noexcept {
  note_free(p);
  std::free(p);
}

}  // namespace

namespace zv::testing {

void watch_allocations_of(std::size_t size) {
  WatchLock lock;
  g_watch_size.store(size, std::memory_order_relaxed);
  g_watch_counts = {};
  // Blocks from an earlier watch are forgotten, so freeing them later does not touch the new
  // counts.
  for (auto& slot : g_watched) slot = nullptr;
}

WatchedBlocks watched_blocks() {
  WatchLock lock;
  return g_watch_counts;
}

}  // namespace zv::testing

void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void operator delete(void* p) noexcept {
  released(p);
}
void operator delete[](void* p) noexcept {
  released(p);
}
void operator delete(void* p, std::size_t) noexcept {
  released(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  released(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  released(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  released(p);
}
