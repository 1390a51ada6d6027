// The engine's pure helpers: chunking, pull order, the pieces received data is kept in, and
// the checks that decide whether received HTML and bitmaps are kept.
#include <gtest/gtest.h>

#include "clip_fixture.hpp"
#include "zv/clipboard/clip_bytes.hpp"
#include "zv/clipboard/clip_data.hpp"

namespace zv::clipboard::test {
namespace {

TEST(ClipData, ChunksOf65536) {
  const Bytes text(131073, 'a');
  auto parts = split_text_into_data_messages(7, text);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].offset, 65536u);
  EXPECT_EQ(parts[2].offset, 131072u);
  EXPECT_EQ(parts[2].data.size(), 1u);
  EXPECT_TRUE(parts[2].last);
  EXPECT_FALSE(parts[1].last);
  EXPECT_EQ(parts[0].format, 1);
  EXPECT_TRUE(split_text_into_data_messages(7, {}).empty());
  EXPECT_EQ(split_data_messages(3, kind::kPng, Bytes(65536, 1)).size(), 1u);
}

TEST(ClipData, ReceivedPiecesAreKeptAsTheyCameAndReadAsOneRun) {
  Bytes whole(200000);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto part = [&](std::size_t from, std::size_t n) {
    return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(from),
                 whole.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  // A peer's chunks: the large ones are kept as they are, a small tail joins the last piece.
  PieceBytes chunks;
  chunks.append(part(0, 65536));
  chunks.append(part(65536, 65536));
  chunks.append(part(131072, 65536));
  chunks.append(Bytes{});
  chunks.append(part(196608, 3392));
  EXPECT_EQ(chunks.size(), whole.size());
  EXPECT_EQ(chunks.pieces().size(), 3u);
  EXPECT_EQ(chunks.pieces().back().size(), 65536u + 3392u);

  // Tiny chunks do not each become a piece of their own.
  PieceBytes tiny;
  for (std::size_t i = 0; i < 100000; ++i) tiny.append(part(i, 1));
  EXPECT_EQ(tiny.pieces().size(), 1u);
  EXPECT_EQ(tiny, PieceBytes(part(0, 100000)));

  // The same bytes cut elsewhere are equal; one byte changed or missing is not.
  PieceBytes other;
  other.append(part(0, 20000));
  other.append(part(20000, 180000));
  EXPECT_EQ(chunks, other);
  EXPECT_EQ(chunks, PieceBytes(whole));
  Bytes changed = whole;
  changed[131072] ^= 1;
  EXPECT_FALSE(chunks == PieceBytes(changed));
  EXPECT_FALSE(chunks == PieceBytes(part(0, 199999)));

  // Prefixes across a piece boundary; more than there is.
  EXPECT_TRUE(chunks.starts_with(part(0, 65540)));
  EXPECT_FALSE(chunks.starts_with(changed));
  EXPECT_FALSE(PieceBytes(part(0, 4)).starts_with(part(0, 5)));
  EXPECT_TRUE(PieceBytes().starts_with({}));

  // One buffer when asked for: joined once, then taken.
  const auto view = chunks.flatten();
  EXPECT_TRUE(std::equal(view.begin(), view.end(), whole.begin(), whole.end()));
  EXPECT_EQ(chunks.pieces().size(), 1u);
  EXPECT_EQ(other.take_flat(), whole);
  EXPECT_TRUE(other.empty());
  EXPECT_TRUE(other.pieces().empty());
}

TEST(ClipData, PullOrder) {
  const std::vector<std::uint32_t> a{kind::kHtml, kind::kPng, kind::kDib, kind::kText};
  EXPECT_EQ(pull_kind_order(a), (std::vector<std::uint32_t>{kind::kText, kind::kHtml, kind::kPng}));
  const std::vector<std::uint32_t> b{kind::kDib, kind::kFiles};
  EXPECT_EQ(pull_kind_order(b), std::vector<std::uint32_t>{kind::kDib});
}

TEST(ClipData, HtmlFormatHeader) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<HtmlFormatRanges> want;
  };
  // A header padded to 80 bytes, then 8 bytes of HTML: L = 88.
  auto with_header = [](std::string lines) {
    std::string h = "Version:" + std::string(80 - 9 - lines.size(), '0') + "\n" + lines;
    return h + "<p>x</p>";
  };
  const Case cases[] = {
      {"fragment only", with_header("StartFragment:80\nEndFragment:88\r\n"),
       HtmlFormatRanges{80, 88, 80, 88}},
      {"end at L + 1 is clamped", with_header("StartFragment:80\nEndFragment:89\r\n"),
       HtmlFormatRanges{80, 88, 80, 88}},
      {"end at L + 2", with_header("StartFragment:80\nEndFragment:90\r\n"), std::nullopt},
      {"start inside the header", with_header("StartFragment:79\nEndFragment:88\r\n"),
       std::nullopt},
      {"StartHTML -1 falls back",
       with_header("StartHTML:-1\nEndHTML:88\nStartFragment:81\nEndFragment:87\n"),
       HtmlFormatRanges{81, 87, 81, 87}},
      {"html range", with_header("StartHTML:80\nEndHTML:88\nStartFragment:81\nEndFragment:87\n"),
       HtmlFormatRanges{80, 88, 81, 87}},
      {"signs and spaces", with_header("StartFragment: +80 \nEndFragment:88\r\n"),
       HtmlFormatRanges{80, 88, 80, 88}},
      {"a lone sign", with_header("StartFragment:+\nEndFragment:88\r\n"), std::nullopt},
      {"overflow", with_header("StartFragment:99999999999999999999\nEndFragment:88\n"),
       std::nullopt},
      {"no fragment end", with_header("StartFragment:80\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_html_format_header(bytes_of(c.data)), c.want);
  }
}

Bytes dib(std::uint32_t hsize, std::int32_t w, std::int32_t h, std::uint16_t bits,
          std::uint32_t compression, std::size_t len, std::uint32_t image_size = 0,
          std::uint32_t used = 0) {
  Bytes b(len, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, hsize);
  put32(4, static_cast<std::uint32_t>(w));
  put32(8, static_cast<std::uint32_t>(h));
  b[12] = 1;
  b[14] = static_cast<std::uint8_t>(bits);
  put32(16, compression);
  put32(20, image_size);
  put32(32, used);
  return b;
}

TEST(ClipData, PackedDibCheck) {
  struct Case {
    const char* name;
    Bytes data;
    bool valid;
  };
  const Case cases[] = {
      {"24-bit 1x1 in 44 bytes", dib(40, 1, 1, 24, 0, 44), true},
      {"24-bit 1x1 in 43 bytes", dib(40, 1, 1, 24, 0, 43), false},
      {"8-bit palette 4x2", dib(40, 4, 2, 8, 0, 1072), true},
      {"8-bit palette one short", dib(40, 4, 2, 8, 0, 1071), false},
      {"bitfields masks count", dib(40, 1, 1, 32, 3, 55), false},
      {"bitfields with masks", dib(40, 1, 1, 32, 3, 56), true},
      {"top-down 32-bit", dib(40, 2, -2, 32, 0, 56), true},
      {"top-down RLE8", dib(40, 2, -2, 8, 1, 2000, 4), false},
      {"RLE8 without a size", dib(40, 2, 2, 8, 1, 2000, 0), false},
      {"header alone", dib(40, 1, 1, 24, 0, 40), false},
      {"2-bit", dib(40, 1, 1, 2, 0, 100), false},
      {"24-bit bitfields", dib(40, 1, 1, 24, 3, 100), false},
      {"PNG above the pixel limit", dib(40, 10000, 10000, 0, 5, 100, 10), false},
      {"height 0x80000000", dib(40, 1, INT32_MIN, 24, 0, 100), false},
      {"width 0", dib(40, 0, 1, 24, 0, 100), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_packed_dib(c.data), c.valid);
  }
}

std::uint32_t at32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(ClipData, DibHeaderUpgrade) {
  // Bodies with a pattern, so that what follows the header can be checked byte for byte.
  auto body = [](Bytes b, std::size_t from) {
    for (std::size_t i = from; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::size_t moved;  // bytes after the header the input had that now sit inside it
    std::uint32_t compression;
  } cases[] = {
      // 256-entry colour table and 4x2 8-bit pixels behind a 40-byte header.
      {"BI_RGB with a colour table", body(dib(40, 4, 2, 8, 0, 1072), 40), 0, 0},
      {"BI_BITFIELDS", body(dib(40, 1, 1, 32, 3, 56), 40), 12, 3},
      {"BI_ALPHABITFIELDS", body(dib(40, 1, 1, 32, 6, 60), 40), 16, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = upgrade_dib_to_v5(c.in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), c.in.size() - 40 - c.moved + 124);
    EXPECT_EQ(at32(*out, 0), 124u);
    EXPECT_EQ(at32(*out, 16), c.compression);
    EXPECT_EQ(at32(*out, 56), 0x73524742u);
    EXPECT_EQ(at32(*out, 108), 4u);
    EXPECT_TRUE(std::equal(out->begin() + 40, out->begin() + 40 + static_cast<long>(c.moved),
                           c.in.begin() + 40))
        << "the masks move into the header";
    EXPECT_TRUE(std::equal(out->begin() + 124, out->end(),
                           c.in.begin() + 40 + static_cast<long>(c.moved), c.in.end()));
    EXPECT_TRUE(is_valid_packed_dib(*out));
  }
  // A V4 header keeps its colour space; only size, intent, profile and reserved change.
  Bytes v4 = body(dib(108, 1, 1, 32, 3, 112), 108);
  for (std::size_t i = 56; i < 108; ++i) v4[i] = static_cast<std::uint8_t>(i);
  v4[56] = 0;  // LCS_CALIBRATED_RGB
  v4[57] = v4[58] = v4[59] = 0;
  auto up = upgrade_dib_to_v5(v4);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->size(), v4.size() + 16);
  EXPECT_TRUE(std::equal(up->begin() + 4, up->begin() + 108, v4.begin() + 4));
  EXPECT_EQ(at32(*up, 108), 4u);
  EXPECT_EQ(at32(*up, 112), 0u);
  EXPECT_EQ(at32(*up, 116), 0u);
  EXPECT_EQ(at32(*up, 120), 0u);
  EXPECT_TRUE(std::equal(up->begin() + 124, up->end(), v4.begin() + 108));
  // A V5 header with an embedded profile passes unchanged.
  Bytes v5 = dib(124, 1, 1, 32, 3, 200);
  v5[56] = 0x44, v5[57] = 0x45, v5[58] = 0x42, v5[59] = 0x4D;  // PROFILE_EMBEDDED
  v5[112] = 128;
  v5[116] = 40;
  ASSERT_TRUE(is_valid_packed_dib(v5));
  EXPECT_EQ(upgrade_dib_to_v5(v5), std::optional<Bytes>(v5));
  // A core header, and bitmaps that fail the check, give none.
  EXPECT_EQ(upgrade_dib_to_v5(dib(12, 1, 1, 24, 0, 100)), std::nullopt);
  EXPECT_EQ(upgrade_dib_to_v5(dib(40, 1, 1, 24, 0, 43)), std::nullopt);
  EXPECT_EQ(upgrade_dib_to_v5(Bytes{40, 0}), std::nullopt);
}

}  // namespace
}  // namespace zv::clipboard::test
