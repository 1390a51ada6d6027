// Hot-path operations must not allocate: count allocations made on this thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "zv/app/metrics.hpp"
#include "zv/metrics/latency_histogram.hpp"

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

namespace {
void* counted(std::size_t n) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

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
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace zv::app {
namespace {

TEST(HotPaths, RecordAndPushDoNotAllocate) {
  auto hub = metrics_new({.ring_capacity = 64});
  metrics::LatencyHistogram hist;
  g_allocations = 0;
  g_counting = true;
  for (std::uint64_t i = 0; i < 1000; ++i) metrics::latency_hist_record(hist, i * 997);
  for (std::uint32_t i = 0; i < 64; ++i) metrics_push_event(*hub, FrameTimings{.frame_id = i});
  metrics_push_event(*hub, FrameTimings{});  // refused at capacity
  metrics_record_stage(*hub, 3, 12345);
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
}

}  // namespace
}  // namespace zv::app
