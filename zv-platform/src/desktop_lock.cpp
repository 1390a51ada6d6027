// The desktop's lock state from logind (sd-bus) or from the X screen saver extension.
#include "zv/platform/desktop_lock.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "x11/native.hpp"

namespace zv::platform {

namespace {

// The login session of this process, or empty.
std::string own_session() {
  char* session = nullptr;
  std::string out;
  if (sd_pid_get_session(::getpid(), &session) >= 0 && session != nullptr) out = session;
  std::free(session);
  return out;
}

// LockedHint of the login session; Unreadable without the bus or the property.
DesktopLock logind_lock(const std::string& session) {
  sd_bus* bus = nullptr;
  DesktopLock out = DesktopLock::Unreadable;
  if (sd_bus_open_system(&bus) < 0) return out;
  char* path = nullptr;
  if (sd_bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                    &locked) >= 0)
      out = locked ? DesktopLock::Locked : DesktopLock::Shown;
    sd_bus_error_free(&error);
    std::free(path);
  }
  sd_bus_unref(bus);
  return out;
}

}  // namespace

struct DesktopLockProbe::Impl {
  std::string session;  // the login session asked, empty: the X screen saver
  std::string x_display;
  // The layer's own connection: a server that goes away marks it lost instead of ending
  // the process as Xlib would.
  std::optional<x11::Connection> x;
  bool has_saver = false;

  DesktopLock read_x() {
    if (x && x->lost()) x.reset();  // connected again at this read
    if (!x) {
      auto c = x11::Connection::open(x_display);
      if (!c) return DesktopLock::Unreadable;
      x.emplace(std::move(*c));
      int event = 0, error = 0;
      has_saver = XScreenSaverQueryExtension(x11::state_of(*x).dpy, &event, &error) != 0;
    }
    if (!has_saver) return DesktopLock::Unreadable;
    auto& s = x11::state_of(*x);
    if (s.check_alive("XScreenSaverQueryInfo")) return DesktopLock::Unreadable;
    XScreenSaverInfo info{};
    x11::ErrorTrap trap(s);
    const Status got = XScreenSaverQueryInfo(s.dpy, s.root, &info);
    if (trap.finish("XScreenSaverQueryInfo", false) || got == 0) return DesktopLock::Unreadable;
    return info.state == ScreenSaverOn ? DesktopLock::Locked : DesktopLock::Shown;
  }
};

DesktopLockProbe DesktopLockProbe::open(std::string_view x_display, bool use_logind) {
  auto impl = std::make_unique<Impl>();
  if (use_logind) impl->session = own_session();
  impl->x_display = std::string(x_display);
  return DesktopLockProbe(std::move(impl));
}

DesktopLockProbe::DesktopLockProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopLockProbe::DesktopLockProbe(DesktopLockProbe&&) noexcept = default;
DesktopLockProbe& DesktopLockProbe::operator=(DesktopLockProbe&&) noexcept = default;
DesktopLockProbe::~DesktopLockProbe() = default;

DesktopLock DesktopLockProbe::read() {
  return impl_->session.empty() ? impl_->read_x() : logind_lock(impl_->session);
}

std::string_view DesktopLockProbe::source() const {
  return impl_->session.empty() ? "x-screensaver" : "logind";
}

}  // namespace zv::platform
