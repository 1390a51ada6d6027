// A plain top-level window with its own connection: creation with its names and pid, the
// window manager's requests (iconify, full screen) or their plain forms without one, drawing
// pictures with XPutImage, and the window's events.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "x11/native.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/platform/x11_window.hpp"

namespace zv::platform::x11 {

struct PictureWindow::Impl {
  explicit Impl(Connection c) : conn(std::move(c)), s(&state_of(conn)) {}
  ~Impl() {
    if (s->dpy != nullptr && !s->lost) {
      if (gc != nullptr) XFreeGC(s->dpy, gc);
      if (win != 0) XDestroyWindow(s->dpy, win);
      XFlush(s->dpy);
    }
  }
  Atom atom(const char* name) const { return XInternAtom(s->dpy, name, False); }

  // Makes the requests of `f` with the error trap: the first error they caused, if any.
  template <class F>
  std::expected<void, X11Error> trapped(std::string_view op, F&& f) {
    if (auto lost = s->check_alive(op)) return std::unexpected(*lost);
    ErrorTrap trap(*s);
    f(s->dpy);
    if (auto e = trap.finish(op)) return std::unexpected(*e);
    return {};
  }

  Connection conn;
  Connection::State* s;
  ::Window win = 0;
  GC gc = nullptr;
  ScreenInfo screen;
  bool managed = false;
  Atom wm_protocols = 0, wm_delete = 0, net_wm_state = 0, net_fullscreen = 0;
  UniqueFd wake;
};

namespace {

std::string key_name(XKeyEvent& e) {
  const KeySym sym = XLookupKeysym(&e, 0);
  if (sym == NoSymbol) return {};
  const char* name = XKeysymToString(sym);
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace

bool window_manager_runs(::Display* dpy, ::Window root) {
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(dpy, root, check, 0, 1, False, XA_WINDOW, &type, &format,
                                        &count, &after, &data) == Success &&
                     type == XA_WINDOW && count == 1;
  if (data != nullptr) XFree(data);
  return found;
}

PictureWindow::PictureWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PictureWindow::PictureWindow(PictureWindow&&) noexcept = default;
PictureWindow& PictureWindow::operator=(PictureWindow&&) noexcept = default;
PictureWindow::~PictureWindow() = default;

std::expected<PictureWindow, X11Error> PictureWindow::create(std::string_view display_name,
                                                             const Options& o) {
  auto c = Connection::open(display_name);
  if (!c) return std::unexpected(c.error());
  auto screen = c->screen_info();
  if (!screen) return std::unexpected(screen.error());
  auto impl = std::make_unique<Impl>(std::move(*c));
  impl->screen = *screen;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    return std::unexpected(X11Error{.kind = X11Error::Kind::System,
                                    .op = "eventfd",
                                    .code = static_cast<std::uint32_t>(errno),
                                    .detail = std::strerror(errno)});
  }
  impl->wake.reset(wake);
  auto& s = *impl->s;
  ErrorTrap trap(s);
  impl->managed = window_manager_runs(s.dpy, s.root);
  const unsigned long black = BlackPixel(s.dpy, s.screen);
  impl->win = XCreateSimpleWindow(s.dpy, s.root, o.rect.x, o.rect.y, std::max(1u, o.rect.width),
                                  std::max(1u, o.rect.height), 0, black, black);
  XSelectInput(s.dpy, impl->win,
               StructureNotifyMask | FocusChangeMask | PointerMotionMask | ButtonPressMask |
                   ButtonReleaseMask | KeyPressMask | ExposureMask);
  XStoreName(s.dpy, impl->win, o.title.c_str());
  const Atom utf8 = impl->atom("UTF8_STRING");
  XChangeProperty(s.dpy, impl->win, impl->atom("_NET_WM_NAME"), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(o.title.data()),
                  static_cast<int>(o.title.size()));
  std::string instance = o.wm_class.empty() ? o.title : o.wm_class;
  XClassHint hint{instance.data(), instance.data()};
  XSetClassHint(s.dpy, impl->win, &hint);
  const long pid = o.pid != 0 ? static_cast<long>(o.pid) : static_cast<long>(::getpid());
  XChangeProperty(s.dpy, impl->win, impl->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    XChangeProperty(s.dpy, impl->win, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(host),
                    static_cast<int>(std::strlen(host)));
  }
  // The window manager is asked to place it where asked, not where it would choose.
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = o.rect.x;
  size.y = o.rect.y;
  size.width = static_cast<int>(o.rect.width);
  size.height = static_cast<int>(o.rect.height);
  XSetWMNormalHints(s.dpy, impl->win, &size);
  impl->wm_protocols = impl->atom("WM_PROTOCOLS");
  impl->wm_delete = impl->atom("WM_DELETE_WINDOW");
  XSetWMProtocols(s.dpy, impl->win, &impl->wm_delete, 1);
  impl->net_wm_state = impl->atom("_NET_WM_STATE");
  impl->net_fullscreen = impl->atom("_NET_WM_STATE_FULLSCREEN");
  impl->gc = XCreateGC(s.dpy, impl->win, 0, nullptr);
  if (auto e = trap.finish("XCreateSimpleWindow")) return std::unexpected(*e);
  return PictureWindow(std::move(impl));
}

std::uint64_t PictureWindow::id() const {
  return impl_->win;
}

const ScreenInfo& PictureWindow::screen() const {
  return impl_->screen;
}

std::expected<std::vector<Monitor>, X11Error> PictureWindow::monitors() {
  return impl_->conn.monitors();
}

bool PictureWindow::managed() const {
  return impl_->managed;
}

std::expected<void, X11Error> PictureWindow::map() {
  return impl_->trapped("XMapRaised", [&](::Display* d) { XMapRaised(d, impl_->win); });
}

std::expected<void, X11Error> PictureWindow::iconify() {
  return impl_->trapped("XIconifyWindow", [&](::Display* d) {
    if (impl_->managed)
      XIconifyWindow(d, impl_->win, impl_->s->screen);
    else
      XUnmapWindow(d, impl_->win);
  });
}

std::expected<void, X11Error> PictureWindow::move_resize(Rect r) {
  return impl_->trapped("XMoveResizeWindow", [&](::Display* d) {
    XMoveResizeWindow(d, impl_->win, r.x, r.y, std::max(1u, r.width), std::max(1u, r.height));
  });
}

std::expected<void, X11Error> PictureWindow::raise() {
  return impl_->trapped("XRaiseWindow", [&](::Display* d) { XRaiseWindow(d, impl_->win); });
}

std::expected<void, X11Error> PictureWindow::set_fullscreen(bool on, Rect r) {
  return impl_->trapped("_NET_WM_STATE", [&](::Display* d) {
    auto& s = *impl_->s;
    if (impl_->managed) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = impl_->win;
      ev.xclient.message_type = impl_->net_wm_state;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD or _REMOVE
      ev.xclient.data.l[1] = static_cast<long>(impl_->net_fullscreen);
      ev.xclient.data.l[3] = 1;  // a normal application asks
      XSendEvent(d, s.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    }
    XMoveResizeWindow(d, impl_->win, r.x, r.y, std::max(1u, r.width), std::max(1u, r.height));
  });
}

std::expected<Rect, X11Error> PictureWindow::root_rect() {
  auto& s = *impl_->s;
  if (auto lost = s.check_alive("XGetGeometry")) return std::unexpected(*lost);
  ErrorTrap trap(s);
  ::Window root = 0, child = 0;
  int x = 0, y = 0, rx = 0, ry = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  const bool ok = XGetGeometry(s.dpy, impl_->win, &root, &x, &y, &w, &h, &border, &depth) != 0 &&
                  XTranslateCoordinates(s.dpy, impl_->win, s.root, 0, 0, &rx, &ry, &child) != 0;
  if (auto e = trap.finish("XGetGeometry", false)) return std::unexpected(*e);
  if (!ok) {
    return std::unexpected(X11Error{.kind = X11Error::Kind::Protocol,
                                    .op = "XGetGeometry",
                                    .detail = "геометрия окна не получена"});
  }
  return Rect{rx, ry, w, h};
}

std::expected<PointerButtons, X11Error> PictureWindow::pointer() {
  auto& s = *impl_->s;
  if (auto lost = s.check_alive("XQueryPointer")) return std::unexpected(*lost);
  ErrorTrap trap(s);
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(s.dpy, s.root, &root, &child, &rx, &ry, &wx, &wy, &mask);
  if (auto e = trap.finish("XQueryPointer", false)) return std::unexpected(*e);
  PointerButtons p{rx, ry, 0};
  const unsigned masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  for (unsigned i = 0; i < 5; ++i)
    if (mask & masks[i]) p.held |= 1u << i;
  return p;
}

std::expected<void, X11Error> PictureWindow::put_bgrx(const std::uint8_t* pixels,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::size_t pitch, std::int32_t x,
                                                      std::int32_t y) {
  auto& s = *impl_->s;
  if (auto lost = s.check_alive("XPutImage")) return std::unexpected(*lost);
  if (!impl_->screen.is_bgrx32()) {
    return std::unexpected(X11Error{.kind = X11Error::Kind::UnsupportedVisual,
                                    .op = "XPutImage",
                                    .code = impl_->screen.depth,
                                    .detail = "экран не bgrx32"});
  }
  if (width == 0 || height == 0) return {};
  XImage* img = XCreateImage(s.dpy, DefaultVisual(s.dpy, s.screen),
                             static_cast<unsigned>(impl_->screen.depth), ZPixmap, 0,
                             reinterpret_cast<char*>(const_cast<std::uint8_t*>(pixels)), width,
                             height, 32, static_cast<int>(pitch));
  if (img == nullptr) {
    return std::unexpected(X11Error{.kind = X11Error::Kind::InvalidArgument,
                                    .op = "XCreateImage",
                                    .detail = "образ не создан"});
  }
  // Drawing is one-way: its errors, if any, are counted as stray rather than waited for.
  XPutImage(s.dpy, impl_->win, impl_->gc, img, 0, 0, x, y, width, height);
  img->data = nullptr;  // the caller's pixels
  XDestroyImage(img);
  XFlush(s.dpy);
  return {};
}

std::expected<void, X11Error> PictureWindow::fill(Rect r, std::uint32_t rgb) {
  auto& s = *impl_->s;
  if (auto lost = s.check_alive("XFillRectangle")) return std::unexpected(*lost);
  XSetForeground(s.dpy, impl_->gc, rgb);
  XFillRectangle(s.dpy, impl_->win, impl_->gc, r.x, r.y, r.width, r.height);
  XFlush(s.dpy);
  return {};
}

bool PictureWindow::wait(std::chrono::nanoseconds timeout) {
  auto& s = *impl_->s;
  if (s.check_alive("poll")) return true;
  if (XEventsQueued(s.dpy, QueuedAlready) > 0) return true;
  XFlush(s.dpy);
  pollfd p[2] = {{ConnectionNumber(s.dpy), POLLIN, 0}, {impl_->wake.get(), POLLIN, 0}};
  timespec ts{};
  const timespec* limit = nullptr;
  if (timeout.count() >= 0) {
    ts = {static_cast<time_t>(timeout.count() / 1'000'000'000),
          static_cast<long>(timeout.count() % 1'000'000'000)};
    limit = &ts;
  }
  int r;
  do {
    r = ::ppoll(p, 2, limit, nullptr);
  } while (r < 0 && errno == EINTR);
  if (p[1].revents != 0) {
    std::uint64_t n = 0;
    [[maybe_unused]] const auto got = ::read(impl_->wake.get(), &n, sizeof n);
  }
  return r != 0;
}

void PictureWindow::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto put = ::write(impl_->wake.get(), &one, sizeof one);
}

std::expected<std::vector<WindowEvent>, X11Error> PictureWindow::pump() {
  auto& s = *impl_->s;
  std::vector<WindowEvent> out;
  while (s.check_alive("XPending") == std::nullopt && XPending(s.dpy) > 0) {
    XEvent ev;
    XNextEvent(s.dpy, &ev);
    WindowEvent e;
    switch (ev.type) {
      case MapNotify:
        if (ev.xmap.window != impl_->win) continue;
        e.kind = WindowEvent::Kind::Mapped;
        break;
      case UnmapNotify:
        if (ev.xunmap.window != impl_->win) continue;
        e.kind = WindowEvent::Kind::Unmapped;
        break;
      case ConfigureNotify: {
        if (ev.xconfigure.window != impl_->win) continue;
        e.kind = WindowEvent::Kind::Configured;
        e.rect = {ev.xconfigure.x, ev.xconfigure.y, static_cast<std::uint32_t>(ev.xconfigure.width),
                  static_cast<std::uint32_t>(ev.xconfigure.height)};
        // A window manager's frame makes the event's position relative to the frame: the
        // server is asked where the window stands on the root window.
        ::Window child = 0;
        int rx = 0, ry = 0;
        if (XTranslateCoordinates(s.dpy, impl_->win, s.root, 0, 0, &rx, &ry, &child) != 0) {
          e.rect.x = rx;
          e.rect.y = ry;
        }
        break;
      }
      case FocusIn:
      case FocusOut:
        if (ev.xfocus.window != impl_->win || ev.xfocus.detail == NotifyInferior) continue;
        e.kind = ev.type == FocusIn ? WindowEvent::Kind::FocusGained : WindowEvent::Kind::FocusLost;
        break;
      case MotionNotify:
        e.kind = WindowEvent::Kind::PointerMoved;
        e.x = ev.xmotion.x;
        e.y = ev.xmotion.y;
        break;
      case ButtonPress:
      case ButtonRelease:
        e.kind =
            ev.type == ButtonPress ? WindowEvent::Kind::ButtonDown : WindowEvent::Kind::ButtonUp;
        e.button = ev.xbutton.button;
        e.x = ev.xbutton.x;
        e.y = ev.xbutton.y;
        break;
      case KeyPress:
        e.kind = WindowEvent::Kind::KeyDown;
        e.key = key_name(ev.xkey);
        break;
      case Expose:
        if (ev.xexpose.count != 0) continue;
        e.kind = WindowEvent::Kind::Exposed;
        break;
      case ClientMessage:
        if (ev.xclient.message_type != impl_->wm_protocols ||
            static_cast<Atom>(ev.xclient.data.l[0]) != impl_->wm_delete)
          continue;
        e.kind = WindowEvent::Kind::CloseRequest;
        break;
      default:
        continue;
    }
    out.push_back(std::move(e));
  }
  if (auto lost = s.check_alive("XPending")) return std::unexpected(*lost);
  return out;
}

}  // namespace zv::platform::x11
