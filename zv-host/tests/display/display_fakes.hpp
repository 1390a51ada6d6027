#pragma once
// Scripted displays, a recording event sink, a settable clock and a log collector for the
// display tests.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display_mode/display_events.hpp"
#include "display_mode/display_mode_api.hpp"
#include "display_switch/follower.hpp"
#include "zv/app/log.hpp"

namespace zv::host::display::testing {

// The error of a result, or "" when it holds a value.
template <class R>
std::string err_of(const R& r) {
  return r.has_value() ? std::string() : std::string(r.error());
}

inline constexpr MonoNs kMs = 1'000'000;
inline constexpr MonoNs kSec = 1'000'000'000;

struct LogCapture {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d =
      app::log::make_dispatcher(*app::log::Filter::parse("zv_host=debug"),
                                [this](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};

  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::size_t count(std::string_view text) const { return with(text).size(); }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// 32-bit progressive modes "WxH@hz".
inline ListedMode lm(std::uint32_t w, std::uint32_t h, std::uint32_t hz, std::uint32_t bits = 32,
                     bool interlaced = false) {
  return ListedMode{w, h, hz, bits, interlaced};
}
inline ModeSpec ms(std::uint32_t w, std::uint32_t h, std::uint32_t hz, std::uint32_t bits = 32) {
  return ModeSpec{w, h, hz, bits};
}

// Displays whose modes a test sets and reads back; every call is recorded.
class ScriptedDisplays final : public DisplayModeApi {
 public:
  struct Display {
    ModeSpec current;
    bool rotated = false;
    std::vector<ListedMode> modes;
    std::optional<DisplayModeError> fail_current, fail_list, fail_set;
  };
  std::map<std::string, Display, std::less<>> displays;
  std::string target = "DP-1";
  std::optional<DisplayModeError> fail_target;
  std::uint64_t now_unix_ms = 1'760'000'000'000;
  std::optional<std::uint64_t> boot_ms;
  std::optional<std::string> boot;
  bool mac = false;
  std::vector<std::pair<std::string, ModeSpec>> sets;  // every set_mode asked for
  std::uint32_t ticks = 0;

  std::expected<std::string, DisplayModeError> target_device() override {
    if (fail_target) return std::unexpected(*fail_target);
    return target;
  }
  std::expected<CurrentMode, DisplayModeError> current_mode(std::string_view device) override {
    auto it = displays.find(device);
    if (it == displays.end())
      return std::unexpected(DisplayModeError::no_device(std::string(device)));
    if (it->second.fail_current) return std::unexpected(*it->second.fail_current);
    return CurrentMode{it->second.current, it->second.rotated};
  }
  std::expected<std::vector<ListedMode>, DisplayModeError> list_modes(
      std::string_view device) override {
    auto it = displays.find(device);
    if (it == displays.end())
      return std::unexpected(DisplayModeError::no_device(std::string(device)));
    if (it->second.fail_list) return std::unexpected(*it->second.fail_list);
    return it->second.modes;
  }
  std::expected<void, DisplayModeError> set_mode(std::string_view device,
                                                 const ModeSpec& mode) override {
    sets.emplace_back(std::string(device), mode);
    auto it = displays.find(device);
    if (it == displays.end())
      return std::unexpected(DisplayModeError::no_device(std::string(device)));
    if (it->second.fail_set) return std::unexpected(*it->second.fail_set);
    it->second.current = mode;
    return {};
  }
  std::uint64_t unix_now_ms() override { return now_unix_ms; }
  std::optional<std::uint64_t> boot_unix_ms() override { return boot_ms; }
  std::optional<std::string> boot_id() override { return boot; }
  bool is_mac_display() override { return mac; }
  void tick() override { ++ticks; }
};

// Every event the display side sent, in order; can be closed.
class RecordingSink final : public DisplayEventSink {
 public:
  bool send(DisplayEvent e) override {
    std::lock_guard lock(mu);
    if (closed) return false;
    events.push_back(std::move(e));
    return true;
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
  std::mutex mu;
  std::vector<DisplayEvent> events;
  bool closed = false;
};

struct FakeClock {
  std::shared_ptr<MonoNs> now = std::make_shared<MonoNs>(1000 * kSec);
  DisplayClock clock() const {
    return [n = now] { return *n; };
  }
  void advance(MonoNs d) { *now += d; }
};

// Displays, their output indexes and the capture moves, in memory.
class MemoryDisplayService final : public DisplayService {
 public:
  std::vector<DisplaySnapshotEntry> table;
  std::optional<std::uint8_t> current;
  std::optional<std::string> fail_switch;
  std::vector<std::uint8_t> switches;
  std::uint32_t polls = 0;
  std::optional<proto::DisplayList> next_list;

  std::optional<proto::DisplayList> poll_table(bool, CaptureMark) override {
    ++polls;
    return std::exchange(next_list, std::nullopt);
  }
  std::vector<DisplaySnapshotEntry> snapshot() override { return table; }
  std::optional<std::uint8_t> current_output() override { return current; }
  std::expected<void, std::string> switch_output(std::uint8_t output) override {
    switches.push_back(output);
    if (fail_switch) return std::unexpected(*fail_switch);
    current = output;
    return {};
  }
};

inline DisplaySnapshotEntry entry(std::string gdi, std::int32_t x, std::int32_t y,
                                  std::optional<std::uint8_t> dxgi, std::uint8_t number,
                                  std::uint32_t w = 1920, std::uint32_t h = 1080) {
  return DisplaySnapshotEntry{std::move(gdi), x, y, w, h, 60000, dxgi, number};
}

}  // namespace zv::host::display::testing
