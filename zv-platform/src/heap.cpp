#include "zv/platform/heap.hpp"

#include <malloc.h>

namespace zv::platform {

void return_free_memory() {
  (void)::malloc_trim(0);
}

}  // namespace zv::platform
