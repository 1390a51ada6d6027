#pragma once
// The host's picture laid into the viewer's window by the scale mode: "fit" keeps its
// proportions inside the window (black bars beside or above it), "stretch" fills the window,
// "one_to_one" shows it pixel for pixel in the middle (cut where the window is smaller).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zv::standin {

struct PlacedPicture {
  std::int32_t x = 0, y = 0;            // where the picture's top left lands in the window
  std::uint32_t width = 0, height = 0;  // its size there
  friend bool operator==(const PlacedPicture&, const PlacedPicture&) = default;
};

PlacedPicture place_picture(std::uint32_t pw, std::uint32_t ph, std::string_view scale,
                            std::uint32_t w, std::uint32_t h);

// `rgb`: packed R, G, B rows of pw × ph; `out`: the window's w × h pixels as blue, green, red,
// padding bytes (nearest pixel), black outside the picture.
void draw_rgb(std::span<const std::uint8_t> rgb, std::uint32_t pw, std::uint32_t ph,
              std::string_view scale, std::uint32_t w, std::uint32_t h,
              std::vector<std::uint8_t>& out);

}  // namespace zv::standin
