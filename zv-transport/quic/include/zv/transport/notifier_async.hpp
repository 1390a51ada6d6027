#pragma once
// The awaitable wait of a Notifier (notifier.hpp), for tasks on the run time.
//
//   for (;;) {
//     const auto seen = state.changed.generation();
//     if (auto v = state.take()) co_return *v;
//     co_await async_wait(state.changed, seen);
//   }

#include <cstdint>
#include <memory>

#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/task.hpp"
#include "zv/transport/notifier.hpp"

namespace zv::transport {

// Resumes once the generation is no longer `seen` (at once when it already moved) and gives
// the generation then. A cancelled wait ends with the generation as it stands; the caller's
// next co_await then ends the task. `n` must outlive the wait.
inline runtime::Task<std::uint64_t> async_wait(const Notifier& n, std::uint64_t seen) {
  auto wake = std::make_shared<Notifier::Wake>(1);
  n.subscribe(wake, seen);
  struct Leave {
    const Notifier& n;
    const Notifier::Wake* wake;
    ~Leave() { n.unsubscribe(wake); }
  } leave{n, wake.get()};
  (void)co_await wake->async_receive();
  co_return n.generation();
}

}  // namespace zv::transport
