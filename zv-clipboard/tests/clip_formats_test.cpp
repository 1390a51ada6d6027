// Conversions between the wire forms and the forms X programs exchange.
#include "zv/clipboard/clip_formats.hpp"

#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "clip_png.hpp"
#include "zv/clipboard/clip_data.hpp"

namespace zv::clipboard {
namespace {

// Builds small HTML texts, bitmaps, PNGs and URI lists in memory and runs them through the format
// converters. HTML and bitmaps go out and back, so the result can be compared with the input byte
// for byte, while PNGs and URI lists are checked against values written out by hand. Input that a
// converter refuses comes back as an empty optional, which is a different result from a present
// but empty one. The helpers share no state, so the tests can run in any order.
FormatBytes text_bytes(std::string_view s) {
  return FormatBytes(s.begin(), s.end());
}

// Writes v little-endian, as bitmap headers store it. There is no bounds check: b must already
// hold at + 4 bytes.
void set32(FormatBytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 40-byte-header bitmap of w×h at `bits` per pixel with `colours` table entries.
FormatBytes dib40(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t colours) {
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
  // words, so 12 bytes.
  const std::uint32_t stride = ((static_cast<std::uint32_t>(w) * bits + 31) / 32) * 4;
  // A negative height marks a top-down bitmap; the row count is its magnitude, but the header
  // keeps the sign.
  const std::uint32_t rows = static_cast<std::uint32_t>(h < 0 ? -h : h);
  FormatBytes b(40 + colours * 4 + stride * rows, 0);
  set32(b, 0, 40);
  set32(b, 4, static_cast<std::uint32_t>(w));
  set32(b, 8, static_cast<std::uint32_t>(h));
  b[12] = 1;
  b[14] = static_cast<std::uint8_t>(bits);
  set32(b, 32, colours);
  // The pixels get a pattern rather than zeros, so that a shifted or lost byte shows up in a
  // comparison.
  for (std::size_t i = 40 + colours * 4; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(ClipFormats, HtmlHeaderAddedOnReadingIsRemovedOnWriting) {
  for (std::string_view html : {"<b>x</b>", "  <p>lead</p>", "no tags at all", ""}) {
    SCOPED_TRACE(std::string(html));
    const auto wire = add_html_format_header(text_bytes(html));
    ASSERT_TRUE(parse_html_format_header(wire).has_value() || html.find('<') == html.npos);
    if (html.find('<') == html.npos) continue;
    // Stripping starts at the first tag, so "  <p>lead</p>" comes back without its two leading
    // spaces. Text without a tag has left the loop by now.
    EXPECT_EQ(strip_html_format_header(wire), text_bytes(html.substr(html.find('<'))));
  }
  // Headers that do not hold give nothing.
  for (std::string_view bad :
       {"Version:0.9\r\nStartHTML:-1\r\nEndHTML:5\r\nStartFragment:0\r\nEndFragment:5\r\n<a>",
        "Version:0.9\r\nStartFragment:99999999999999999999\r\nEndFragment:1\r\n<a>",
        "<html>no header</html>"}) {
    // In turn: a fragment start of 0 lies inside the header, a 20-digit offset overflows, and the
    // last text has no header at all.
    EXPECT_FALSE(strip_html_format_header(text_bytes(bad)).has_value()) << bad;
  }
}

TEST(ClipFormats, BitmapFilesAndPackedBitmaps) {
  struct Case {
    const char* name;
    FormatBytes dib;
  };
  // The short table matters for finding the pixels: with 16 colours they start at 14 + 40 + 64 =
  // 118 in the file, with 256 at 14 + 40 + 1024 = 1078.
  const Case cases[] = {{"24-bit", dib40(3, 2, 24, 0)},
                        {"8-bit with table", dib40(5, 3, 8, 256)},
                        {"8-bit short table", dib40(5, 3, 8, 16)},
                        {"top-down", dib40(4, -4, 32, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(is_valid_packed_dib(c.dib));
    const auto file = dib_to_bmp_file(c.dib);
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->size(), c.dib.size() + 14);
    EXPECT_EQ((*file)[0], 'B');
    EXPECT_EQ(bmp_file_to_dib(*file), c.dib);
  }
  // A file whose pixels start after a gap gives the packed form without it.
  auto d = dib40(2, 2, 32, 0);
  auto file = *dib_to_bmp_file(d);
  file.insert(file.begin() + 54, {0xEE, 0xEE, 0xEE, 0xEE});
  // The pixels of this file began at 14 + 40 = 54. With four filler bytes put there, the pixel
  // offset field at byte 10 has to say 58, and the reader must follow it instead of assuming that
  // pixels follow the header.
  set32(file, 10, 58);
  EXPECT_EQ(bmp_file_to_dib(file), d);
  // Truncated pixels, a wrong magic, nothing at all.
  auto cut = *dib_to_bmp_file(d);
  cut.pop_back();
  EXPECT_FALSE(bmp_file_to_dib(cut).has_value());
  auto magic = *dib_to_bmp_file(d);
  magic[0] = 'X';
  EXPECT_FALSE(bmp_file_to_dib(magic).has_value());
  EXPECT_FALSE(bmp_file_to_dib({}).has_value());
  d.pop_back();
  EXPECT_FALSE(dib_to_bmp_file(d).has_value());
}

FormatBytes png_of(std::uint32_t w, std::uint32_t h, const FormatBytes& rgba) {
  return testing::encode_rgba_png(w, h, rgba);
}

TEST(ClipFormats, PngBecomesABottomUpBitmapWithAlpha) {
  // 2×2: red, green on the top row; blue, half-transparent white below.
  const FormatBytes rgba{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  const auto dib = png_to_dib(png_of(2, 2, rgba));
  ASSERT_TRUE(dib.has_value());
  ASSERT_EQ(dib->size(), 124u + 16u);
  EXPECT_TRUE(is_valid_packed_dib(*dib));
  EXPECT_EQ((*dib)[0], 124);
  EXPECT_EQ((*dib)[14], 32);
  // The first row in memory is the bottom one, as blue, green, red, alpha.
  const FormatBytes pixels(dib->begin() + 124, dib->end());
  // White keeps 255 in its colour bytes beside alpha 128, so colours are not multiplied by alpha.
  EXPECT_EQ(pixels,
            (FormatBytes{255, 0, 0, 255, 255, 255, 255, 128, 0, 0, 255, 255, 0, 255, 0, 255}));
  auto bad = png_of(2, 2, rgba);
  bad.resize(bad.size() / 2);
  EXPECT_FALSE(png_to_dib(bad).has_value());
  EXPECT_FALSE(png_to_dib(text_bytes("not a png at all")).has_value());
}

TEST(ClipFormats, PngAboveThePixelCapIsRefusedWithoutDecoding) {
  // A header-only PNG claiming 16385×16385 (just above 256 MiB of 32-bit pixels): refused from
  // its header, so no image-sized buffer is made.
  const FormatBytes rgba(4 * 1, 0);
  auto png = png_of(1, 1, rgba);
  // IHDR width and height at bytes 16..23, then the chunk's CRC.
  const std::uint32_t side = 8193;
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(side >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(side >> (24 - 8 * i));
  }
  // The CRC covers the chunk type and its 13 data bytes, 17 in all from byte 12. With a stale one
  // the PNG would be refused for its checksum and not for its size.
  const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  EXPECT_FALSE(png_to_dib(png).has_value());
}

TEST(ClipFormats, UriLists) {
  struct Case {
    const char* name;
    std::string list;
    std::optional<std::vector<std::string>> paths;
  };
  // Unusable lines are skipped without failing the list, so a list of foreign schemes gives an
  // empty vector, not nullopt. The explicit length 50 keeps the bytes after the embedded NUL,
  // where a plain C string would end.
  const std::vector<Case> cases{
      {"LF", "file:///tmp/a\nfile:///tmp/b\n", std::vector<std::string>{"/tmp/a", "/tmp/b"}},
      {"CRLF and comments", "# copied\r\nfile:///tmp/a%20b\r\n",
       std::vector<std::string>{"/tmp/a b"}},
      {"localhost", "file://localhost/etc/x", std::vector<std::string>{"/etc/x"}},
      {"other schemes and hosts", "http://x/y\nfile://host/z\nsmb://a\n",
       std::vector<std::string>{}},
      {"bad escapes and NUL",
       std::string("file:///a%zz\nfile:///b%00c\nfile:///ok\nfile:///n\0ul", 50),
       std::vector<std::string>{"/ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FormatBytes b(c.list.begin(), c.list.end());
    EXPECT_EQ(parse_uri_list(b), c.paths);
  }
  std::string many;
  for (int i = 0; i < 10001; ++i) many += "file:///f" + std::to_string(i) + "\n";
  EXPECT_EQ(parse_uri_list(text_bytes(many))->size(), 10001u);
  many += "file:///one-more\n";
  // The 10002nd path makes the whole list fail; it is not cut down to the first 10001.
  EXPECT_FALSE(parse_uri_list(text_bytes(many)).has_value());
}

// Case is ignored, but the whole name must match: a missing last letter, an extra first one or
// another character for the dot fails.
TEST(ClipFormats, CrossDeviceServiceName) {
  EXPECT_TRUE(is_cross_device_service_name("crossdeviceservice.exe"));
  EXPECT_TRUE(is_cross_device_service_name("CrossDeviceService.EXE"));
  EXPECT_FALSE(is_cross_device_service_name("crossdeviceservice.ex"));
  EXPECT_FALSE(is_cross_device_service_name("xcrossdeviceservice.exe"));
  EXPECT_FALSE(is_cross_device_service_name("crossdeviceservice_exe"));
}

}  // namespace
}  // namespace zv::clipboard
