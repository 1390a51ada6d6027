#pragma once
// Whether the user's desktop is shown or hidden behind a lock: logind's LockedHint of this
// process's login session where logind runs, otherwise the state of the X screen saver
// (MIT-SCREEN-SAVER) of the session's display, whose lockers show themselves through it.
//
//   auto probe = DesktopLockProbe::open(":1", logind_present());
//   if (probe.read() == DesktopLock::Locked) ...   // capture stands still for another reason
//
// A probe is read from one thread at a time (the display-mode thread).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zv::platform {

enum class DesktopLock : std::uint8_t {
  Shown = 0,       // the user's desktop, unlocked
  Locked = 1,      // the session is locked, or the screen saver covers the desktop
  Unreadable = 2,  // the state cannot be read
};

class DesktopLockProbe {
 public:
  // `use_logind` (logind runs) and this process belongs to a login session: that session's
  // LockedHint. Otherwise the X display `x_display` ("" = $DISPLAY), connected at the first
  // read and again after the connection was lost.
  static DesktopLockProbe open(std::string_view x_display, bool use_logind);

  DesktopLockProbe(DesktopLockProbe&&) noexcept;
  DesktopLockProbe& operator=(DesktopLockProbe&&) noexcept;
  ~DesktopLockProbe();

  DesktopLock read();
  // "logind" or "x-screensaver", for the log.
  std::string_view source() const;

 private:
  struct Impl;
  explicit DesktopLockProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform
