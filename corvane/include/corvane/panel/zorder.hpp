#pragma once
// The session panel's place in the window stack: the z-order sync decides one step, and
// zorder_targets turns it into the stack positions to apply to the panel window, in order, one
// restack each (no move, no resize, no focus). Pure: no state, no window touched.
//
//   for (const InsertAfter& t : zorder_targets(zorder::After{viewer_xid})) restack(panel, t);
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvane::panel {

// An X window id.
using XWindowId = std::uint64_t;

namespace zorder {
struct Keep {
  bool operator==(const Keep&) const = default;
};
struct Topmost {
  bool operator==(const Topmost&) const = default;
};
struct NoTopmost {
  bool operator==(const NoTopmost&) const = default;
};
struct After {
  XWindowId window = 0;  // the window the panel is to sit directly behind
  bool operator==(const After&) const = default;
};
// A target: directly behind this window.
struct Window {
  XWindowId window = 0;
  bool operator==(const Window&) const = default;
};
}  // namespace zorder

// The sync's decision: leave the panel, keep it above the other windows, end that, or put it
// directly behind a window.
using ZOrderStep = std::variant<zorder::Keep, zorder::Topmost, zorder::NoTopmost, zorder::After>;
// One restack of the panel: above the others and kept there (Topmost), above the others and
// behind the kept-above ones (NoTopmost), or directly behind a window.
using InsertAfter = std::variant<zorder::Topmost, zorder::NoTopmost, zorder::Window>;

// Keep → none; Topmost → NoTopmost, then Topmost (raised once more before it is kept above);
// NoTopmost → NoTopmost; After(w) → Window(w).
inline std::vector<InsertAfter> zorder_targets(ZOrderStep step) {
  return std::visit(
      [](const auto& s) -> std::vector<InsertAfter> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, zorder::Keep>) {
          return {};
        } else if constexpr (std::is_same_v<S, zorder::Topmost>) {
          return {zorder::NoTopmost{}, zorder::Topmost{}};
        } else if constexpr (std::is_same_v<S, zorder::NoTopmost>) {
          return {zorder::NoTopmost{}};
        } else {
          return {zorder::Window{s.window}};
        }
      },
      step);
}

// What the decision looks at: the window directly above the viewer's in the stacking order
// (none when the viewer's is on top), whether the viewer's window is the active one, and whether
// the panel and that window are kept above the others.
struct ZOrderFacts {
  XWindowId panel = 0;
  std::optional<XWindowId> above;
  bool front = false;
  bool panel_topmost = false;
  bool above_topmost = false;
};

// While the viewer is in front the panel is kept above everything; otherwise it sits directly
// above the viewer's window, below any ordinary window brought up over the stream, and only
// gives up being kept above when a kept-above window or nothing lies over the viewer.
ZOrderStep decide_zorder(const ZOrderFacts& f) noexcept;

// The step as the log writes it: the variant's name, After with the window in parentheses as a
// signed decimal number ("After(4194311)").
std::string zorder_step_text(const ZOrderStep& step);

// The restacks of a step, in order (one function: zorder_targets).
inline std::vector<InsertAfter> zorder_plan(ZOrderStep step) {
  return zorder_targets(step);
}

}  // namespace corvane::panel
