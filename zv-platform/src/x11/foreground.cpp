// The active window of an X desktop and bringing a window forward (EWMH).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "x11/native.hpp"
#include "zv/platform/x11_foreground.hpp"

namespace zv::platform::x11 {

namespace {

// The first 32-bit item of a property of `w` (of whatever type it was written with), none when
// it is absent or of another format.
std::optional<unsigned long> first_item(::Display* d, ::Window w, const char* name) {
  const Atom property = XInternAtom(d, name, True);
  if (property == None) return std::nullopt;
  Atom got = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &got, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && n == 1)
    out = *reinterpret_cast<const unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

std::expected<std::optional<std::uint32_t>, X11Error> active_window_pid(
    std::string_view display_name) {
  auto conn = Connection::open(display_name);
  if (!conn) return std::unexpected(conn.error());
  Connection::State& s = state_of(*conn);
  ErrorTrap trap(s);
  std::optional<std::uint32_t> pid;
  if (const auto active = first_item(s.dpy, s.root, "_NET_ACTIVE_WINDOW"); active && *active != 0) {
    if (const auto p = first_item(s.dpy, static_cast<::Window>(*active), "_NET_WM_PID"))
      pid = static_cast<std::uint32_t>(*p);
  }
  // A window that went away meanwhile is an error of its own read: no owner then.
  if (trap.finish("XGetWindowProperty")) return std::nullopt;
  return pid;
}

std::expected<void, X11Error> activate_window(std::string_view display_name, std::uint64_t window) {
  auto conn = Connection::open(display_name);
  if (!conn) return std::unexpected(conn.error());
  Connection::State& s = state_of(*conn);
  const auto w = static_cast<::Window>(window);
  ErrorTrap trap(s);
  if (window_manager_runs(s.dpy, s.root)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(s.dpy, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // the request of an application
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(s.dpy, s.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XRaiseWindow(s.dpy, w);
    XSetInputFocus(s.dpy, w, RevertToParent, CurrentTime);
  }
  if (auto e = trap.finish("XSendEvent")) return std::unexpected(*e);
  return {};
}

}  // namespace zv::platform::x11
