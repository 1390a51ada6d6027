/*
 * Makes the window decisions that need no X11 call: whether the facts changed enough for a new
 * line, which words pointer and key input produce, and which monitor a rectangle belongs to.
 */
#include "zv/standin/window_core.hpp"

namespace zv::standin {

std::optional<std::string> WindowReport::update(const WindowFacts& facts) {
  if (last_ && *last_ == facts) return std::nullopt;
  last_ = facts;
  return window_line(facts);
}

std::vector<std::string_view> UiWatch::pointer(std::int32_t, std::int32_t y, std::uint64_t now_ms) {
  std::vector<std::string_view> words;
  const bool edge = y >= 0 && y < kEdgeRows;
  // Only entering the edge rows is reported, so the pointer must leave them before "edge" comes
  // again.
  if (edge && !at_edge_) words.push_back("edge");
  at_edge_ = edge;
  if (!last_activity_ms_ || now_ms - *last_activity_ms_ >= kActivityGapMs) {
    words.push_back("activity");
    last_activity_ms_ = now_ms;
  }
  return words;
}

std::optional<std::string_view> UiWatch::key(std::string_view name) const {
  // An empty overlay key turns the shortcut off, even for a key without a name.
  if (!overlay_key_.empty() && name == overlay_key_) return "panel_toggle";
  return std::nullopt;
}

std::optional<WindowRect> monitor_of(const WindowRect& r, const std::vector<WindowRect>& monitors) {
  // The centre decides first: a window at x = 1800, 400 wide, has its centre at 2000 and belongs
  // to a monitor starting at 1920.
  const std::int64_t cx = r.x + static_cast<std::int64_t>(r.width) / 2;
  const std::int64_t cy = r.y + static_cast<std::int64_t>(r.height) / 2;
  const auto holds = [](const WindowRect& m, std::int64_t x, std::int64_t y) {
    return x >= m.x && y >= m.y && x < m.x + static_cast<std::int64_t>(m.width) &&
           y < m.y + static_cast<std::int64_t>(m.height);
  };
  for (const auto& m : monitors)
    if (holds(m, cx, cy)) return m;
  // With the centre off every monitor, the first overlapping one in list order wins, not the one
  // with the largest overlap.
  for (const auto& m : monitors) {
    const bool overlap = r.x < m.x + static_cast<std::int64_t>(m.width) &&
                         m.x < r.x + static_cast<std::int64_t>(r.width) &&
                         r.y < m.y + static_cast<std::int64_t>(m.height) &&
                         m.y < r.y + static_cast<std::int64_t>(r.height);
    if (overlap) return m;
  }
  return std::nullopt;
}

}  // namespace zv::standin
