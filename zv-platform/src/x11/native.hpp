#pragma once
// The Xlib side of an X display connection, for the X facilities inside zv-platform.
//
//   Connection::State& s = state_of(conn);
//   if (auto lost = s.check_alive("XTestFakeKeyEvent")) return std::unexpected(*lost);
//   ErrorTrap trap(s);
//   XTestFakeKeyEvent(s.dpy, code, True, CurrentTime);
//   if (auto e = trap.finish("XTestFakeKeyEvent")) return std::unexpected(*e);  // syncs
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/platform/x11_display.hpp"

namespace zv::platform::x11 {

struct Connection::State {
  ::Display* dpy = nullptr;
  ::Window root = 0;
  int screen = 0;
  std::string name;
  bool lost = false;
  std::string lost_detail;

  // The error trap: the first error of a request numbered `trap_serial` or later.
  bool trapping = false;
  unsigned long trap_serial = 0;
  std::optional<XErrorEvent> trapped;
  std::uint64_t stray_errors = 0;

  bool has_shm = false, has_damage = false, has_fixes = false, has_randr = false;
  bool has_xi2 = false;
  int damage_event = 0, fixes_event = 0, randr_event = 0, xi_opcode = 0;
  int randr_major = 0, randr_minor = 0;
  ::Damage damage = 0;
  // Changed areas reported by the damage events since the last take_damage.
  static constexpr std::size_t kMaxDamageRects = 4096;
  std::vector<Rect> damage_rects;
  bool damage_overflow = false;
  EventFlags seen;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // ConnectionLost for `op` once the connection is lost or closed.
  std::optional<X11Error> check_alive(std::string_view op) const;
  // Marks the connection lost (the I/O error handlers).
  void mark_lost(std::string detail);
  void close() noexcept;
};

Connection::State& state_of(Connection& c);

// Collects the first protocol error of the requests made while it lives. `finish` makes a
// round trip first (unless told the last request was one) so that the errors of one-way
// requests have arrived.
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection::State& s);
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  ~ErrorTrap();

  std::optional<X11Error> finish(std::string_view op, bool sync = true);

 private:
  Connection::State& s_;
  bool done_ = false;
};

// Whether a window manager announces itself on the root window (EWMH's check window).
bool window_manager_runs(::Display* dpy, ::Window root);

// The X11Error of an error event of `s`'s connection.
X11Error protocol_error(Connection::State& s, std::string_view op, const XErrorEvent& e);

}  // namespace zv::platform::x11
