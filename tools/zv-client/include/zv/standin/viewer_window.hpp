#pragma once
// The viewer's window: a plain X window (zv-platform's) on a thread of its own, named
// "zv-client", carrying the viewer's pid, that shows the host's latest picture by the scale
// mode and reports itself as WINDOW lines (shown, moved, resized, focused, minimized) and the
// pointer and keys over it as UI lines. It takes the window commands of standard input:
// minimize, full screen on and off, and following the pointer while a button is held.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "zv/probe/decoder.hpp"
#include "zv/standin/command_line.hpp"

namespace zv::standin {

class ViewerWindow {
 public:
  struct Setup {
    std::string display;  // empty: $DISPLAY
    Present mode = Present::Windowed;
    std::uint32_t width = 1280, height = 720;  // the framed window's size
    std::string scale = "fit";
    std::string overlay_key = "F1";
    std::function<void(std::string)> say;   // a line for standard output
    std::function<void(std::string)> note;  // a note for standard error
    std::function<void()> closed;           // the user closed the window
  };

  // Opens the display, creates and shows the window; the X layer's error text otherwise.
  static std::expected<std::unique_ptr<ViewerWindow>, std::string> open(Setup setup);
  ~ViewerWindow();

  // A decoded picture (copied; the window takes the newest when it draws next).
  void picture(const probe::Picture& p);
  void minimize();
  void toggle_fullscreen();
  // Follows the pointer while a button is held, the window keeping its offset to the
  // pointer's position (x, y) of when the move began.
  void follow_pointer(std::int32_t x, std::int32_t y);
  void set_scale(std::string scale);
  void set_overlay_key(std::string key);
  // The window's inner size now.
  std::pair<std::uint32_t, std::uint32_t> size() const;

  struct Impl;

 private:
  explicit ViewerWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::standin
