// libFuzzer target: any bytes decoded as a PNG into a bitmap. A result is a valid packed
// bitmap of 124 header bytes and 4 bytes per pixel, never above the 256 MiB pixel cap; memory
// stays bounded by that cap whatever the header claims.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "clipboard/clip_data.hpp"
#include "clipboard/clip_formats.hpp"

using namespace zv::host::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dib = png_to_dib(std::span<const std::uint8_t>(data, size));
  if (!dib) return 0;
  if (dib->size() < 124 || dib->size() - 124 > kMaxDibPixelBytes) std::abort();
  if (!is_valid_packed_dib(*dib)) std::abort();
  return 0;
}
