#pragma once
// The choice of a display mode for a wanted size and refresh among the modes a display lists.
#include <cstdint>
#include <optional>
#include <span>

#include "display_mode/mode_types.hpp"

namespace zv::host::display {

struct ModeChoice {
  ModeSpec mode;       // the chosen size and refresh, at 32 bits per pixel
  bool exact = false;  // the wanted size itself, and the wanted refresh when it was strict
  bool operator==(const ModeChoice&) const = default;
};

// Candidates are the listed progressive 32-bit modes inside the limits. The size is the
// wanted one when listed; else the largest that fits inside it with the same aspect (within
// 1 %); else the one inside it closest in aspect; else the smallest. The refresh among that
// size's modes: the wanted one when `strict` and listed; else the current mode's refresh when
// listed; else the lowest at or above the wanted one; else the highest. None without a
// candidate.
std::optional<ModeChoice> pick_display_mode(std::span<const ListedMode> listed,
                                            const ModeSpec& current, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t refresh_hz,
                                            bool strict, const FitLimits& limits);

}  // namespace zv::host::display
