// The pointer's situation on an X display: grabs, the focused window, its monitor and the
// work area.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "x11/native.hpp"
#include "zv/platform/x11_desktop_probe.hpp"

namespace zv::platform::x11 {

namespace {

// Area shared by two rectangles, 0 when they are apart or only touch. The sums are widened to 64
// bits because a 32-bit x plus a width could overflow. For x 0 and width 100 against x 60 and
// width 100, the shared span is 60 to 100, so 40 wide.
std::int64_t overlap(const Rect& a, const Rect& b) {
  const std::int64_t l = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t t = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t r =
      std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bt =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  return r > l && bt > t ? (r - l) * (bt - t) : 0;
}

std::optional<Rect> intersect(const Rect& a, const Rect& b) {
  const std::int64_t l = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t t = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t r =
      std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bt =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (r <= l || bt <= t) return std::nullopt;
  // The narrowing casts lose nothing: l and t are each one of the two input origins, and the
  // differences cannot exceed the smaller width and height.
  return Rect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t),
              static_cast<std::uint32_t>(r - l), static_cast<std::uint32_t>(bt - t)};
}

// The file name of a process's program, "pid N" when it cannot be read.
std::string process_label(long pid) {
  char path[4096];
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  // readlink writes no terminating zero, so the string below is built from the returned length.
  // Reading the link can fail, for example for another user's process; the name in comm is tried
  // next.
  const ssize_t n = ::readlink(exe.c_str(), path, sizeof path - 1);
  if (n > 0) {
    std::string full(path, static_cast<std::size_t>(n));
    const auto slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
  }
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return name;
  return "pid " + std::to_string(pid);
}

}  // namespace

struct DesktopProbe::Impl {
  Connection conn;
  // All atoms are 0 until intern() has run, which open() does before it hands out a probe.
  Atom wm_state = 0, max_vert = 0, max_horz = 0, wm_pid = 0, window_type = 0, type_desktop = 0,
       workarea = 0, current_desktop = 0;

  explicit Impl(Connection c) : conn(std::move(c)) {}
  Connection::State& st() { return state_of(conn); }

  void intern() {
    ::Display* d = st().dpy;
    wm_state = XInternAtom(d, "_NET_WM_STATE", False);
    max_vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    max_horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    window_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    type_desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    workarea = XInternAtom(d, "_NET_WORKAREA", False);
    current_desktop = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
  }

  // The 32-bit items of a property (longs, as Xlib hands them), empty when it is absent.
  std::vector<long> longs(::Window w, Atom property) {
    std::vector<long> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 1024 items are read and a longer list is cut
    // there. A property of another format also yields an empty vector, but its data is still
    // freed.
    if (XGetWindowProperty(st().dpy, w, property, 0, 1024, False, AnyPropertyType, &type, &format,
                           &n, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        const long* v = reinterpret_cast<const long*>(data);
        out.assign(v, v + n);
      }
      XFree(data);
    }
    return out;
  }

  // The window under the pointer, as deep as it goes.
  ::Window deepest_under_pointer(unsigned& mask) {
    ::Display* d = st().dpy;
    ::Window w = st().root;
    // Each query asks which child of w holds the pointer; the descent ends when there is none or
    // the query fails. The cap bounds the round trips if the window tree changes meanwhile. The
    // mask keeps the button and modifier state of the last query.
    for (int depth = 0; depth < 32; ++depth) {
      ::Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      if (!XQueryPointer(d, w, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == 0) break;
      w = child;
    }
    return w;
  }

  // Finds out whether the pointer is grabbed by trying to grab it: the server answers
  // AlreadyGrabbed if another client holds it. A successful attempt is undone at once.
  bool another_client_grabs() {
    ::Display* d = st().dpy;
    unsigned mask = 0;
    // Grabbing the window the pointer is in makes no crossing events for the windows below it.
    const ::Window under = deepest_under_pointer(mask);
    constexpr unsigned kButtons =
        Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
    if (mask & kButtons) return false;  // the implicit grab of a press
    // Both modes are asynchronous, so neither pointer nor keyboard events are frozen during the
    // short grab.
    const int r =
        XGrabPointer(d, under, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (r == GrabSuccess) {
      // A round trip, not a flush: the release must be done before the probe returns, or a
      // program that grabs right after could still find the probe's grab and be refused.
      XUngrabPointer(d, CurrentTime);
      XSync(d, False);
    }
    // Other failures, such as GrabNotViewable, do not show that another client holds the pointer
    // and so count as no grab.
    return r == AlreadyGrabbed;
  }

  ::Window top_level(::Window w) {
    ::Display* d = st().dpy;
    // Climbs to the child of the root that contains w, which under a reparenting window manager is
    // the frame rather than the client's own window. A failed query or more than 64 levels gives
    // 0, which focus() treats as no window.
    for (int depth = 0; depth < 64; ++depth) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
      if (children != nullptr) XFree(children);
      if (parent == 0 || parent == root) return w;
      w = parent;
    }
    return 0;
  }

  bool has_atom(::Window w, Atom property, Atom value) {
    const auto v = longs(w, property);
    return std::find(v.begin(), v.end(), static_cast<long>(value)) != v.end();
  }

  std::optional<FocusWindow> focus(const std::vector<Monitor>& monitors) {
    ::Display* d = st().dpy;
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(d, &focused, &revert);
    if (focused == None || focused == PointerRoot || focused == st().root) return std::nullopt;
    const ::Window top = top_level(focused);
    if (top == 0) return std::nullopt;
    XWindowAttributes a{};
    // Only a viewable window is reported; an unmapped one, or one with an unmapped ancestor, is
    // left out.
    if (!XGetWindowAttributes(d, top, &a) || a.map_state != IsViewable) return std::nullopt;
    // The desktop's own window is no program's window.
    for (const ::Window w : {focused, top})
      if (has_atom(w, window_type, type_desktop)) return std::nullopt;

    FocusWindow f;
    f.window = top;
    int x = 0, y = 0;
    ::Window child = 0;
    // A window's origin lies inside its border, so the negative offset gives the outer corner.
    // With a border of 2 and a width of 800, the rectangle starts 2 pixels further left and up and
    // is 804 wide.
    XTranslateCoordinates(d, top, st().root, -a.border_width, -a.border_width, &x, &y, &child);
    f.rect = Rect{x, y, static_cast<std::uint32_t>(a.width + 2 * a.border_width),
                  static_cast<std::uint32_t>(a.height + 2 * a.border_width)};
    // The window manager's properties are usually set on the client window, not on the frame
    // around it, so both are checked. Being maximised in one direction alone does not count.
    for (const ::Window w : {focused, top}) {
      if (has_atom(w, wm_state, max_vert) && has_atom(w, wm_state, max_horz)) f.maximised = true;
    }
    // The monitor with the largest shared area wins. Starting at 0 with a strict comparison leaves
    // the monitor unset for a window wholly off screen, and a tie keeps the earlier monitor.
    std::int64_t best = 0;
    for (const Monitor& m : monitors) {
      if (const auto o = overlap(m.rect, f.rect); o > best) {
        best = o;
        f.monitor = m.rect;
      }
    }
    if (f.monitor) {
      f.work_area = f.monitor;
      const auto area = longs(st().root, workarea);
      const auto current = longs(st().root, current_desktop);
      const std::size_t desk = current.empty() ? 0 : static_cast<std::size_t>(current[0]);
      // The list holds x, y, width and height for each desktop: desktop 2 needs at least 12 items
      // and uses items 8 to 11. If the list is too short, the whole monitor stays as the work
      // area.
      if (area.size() >= 4 * (desk + 1)) {
        const Rect work{static_cast<std::int32_t>(area[4 * desk]),
                        static_cast<std::int32_t>(area[4 * desk + 1]),
                        static_cast<std::uint32_t>(area[4 * desk + 2]),
                        static_cast<std::uint32_t>(area[4 * desk + 3])};
        // The work area can span several monitors, so it is clipped. A monitor at x 1920, 1920 by
        // 1080, with a work area of 3840 by 1050 from the origin, gives 1920 by 1050 at x 1920. No
        // overlap clears the value.
        f.work_area = intersect(*f.monitor, work);
      }
    }
    // Made and moved in: g++ 12 warns of an overlapping copy when a literal is assigned to
    // a string here once the probe is inlined.
    f.process = std::string("-");
    // The first window with a positive process id names the program; without one the dash stays.
    for (const ::Window w : {focused, top}) {
      if (const auto pid = longs(w, wm_pid); !pid.empty() && pid[0] > 0) {
        f.process = process_label(pid[0]);
        break;
      }
    }
    return f;
  }
};

DesktopProbe::DesktopProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from probe has a null impl_, so it may only be destroyed or assigned to.
DesktopProbe::DesktopProbe(DesktopProbe&&) noexcept = default;
DesktopProbe& DesktopProbe::operator=(DesktopProbe&&) noexcept = default;
DesktopProbe::~DesktopProbe() = default;

std::expected<DesktopProbe, X11Error> DesktopProbe::open(std::string_view display_name) {
  auto conn = Connection::open(display_name);
  if (!conn) return std::unexpected(conn.error());
  auto impl = std::make_unique<Impl>(std::move(*conn));
  // The trap refers to state owned by impl and is declared after it, so on the error return it is
  // destroyed first.
  ErrorTrap trap(impl->st());
  impl->intern();
  if (auto e = trap.finish("XInternAtom", false)) return std::unexpected(*e);
  return DesktopProbe(std::move(impl));
}

std::expected<DesktopSituation, X11Error> DesktopProbe::probe(bool try_grab) {
  Impl& m = *impl_;
  Connection::State& s = m.st();
  if (auto lost = s.check_alive("XGetGeometry")) return std::unexpected(*lost);
  DesktopSituation out;
  {
    ErrorTrap trap(s);
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(s.dpy, s.root, &root, &x, &y, &w, &h, &border, &depth);
    if (auto e = trap.finish("XGetGeometry", false)) return std::unexpected(*e);
    out.screen = Rect{0, 0, w, h};
  }
  auto monitors = m.conn.monitors();
  // Any other monitor failure is tolerated: focus() then gets an empty list and reports the window
  // without monitor or work area.
  if (!monitors && monitors.error().kind == X11Error::Kind::ConnectionLost)
    return std::unexpected(monitors.error());
  {
    // Windows may go away between the calls: an error leaves the window out.
    ErrorTrap trap(s);
    auto f = m.focus(monitors ? *monitors : std::vector<Monitor>{});
    if (!trap.finish("XGetInputFocus", false)) out.focus = std::move(f);
  }
  if (try_grab) {
    ErrorTrap trap(s);
    const bool grabbed = m.another_client_grabs();
    if (!trap.finish("XGrabPointer", false)) out.grabbed = grabbed;
  }
  // Errors in the focus and grab steps only leave their results out, so this last check keeps a
  // connection lost there from passing as a valid, partly filled situation.
  if (auto lost = s.check_alive("XGrabPointer")) return std::unexpected(*lost);
  return out;
}

std::expected<PointerState, X11Error> DesktopProbe::pointer() {
  return impl_->conn.query_pointer();
}

bool DesktopProbe::lost() const {
  return impl_->conn.lost();
}

}  // namespace zv::platform::x11
