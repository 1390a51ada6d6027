#pragma once
// PNG images for the clipboard tests, written by libpng from RGBA pixels.
#include <png.h>

#include <cstdint>
#include <vector>

namespace zv::clipboard::testing {

inline std::vector<std::uint8_t> encode_rgba_png(std::uint32_t w, std::uint32_t h,
                                                 const std::vector<std::uint8_t>& rgba) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t n = 0;
  png_image_write_get_memory_size(img, n, 0, rgba.data(), 0, nullptr);
  std::vector<std::uint8_t> out(n);
  png_image_write_to_memory(&img, out.data(), &n, 0, rgba.data(), 0, nullptr);
  out.resize(n);
  return out;
}

}  // namespace zv::clipboard::testing
