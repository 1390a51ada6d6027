#pragma once
// Following the desktop that receives input. The injection thread binds itself to it when
// asked and, while input flows, at least every check interval; when the desktop has changed
// it releases everything the injector holds, and it remembers whether the desktop is the
// secure one (there refused input is expected, not a fault).
//
// On this platform the input desktop is always the X display of the session: its binder
// answers with the display's name and reports a change only on the first bind.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zv/input/injection_stats.hpp"
#include "zv/input/injector.hpp"

namespace zv::input {

inline constexpr const char* kInputLog = "zv_host::agent::input";

struct DesktopBinding {
  std::string name;
  bool changed = false;  // the thread was attached anew
};

// Binds the calling thread to the input desktop. Errors are InjectError::Win32 naming the
// failed call.
using DesktopBinder = std::function<std::expected<DesktopBinding, InjectError>()>;

// True for "winlogon" in any ASCII case.
bool is_winlogon_desktop(std::string_view name) noexcept;

struct InputDesktopState {
  std::string name;  // the desktop last attached to; empty at start
  std::uint64_t last_check_ns = 0;
  bool secure = false;  // the input desktop is the secure one
};

// One check at `now_ns`. On a switch the injector is reset with `fresh_screen()`.
void follow_input_desktop(Injector& injector, InputDesktopState& state, InjectionStats& stats,
                          const DesktopBinder& bind, std::uint64_t now_ns,
                          const std::function<VirtualScreen()>& fresh_screen);

}  // namespace zv::input
