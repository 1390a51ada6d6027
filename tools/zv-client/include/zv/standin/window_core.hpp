#pragma once
// What the viewer's window tells the desktop application, decided without any window: the
// WINDOW line whenever the window's facts change, and the UI words of the pointer and keys
// over it ("edge" when the pointer reaches the top two pixels, "activity" for motion at most
// twice a second, "panel_toggle" for the overlay key).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/standin/lines.hpp"

namespace zv::standin {

class WindowReport {
 public:
  // The WINDOW line for `facts` when they differ from the last ones reported.
  std::optional<std::string> update(const WindowFacts& facts);

 private:
  std::optional<WindowFacts> last_;
};

class UiWatch {
 public:
  explicit UiWatch(std::string overlay_key) : overlay_key_(std::move(overlay_key)) {}
  void set_overlay_key(std::string key) { overlay_key_ = std::move(key); }

  // The pointer at (x, y) of the window at `now_ms`: the words to report.
  std::vector<std::string_view> pointer(std::int32_t x, std::int32_t y, std::uint64_t now_ms);
  // A key pressed over the window (its X name).
  std::optional<std::string_view> key(std::string_view name) const;

  static constexpr std::int32_t kEdgeRows = 2;
  static constexpr std::uint64_t kActivityGapMs = 500;

 private:
  std::string overlay_key_;
  bool at_edge_ = false;
  std::optional<std::uint64_t> last_activity_ms_;
};

// The monitor of `monitors` that holds the middle of `rect` (else the first that overlaps
// it); none when none does.
std::optional<WindowRect> monitor_of(const WindowRect& rect,
                                     const std::vector<WindowRect>& monitors);

}  // namespace zv::standin
