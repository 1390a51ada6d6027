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

#include <cstddef>

namespace zv::testing {

extern thread_local bool g_counting;
extern thread_local std::size_t g_allocations;
// The bytes of those allocations, and the largest one (for checks of what a loop holds).
extern thread_local std::size_t g_allocated_bytes;
extern thread_local std::size_t g_largest_allocation;

}  // namespace zv::testing
