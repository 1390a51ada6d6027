#pragma once
// The application's window icon: 64 × 64 RGBA pixels (16384 bytes), rows top first, drawn once
// from the mark's shapes (an accent ring with a curve through it on a clear ground).
#include <array>
#include <cstdint>

namespace corvane::panel {

inline constexpr int kIconSize = 64;
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& app_icon_rgba();

}  // namespace corvane::panel
