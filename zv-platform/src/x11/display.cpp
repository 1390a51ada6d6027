// The X display connection: opening, the process-wide error handlers, the error trap, events.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "x11/native.hpp"

namespace zv::platform::x11 {
namespace {

// Xlib's error handlers are process-wide and get only the Display; this table finds the
// connection's state for them.
std::mutex g_registry_mu;
std::vector<Connection::State*>& registry() {
  static std::vector<Connection::State*> states;
  return states;
}

Connection::State* find_state(::Display* dpy) {
  for (auto* s : registry())
    if (s->dpy == dpy) return s;
  return nullptr;
}

int on_protocol_error(::Display* dpy, XErrorEvent* e) {
  std::lock_guard lock(g_registry_mu);
  Connection::State* s = find_state(dpy);
  if (s == nullptr) return 0;
  if (s->trapping && e->serial >= s->trap_serial) {
    if (!s->trapped) s->trapped = *e;
  } else {
    ++s->stray_errors;
  }
  return 0;
}

void mark_lost_of(::Display* dpy) {
  std::lock_guard lock(g_registry_mu);
  if (Connection::State* s = find_state(dpy)) {
    if (!s->lost) {
      s->lost = true;
      s->lost_detail = fmt::format("соединение с X-сервером {} разорвано", s->name);
    }
  }
}

// Xlib calls this first on a broken connection; it must not end the process.
int on_io_error(::Display* dpy) {
  mark_lost_of(dpy);
  return 0;
}

// ... and then this per-connection handler, which would exit by default. Returning makes
// every later Xlib call on the connection fail instead.
void on_io_exit(::Display* dpy, void*) {
  mark_lost_of(dpy);
}

std::once_flag g_handlers_once;

void install_handlers() {
  std::call_once(g_handlers_once, [] {
    XSetErrorHandler(on_protocol_error);
    XSetIOErrorHandler(on_io_error);
  });
}

std::string_view kind_word(X11Error::Kind k) {
  switch (k) {
    case X11Error::Kind::NoServer:
      return "X-сервер недоступен";
    case X11Error::Kind::ConnectionLost:
      return "соединение с X-сервером потеряно";
    case X11Error::Kind::Protocol:
      return "X-ошибка";
    case X11Error::Kind::MissingExtension:
      return "нет расширения X";
    case X11Error::Kind::UnsupportedVisual:
      return "неподдерживаемый формат пикселей экрана";
    case X11Error::Kind::System:
      return "системная ошибка";
    case X11Error::Kind::InvalidArgument:
      return "недопустимый аргумент";
  }
  return "?";
}

}  // namespace

std::string X11Error::message() const {
  if (kind == Kind::Protocol) {
    return fmt::format("{}: X-ошибка {} (код {}, запрос {}.{})", op, detail, code, request_major,
                       request_minor);
  }
  if (detail.empty()) return fmt::format("{}: {}", op, kind_word(kind));
  return fmt::format("{}: {}: {}", op, kind_word(kind), detail);
}

bool ScreenInfo::is_bgrx32() const {
  return true_color && (depth == 24 || depth == 32) && bits_per_pixel == 32 &&
         red_mask == 0xff0000u && green_mask == 0xff00u && blue_mask == 0xffu && lsb_first;
}

// --- State ----------------------------------------------------------------------------------

Connection::State::~State() {
  close();
}

std::optional<X11Error> Connection::State::check_alive(std::string_view op) const {
  if (dpy == nullptr)
    return X11Error{X11Error::Kind::ConnectionLost, op, 0, 0, 0, "соединение закрыто"};
  if (lost) return X11Error{X11Error::Kind::ConnectionLost, op, 0, 0, 0, lost_detail};
  return std::nullopt;
}

void Connection::State::mark_lost(std::string detail) {
  if (lost) return;
  lost = true;
  lost_detail = std::move(detail);
}

void Connection::State::close() noexcept {
  if (dpy == nullptr) return;
  ::Display* d = dpy;
  // A live connection drops its server-side objects itself; a lost one has none left.
  if (!lost) {
    if (damage != 0) XDamageDestroy(d, damage);
  }
  XCloseDisplay(d);
  std::lock_guard lock(g_registry_mu);
  auto& reg = registry();
  reg.erase(std::remove(reg.begin(), reg.end(), this), reg.end());
  dpy = nullptr;
  damage = 0;
}

Connection::State& state_of(Connection& c) {
  return *c.s_;
}

// --- ErrorTrap ------------------------------------------------------------------------------

ErrorTrap::ErrorTrap(Connection::State& s) : s_(s) {
  s_.trapped.reset();
  s_.trap_serial = s_.dpy != nullptr ? NextRequest(s_.dpy) : 0;
  s_.trapping = true;
}

ErrorTrap::~ErrorTrap() {
  s_.trapping = false;
}

std::optional<X11Error> ErrorTrap::finish(std::string_view op, bool sync) {
  done_ = true;
  if (auto lost = s_.check_alive(op)) {
    s_.trapping = false;
    return lost;
  }
  if (sync) XSync(s_.dpy, False);
  s_.trapping = false;
  if (auto lost = s_.check_alive(op)) return lost;
  if (s_.trapped) return protocol_error(s_, op, *s_.trapped);
  return std::nullopt;
}

X11Error protocol_error(Connection::State& s, std::string_view op, const XErrorEvent& e) {
  char text[160] = {0};
  if (s.dpy != nullptr) XGetErrorText(s.dpy, e.error_code, text, sizeof text - 1);
  return X11Error{X11Error::Kind::Protocol,
                  op,
                  e.error_code,
                  e.request_code,
                  e.minor_code,
                  text[0] != 0 ? std::string(text) : fmt::format("код {}", e.error_code)};
}

// --- Connection -----------------------------------------------------------------------------

std::expected<Connection, X11Error> Connection::open(std::string_view display_name) {
  install_handlers();
  const std::string name(display_name);
  const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy == nullptr) {
    if (shown == nullptr || *shown == '\0')
      return std::unexpected(X11Error{X11Error::Kind::NoServer, "XOpenDisplay", 0, 0, 0,
                                      "DISPLAY не задан: нет X-дисплея, к которому подключиться"});
    return std::unexpected(
        X11Error{X11Error::Kind::NoServer, "XOpenDisplay", 0, 0, 0,
                 fmt::format("не удалось подключиться к X-дисплею \"{}\"", shown)});
  }
  auto s = std::make_shared<State>();
  s->dpy = dpy;
  s->screen = DefaultScreen(dpy);
  s->root = RootWindow(dpy, s->screen);
  s->name = DisplayString(dpy);
  {
    std::lock_guard lock(g_registry_mu);
    registry().push_back(s.get());
  }
  XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);

  int event_base = 0, error_base = 0, major = 0, minor = 0;
  Bool pixmaps = False;
  s->has_shm = XShmQueryExtension(dpy) && XShmQueryVersion(dpy, &major, &minor, &pixmaps);
  if (XDamageQueryExtension(dpy, &event_base, &error_base)) {
    s->has_damage = true;
    s->damage_event = event_base;
    XDamageQueryVersion(dpy, &major, &minor);
  }
  if (XFixesQueryExtension(dpy, &event_base, &error_base)) {
    s->has_fixes = true;
    s->fixes_event = event_base;
    XFixesQueryVersion(dpy, &major, &minor);
  }
  if (XRRQueryExtension(dpy, &event_base, &error_base) &&
      XRRQueryVersion(dpy, &s->randr_major, &s->randr_minor)) {
    s->has_randr = true;
    s->randr_event = event_base;
  }
  int xi_event = 0, xi_error = 0;
  if (XQueryExtension(dpy, "XInputExtension", &s->xi_opcode, &xi_event, &xi_error)) {
    int xi_major = 2, xi_minor = 0;
    s->has_xi2 = XIQueryVersion(dpy, &xi_major, &xi_minor) == Success;
  }
  if (auto lost = s->check_alive("XOpenDisplay")) return std::unexpected(*lost);
  return Connection(std::move(s));
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (s_) s_->close();
    s_ = std::move(other.s_);
  }
  return *this;
}

Connection::~Connection() {
  if (s_) s_->close();
}

const std::string& Connection::display_name() const {
  return s_->name;
}

int Connection::fd() const {
  if (s_->dpy == nullptr || s_->lost) return -1;
  return ConnectionNumber(s_->dpy);
}

bool Connection::lost() const {
  return s_->dpy == nullptr || s_->lost;
}

const std::string& Connection::lost_detail() const {
  return s_->lost_detail;
}

std::uint64_t Connection::stray_errors() const {
  return s_->stray_errors;
}

bool Connection::has_shm() const {
  return s_->has_shm;
}
bool Connection::has_damage() const {
  return s_->has_damage;
}
bool Connection::has_fixes() const {
  return s_->has_fixes;
}
bool Connection::has_randr() const {
  return s_->has_randr;
}
bool Connection::has_xinput2() const {
  return s_->has_xi2;
}

std::expected<void, X11Error> Connection::sync(std::string_view op) {
  if (auto lost = s_->check_alive(op)) return std::unexpected(*lost);
  ErrorTrap trap(*s_);
  if (auto e = trap.finish(op)) return std::unexpected(*e);
  return {};
}

EventFlags Connection::pump() {
  pump_into_seen();
  const EventFlags out = s_->seen;
  s_->seen = {};
  return out;
}

void Connection::pump_into_seen() {
  State& s = *s_;
  while (s.check_alive("XPending") == std::nullopt && XPending(s.dpy) > 0) {
    XEvent ev;
    XNextEvent(s.dpy, &ev);
    if (s.has_damage && ev.type == s.damage_event + XDamageNotify) {
      s.seen.damage = true;
      // Every drawing operation reports its rectangle as its own event: the changed areas
      // arrive with the events, without a round trip to fetch them.
      const auto& n = reinterpret_cast<const XDamageNotifyEvent&>(ev);
      if (s.damage_rects.size() < State::kMaxDamageRects) {
        s.damage_rects.push_back({n.area.x, n.area.y, n.area.width, n.area.height});
      } else {
        s.damage_overflow = true;
      }
    } else if (s.has_fixes && ev.type == s.fixes_event + XFixesCursorNotify) {
      s.seen.cursor = true;
    } else if (s.has_randr && (ev.type == s.randr_event + RRScreenChangeNotify ||
                               ev.type == s.randr_event + RRNotify)) {
      XRRUpdateConfiguration(&ev);
      s.seen.screen = true;
    } else if (s.has_xi2 && ev.type == GenericEvent && ev.xcookie.extension == s.xi_opcode) {
      if (XGetEventData(s.dpy, &ev.xcookie)) {
        if (ev.xcookie.evtype == XI_RawMotion) s.seen.pointer = true;
        XFreeEventData(s.dpy, &ev.xcookie);
      }
    } else if (ev.type == ConfigureNotify && ev.xconfigure.window == s.root) {
      XRRUpdateConfiguration(&ev);
      s.seen.screen = true;
    }
  }
}

bool Connection::wait_for_events(std::chrono::nanoseconds timeout) {
  State& s = *s_;
  if (s.check_alive("poll")) return true;
  if (XEventsQueued(s.dpy, QueuedAlready) > 0) return true;
  XFlush(s.dpy);
  if (s.lost) return true;
  if (timeout.count() < 0) timeout = std::chrono::nanoseconds(0);
  pollfd p{ConnectionNumber(s.dpy), POLLIN, 0};
  const timespec ts{static_cast<time_t>(timeout.count() / 1'000'000'000),
                    static_cast<long>(timeout.count() % 1'000'000'000)};
  int r;
  do {
    r = ::ppoll(&p, 1, &ts, nullptr);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

std::expected<ScreenInfo, X11Error> Connection::screen_info() {
  State& s = *s_;
  if (auto lost = s.check_alive("XDefaultVisual")) return std::unexpected(*lost);
  ScreenInfo info;
  info.width = static_cast<std::uint32_t>(DisplayWidth(s.dpy, s.screen));
  info.height = static_cast<std::uint32_t>(DisplayHeight(s.dpy, s.screen));
  info.depth = static_cast<std::uint32_t>(DefaultDepth(s.dpy, s.screen));
  Visual* v = DefaultVisual(s.dpy, s.screen);
  info.true_color = v->c_class == TrueColor;
  info.red_mask = static_cast<std::uint32_t>(v->red_mask);
  info.green_mask = static_cast<std::uint32_t>(v->green_mask);
  info.blue_mask = static_cast<std::uint32_t>(v->blue_mask);
  info.lsb_first = ImageByteOrder(s.dpy) == LSBFirst;
  int n = 0;
  if (XPixmapFormatValues* f = XListPixmapFormats(s.dpy, &n)) {
    for (int i = 0; i < n; ++i)
      if (static_cast<std::uint32_t>(f[i].depth) == info.depth)
        info.bits_per_pixel = static_cast<std::uint32_t>(f[i].bits_per_pixel);
    XFree(f);
  }
  info.vendor = ServerVendor(s.dpy);
  return info;
}

std::expected<void, X11Error> Connection::watch_screen() {
  State& s = *s_;
  if (auto lost = s.check_alive("XSelectInput")) return std::unexpected(*lost);
  ErrorTrap trap(s);
  XWindowAttributes attrs;
  XGetWindowAttributes(s.dpy, s.root, &attrs);
  XSelectInput(s.dpy, s.root, attrs.your_event_mask | StructureNotifyMask);
  if (s.has_randr) XRRSelectInput(s.dpy, s.root, RRScreenChangeNotifyMask);
  if (auto e = trap.finish("XRRSelectInput")) return std::unexpected(*e);
  return {};
}

std::expected<void, X11Error> Connection::watch_damage() {
  State& s = *s_;
  if (auto lost = s.check_alive("XDamageCreate")) return std::unexpected(*lost);
  if (!s.has_damage) {
    return std::unexpected(
        X11Error{X11Error::Kind::MissingExtension, "XDamageCreate", 0, 0, 0, "DAMAGE"});
  }
  if (s.damage != 0) return {};
  ErrorTrap trap(s);
  s.damage = XDamageCreate(s.dpy, s.root, XDamageReportRawRectangles);
  if (auto e = trap.finish("XDamageCreate")) {
    s.damage = 0;
    return std::unexpected(*e);
  }
  return {};
}

std::expected<std::vector<Rect>, X11Error> Connection::take_damage() {
  State& s = *s_;
  if (auto lost = s.check_alive("XDamageSubtract")) return std::unexpected(*lost);
  if (s.damage == 0) {
    return std::unexpected(X11Error{X11Error::Kind::InvalidArgument, "XDamageSubtract", 0, 0, 0,
                                    "сбор изменений не начат (watch_damage)"});
  }
  // Events that have arrived count too.
  pump_into_seen();
  if (auto lost = s.check_alive("XDamageSubtract")) return std::unexpected(*lost);
  std::vector<Rect> out;
  if (s.damage_overflow) {
    // Too many to keep one by one: the whole screen changed.
    out.push_back({0, 0, static_cast<std::uint32_t>(DisplayWidth(s.dpy, s.screen)),
                   static_cast<std::uint32_t>(DisplayHeight(s.dpy, s.screen))});
    s.damage_rects.clear();
  } else {
    out.swap(s.damage_rects);
  }
  s.damage_overflow = false;
  return out;
}

std::expected<void, X11Error> Connection::watch_cursor() {
  State& s = *s_;
  if (auto lost = s.check_alive("XFixesSelectCursorInput")) return std::unexpected(*lost);
  if (!s.has_fixes) {
    return std::unexpected(
        X11Error{X11Error::Kind::MissingExtension, "XFixesSelectCursorInput", 0, 0, 0, "XFIXES"});
  }
  ErrorTrap trap(s);
  XFixesSelectCursorInput(s.dpy, s.root, XFixesDisplayCursorNotifyMask);
  if (auto e = trap.finish("XFixesSelectCursorInput")) return std::unexpected(*e);
  return {};
}

std::expected<CursorImage, X11Error> Connection::cursor_image() {
  State& s = *s_;
  if (auto lost = s.check_alive("XFixesGetCursorImage")) return std::unexpected(*lost);
  if (!s.has_fixes) {
    return std::unexpected(
        X11Error{X11Error::Kind::MissingExtension, "XFixesGetCursorImage", 0, 0, 0, "XFIXES"});
  }
  ErrorTrap trap(s);
  XFixesCursorImage* img = XFixesGetCursorImage(s.dpy);
  auto err = trap.finish("XFixesGetCursorImage", false);
  if (err || img == nullptr) {
    if (img != nullptr) XFree(img);
    if (err) return std::unexpected(*err);
    return std::unexpected(X11Error{X11Error::Kind::Protocol, "XFixesGetCursorImage", 0, 0, 0,
                                    "сервер не вернул изображение курсора"});
  }
  CursorImage out;
  out.width = img->width;
  out.height = img->height;
  out.xhot = img->xhot;
  out.yhot = img->yhot;
  out.serial = img->cursor_serial;
  const std::size_t n = std::size_t{img->width} * img->height;
  out.argb.resize(n);
  // Xlib hands the pixels as unsigned long, one 32-bit value in each.
  for (std::size_t i = 0; i < n; ++i) out.argb[i] = static_cast<std::uint32_t>(img->pixels[i]);
  XFree(img);
  return out;
}

std::expected<void, X11Error> Connection::watch_pointer() {
  State& s = *s_;
  if (auto lost = s.check_alive("XISelectEvents")) return std::unexpected(*lost);
  if (!s.has_xi2) {
    return std::unexpected(
        X11Error{X11Error::Kind::MissingExtension, "XISelectEvents", 0, 0, 0, "XInputExtension 2"});
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  ErrorTrap trap(s);
  XISelectEvents(s.dpy, s.root, &mask, 1);
  if (auto e = trap.finish("XISelectEvents")) return std::unexpected(*e);
  return {};
}

std::expected<PointerState, X11Error> Connection::query_pointer() {
  State& s = *s_;
  if (auto lost = s.check_alive("XQueryPointer")) return std::unexpected(*lost);
  ErrorTrap trap(s);
  ::Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  const Bool same = XQueryPointer(s.dpy, s.root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  if (auto e = trap.finish("XQueryPointer", false)) return std::unexpected(*e);
  PointerState p{rx, ry, same == True, 0};
  const unsigned masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  for (unsigned i = 0; i < 5; ++i)
    if (mask & masks[i]) p.held |= 1u << i;
  return p;
}

std::expected<void, X11Error> Connection::read_image(Rect rect, std::uint8_t* dst,
                                                     std::size_t pitch) {
  State& s = *s_;
  if (auto lost = s.check_alive("XGetImage")) return std::unexpected(*lost);
  if (rect.width == 0 || rect.height == 0) return {};
  if (pitch < std::size_t{rect.width} * 4) {
    return std::unexpected(X11Error{X11Error::Kind::InvalidArgument, "XGetImage", 0, 0, 0,
                                    "строка приёмника короче строки прямоугольника"});
  }
  ErrorTrap trap(s);
  XImage* img =
      XGetImage(s.dpy, s.root, rect.x, rect.y, rect.width, rect.height, AllPlanes, ZPixmap);
  auto err = trap.finish("XGetImage", false);
  if (err || img == nullptr) {
    if (img != nullptr) XDestroyImage(img);
    if (err) return std::unexpected(*err);
    return std::unexpected(
        X11Error{X11Error::Kind::Protocol, "XGetImage", 0, 0, 0, "сервер не вернул изображение"});
  }
  if (img->bits_per_pixel != 32) {
    const auto bpp = static_cast<std::uint32_t>(img->bits_per_pixel);
    XDestroyImage(img);
    return std::unexpected(X11Error{X11Error::Kind::UnsupportedVisual, "XGetImage", bpp, 0, 0,
                                    fmt::format("{} бит на пиксель", bpp)});
  }
  const std::size_t row = std::size_t{rect.width} * 4;
  for (std::uint32_t y = 0; y < rect.height; ++y) {
    std::memcpy(dst + y * pitch, img->data + std::size_t{y} * img->bytes_per_line, row);
  }
  XDestroyImage(img);
  return {};
}

}  // namespace zv::platform::x11
