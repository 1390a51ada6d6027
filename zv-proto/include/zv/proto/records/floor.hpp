#pragma once
// The state shared between the GPU clock floor thread and its activity triggers, and
// the pointer-change trigger. Triggers are lock-free and allocation-free: they run on
// every input event and pointer update.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zv::proto {

// Lets a thread sleep until another wakes it. A wake-up that comes before the sleep is
// kept, so it is never lost.
class Parker {
 public:
  void park() noexcept;
  void unpark() noexcept;

 private:
  std::atomic<std::uint32_t> token_{0};
};

struct Shared {
  std::atomic<bool> session{false};
  std::atomic<std::uint64_t> session_gen{0};
  std::atomic<std::uint64_t> session_at{0};
  std::atomic<bool> stop{false};
  // Earliest trigger not yet taken: time << 2 | kind (2 = pointer); 0 = none.
  std::atomic<std::uint64_t> first_unread{0};
  std::atomic<std::uint64_t> last_ns{0};
  std::atomic<std::uint64_t> pokes{0};
  std::atomic<std::uint64_t> trig_input{0};
  std::atomic<std::uint64_t> trig_cursor{0};
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> wakes{0};
  // The floor thread's parker, set once when the thread starts.
  std::atomic<Parker*> thread{nullptr};
  mutable std::mutex done_mutex;
  bool done = false;  // under done_mutex
  std::condition_variable done_cv;
};

inline constexpr std::uint64_t trigger_kind_pointer = 2;

struct FloorHandle {
  std::shared_ptr<Shared> shared;
};

struct CursorChange {
  // Packed pointer state last seen; 0 before the first change.
  std::atomic<std::uint64_t> last{0};
};

// A pointer update as the capture side delivers it.
struct PointerUpdate {
  std::uint64_t time_ns = 0;  // monotonic; 0 = the update carries no time
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  std::uint8_t c = 0;
};

// A in bits 16-31, B in bits 0-15, C in bits 32-39 and bit 40 set: never 0.
constexpr std::uint64_t pack_pointer_state(const PointerUpdate& u) noexcept {
  return (std::uint64_t{1} << 40) | (std::uint64_t{u.c} << 32) | (std::uint64_t{u.a} << 16) | u.b;
}

// The pointer-change observer handed to the producer of pointer updates.
class FloorCursor {
 public:
  using Clock = std::uint64_t (*)() noexcept;  // monotonic ns since the process anchor
  explicit FloorCursor(FloorHandle handle, Clock clock = nullptr);

  // Records a pointer change as a floor trigger; an unchanged state costs one exchange.
  void on_cursor_change(const PointerUpdate& update) noexcept;

  const FloorHandle& handle() const noexcept { return handle_; }
  const CursorChange& change() const noexcept { return change_; }

 private:
  FloorHandle handle_;
  CursorChange change_;
  Clock clock_;
};

// Diagnostic text: FloorCursor { handle: FloorHandle { shared: Shared { ... } }, change:
// CursorChange { last: 0 } }
std::string to_string(const Shared& s);
std::string to_string(const FloorCursor& f);

}  // namespace zv::proto
