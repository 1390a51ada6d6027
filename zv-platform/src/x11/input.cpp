// Input records as XTest requests on an X display.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "x11/native.hpp"
#include "zv/platform/x11_input.hpp"
#include "zv/platform/x_input_plan.hpp"

namespace zv::platform::x11 {

namespace {

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Waits until the steady clock reads `at_ns`, or no longer once `stop` is requested.
void wait_until_ns(std::uint64_t at_ns, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(at_ns)};
  cv.wait_until(lock, stop, until, [] { return false; });
}

}  // namespace

struct InputInjector::Impl {
  Connection conn;
  XInputPlanner planner;
  std::vector<XInputAction> actions;
  std::vector<SpareKey> spares;
  std::uint64_t uses = 0;
  int min_keycode = 8;
  int max_keycode = 255;
  std::bitset<256> keys_down;
  std::bitset<16> buttons_down;

  std::stop_token stop;  // ends the waits for lent key codes

  Impl(Connection c, std::stop_token st) : conn(std::move(c)), stop(std::move(st)) {
    actions.reserve(128);
  }

  Connection::State& st() { return state_of(conn); }

  void find_spares() {
    ::Display* dpy = st().dpy;
    XDisplayKeycodes(dpy, &min_keycode, &max_keycode);
    const int count = max_keycode - min_keycode + 1;
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_keycode), count, &per);
    XModifierKeymap* mods = XGetModifierMapping(dpy);
    std::bitset<256> modifier;
    if (mods != nullptr) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i)
        if (mods->modifiermap[i] != 0) modifier.set(mods->modifiermap[i]);
      XFreeModifiermap(mods);
    }
    const auto& keys = keycodes_of_keys();
    for (int kc = min_keycode; map != nullptr && kc <= max_keycode && kc < 256; ++kc) {
      bool empty = true;
      for (int j = 0; j < per; ++j)
        if (map[(kc - min_keycode) * per + j] != NoSymbol) empty = false;
      // A key code some scan code reaches would type the lent character instead of its key.
      if (empty && !keys.test(static_cast<std::size_t>(kc)) && !modifier.test(kc))
        spares.push_back({static_cast<std::uint32_t>(kc)});
    }
    if (map != nullptr) XFree(map);
  }

  void map_spare(SpareKey& k, std::uint32_t code_point) {
    // The same symbol on both levels: Shift and Caps Lock leave the character as it is.
    KeySym syms[2] = {NoSymbol, NoSymbol};
    if (code_point != 0) syms[0] = syms[1] = keysym_for_code_point(code_point);
    XChangeKeyboardMapping(st().dpy, static_cast<int>(k.keycode), 2, syms, 1);
    k.code_point = code_point;
  }

  void character(std::uint32_t code_point, bool down) {
    ::Display* dpy = st().dpy;
    if (!down) {
      for (auto& k : spares) {
        if (k.code_point == code_point && k.down > 0) {
          if (--k.down == 0) k.released_ns = steady_ns();
          XTestFakeKeyEvent(dpy, k.keycode, False, CurrentTime);
          return;
        }
      }
      return;
    }
    SpareChoice choice = choose_spare(spares, code_point, steady_ns());
    if (!choice.index && choice.retry_at_ns != 0) {
      // Every free key code carried a character a moment ago, which a client may not have
      // looked up yet: typing waits for the first to come free rather than change it
      // under that client.
      XFlush(dpy);
      wait_until_ns(choice.retry_at_ns, stop);
      choice = choose_spare(spares, code_point, steady_ns());
    }
    if (!choice.index) return;  // every spare key code is down: the character is not typed
    SpareKey& use = spares[*choice.index];
    if (choice.remap) map_spare(use, code_point);
    use.last_use = ++uses;
    ++use.down;
    XTestFakeKeyEvent(dpy, use.keycode, True, CurrentTime);
  }

  void run(const XInputAction& a) {
    ::Display* dpy = st().dpy;
    switch (a.kind) {
      case XInputAction::Kind::MoveTo:
        XTestFakeMotionEvent(dpy, st().screen, a.x, a.y, CurrentTime);
        break;
      case XInputAction::Kind::MoveBy:
        XTestFakeRelativeMotionEvent(dpy, a.x, a.y, CurrentTime);
        break;
      case XInputAction::Kind::Button:
        if (a.code < buttons_down.size()) buttons_down.set(a.code, a.down);
        XTestFakeButtonEvent(dpy, a.code, a.down ? True : False, CurrentTime);
        break;
      case XInputAction::Kind::Key:
        if (static_cast<int>(a.code) < min_keycode || static_cast<int>(a.code) > max_keycode) break;
        keys_down.set(a.code, a.down);
        XTestFakeKeyEvent(dpy, a.code, a.down ? True : False, CurrentTime);
        break;
      case XInputAction::Kind::Character:
        character(a.code, a.down);
        break;
    }
  }

  // Lets go of everything still down and empties the lent key codes.
  void release_all() {
    if (st().check_alive("XTestFakeKeyEvent")) return;
    ::Display* dpy = st().dpy;
    ErrorTrap trap(st());
    for (std::size_t kc = 0; kc < keys_down.size(); ++kc)
      if (keys_down.test(kc)) XTestFakeKeyEvent(dpy, static_cast<unsigned>(kc), False, CurrentTime);
    for (std::size_t b = 0; b < buttons_down.size(); ++b)
      if (buttons_down.test(b))
        XTestFakeButtonEvent(dpy, static_cast<unsigned>(b), False, CurrentTime);
    std::uint64_t last_release = 0;
    for (auto& k : spares) {
      if (k.down > 0) {
        XTestFakeKeyEvent(dpy, k.keycode, False, CurrentTime);
        k.released_ns = steady_ns();
      }
      k.down = 0;
      if (k.code_point != 0) last_release = std::max(last_release, k.released_ns);
    }
    // The lent key codes are emptied once their last events had their hold, so that a
    // client still behind sees the characters that were typed.
    if (last_release != 0) {
      XFlush(dpy);
      wait_until_ns(last_release + kSpareKeyHoldNs, stop);
    }
    for (auto& k : spares)
      if (k.code_point != 0) map_spare(k, 0);
    keys_down.reset();
    buttons_down.reset();
    (void)trap.finish("XChangeKeyboardMapping");
  }
};

InputInjector::InputInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputInjector::InputInjector(InputInjector&&) noexcept = default;
InputInjector& InputInjector::operator=(InputInjector&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->release_all();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
InputInjector::~InputInjector() {
  if (impl_) impl_->release_all();
}

std::expected<InputInjector, X11Error> InputInjector::open(std::string_view display_name,
                                                           std::stop_token stop) {
  auto conn = Connection::open(display_name);
  if (!conn) return std::unexpected(conn.error());
  auto impl = std::make_unique<Impl>(std::move(*conn), std::move(stop));
  Connection::State& s = impl->st();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(s.dpy, &event_base, &error_base, &major, &minor)) {
    return std::unexpected(
        X11Error{X11Error::Kind::MissingExtension, "XTestQueryExtension", 0, 0, 0, "XTEST"});
  }
  {
    ErrorTrap trap(s);
    impl->find_spares();
    if (auto e = trap.finish("XGetKeyboardMapping", false)) return std::unexpected(*e);
  }
  InputInjector out(std::move(impl));
  if (auto vs = out.virtual_screen(); !vs) return std::unexpected(vs.error());
  return out;
}

SendInputResult InputInjector::send(std::span<const InputRecord> records) {
  Impl& m = *impl_;
  Connection::State& s = m.st();
  constexpr std::uint32_t kBrokenPipe = EPIPE;
  if (s.check_alive("XTestFakeInput")) return {0, kBrokenPipe};
  m.actions.clear();
  m.planner.plan(records, m.actions);
  ErrorTrap trap(s);
  for (const XInputAction& a : m.actions) m.run(a);
  // One flush for the whole batch; the errors of these one-way requests, if any, arrive
  // later and are counted by the connection.
  XFlush(s.dpy);
  if (auto e = trap.finish("XTestFakeInput", false)) {
    return {0, e->kind == X11Error::Kind::ConnectionLost ? kBrokenPipe
                                                         : static_cast<std::uint32_t>(EIO)};
  }
  return {static_cast<std::uint32_t>(records.size()), 0};
}

std::expected<Rect, X11Error> InputInjector::virtual_screen() {
  Connection::State& s = impl_->st();
  if (auto lost = s.check_alive("XGetGeometry")) return std::unexpected(*lost);
  ErrorTrap trap(s);
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  const Status ok = XGetGeometry(s.dpy, s.root, &root, &x, &y, &w, &h, &border, &depth);
  if (auto e = trap.finish("XGetGeometry", false)) return std::unexpected(*e);
  if (ok == 0) {
    return std::unexpected(
        X11Error{X11Error::Kind::Protocol, "XGetGeometry", 0, 0, 0, "нет геометрии корня"});
  }
  impl_->planner.set_screen(w, h);
  return Rect{0, 0, w, h};
}

std::expected<std::vector<Monitor>, X11Error> InputInjector::monitors() {
  return impl_->conn.monitors();
}

const std::string& InputInjector::display_name() const {
  return impl_->conn.display_name();
}
bool InputInjector::lost() const {
  return impl_->conn.lost();
}
std::size_t InputInjector::spare_keycodes() const {
  return impl_->spares.size();
}

}  // namespace zv::platform::x11
