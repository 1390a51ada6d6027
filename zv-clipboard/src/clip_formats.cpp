/*
 * Converts clipboard payloads between the forms programs exchange and the forms the peer carries:
 * HTML with and without its offset header, bitmaps as files and as packed DIBs, PNG to DIB, and
 * URI lists to paths. The functions share no state, and a parser or converter that cannot use its
 * input returns nullopt. Both bitmap converters rely on pixel_offset, which reads header fields
 * without checking the size, so each of them first makes sure that the header is really there.
 */
#include "zv/clipboard/clip_formats.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>

#include "fmt/format.h"
#include "zv/clipboard/clip_data.hpp"

namespace zv::clipboard {

namespace {

// Reads four bytes, lowest first, without a bounds check: the caller guarantees that at + 4 does
// not pass the end.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bytes of a valid packed bitmap before its pixels: header, masks, colour table.
std::uint64_t pixel_offset(std::span<const std::uint8_t> dib) {
  const std::uint32_t header = u32_at(dib, 0);
  std::uint64_t bits = 0, compression = 0, used = 0;
  // The 12-byte header has a shorter layout: its bit count sits at byte 10 and its colour entries
  // take 3 bytes. With 8 bits the pixels start at 12 + 256 * 3 = 780.
  if (header == 12) {
    bits = static_cast<std::uint64_t>(dib[10]) | (static_cast<std::uint64_t>(dib[11]) << 8);
    const std::uint64_t colours = bits <= 8 ? (1ULL << bits) : 0;
    return 12 + colours * 3;
  }
  bits = static_cast<std::uint64_t>(dib[14]) | (static_cast<std::uint64_t>(dib[15]) << 8);
  compression = u32_at(dib, 16);
  used = u32_at(dib, 32);
  // A colour count of 0 means the full table for depths up to 8 bits: 40 + 256 * 4 = 1064 for an
  // 8-bit image. The 64-bit sum cannot wrap even if the count field holds its largest value.
  const std::uint64_t colours = used != 0 ? used : (bits <= 8 ? (1ULL << bits) : 0);
  std::uint64_t masks = 0;
  // Separate masks follow only the 40-byte header, three or four of 4 bytes each; longer headers
  // hold them inside.
  if (header == 40 && compression == 3) masks = 12;
  if (header == 40 && compression == 6) masks = 16;
  return header + masks + colours * 4;
}

int hex(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FormatBytes add_html_format_header(std::span<const std::uint8_t> html) {
  // Ten-digit offsets keep the header 105 bytes long whatever the numbers are. Readers take
  // everything before the first '<' for header, so the document starts there (what comes
  // before it, white space as a rule, stays outside).
  constexpr std::size_t kHeader = 105;
  // Without any '<' the search ends at html.end(), so start and end coincide and the fragment is
  // empty. For two spaces and "<b>" the start is 107 and the end 110.
  const auto lt = std::ranges::find(html, std::uint8_t{'<'});
  const std::size_t start_frag = kHeader + static_cast<std::size_t>(lt - html.begin());
  const std::size_t end = kHeader + html.size();
  const std::string head = fmt::format(
      "Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\n"
      "EndFragment:{:010}\r\n",
      start_frag, end, start_frag, end);
  FormatBytes out(head.begin(), head.end());
  out.insert(out.end(), html.begin(), html.end());
  return out;
}

std::optional<FormatBytes> strip_html_format_header(std::span<const std::uint8_t> data) {
  const auto r = parse_html_format_header(data);
  // The offsets come from the data itself, so they must be ordered and inside it before iterators
  // are made from them. Testing the start against 0 first also proves the end non-negative, which
  // the unsigned cast needs.
  if (!r || r->html_start < 0 || r->html_end < r->html_start ||
      static_cast<std::uint64_t>(r->html_end) > data.size()) {
    return std::nullopt;
  }
  auto b = data.begin();
  return FormatBytes(b + r->html_start, b + r->html_end);
}

std::optional<FormatBytes> bmp_file_to_dib(std::span<const std::uint8_t> file) {
  // 14 bytes of file header plus 12 for the smallest bitmap header.
  if (file.size() < 14 + 12 || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  const auto body = file.subspan(14);
  const std::uint64_t offset = u32_at(file, 10);
  FormatBytes dib;
  if (body.size() >= 16) {
    const std::uint64_t header = u32_at(body, 0);
    // Only a header the check could accept is measured (its fields are read).
    if ((header == 12 || header >= 40) && header <= body.size()) {
      // Counted from the start of the file, so it compares directly with the stored offset. A
      // 24-bit image with a 40-byte header gives 54; a stored offset of 70 then drops 16 bytes.
      const std::uint64_t packed = 14 + pixel_offset(body);
      // A gap between the table and the pixels is left out: the packed form has none.
      if (offset > packed && offset <= file.size() && packed <= file.size()) {
        dib.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(packed - 14));
        dib.insert(dib.end(), file.begin() + static_cast<std::ptrdiff_t>(offset), file.end());
      }
    }
  }
  // Without a gap, or with a header that was not measured, the body is taken as it is and the
  // check below decides.
  if (dib.empty()) dib.assign(body.begin(), body.end());
  if (!is_valid_packed_dib(dib)) return std::nullopt;
  return dib;
}

std::optional<FormatBytes> dib_to_bmp_file(std::span<const std::uint8_t> dib) {
  if (!is_valid_packed_dib(dib)) return std::nullopt;
  const std::uint64_t total = dib.size() + 14;
  const std::uint64_t offset = 14 + pixel_offset(dib);
  // The file header stores both numbers in 32 bits, and the pixels may not start beyond the end.
  if (total > UINT32_MAX || offset > total) return std::nullopt;
  // The vector starts zeroed, which leaves the reserved bytes 6 to 9 at 0.
  FormatBytes out(14);
  out[0] = 'B';
  out[1] = 'M';
  put32(out.data() + 2, static_cast<std::uint32_t>(total));
  put32(out.data() + 10, static_cast<std::uint32_t>(offset));
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

std::optional<FormatBytes> png_to_dib(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (png.size() < 8 || !std::equal(kSig, kSig + 8, png.begin())) return std::nullopt;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // This reads only the image header, so the dimensions can be tested before memory is taken for
  // the pixels.
  if (png_image_begin_read_from_memory(&img, png.data(), png.size()) == 0) {
    png_image_free(&img);
    return std::nullopt;
  }
  const std::uint64_t w = img.width, h = img.height;
  const std::uint64_t stride = 4 * w;
  // The stride must fit a signed 32-bit number because it is negated for libpng below, and the
  // width and height go into signed header fields.
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX || stride > INT32_MAX ||
      stride * h > kMaxDibPixelBytes) {
    png_image_free(&img);
    return std::nullopt;
  }
  const std::uint64_t image = stride * h;
  img.format = PNG_FORMAT_BGRA;
  // Header fields not written below stay 0. A 2 by 3 image has a stride of 8, 24 pixel bytes and
  // 148 bytes in all.
  FormatBytes out(124 + image, 0);
  std::uint8_t* p = out.data();
  put32(p, 124);
  put32(p + 4, static_cast<std::uint32_t>(w));
  put32(p + 8, static_cast<std::uint32_t>(h));  // positive: rows bottom-up
  p[12] = 1;
  p[14] = 32;
  put32(p + 16, 3);  // bit fields
  put32(p + 20, static_cast<std::uint32_t>(image));
  // Red, green, blue and alpha masks; read lowest byte first they describe the B, G, R, A order
  // requested from libpng.
  put32(p + 40, 0x00FF0000);
  put32(p + 44, 0x0000FF00);
  put32(p + 48, 0x000000FF);
  put32(p + 52, 0xFF000000);
  put32(p + 56, 0x73524742);  // 'sRGB'
  put32(p + 108, 4);          // images
  // A negative row stride makes libpng write the last row first: bottom-up.
  if (png_image_finish_read(&img, nullptr, p + 124, -static_cast<png_int_32>(stride), nullptr) ==
      0) {
    png_image_free(&img);
    return std::nullopt;
  }
  png_image_free(&img);
  return out;
}

// A line that cannot be used is skipped, while too many usable paths reject the whole list.
std::optional<std::vector<std::string>> parse_uri_list(std::span<const std::uint8_t> data) {
  std::vector<std::string> paths;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t e = pos;
    while (e < data.size() && data[e] != '\n') ++e;
    // The last line needs no line feed, and a carriage return before the line feed is cut off.
    std::size_t end = e;
    if (end > pos && data[end - 1] == '\r') --end;
    const auto line = data.subspan(pos, end - pos);
    pos = e + 1;
    if (line.empty() || line[0] == '#') continue;
    if (std::ranges::find(line, std::uint8_t{0}) != line.end()) continue;
    const std::string_view s(reinterpret_cast<const char*>(line.data()), line.size());
    std::string_view rest;
    if (s.starts_with("file:///")) {
      rest = s.substr(7);
    } else if (s.starts_with("file://localhost/")) {
      rest = s.substr(16);
    } else {
      continue;  // another scheme or another host
    }
    std::string path;
    bool ok = true;
    for (std::size_t i = 0; i < rest.size() && ok; ++i) {
      if (rest[i] != '%') {
        path.push_back(rest[i]);
        continue;
      }
      const int hi = i + 2 < rest.size() ? hex(static_cast<std::uint8_t>(rest[i + 1])) : -1;
      const int lo = i + 2 < rest.size() ? hex(static_cast<std::uint8_t>(rest[i + 2])) : -1;
      // A cut-off or malformed escape, or "%00", discards the whole path, because a zero byte
      // would end it early for C interfaces. "%20" gives 2 * 16 + 0 = 32, a space.
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
        ok = false;
        break;
      }
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    if (!ok) continue;
    // Tested before adding, so exactly kMaxUriListPaths paths are still accepted.
    if (paths.size() == kMaxUriListPaths) return std::nullopt;
    paths.push_back(std::move(path));
  }
  return paths;
}

bool is_cross_device_service_name(std::string_view name) noexcept {
  constexpr std::string_view kName = "crossdeviceservice.exe";
  if (name.size() != kName.size()) return false;
  // Folds only A to Z by hand, so the result does not depend on the locale.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : name[i];
    if (lower != kName[i]) return false;
  }
  return true;
}

}  // namespace zv::clipboard
