#pragma once
// Replaces the global allocation functions of a program (every form without an alignment) by
// two functions of its own, for the checks that look into each block as it is freed:
//
//   #include "zv/testing/replace_allocation.hpp"
//   void* zv::testing::allocation::allocate(std::size_t size) { ... }   // throws bad_alloc
//   void zv::testing::allocation::release(void* p) noexcept { ... }     // p may be null
//
// Include it in exactly one file of the program, which defines both.
#include <cstddef>
#include <new>

namespace zv::testing::allocation {
void* allocate(std::size_t size);
void release(void* p) noexcept;
}  // namespace zv::testing::allocation

void* operator new(std::size_t size) {
  return zv::testing::allocation::allocate(size);
}
void* operator new[](std::size_t size) {
  return zv::testing::allocation::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return zv::testing::allocation::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return zv::testing::allocation::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  zv::testing::allocation::release(p);
}
void operator delete[](void* p) noexcept {
  zv::testing::allocation::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  zv::testing::allocation::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  zv::testing::allocation::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  zv::testing::allocation::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  zv::testing::allocation::release(p);
}
