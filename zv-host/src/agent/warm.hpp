#pragma once
// Warm-up windows: when viewer input, pointer movement or the start of streaming suggest that
// the picture is about to change, the encode loop encodes extra frames for a short window so
// that an idle graphics card is at speed when the real changes come. This is the window
// state: when a window opens, extends or is held back (on battery). The loop makes the frames.
//
// Pure logic on the encode thread with explicit times; the power source is asked only when a
// window would open on battery power.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/agent_stats.hpp"
#include "agent/stage.hpp"
#include "zv/input/pointer_mode.hpp"

namespace zv::host::agent {

enum class WarmTrigger : std::uint8_t { Input, Cursor, Session };
std::string_view name_of(WarmTrigger t) noexcept;  // "input", "cursor", "session"

// How warm-up frames are made ([video] warm_path): the stored frame through the whole encode
// path, a repeat of the encoder's last input, or only the input preparation.
std::string_view name_of(RepeatMode p) noexcept;  // "full", "duplicate", "csc"
std::optional<RepeatMode> repeat_mode_from_text(std::string_view text);

struct WarmSettings {
  std::uint64_t window_ns = 0;  // 0: warm-up off
  std::uint64_t start_delay_ns = 40'000'000;
  std::uint64_t skip_below_ns = 6'000'000;
  bool on_battery = false;  // windows open on battery power too
  RepeatMode path = RepeatMode::Full;

  // From the [video] keys: the window is zero unless `warm` is "activity"; the start delay
  // is held to 0..200 ms.
  static WarmSettings from_config(std::string_view warm, std::uint64_t window_ms,
                                  std::uint64_t start_delay_ms, std::uint64_t skip_below_us,
                                  bool on_battery, RepeatMode path);
};

// True while the computer runs on battery.
using PowerSource = std::function<bool()>;

struct WarmState {
  explicit WarmState(const WarmSettings& s)
      : window_ns(s.window_ns),
        start_delay_ns(s.start_delay_ns),
        skip_below_ns(s.skip_below_ns),
        allow_on_battery(s.on_battery) {}

  std::uint64_t window_ns = 0;
  std::uint64_t start_delay_ns = 0;
  std::uint64_t skip_below_ns = 0;
  bool allow_on_battery = false;
  std::optional<std::uint64_t> window_end_ns;  // open while now < window_end
  std::optional<std::uint64_t> next_warm_ns;
  std::optional<std::uint64_t> battery_hold_until_ns;
  bool first_warm_done = false;
  bool skip_rest = false;
  // Counters of the 2-second report, reset after it.
  std::uint64_t warm_us_total = 0;
  std::uint32_t windows = 0;
  std::uint32_t warm_frames = 0;
  std::uint32_t trig_input = 0;
  std::uint32_t trig_cursor = 0;
  std::uint32_t trig_session = 0;
  std::uint32_t skipped = 0;
  std::uint32_t battery = 0;

  bool open_at(std::uint64_t t) const { return window_end_ns && t < *window_end_ns; }
  // The window wants warm-up frames: open, its rest not skipped, a frame planned.
  bool producing(std::uint64_t now) const { return open_at(now) && !skip_rest && next_warm_ns; }
  // No session streams: no window, no battery hold; the counters stay.
  void close() {
    window_end_ns.reset();
    next_warm_ns.reset();
    battery_hold_until_ns.reset();
  }
  bool any_counter() const {
    return warm_us_total || windows || warm_frames || trig_input || trig_cursor || trig_session ||
           skipped || battery;
  }
  void reset_counters() {
    warm_us_total = 0;
    windows = warm_frames = trig_input = trig_cursor = trig_session = skipped = battery = 0;
  }
};

struct WarmLog {
  WarmLog(const WarmSettings& s, std::uint64_t start_ns)
      : min_interval_ns(s.window_ns), last_warm_activity_ns(start_ns), path(s.path) {}
  std::uint64_t min_interval_ns = 0;
  std::uint64_t last_warm_activity_ns = 0;  // the later of the last encode and trigger
  std::optional<std::uint64_t> last_log_ns;
  RepeatMode path = RepeatMode::Full;
};

// A trigger at `at_ns`: opens a window, extends an open one, or is held back on battery.
void warm_window_open(WarmState& state, WarmLog& log, const PowerSource& power,
                      AgentEncodeStats& stats, std::uint64_t at_ns, WarmTrigger trigger);

// Pointer movement since the loop last looked (`last_seen` is its copy of the change count):
// a window from the first unseen move to one window length after the last one.
void warm_on_cursor_moves(input::PointerModeState& pointer, std::uint64_t& last_seen,
                          WarmState& state, WarmLog& log, const PowerSource& power,
                          AgentEncodeStats& stats, std::uint64_t now_ns);

}  // namespace zv::host::agent
