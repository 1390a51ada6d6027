// The EWMH stacking list and the window manager's restack and state requests.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "x11/native.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/platform/x11_stacking.hpp"

namespace zv::platform::x11 {

struct Stacking::Impl {
  Connection conn;
  UniqueFd wake_fd;
  Atom active = None, stacking = None, state = None, above = None, restack = None, pid = None,
       name = None, utf8 = None;
  explicit Impl(Connection c) : conn(std::move(c)) {}
  Connection::State& s() { return state_of(conn); }

  // The 32-bit items of a property, at most `limit`.
  std::vector<unsigned long> items(::Window w, Atom property, long limit = 4096) {
    std::vector<unsigned long> out;
    Atom got = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(s().dpy, w, property, 0, limit, False, AnyPropertyType, &got, &format,
                           &n, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  std::size_t text_length(::Window w, Atom property) {
    Atom got = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::size_t len = 0;
    if (XGetWindowProperty(s().dpy, w, property, 0, 1024, False, AnyPropertyType, &got, &format, &n,
                           &after, &data) == Success &&
        data != nullptr && format == 8)
      len = n + after * 4;
    if (data != nullptr) XFree(data);
    return len;
  }
  void client_message(::Window w, Atom type, long l0, long l1, long l2, long l3 = 0) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    XSendEvent(s().dpy, s().root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }
};

std::expected<Stacking, X11Error> Stacking::open(std::string_view display_name) {
  auto conn = Connection::open(display_name);
  if (!conn) return std::unexpected(conn.error());
  auto impl = std::make_unique<Impl>(std::move(*conn));
  impl->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ::Display* d = impl->s().dpy;
  impl->active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  impl->stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  impl->state = XInternAtom(d, "_NET_WM_STATE", False);
  impl->above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  impl->restack = XInternAtom(d, "_NET_RESTACK_WINDOW", False);
  impl->pid = XInternAtom(d, "_NET_WM_PID", False);
  impl->name = XInternAtom(d, "_NET_WM_NAME", False);
  impl->utf8 = XInternAtom(d, "UTF8_STRING", False);
  return Stacking(std::move(impl));
}

Stacking::Stacking(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stacking::Stacking(Stacking&&) noexcept = default;
Stacking& Stacking::operator=(Stacking&&) noexcept = default;
Stacking::~Stacking() = default;

bool Stacking::exists(std::uint64_t window) {
  auto& s = impl_->s();
  if (s.check_alive("XGetWindowAttributes")) return false;
  ErrorTrap trap(s);
  XWindowAttributes a{};
  const bool got = XGetWindowAttributes(s.dpy, static_cast<::Window>(window), &a) != 0;
  return !trap.finish("XGetWindowAttributes", false) && got;
}

std::optional<std::uint64_t> Stacking::window_above(std::uint64_t window) {
  auto& s = impl_->s();
  if (s.check_alive("XGetWindowProperty")) return std::nullopt;
  ErrorTrap trap(s);
  const auto list = impl_->items(s.root, impl_->stacking);  // bottom first
  (void)trap.finish("XGetWindowProperty", false);
  const auto at = std::find(list.begin(), list.end(), static_cast<unsigned long>(window));
  if (at == list.end() || std::next(at) == list.end()) return std::nullopt;
  return static_cast<std::uint64_t>(*std::next(at));
}

std::optional<std::uint64_t> Stacking::active_window() {
  auto& s = impl_->s();
  if (s.check_alive("XGetWindowProperty")) return std::nullopt;
  ErrorTrap trap(s);
  const auto v = impl_->items(s.root, impl_->active, 1);
  (void)trap.finish("XGetWindowProperty", false);
  if (v.empty() || v[0] == 0) return std::nullopt;
  return static_cast<std::uint64_t>(v[0]);
}

bool Stacking::kept_above(std::uint64_t window) {
  auto& s = impl_->s();
  if (s.check_alive("XGetWindowProperty")) return false;
  ErrorTrap trap(s);
  const auto v = impl_->items(static_cast<::Window>(window), impl_->state, 64);
  if (trap.finish("XGetWindowProperty", false)) return false;
  return std::find(v.begin(), v.end(), impl_->above) != v.end();
}

void Stacking::set_kept_above(std::uint64_t window, bool on) {
  auto& s = impl_->s();
  if (s.check_alive("XSendEvent")) return;
  // _NET_WM_STATE_ADD 1 / _NET_WM_STATE_REMOVE 0, from an application (source 1).
  impl_->client_message(static_cast<::Window>(window), impl_->state, on ? 1 : 0,
                        static_cast<long>(impl_->above), 0, 1);
}

void Stacking::raise(std::uint64_t window) {
  auto& s = impl_->s();
  if (s.check_alive("XSendEvent")) return;
  // Source 2 (a pager-like request the window manager honours), no sibling, detail Above.
  impl_->client_message(static_cast<::Window>(window), impl_->restack, 2, 0, Above);
}

void Stacking::set_transient_for(std::uint64_t window, std::uint64_t parent) {
  auto& s = impl_->s();
  if (s.check_alive("XSetTransientForHint")) return;
  ErrorTrap trap(s);
  XSetTransientForHint(s.dpy, static_cast<::Window>(window), static_cast<::Window>(parent));
  (void)trap.finish("XSetTransientForHint");
}

std::vector<StackedWindow> Stacking::stacking_top_first() {
  std::vector<StackedWindow> out;
  auto& s = impl_->s();
  if (s.check_alive("XGetWindowProperty")) return out;
  auto list = impl_->items(s.root, impl_->stacking);
  if (list.empty()) {
    // No window manager: the root's children, bottom first as well.
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(s.dpy, s.root, &root, &parent, &children, &n) != 0 && children != nullptr) {
      list.assign(children, children + n);
      XFree(children);
    }
  }
  const Atom wm_state = XInternAtom(s.dpy, "WM_STATE", False);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const auto w = static_cast<::Window>(*it);
    ErrorTrap trap(s);
    StackedWindow sw;
    sw.window = *it;
    if (const auto p = impl_->items(w, impl_->pid, 1); !p.empty())
      sw.pid = static_cast<std::uint32_t>(p[0]);
    sw.title_length = impl_->text_length(w, impl_->name);
    if (sw.title_length == 0) sw.title_length = impl_->text_length(w, XA_WM_NAME);
    XWindowAttributes a{};
    const bool got = XGetWindowAttributes(s.dpy, w, &a) != 0;
    if (trap.finish("XGetWindowAttributes", false) || !got) continue;  // gone meanwhile
    sw.mapped = a.map_state == IsViewable;
    if (const auto st = impl_->items(w, wm_state, 2); !st.empty()) sw.iconic = st[0] == IconicState;
    out.push_back(sw);
  }
  return out;
}

void Stacking::restore_and_activate(std::uint64_t window) {
  auto& s = impl_->s();
  if (s.check_alive("XMapWindow")) return;
  const auto w = static_cast<::Window>(window);
  ErrorTrap trap(s);
  XMapWindow(s.dpy, w);  // a minimized window leaves its icon
  if (window_manager_runs(s.dpy, s.root)) {
    impl_->client_message(w, impl_->active, 2, CurrentTime, 0);
  } else {
    XRaiseWindow(s.dpy, w);
    XSync(s.dpy, False);
    XSetInputFocus(s.dpy, w, RevertToParent, CurrentTime);
  }
  (void)trap.finish("XMapWindow");
}

void Stacking::flush() {
  auto& s = impl_->s();
  if (!s.check_alive("XFlush")) XFlush(s.dpy);
}

bool Stacking::watch_active() {
  auto& s = impl_->s();
  if (s.check_alive("XSelectInput") || !impl_->wake_fd) return false;
  ErrorTrap trap(s);
  XSelectInput(s.dpy, s.root, PropertyChangeMask);
  return !trap.finish("XSelectInput");
}

bool Stacking::wait_active(std::chrono::milliseconds timeout) {
  auto& s = impl_->s();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (s.check_alive("XNextEvent")) return false;
    while (XPending(s.dpy) > 0) {
      XEvent e;
      XNextEvent(s.dpy, &e);
      if (e.type == PropertyNotify && e.xproperty.atom == impl_->active) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{ConnectionNumber(s.dpy), POLLIN, 0}, {impl_->wake_fd.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v = 0;
      (void)!::read(impl_->wake_fd.get(), &v, sizeof v);
      return false;
    }
  }
}

void Stacking::wake() {
  if (!impl_ || !impl_->wake_fd) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd.get(), &one, sizeof one);
}

bool Stacking::lost() const {
  return !impl_ || state_of(impl_->conn).lost;
}

}  // namespace zv::platform::x11
