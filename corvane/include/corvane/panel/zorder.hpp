#pragma once
// The session panel's place in the window stack: the z-order sync decides one step, and
// zorder_targets turns it into the stack positions to apply to the panel window, in order, one
// restack each (no move, no resize, no focus). Pure: no state, no window touched.
//
//   for (const InsertAfter& t : zorder_targets(zorder::After{viewer_xid})) restack(panel, t);
#include <cstdint>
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

}  // namespace corvane::panel
