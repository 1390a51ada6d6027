#pragma once

// Counts the allocations a thread makes, for the checks that hot paths do not allocate. A test
// program that includes this links `zv_test_counting_alloc`, which replaces the global allocation
// functions of the whole program (they count only while `g_counting` is set on the calling
// thread and otherwise behave as malloc/free).
//
//   g_allocations = 0;
//   g_counting = true;
//   hot_path();
//   g_counting = false;
//   EXPECT_EQ(g_allocations, 0u);
//
// Blocks of one exact size can also be watched on every thread at once, down to what they
// held when they were freed (for the checks that a buffer is allocated once, with its exact
// length, and zeroed before it goes):
//
//   watch_allocations_of(40000);
//   read_a_frame_of(40000);
//   const WatchedBlocks w = watched_blocks();  // allocated 1, freed 1, freed_dirty 0
//   watch_allocations_of(0);

#include <cstddef>

namespace zv::testing {

extern thread_local bool g_counting;
extern thread_local std::size_t g_allocations;
// The bytes of those allocations, and the largest one (for checks of what a loop holds).
extern thread_local std::size_t g_allocated_bytes;
extern thread_local std::size_t g_largest_allocation;

struct WatchedBlocks {
  std::size_t allocated = 0;
  std::size_t freed = 0;
  std::size_t freed_dirty = 0;  // freed while a byte of it was not zero
};
// Starts watching blocks of exactly `size` bytes (0 stops), the counts set to 0. At most 64
// such blocks are followed at a time.
void watch_allocations_of(std::size_t size);
WatchedBlocks watched_blocks();

}  // namespace zv::testing
