#pragma once
// How the pointer is being used on an X display: where it is, whether a program holds it
// (an active pointer grab by another client), and the window with the input focus with its
// monitor and the desktop's work area. The pointer-mode detection reads this every 100 ms.
//
//   auto probe = x11::DesktopProbe::open(":1");
//   auto s = probe->probe(true);
//   if (s && s->grabbed) ...                    // a game holds the pointer
//
// X has no query for the confinement of another client's grab: a program that grabs the
// pointer is taken to hold it inside its focused window (which is what games do). The grab is
// seen by trying to grab the pointer for a moment: the try fails while another client holds
// it, and a try that succeeds is released at once. The try takes the window under the pointer,
// so no window sees the pointer leave; it is made only when the caller asks (the pointer-mode
// detection asks while capture shows no pointer, as programs that hold it hide it), and never
// while a button is down (that is the implicit grab of a drag).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zv/platform/x11_display.hpp"

namespace zv::platform::x11 {

struct FocusWindow {
  std::uint64_t window = 0;       // the top-level window holding the input focus
  Rect rect;                      // on the root window, border included
  bool maximised = false;         // in both directions, as the window manager reports it
  std::optional<Rect> monitor;    // the monitor it overlaps most; none when it is off every one
  std::optional<Rect> work_area;  // that monitor's part of the desktop's work area
  std::string process;            // the owning program's file name, "pid N", or "-"
};

struct DesktopSituation {
  Rect screen;                       // the root window
  bool grabbed = false;              // another client holds the pointer
  std::optional<FocusWindow> focus;  // none: no window, or the desktop itself
};

class DesktopProbe {
 public:
  static std::expected<DesktopProbe, X11Error> open(std::string_view display_name);

  DesktopProbe(DesktopProbe&&) noexcept;
  DesktopProbe& operator=(DesktopProbe&&) noexcept;
  ~DesktopProbe();

  // `try_grab`: also find out whether another client holds the pointer.
  std::expected<DesktopSituation, X11Error> probe(bool try_grab);
  std::expected<PointerState, X11Error> pointer();
  bool lost() const;

 private:
  struct Impl;
  explicit DesktopProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform::x11
