/*
 * Turns a pointer shape from one of several source layouts into tightly packed four-byte pixels
 * with premultiplied alpha, and derives a 64-bit key from the result. The size checks all run
 * before any pixel is read, so the row loops index the source without bounds checks of their own.
 * A failure travels as a kind and two numbers, and becomes text only when the message is asked
 * for. The key is taken from the converted pixels and size, so source shapes that differ only in
 * row padding share one.
 */
#include <fmt/format.h>

#include <cstring>

#include "zv/blake3/blake3.hpp"
#include "zv/cursor/pointer_shape.hpp"

namespace zv::cursor {
namespace {

using E = CursorConvertError;

std::uint8_t premultiply(std::uint32_t c, std::uint32_t a) {
  // Adding 127 before the division rounds to the nearest value: 200 at alpha 128 gives 25727 / 255
  // = 100, and 128 at alpha 1 gives 255 / 255 = 1.
  return static_cast<std::uint8_t>((c * a + 127) / 255);
}

std::unexpected<E> fail(E::Kind k, std::uint64_t a, std::uint64_t b = 0) {
  return std::unexpected(E{k, a, b});
}

// Checks the rows of `s` against its buffer; `row_bytes` is what one source row needs.
std::expected<void, E> check_rows(const PointerShape& s, std::uint64_t row_bytes) {
  if (s.pitch < row_bytes) return fail(E::Kind::PitchTooShort, s.pitch, row_bytes);
  std::size_t total = 0;
  // A wrapped product would be small and let a short buffer pass the next test.
  if (__builtin_mul_overflow(std::size_t{s.pitch}, std::size_t{s.height}, &total))
    return fail(E::Kind::SizeOverflow, s.pitch, s.height);
  // The last row must be there in full too, padding included.
  if (s.bytes.size() < total) return fail(E::Kind::BufferTooShort, total, s.bytes.size());
  return {};
}

void colour_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
    const std::uint32_t a = src[3];
    dst[0] = premultiply(src[0], a);
    dst[1] = premultiply(src[1], a);
    dst[2] = premultiply(src[2], a);
    dst[3] = static_cast<std::uint8_t>(a);
  }
}

void masked_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
    const std::uint32_t m = src[3];
    if (m == 0) {
      // The shape's colour replaces the screen.
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = 255;
    } else if (m == 255) {
      // XOR with the colour: black leaves the screen alone, anything else inverts it, which
      // the viewer shows as opaque mid-grey.
      const bool black = src[0] == 0 && src[1] == 0 && src[2] == 0;
      const std::uint8_t v = black ? 0 : 128;
      dst[0] = dst[1] = dst[2] = v;
      dst[3] = black ? 0 : 255;
    } else {
      // Mask values between the two special ones act as ordinary alpha, as in colour_row.
      dst[0] = premultiply(src[0], m);
      dst[1] = premultiply(src[1], m);
      dst[2] = premultiply(src[2], m);
      dst[3] = static_cast<std::uint8_t>(m);
    }
  }
}

}  // namespace

std::string CursorConvertError::message() const {
  switch (kind) {
    case Kind::Empty:
      return fmt::format("пустая форма курсора: width={}, height={}", a, b);
    case Kind::OddMonochromeHeight:
      return fmt::format("нечётная высота монохромной формы: {}", a);
    case Kind::PitchTooShort:
      return fmt::format("pitch {} короче одной строки: нужно как минимум {}", a, b);
    case Kind::BufferTooShort:
      return fmt::format("буфер пикселей короче ожидаемого: нужно {} байт, дано {}", a, b);
    case Kind::SizeOverflow:
      return fmt::format("pitch × height переполняет размер: pitch={}, height={}", a, b);
  }
  // Reached only for a kind that none of the cases names.
  return {};
}

std::expected<ConvertedShape, CursorConvertError> convert_pointer_shape(const PointerShape& s) {
  if (s.width == 0 || s.height == 0) return fail(E::Kind::Empty, s.width, s.height);
  const std::uint8_t* src = s.bytes.data();
  ConvertedShape out;
  out.width = s.width;
  const std::size_t out_row = std::size_t{s.width} * 4;

  if (s.kind != ShapeKind::Monochrome) {
    // Widened before multiplying, since width * 4 can wrap in 32 bits.
    if (auto ok = check_rows(s, std::uint64_t{s.width} * 4); !ok)
      return std::unexpected(ok.error());
    out.height = s.height;
    out.pixels.resize(out_row * s.height);
    for (std::uint32_t y = 0; y < s.height; ++y) {
      const std::uint8_t* row = src + std::size_t{y} * s.pitch;
      std::uint8_t* dst = out.pixels.data() + y * out_row;
      if (s.kind == ShapeKind::Colour)
        colour_row(row, dst, s.width);
      else
        masked_row(row, dst, s.width);
    }
    return out;
  }

  // The buffer stacks two masks of equal height, so an odd number of rows cannot be split.
  if (s.height % 2 != 0) return fail(E::Kind::OddMonochromeHeight, s.height);
  // One bit per pixel, rounded up to whole bytes: a width of 9 needs 2.
  if (auto ok = check_rows(s, (std::uint64_t{s.width} + 7) / 8); !ok)
    return std::unexpected(ok.error());
  out.height = s.height / 2;
  out.pixels.resize(out_row * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* and_row = src + std::size_t{y} * s.pitch;
    // The XOR mask starts right below the AND mask, out.height rows further down.
    const std::uint8_t* xor_row = src + (std::size_t{y} + out.height) * s.pitch;
    std::uint8_t* dst = out.pixels.data() + y * out_row;
    for (std::uint32_t x = 0; x < s.width; ++x, dst += 4) {
      // The leftmost pixel is the top bit of its byte: x = 8 reads bit 7 of byte 1.
      const int bit = 7 - static_cast<int>(x % 8);
      const bool a = (and_row[x / 8] >> bit) & 1;
      const bool xr = (xor_row[x / 8] >> bit) & 1;
      // AND 0: the shape is drawn (black or white); AND 1: transparent, or the screen
      // inverted, shown as opaque mid-grey.
      const std::uint8_t colour = !a ? (xr ? 255 : 0) : (xr ? 128 : 0);
      dst[0] = dst[1] = dst[2] = colour;
      dst[3] = (a && !xr) ? 0 : 255;
    }
  }
  return out;
}

std::uint64_t hash_cursor_shape(const ConvertedShape& s) {
  blake3::Hasher h;
  h.update(std::span<const std::uint8_t>(s.pixels));
  std::uint8_t tail[9];
  // Both sizes go in low byte first on every host. Without them a 2 x 3 and a 3 x 2 image with the
  // same bytes would share a key.
  for (int i = 0; i < 4; ++i) {
    tail[i] = static_cast<std::uint8_t>(s.width >> (8 * i));
    tail[4 + i] = static_cast<std::uint8_t>(s.height >> (8 * i));
  }
  tail[8] = 1;
  h.update(std::span<const std::uint8_t>(tail, sizeof tail));
  const blake3::Digest d = h.finalize();
  std::uint64_t key = 0;
  // The first digest byte ends up highest, so the key reads like the first 16 hex digits of the
  // digest.
  for (int i = 0; i < 8; ++i) key = key << 8 | d[static_cast<std::size_t>(i)];
  return key;
}

}  // namespace zv::cursor
