#pragma once
// The application's mark as pixels, for the windows' icons and the tray: an orange rounded
// square with a white wave between two nodes, drawn from the shapes of its drawing
// (packaging/icons/corvane.svg, which the installed icon sizes are rendered from) so that every
// picture of the application is the same mark.
#include <array>
#include <cstdint>
#include <vector>

namespace corvane::panel {

// `size` × `size` RGBA pixels (not premultiplied), rows top first; empty for a size below 1.
std::vector<std::uint8_t> app_mark_rgba(int size);

// The window icon: the mark at 64 × 64 (16384 bytes), drawn once.
inline constexpr int kIconSize = 64;
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& app_icon_rgba();

}  // namespace corvane::panel
