#pragma once
// A plain top-level window of its own on an X display, for a program that shows pictures and
// follows what happens to its window (the viewer stand-in of the tests): it is mapped,
// moved, resized, focused, iconified and drawn into, and it reports those changes, the
// pointer's motion and buttons and the keys pressed over it as events.
//
//   auto win = x11::PictureWindow::create("", {.title = "zv-client", .rect = {0, 0, 640, 360}});
//   if (!win) return win.error().message();
//   win->map();
//   for (;;) {
//     win->wait(16ms);                       // until X events arrive, `wake()` or the time-out
//     for (const auto& e : win->pump()) ...  // what happened since the last pump
//     win->put_bgrx(pixels, 640, 360, 640 * 4);
//   }
//
// The window owns its connection; it belongs to one thread at a time, except `wake`, which any
// thread may call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zv/platform/x11_display.hpp"

namespace zv::platform::x11 {

struct WindowEvent {
  enum class Kind : std::uint8_t {
    Mapped,        // shown
    Unmapped,      // hidden or iconified
    Configured,    // moved or resized: `rect` in root coordinates
    FocusGained,   // the window has the keyboard focus
    FocusLost,     // it lost it
    PointerMoved,  // the pointer moved over the window: `x`, `y` in window coordinates
    ButtonDown,    // `button` 1..5 pressed over the window
    ButtonUp,      // `button` released
    KeyDown,       // `key`: the key's X name ("F1", "a", "Escape")
    Exposed,       // part of the window must be drawn again
    CloseRequest,  // the window manager's close button
  };
  Kind kind = Kind::Exposed;
  Rect rect;
  std::int32_t x = 0, y = 0;
  std::uint32_t button = 0;
  std::string key;
};

// Where the pointer is on the root window and which buttons are held (bit 0 for button 1).
struct PointerButtons {
  std::int32_t x = 0, y = 0;
  std::uint32_t held = 0;
};

class PictureWindow {
 public:
  struct Options {
    std::string title;
    std::string wm_class;  // instance and class name; the title when empty
    Rect rect{0, 0, 640, 480};
    std::uint32_t pid = 0;  // _NET_WM_PID; the calling process when 0
  };

  // Opens a connection to the display (empty: $DISPLAY) and creates the window, not mapped.
  static std::expected<PictureWindow, X11Error> create(std::string_view display_name,
                                                       const Options& options);

  PictureWindow(PictureWindow&&) noexcept;
  PictureWindow& operator=(PictureWindow&&) noexcept;
  ~PictureWindow();

  // The X window's id.
  std::uint64_t id() const;
  // The connection's screen (its size and pixel layout).
  const ScreenInfo& screen() const;
  // The monitors of the screen, as the connection lists them.
  std::expected<std::vector<Monitor>, X11Error> monitors();
  // Whether a window manager runs on the screen (one that announces itself as EWMH asks).
  bool managed() const;

  std::expected<void, X11Error> map();
  // Asks the window manager to iconify the window; without one the window is unmapped.
  std::expected<void, X11Error> iconify();
  std::expected<void, X11Error> move_resize(Rect rect);
  std::expected<void, X11Error> raise();
  // Full screen (the window manager's state, and the rectangle given) or back to a framed
  // window at `rect`.
  std::expected<void, X11Error> set_fullscreen(bool on, Rect rect);
  // The window's rectangle in root coordinates, as the server has it now.
  std::expected<Rect, X11Error> root_rect();
  std::expected<PointerButtons, X11Error> pointer();

  // Draws a picture of `width` × `height` pixels (blue, green, red, padding bytes; `pitch`
  // bytes per row) at (x, y) of the window. Only on a screen whose pixels are bgrx32.
  std::expected<void, X11Error> put_bgrx(const std::uint8_t* pixels, std::uint32_t width,
                                         std::uint32_t height, std::size_t pitch,
                                         std::int32_t x = 0, std::int32_t y = 0);
  // Fills a rectangle of the window with one colour (0xRRGGBB).
  std::expected<void, X11Error> fill(Rect rect, std::uint32_t rgb);

  // Waits until events may be read, `wake` was called or `timeout` passed (negative: no
  // limit); true when something came.
  bool wait(std::chrono::nanoseconds timeout);
  // Ends a `wait` of the owning thread; any thread.
  void wake() const;
  // Every event that has arrived, without waiting, in order; ConnectionLost when the server
  // went away.
  std::expected<std::vector<WindowEvent>, X11Error> pump();

 private:
  struct Impl;
  explicit PictureWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform::x11
