#pragma once
// The pair of named semaphores of the slice ring: `data` counts filled slots, `space`
// counts free slots. The ring that created or opened the pair owns it; closing the
// record closes both handles.

#include <string>

#include "zv/platform/named_semaphore.hpp"

namespace zv::host::ipc {

struct Semaphores {
  platform::NamedSemaphore data;
  platform::NamedSemaphore space;

  void close() noexcept {
    data.close();
    space.close();
  }
};

// Diagnostic form with the two raw handle values:
// "Semaphores { data: 0x…, space: 0x… }".
std::string to_string(const Semaphores& s);

}  // namespace zv::host::ipc
