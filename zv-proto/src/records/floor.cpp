// The pointer-change trigger of the GPU clock floor.

#include "zv/proto/records/floor.hpp"

#include <fmt/format.h>

#include "zv/proto/records/scalars.hpp"

namespace zv::proto {
namespace {

std::uint64_t default_clock() noexcept {
  return mono_now().value;
}

// The trigger word is t * 4 plus a kind in the low two bits, so t must stay below 2^62 to fit in
// 64 bits.
constexpr std::uint64_t max_trigger_time = (std::uint64_t{1} << 62) - 1;
constexpr std::uint64_t max_past_ns = 500'000'000;

}  // namespace

void Parker::park() noexcept {
  // Consume a pending wake-up, or sleep until one comes.
  while (token_.exchange(0, std::memory_order_acquire) == 0)
    token_.wait(0, std::memory_order_acquire);
}

// A wake-up sent before park is kept in the token, and several in a row count as one.
void Parker::unpark() noexcept {
  token_.store(1, std::memory_order_release);
  token_.notify_one();
}

FloorCursor::FloorCursor(FloorHandle handle, Clock clock)
    : handle_(std::move(handle)), clock_(clock != nullptr ? clock : &default_clock) {}

void FloorCursor::on_cursor_change(const PointerUpdate& u) noexcept {
  const std::uint64_t packed = pack_pointer_state(u);
  // A repeated state ends here, before the clock is read. The new state is stored even if no
  // session is active.
  if (change_.last.exchange(packed) == packed) return;

  const std::uint64_t now = clock_();
  std::uint64_t t = now;
  if (u.time_ns != 0) {
    // Event times are held between 500 ms ago and now; the test stops the subtraction wrapping
    // when the clock itself is below 500 ms.
    const std::uint64_t lo = now > max_past_ns ? now - max_past_ns : 0;
    t = u.time_ns < lo ? lo : (u.time_ns > now ? now : u.time_ns);
  }
  Shared& s = *handle_.shared;
  if (!s.session.load()) return;

  // Time 0 is moved to 1 because a first_unread of 0 stands for an empty slot.
  if (t == 0) t = 1;
  if (t > max_trigger_time) t = max_trigger_time;

  std::uint64_t expected = 0;
  // Only the first trigger since the slot was emptied is kept.
  s.first_unread.compare_exchange_strong(expected, t * 4 + trigger_kind_pointer);

  // Raises last_ns to t but never lowers it; a failed exchange reloads last for the next test.
  std::uint64_t last = s.last_ns.load();
  while (last < t && !s.last_ns.compare_exchange_weak(last, t)) {
  }

  s.trig_cursor.fetch_add(1);
  s.pokes.fetch_add(1);

  // The exchange lets only one of several concurrent callers wake the thread per arming.
  if (s.armed.exchange(false)) {
    if (Parker* p = s.thread.load()) p->unpark();
  }
}

std::string to_string(const Shared& s) {
  bool done;
  {
    // Only done needs the mutex; the atomics are read one by one and may show different moments.
    std::lock_guard lock(s.done_mutex);
    done = s.done;
  }
  return fmt::format(
      "Shared {{ session: {}, session_gen: {}, session_at: {}, stop: {}, first_unread: {}, "
      "last_ns: {}, pokes: {}, "
      "trig_input: {}, trig_cursor: {}, armed: {}, wakes: {}, thread: {}, done: {} }}",
      s.session.load(), s.session_gen.load(), s.session_at.load(), s.stop.load(),
      s.first_unread.load(), s.last_ns.load(), s.pokes.load(), s.trig_input.load(),
      s.trig_cursor.load(), s.armed.load(), s.wakes.load(),
      s.thread.load() != nullptr ? "Some(..)" : "None", done);
}

std::string to_string(const FloorCursor& f) {
  return fmt::format(
      "FloorCursor {{ handle: FloorHandle {{ shared: {} }}, change: CursorChange {{ last: {} }} }}",
      f.handle().shared ? to_string(*f.handle().shared) : std::string("None"),
      f.change().last.load());
}

}  // namespace zv::proto
