#include "zv/testing/counting_alloc.hpp"

#include <cstdlib>
#include <new>

namespace zv::testing {

thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
thread_local std::size_t g_allocated_bytes = 0;
thread_local std::size_t g_largest_allocation = 0;

}  // namespace zv::testing

namespace {
void* counted(std::size_t n) noexcept {
  if (zv::testing::g_counting) {
    ++zv::testing::g_allocations;
    zv::testing::g_allocated_bytes += n;
    if (n > zv::testing::g_largest_allocation) zv::testing::g_largest_allocation = n;
  }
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
