#pragma once
// The stacking order of an X desktop's top-level windows as an EWMH window manager keeps it, and
// the requests that change a window's place in it. Requests are client messages to the window
// manager, so no caller waits for the program that owns the window.
//
//   auto st = x11::Stacking::open("");
//   auto above = st->window_above(viewer);           // the next one up in the stacking list
//   if (above && !st->kept_above(*above)) st->restack_below(panel, *above);
//   st->watch_active();                              // then: while (st->wait_active(250ms)) ...
//
// One object belongs to one thread, except `wake`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "zv/platform/x11_display.hpp"

namespace zv::platform::x11 {

// One top-level window of the stacking list.
struct StackedWindow {
  std::uint64_t window = 0;
  std::optional<std::uint32_t> pid;  // _NET_WM_PID
  std::size_t title_length = 0;      // of _NET_WM_NAME (else WM_NAME), in bytes
  bool mapped = false;
  bool iconic = false;  // minimized: WM_STATE says Iconic
};

class Stacking {
 public:
  static std::expected<Stacking, X11Error> open(std::string_view display_name);
  Stacking(Stacking&&) noexcept;
  Stacking& operator=(Stacking&&) noexcept;
  ~Stacking();

  // The window still exists on the server.
  bool exists(std::uint64_t window);
  // The window directly above `window` in _NET_CLIENT_LIST_STACKING; none when it is the top
  // one or not listed.
  std::optional<std::uint64_t> window_above(std::uint64_t window);
  // _NET_ACTIVE_WINDOW of the root; none when unset or 0.
  std::optional<std::uint64_t> active_window();
  // _NET_WM_STATE holds _NET_WM_STATE_ABOVE.
  bool kept_above(std::uint64_t window);
  // Asks the window manager to keep the window above the others or to stop.
  void set_kept_above(std::uint64_t window, bool on);
  // Asks for the window to be placed at the top of its layer (_NET_RESTACK_WINDOW without a
  // sibling; a window manager may ignore a sibling, openbox does).
  void raise(std::uint64_t window);
  // Marks `window` as belonging to `parent` (WM_TRANSIENT_FOR): the window manager then keeps it
  // directly above `parent`, and a window raised over `parent` goes over both.
  void set_transient_for(std::uint64_t window, std::uint64_t parent);
  // The stacking list, top first, with each window's owner, title length and map state;
  // without a window manager the root's children in their order.
  std::vector<StackedWindow> stacking_top_first();
  // Shows a minimized or hidden window again and asks for it to become the active one.
  void restore_and_activate(std::uint64_t window);
  // Sends what is queued.
  void flush();

  // Asks for the root's property changes; false when that cannot be done.
  bool watch_active();
  // Waits up to `timeout` for a change of _NET_ACTIVE_WINDOW; true when one came, false on the
  // time-out, a `wake` or a lost connection (`lost()` tells).
  bool wait_active(std::chrono::milliseconds timeout);
  // Ends a wait of another thread.
  void wake();
  bool lost() const;

 private:
  struct Impl;
  explicit Stacking(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform::x11
