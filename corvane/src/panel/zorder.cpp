#include "corvane/panel/zorder.hpp"

namespace corvane::panel {

ZOrderStep decide_zorder(const ZOrderFacts& f) noexcept {
  if (f.front) {
    // In front, wherever the viewer stands: kept above, raised once when it is not yet.
    if (f.panel_topmost) return zorder::Keep{};
    return zorder::Topmost{};
  }
  if (!f.above) return zorder::NoTopmost{};
  if (*f.above == f.panel) {
    if (f.panel_topmost) return zorder::NoTopmost{};
    return zorder::Keep{};
  }
  if (f.above_topmost) return zorder::NoTopmost{};
  return zorder::After{*f.above};
}

std::string zorder_step_text(const ZOrderStep& step) {
  if (std::holds_alternative<zorder::Keep>(step)) return "Keep";
  if (std::holds_alternative<zorder::Topmost>(step)) return "Topmost";
  if (std::holds_alternative<zorder::NoTopmost>(step)) return "NoTopmost";
  const auto w = std::get<zorder::After>(step).window;
  return "After(" + std::to_string(static_cast<std::int64_t>(w)) + ")";
}

}  // namespace corvane::panel
