#include "zv/platform/heap.hpp"

#include <malloc.h>

#include <mutex>

namespace zv::platform {

void return_free_memory() {
  // One trim at a time. The C library sets up its heap on its first use and marks it ready
  // before the set-up ends; a second thread trimming in that window walks a heap not yet built
  // and crashes. That first use can be the trim itself when the process allocates through
  // another allocator (the sanitizers' builds). Two trims at once would do no more than one.
  static std::mutex one_at_a_time;
  std::scoped_lock lock(one_at_a_time);
  (void)::malloc_trim(0);
}

}  // namespace zv::platform
