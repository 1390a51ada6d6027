#pragma once
// The foreground window of an X desktop as a desktop application asks about it: which process
// owns the window the window manager marks active, and bringing one of its own windows (or one
// of a program it started) forward.
//
//   auto pid = x11::active_window_pid("");        // _NET_WM_PID of _NET_ACTIVE_WINDOW
//   if (pid && *pid == getpid()) x11::activate_window("", viewer_window);
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "zv/platform/x11_display.hpp"

namespace zv::platform::x11 {

// The process that owns the active window: the _NET_WM_PID of the window the root window's
// _NET_ACTIVE_WINDOW names. None when there is no active window or it names no process.
std::expected<std::optional<std::uint32_t>, X11Error> active_window_pid(
    std::string_view display_name);

// Asks the window manager to activate `window` (the _NET_ACTIVE_WINDOW message of an
// application); without a window manager the window is raised and given the input focus.
std::expected<void, X11Error> activate_window(std::string_view display_name, std::uint64_t window);

}  // namespace zv::platform::x11
