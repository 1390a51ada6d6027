// libFuzzer target: PNG bytes decoded into a bitmap. A result is a valid packed bitmap of 124
// header bytes and 4 bytes per pixel, as wide and as high as the PNG's header says, never above
// the 256 MiB pixel cap; memory stays bounded by that cap whatever the header claims.
//
// Random bytes almost never get past the PNG signature and the checksums of its chunks (the
// PNG library is not instrumented, so the fuzzer cannot find its way through them), so an input
// is one of two things:
//   - a PNG as it is, when it starts with the signature;
//   - otherwise the recipe of one, which this target writes with the PNG library's own writer
//     (valid chunks and checksums): byte 0 the pixel format (gray, gray and alpha, RGB, RGBA;
//     8 or 16 bits), bytes 1-2 the width and height less one (up to 64), byte 3 what to do to
//     the written file (bit 0: its header claims the size of bytes 4-11 instead, with a valid
//     checksum; bit 1: it is cut after the offset of bytes 12-15; bit 2: the byte at that
//     offset is xored with byte 16), the rest the pixels (repeated as needed).
// A recipe that is left whole must decode, to the pixels it was written from in the case of
// 8-bit RGBA.
#include <png.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "zv/clipboard/clip_data.hpp"
#include "zv/clipboard/clip_formats.hpp"

using namespace zv::clipboard;

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kRecipeHeader = 17;

std::uint32_t read32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void write32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The CRC-32 of PNG chunks.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const auto b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

struct Written {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0, height = 0;
  bool whole = false;  // nothing was done to the written file
  bool rgba8 = false;  // written from 8-bit RGBA `pixels`
  std::vector<std::uint8_t> pixels;
};

bool write_recipe(std::span<const std::uint8_t> in, Written& out) {
  std::array<std::uint8_t, kRecipeHeader> h{};
  std::memcpy(h.data(), in.data(), std::min(in.size(), h.size()));
  const auto body = in.size() > h.size() ? in.subspan(h.size()) : std::span<const std::uint8_t>{};
  static constexpr png_uint_32 kFormats[4] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB,
                                              PNG_FORMAT_RGBA};
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.format = kFormats[h[0] & 3] | ((h[0] & 4) ? PNG_FORMAT_FLAG_LINEAR : 0);
  img.width = 1u + h[1] % 64;
  img.height = 1u + h[2] % 64;
  const std::size_t size = PNG_IMAGE_SIZE(img);
  out.pixels.resize(size);
  for (std::size_t i = 0; i < size; ++i) out.pixels[i] = body.empty() ? 0 : body[i % body.size()];
  png_alloc_size_t bytes = 0;
  if (!png_image_write_to_memory(&img, nullptr, &bytes, 0, out.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  out.png.resize(bytes);
  if (!png_image_write_to_memory(&img, out.png.data(), &bytes, 0, out.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  png_image_free(&img);
  out.png.resize(bytes);
  out.width = 1u + h[1] % 64;
  out.height = 1u + h[2] % 64;
  out.rgba8 = (h[0] & 7) == 3;
  out.whole = (h[3] & 7) == 0;
  // The header chunk: length, "IHDR", width, height, five bytes, its checksum at 29.
  if ((h[3] & 1) && out.png.size() >= 33) {
    out.width = le32(&h[4]);
    out.height = le32(&h[8]);
    write32(&out.png[16], out.width);
    write32(&out.png[20], out.height);
    write32(&out.png[29], crc32(std::span(out.png).subspan(12, 17)));
  }
  const std::size_t at = le32(&h[12]) % out.png.size();
  if (h[3] & 4) out.png[at] ^= h[16] == 0 ? 1 : h[16];
  if (h[3] & 2) out.png.resize(at);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  Written w;
  const bool as_is = size >= 8 && std::memcmp(data, kSignature, 8) == 0;
  if (!as_is && !write_recipe(input, w)) return 0;
  const std::span<const std::uint8_t> png = as_is ? input : std::span<const std::uint8_t>(w.png);
  const auto dib = png_to_dib(png);
  if (!dib) {
    if (!as_is && w.whole) std::abort();  // a PNG as its library writes it is decoded
    return 0;
  }
  if (dib->size() < 124 || dib->size() - 124 > kMaxDibPixelBytes) std::abort();
  if (!is_valid_packed_dib(*dib)) std::abort();
  // The size is the header's: 4 bytes a pixel.
  const std::uint64_t width = le32(dib->data() + 4), height = le32(dib->data() + 8);
  if (dib->size() - 124 != 4 * width * height) std::abort();
  if (png.size() >= 24 && (read32(&png[16]) != width || read32(&png[20]) != height)) std::abort();
  if (as_is || !w.whole || !w.rgba8) return 0;
  // Rows bottom-up, each pixel blue, green, red, alpha.
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint8_t* row = dib->data() + 124 + 4 * width * (height - 1 - y);
    const std::uint8_t* src = w.pixels.data() + 4 * width * y;
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint8_t* d = row + 4 * x;
      const std::uint8_t* s = src + 4 * x;
      if (d[0] != s[2] || d[1] != s[1] || d[2] != s[0] || d[3] != s[3]) std::abort();
    }
  }
  return 0;
}
