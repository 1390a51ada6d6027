#include "agent/warm.hpp"

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"

namespace zv::host::agent {

namespace {
constexpr std::string_view kWarmTarget = "zv_host::agent";
constexpr std::uint64_t kMaxStartDelayMs = 200;
}  // namespace

std::string_view name_of(WarmTrigger t) noexcept {
  switch (t) {
    case WarmTrigger::Input:
      return "input";
    case WarmTrigger::Cursor:
      return "cursor";
    case WarmTrigger::Session:
      return "session";
  }
  return "?";
}

std::string_view name_of(RepeatMode p) noexcept {
  switch (p) {
    case RepeatMode::Full:
      return "full";
    case RepeatMode::Duplicate:
      return "duplicate";
    case RepeatMode::Csc:
      return "csc";
  }
  return "?";
}

std::optional<RepeatMode> repeat_mode_from_text(std::string_view text) {
  if (text == "full") return RepeatMode::Full;
  if (text == "duplicate") return RepeatMode::Duplicate;
  if (text == "csc") return RepeatMode::Csc;
  return std::nullopt;
}

WarmSettings WarmSettings::from_config(std::string_view warm, std::uint64_t window_ms,
                                       std::uint64_t start_delay_ms, std::uint64_t skip_below_us,
                                       bool on_battery, RepeatMode path) {
  return {.window_ns = warm == "activity" ? sat_mul(window_ms, 1'000'000) : 0,
          .start_delay_ns = std::min(start_delay_ms, kMaxStartDelayMs) * 1'000'000,
          .skip_below_ns = sat_mul(skip_below_us, 1000),
          .on_battery = on_battery,
          .path = path};
}

namespace {

void count_trigger(WarmState& state, AgentEncodeStats& stats, WarmTrigger trigger) {
  switch (trigger) {
    case WarmTrigger::Input:
      ++state.trig_input;
      add(stats.warm_trig_input, 1);
      break;
    case WarmTrigger::Cursor:
      ++state.trig_cursor;
      add(stats.warm_trig_cursor, 1);
      break;
    case WarmTrigger::Session:
      ++state.trig_session;
      add(stats.warm_trig_session, 1);
      break;
  }
}

}  // namespace

void warm_window_open(WarmState& state, WarmLog& log, const PowerSource& power,
                      AgentEncodeStats& stats, std::uint64_t at_ns, WarmTrigger trigger) {
  const auto done = [&] { log.last_warm_activity_ns = std::max(log.last_warm_activity_ns, at_ns); };
  if (state.window_ns == 0) return done();
  const std::uint64_t end = sat_add(at_ns, state.window_ns);
  if (state.open_at(at_ns)) {
    state.window_end_ns = std::max(*state.window_end_ns, end);
    count_trigger(state, stats, trigger);
    return done();
  }
  if (state.battery_hold_until_ns && at_ns < *state.battery_hold_until_ns) return done();
  if (!state.allow_on_battery && power && power()) {
    state.battery_hold_until_ns = end;
    ++state.battery;
    return done();
  }
  state.battery_hold_until_ns.reset();
  state.window_end_ns = end;
  state.next_warm_ns = sat_add(at_ns, state.start_delay_ns);
  state.first_warm_done = false;
  state.skip_rest = false;
  ++state.windows;
  count_trigger(state, stats, trigger);
  add(stats.warm_windows, 1);
  if (!log.last_log_ns || elapsed_ns(at_ns, *log.last_log_ns) >= log.min_interval_ns) {
    log.last_log_ns = at_ns;
    ZV_INFO(kWarmTarget, "прогрев GPU: окно открыто", app::log::field("trigger", name_of(trigger)),
            app::log::field("idle_ms", elapsed_ns(at_ns, log.last_warm_activity_ns) / 1'000'000),
            app::log::field("path", name_of(log.path)));
  }
  done();
}

void warm_on_cursor_moves(input::PointerModeState& pointer, std::uint64_t& last_seen,
                          WarmState& state, WarmLog& log, const PowerSource& power,
                          AgentEncodeStats& stats, std::uint64_t now_ns) {
  if (pointer.figures().changes == last_seen) return;
  const auto moves = pointer.take_figures();
  last_seen = moves.changes;
  const std::uint64_t latest = moves.latest_change;
  std::uint64_t first = moves.first_change;
  if (first == 0) first = latest;
  std::uint64_t last = std::max(first, latest);
  first = std::min(first, now_ns);
  last = std::min(last, now_ns);
  warm_window_open(state, log, power, stats, first, WarmTrigger::Cursor);
  if (last > first) {
    if (state.open_at(last)) {
      state.window_end_ns = std::max(*state.window_end_ns, sat_add(last, state.window_ns));
      log.last_warm_activity_ns = std::max(log.last_warm_activity_ns, last);
    } else {
      warm_window_open(state, log, power, stats, last, WarmTrigger::Cursor);
    }
  }
}

}  // namespace zv::host::agent
