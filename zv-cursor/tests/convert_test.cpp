/*
 * Checks the conversion of pointer shapes and the key computed from the result. Tables of cases
 * cover the refusals, with their exact messages, and the pixel rules for colour and masked colour;
 * hand-set mask bits cover monochrome. The key is compared with the output of an external BLAKE3
 * program, and that test is skipped where the program is absent.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "zv/cursor/pointer_shape.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::cursor {
namespace {

using Px = std::array<std::uint8_t, 4>;

PointerShape shape_of(ShapeKind kind, std::uint32_t w, std::uint32_t h, std::uint32_t pitch,
                      std::vector<std::uint8_t> bytes) {
  PointerShape s;
  s.kind = kind;
  s.width = w;
  s.height = h;
  s.pitch = pitch;
  s.bytes = SharedBytes(std::move(bytes));
  return s;
}

Px pixel(const ConvertedShape& c, std::uint32_t x, std::uint32_t y) {
  // Converted rows have no padding, so the width alone gives the row length.
  const std::uint8_t* p = c.pixels.data() + (std::size_t{y} * c.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(ConvertPointerShape, RefusesBadSizesInOrder) {
  using K = CursorConvertError::Kind;
  struct Case {
    ShapeKind kind;
    std::uint32_t w, h, pitch;
    std::size_t len;
    K want;
    const char* text;
  } cases[] = {
      // Empty comes before every other check, in every kind.
      {ShapeKind::Colour, 0, 4, 0, 0, K::Empty, "пустая форма курсора: width=0, height=4"},
      {ShapeKind::Monochrome, 3, 0, 0, 0, K::Empty, "пустая форма курсора: width=3, height=0"},
      {ShapeKind::MaskedColour, 0, 0, 0, 0, K::Empty, "пустая форма курсора: width=0, height=0"},
      {ShapeKind::Monochrome, 32, 33, 4, 1000, K::OddMonochromeHeight,
       "нечётная высота монохромной формы: 33"},
      {ShapeKind::Monochrome, 9, 2, 1, 100, K::PitchTooShort,
       "pitch 1 короче одной строки: нужно как минимум 2"},
      {ShapeKind::Colour, 32, 4, 127, 10000, K::PitchTooShort,
       "pitch 127 короче одной строки: нужно как минимум 128"},
      {ShapeKind::Colour, 32, 4, 128, 4 * 128 - 1, K::BufferTooShort,
       "буфер пикселей короче ожидаемого: нужно 512 байт, дано 511"},
      {ShapeKind::Monochrome, 8, 4, 1, 3, K::BufferTooShort,
       "буфер пикселей короче ожидаемого: нужно 4 байт, дано 3"},
  };
  for (const Case& c : cases) {
    // The buffer is all zeros, because only its length matters to these checks.
    auto r = convert_pointer_shape(
        shape_of(c.kind, c.w, c.h, c.pitch, std::vector<std::uint8_t>(c.len)));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.want) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Built by hand: with a 64-bit size_t the product of a 32-bit pitch and height always fits, so
  // no shape made by shape_of could produce this error there.
  EXPECT_EQ((CursorConvertError{K::SizeOverflow, 7, 9}.message()),
            "pitch × height переполняет размер: pitch=7, height=9");
}

TEST(ConvertPointerShape, ColourAndMaskedColourPixels) {
  struct Case {
    ShapeKind kind;
    Px in, out;
  } cases[] = {
      {ShapeKind::Colour, {200, 100, 50, 128}, {100, 50, 25, 128}},
      {ShapeKind::Colour, {200, 100, 50, 0}, {0, 0, 0, 0}},
      {ShapeKind::Colour, {200, 100, 50, 255}, {200, 100, 50, 255}},
      {ShapeKind::Colour, {1, 255, 128, 1}, {0, 1, 1, 1}},  // rounding to the nearest
      {ShapeKind::MaskedColour, {0, 0, 1, 255}, {128, 128, 128, 255}},
      {ShapeKind::MaskedColour, {0, 0, 0, 255}, {0, 0, 0, 0}},
      {ShapeKind::MaskedColour, {10, 20, 30, 0}, {10, 20, 30, 255}},
      {ShapeKind::MaskedColour, {200, 100, 50, 128}, {100, 50, 25, 128}},
  };
  for (const Case& c : cases) {
    // Two rows with a stride of three pixels: the extra bytes of each row are ignored.
    std::vector<std::uint8_t> bytes(2 * 12, 0xEE);
    for (int row = 0; row < 2; ++row) std::copy(c.in.begin(), c.in.end(), bytes.begin() + row * 12);
    auto r = convert_pointer_shape(shape_of(c.kind, 1, 2, 12, bytes));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->width, 1u);
    EXPECT_EQ(r->height, 2u);
    // 1 x 2 pixels of 4 bytes: the 8 padding bytes of each source row must not reach the output.
    ASSERT_EQ(r->pixels.size(), 8u);
    // The casts make a failure print numbers, since a uint8_t would be streamed as a character.
    EXPECT_EQ(pixel(*r, 0, 0), c.out) << int(c.in[0]) << "," << int(c.in[3]);
    EXPECT_EQ(pixel(*r, 0, 1), c.out);
  }
}

TEST(ConvertPointerShape, MonochromeMasks) {
  // 32 x 64 with pitch 4: a 32 x 32 image. Row 0 of the AND mask is 0x0F.. (bit 7 first), row 0
  // of the XOR mask 0x33..: the four columns 0-3 cover every AND/XOR pair.
  std::vector<std::uint8_t> bytes(64 * 4, 0);
  bytes[0] = 0b0011'0000;       // AND row 0: columns 2, 3
  // The XOR mask follows 32 AND rows of 4 bytes, so it begins at byte 128.
  bytes[32 * 4] = 0b0101'0000;  // XOR row 0: columns 1, 3
  // Row 5 starts at byte 20; the top bit of its second byte is column 8. This catches a wrong row
  // step or a wrong byte index, which row 0 alone would miss.
  bytes[4 * 5 + 1] = 0x80;      // AND row 5, column 8
  auto r = convert_pointer_shape(shape_of(ShapeKind::Monochrome, 32, 64, 4, bytes));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->width, 32u);
  EXPECT_EQ(r->height, 32u);
  EXPECT_EQ(pixel(*r, 0, 0), (Px{0, 0, 0, 255}));        // AND 0, XOR 0: black
  EXPECT_EQ(pixel(*r, 1, 0), (Px{255, 255, 255, 255}));  // AND 0, XOR 1: white
  EXPECT_EQ(pixel(*r, 2, 0), (Px{0, 0, 0, 0}));          // AND 1, XOR 0: transparent
  EXPECT_EQ(pixel(*r, 3, 0), (Px{128, 128, 128, 255}));  // AND 1, XOR 1: inversion
  EXPECT_EQ(pixel(*r, 8, 5), (Px{0, 0, 0, 0}));
  // The neighbour has both mask bits clear and stays opaque black, so the set bit touched one
  // column only.
  EXPECT_EQ(pixel(*r, 9, 5), (Px{0, 0, 0, 255}));
}

TEST(HashCursorShape, MatchesAnIndependentBlake3) {
  if (!zv::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  ConvertedShape s;
  s.width = 3;
  s.height = 2;
  // 3 x 2 pixels of 4 bytes make 24. The largest value is 23 * 11 = 253, so no byte wraps and all
  // of them differ, which exposes any reordering.
  for (int i = 0; i < 24; ++i) s.pixels.push_back(static_cast<std::uint8_t>(i * 11));
  zv::testing::TempDir dir;
  {
    // The stream lives in its own scope so that it is flushed and closed before b3sum reads the
    // file.
    std::ofstream f(dir / "in", std::ios::binary);
    f.write(reinterpret_cast<const char*>(s.pixels.data()), 24);
    // The same nine bytes hash_cursor_shape appends: width 3 and height 2, low byte first, then
    // the constant 1. A change to that layout must be repeated here.
    const char tail[9] = {3, 0, 0, 0, 2, 0, 0, 0, 1};
    f.write(tail, 9);
  }
  const std::string cmd =
      "b3sum --no-names " + (dir / "in").string() + " > " + (dir / "out").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir / "out");
  std::string hex;
  out >> hex;
  // 16 hex digits are the first 8 digest bytes, read with the first byte highest, just as the key
  // is assembled.
  EXPECT_EQ(hash_cursor_shape(s), std::stoull(hex.substr(0, 16), nullptr, 16));
}

}  // namespace
}  // namespace zv::cursor
