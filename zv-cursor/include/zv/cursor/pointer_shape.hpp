#pragma once
// A pointer shape as capture delivers it, and its conversion to the one image layout the
// viewer draws: 4 bytes per pixel (blue, green, red, alpha) with the colours premultiplied by
// alpha, rows packed, top row first.
//
//   auto img = cursor::convert_pointer_shape(shape);
//   if (!img) log(img.error().message());
//   std::uint64_t key = cursor::hash_cursor_shape(*img);
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zv/base/shared_bytes.hpp"

namespace zv::cursor {

// The three source layouts of a shape.
enum class ShapeKind : std::uint8_t {
  Colour = 0,        // 32-bit colour with straight alpha (blue, green, red, alpha bytes)
  Monochrome = 1,    // a 1-bit AND mask above a 1-bit XOR mask of the same size
  MaskedColour = 2,  // 32-bit colour whose fourth byte is an XOR/replace mask
};

struct PointerShape {
  SharedBytes bytes;
  std::int32_t hot_x = 0, hot_y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t pitch = 0;  // bytes per source row
  ShapeKind kind = ShapeKind::Colour;
};

struct ConvertedShape {
  std::vector<std::uint8_t> pixels;  // width × 4 bytes per row
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // half the source height for a monochrome shape
};

struct CursorConvertError {
  enum class Kind : std::uint8_t {
    Empty,
    OddMonochromeHeight,
    PitchTooShort,
    BufferTooShort,
    SizeOverflow,
  };
  Kind kind = Kind::Empty;
  // Empty: width, height. OddMonochromeHeight: height. PitchTooShort: pitch, needed.
  // BufferTooShort: needed, got. SizeOverflow: pitch, height.
  std::uint64_t a = 0, b = 0;

  std::string message() const;
};

std::expected<ConvertedShape, CursorConvertError> convert_pointer_shape(const PointerShape& s);

// The shape's 64-bit key: the first 8 bytes, big-endian, of BLAKE3 over the pixels, the width
// and height (4 bytes little-endian each) and one byte 1. The hot spot is not part of it.
std::uint64_t hash_cursor_shape(const ConvertedShape& s);

}  // namespace zv::cursor
