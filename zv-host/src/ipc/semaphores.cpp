#include "ipc/semaphores.hpp"

#include <fmt/format.h>

namespace zv::host::ipc {

std::string to_string(const Semaphores& s) {
  return fmt::format("Semaphores {{ data: {:#x}, space: {:#x} }}", s.data.raw(), s.space.raw());
}

}  // namespace zv::host::ipc
