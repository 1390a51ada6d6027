/*
 * Cuts outgoing clipboard bytes into chunk messages and checks or converts the formats that come
 * in. The HTML and bitmap checks treat their input as untrusted sizes and offsets: each is
 * range-checked against the data before it is used, and a failure gives nullopt or false. The
 * bitmap upgrade runs the bitmap check first, so its copying can rely on a known header size.
 */
#include "zv/clipboard/clip_data.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "zv/text/utf8.hpp"

namespace zv::clipboard {

// Offsets run on without gaps and only the final chunk has last set. Empty input gives no messages
// at all, and so no last chunk either.
std::vector<proto::ClipboardData> split_data_messages(std::uint32_t tid, std::uint32_t format,
                                                      std::span<const std::uint8_t> bytes) {
  std::vector<proto::ClipboardData> out;
  out.reserve((bytes.size() + kMaxChunkBytes - 1) / kMaxChunkBytes);
  for (std::size_t off = 0; off < bytes.size(); off += kMaxChunkBytes) {
    const std::size_t n = std::min(kMaxChunkBytes, bytes.size() - off);
    proto::ClipboardData c;
    c.transaction_id = tid;
    c.format = static_cast<std::int32_t>(format);
    c.offset = off;
    c.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                  bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
    c.last = off + n == bytes.size();
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<proto::ClipboardData> split_text_into_data_messages(
    std::uint32_t tid, std::span<const std::uint8_t> text) {
  return split_data_messages(tid, kind::kText, text);
}

// The result follows a fixed order, not the order offered. PNG shuts out DIB, so at most one
// picture format is pulled.
std::vector<std::uint32_t> pull_kind_order(std::span<const std::uint32_t> offered) {
  auto has = [&](std::uint32_t k) { return std::ranges::find(offered, k) != offered.end(); };
  std::vector<std::uint32_t> out;
  for (std::uint32_t k : {kind::kText, kind::kRtf, kind::kHtml}) {
    if (has(k)) out.push_back(k);
  }
  if (has(kind::kPng)) {
    out.push_back(kind::kPng);
  } else if (has(kind::kDib)) {
    out.push_back(kind::kDib);
  }
  return out;
}

// A missing start, or one later than now, gives 0 instead of a negative or wrapped span.
std::uint64_t elapsed_ms_since(std::optional<MonoNs> since, MonoNs now) noexcept {
  if (!since || *since > now) return 0;
  return (now - *since) / kNsPerMs;
}

namespace {

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view ws = " \t\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Takes one optional sign and then digits only; out is written only on success.
bool parse_offset(std::string_view v, std::int64_t& out) {
  if (v.empty()) return false;
  bool neg = false;
  if (v.front() == '+' || v.front() == '-') {
    neg = v.front() == '-';
    v.remove_prefix(1);
    if (v.empty()) return false;
  }
  // Digits only: from_chars alone would take a second sign.
  if (!std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), mag);
  if (ec != std::errc{} || p != v.data() + v.size()) return false;
  constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(INT64_MAX);
  if (neg) {
    // The lowest int64 has a magnitude one above the highest, so it is set directly; negating a
    // positive int64 could not produce it.
    if (mag > max_pos + 1) return false;
    out = mag == max_pos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  } else {
    if (mag > max_pos) return false;
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

}  // namespace

// The header is the text before the first '<', looked for in the first 65536 bytes. Both fragment
// offsets are required, and the ranges returned are clipped to the data.
std::optional<HtmlFormatRanges> parse_html_format_header(std::span<const std::uint8_t> data) {
  const auto len = static_cast<std::int64_t>(data.size());
  const std::size_t scan = std::min<std::size_t>(data.size(), 65536);
  std::size_t h = scan;
  for (std::size_t i = 0; i < scan; ++i) {
    if (data[i] == '<') {
      h = i;
      break;
    }
  }
  const std::string_view header(reinterpret_cast<const char*>(data.data()), h);
  if (!text::is_valid_utf8(header)) return std::nullopt;
  std::optional<std::int64_t> start_html, end_html, start_frag, end_frag;
  std::size_t pos = 0;
  // The last line sets pos one past the header size, which ends the loop. A CR LF pair yields an
  // empty line between the two, skipped for having no colon.
  while (pos <= header.size()) {
    std::size_t e = header.find_first_of("\r\n", pos);
    if (e == std::string_view::npos) e = header.size();
    const std::string_view line = header.substr(pos, e - pos);
    pos = e + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_space(line.substr(0, colon));
    std::optional<std::int64_t>* slot = nullptr;
    if (name == "StartHTML")
      slot = &start_html;
    else if (name == "EndHTML")
      slot = &end_html;
    else if (name == "StartFragment")
      slot = &start_frag;
    else if (name == "EndFragment")
      slot = &end_frag;
    if (slot == nullptr) continue;
    std::int64_t v = 0;
    // One malformed number in a known field rejects the whole header; a repeated field overwrites
    // the earlier value.
    if (!parse_offset(trim_space(line.substr(colon + 1)), v)) return std::nullopt;
    *slot = v;
  }
  if (!start_frag || !end_frag) return std::nullopt;
  const auto hl = static_cast<std::int64_t>(h);
  // An end one past the data is tolerated and clipped: with 200 bytes, 201 is read as 200 and 202
  // is refused.
  if (*end_frag > len + 1) return std::nullopt;
  const std::int64_t frag_end = std::min(*end_frag, len);
  if (*start_frag < hl || *start_frag > frag_end) return std::nullopt;
  HtmlFormatRanges r{*start_frag, frag_end, *start_frag, frag_end};
  // When either outer offset is absent or negative, the HTML range stays equal to the fragment
  // range set above.
  if (start_html && end_html && *start_html >= 0 && *end_html >= 0) {
    if (*end_html > len + 1 || *start_html < hl || *start_html > *start_frag ||
        *end_html < frag_end) {
      return std::nullopt;
    }
    r.html_start = *start_html;
    r.html_end = std::min(*end_html, len);
  }
  return r;
}

namespace {

// The caller must make sure that four bytes exist from at onwards.
std::uint32_t le32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
         (static_cast<std::uint32_t>(d[at + 2]) << 16) |
         (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

}  // namespace

// Adds up header, masks, colour table and pixels and accepts the data if it holds at least that
// much; extra bytes at the end are allowed.
bool is_valid_packed_dib(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < 4) return false;
  const std::uint32_t hsize = le32(d, 0);
  // Data must be longer than its header, so every fixed offset read below for that header size is
  // in bounds.
  if ((hsize != 40 && hsize != 108 && hsize != 124) || d.size() <= hsize) return false;
  const auto width = static_cast<std::int32_t>(le32(d, 4));
  const auto height = static_cast<std::int32_t>(le32(d, 8));
  const auto planes = static_cast<std::uint16_t>(d[12] | (d[13] << 8));
  const auto bits = static_cast<std::uint16_t>(d[14] | (d[15] << 8));
  const std::uint32_t compression = le32(d, 16);
  const std::uint32_t image_size = le32(d, 20);
  const std::uint32_t used = le32(d, 32);
  if (planes != 1 || width < 1 || height == 0 || height == INT32_MIN) return false;
  std::uint64_t masks = 0;
  // Only the 40-byte header has its masks after it; for the longer ones nothing is added.
  if (hsize == 40) masks = compression == 3 ? 12 : compression == 6 ? 16 : 0;
  std::uint64_t table = 0;
  bool compressed = false;
  // Sets the table size in bytes. At 8 bits, used = 0 means the full 1024 bytes, used = 10 means
  // 40, and used = 257 is refused.
  auto palette = [&](std::uint32_t max_used, std::uint64_t full) {
    if (used == 0) {
      table = full;
      return true;
    }
    if (used > max_used) return false;
    table = static_cast<std::uint64_t>(used) * 4;
    return true;
  };
  switch (bits) {
    case 1:
      if (!palette(2, 8) || compression != 0) return false;
      break;
    case 4:
      if (!palette(16, 64)) return false;
      if (compression == 2 && image_size != 0)
        compressed = true;
      else if (compression != 0)
        return false;
      break;
    case 8:
      if (!palette(256, 1024)) return false;
      if (compression == 1 && image_size != 0)
        compressed = true;
      else if (compression != 0)
        return false;
      break;
    default:
      if (used > 256 || compression > 6) return false;
      table = static_cast<std::uint64_t>(used) * 4;
      if (compression == 0) {
        if (bits != 16 && bits != 24 && bits != 32) return false;
      } else if (compression == 3 || compression == 6) {
        if (bits != 16 && bits != 32) return false;
      } else if (compression == 4 || compression == 5) {
        if (image_size == 0 || bits != 0) return false;
        compressed = true;
      } else {
        return false;
      }
  }
  const std::uint64_t abs_h = height < 0
                                  ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height))
                                  : static_cast<std::uint64_t>(height);
  std::uint64_t pixels = 0;
  if (compressed) {
    // Compressed images must have a positive height and at most 67108864 pixels; their size comes
    // from the header field, as it cannot be worked out from the dimensions.
    if (height < 0) return false;
    if (static_cast<std::uint64_t>(width) * abs_h > 0x4000000ULL) return false;
    pixels = image_size;
  } else {
    // Rows are padded to four bytes: 3 pixels at 24 bits are 72 bits, giving 12 bytes. Even the
    // largest 32-bit dimensions stay within 64 bits.
    const std::uint64_t row =
        (static_cast<std::uint64_t>(bits) * static_cast<std::uint64_t>(width) + 31) / 32 * 4;
    pixels = abs_h * row;
  }
  std::uint64_t total = hsize + masks + table + pixels;
  if (hsize == 108 || hsize == 124) {
    const std::uint32_t cs = le32(d, 56);
    if (cs == 0x4D424544) {
      if (hsize != 124) return false;
      const std::uint32_t poff = le32(d, 112);
      const std::uint32_t psize = le32(d, 116);
      if (poff < 124) return false;
      // The extra block may lie beyond the pixels, so the needed length is whichever of the two
      // ends later.
      total = std::max<std::uint64_t>(total, static_cast<std::uint64_t>(poff) + psize);
    } else if (cs == 0x4C494E4B) {
      return false;
    }
  }
  return total <= d.size();
}

namespace {

void put_le32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    d[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t kV5Header = 124;
constexpr std::uint32_t kCsSrgb = 0x73524742;
constexpr std::uint32_t kIntentImages = 4;

}  // namespace

// Rewrites a valid bitmap with a 124-byte header; one that has it already is copied unchanged.
std::optional<std::vector<std::uint8_t>> upgrade_dib_to_v5(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || !is_valid_packed_dib(d)) return std::nullopt;
  const std::uint32_t hsize = le32(d, 0);
  if (hsize == kV5Header) return std::vector<std::uint8_t>(d.begin(), d.end());
  if (hsize == 108) {
    std::vector<std::uint8_t> out;
    out.reserve(d.size() + 16);
    out.insert(out.end(), d.begin(), d.begin() + 108);
    // The 16 added header bytes go between the old header and the rest, so colour table and pixels
    // move back by 16.
    out.resize(kV5Header, 0);
    out.insert(out.end(), d.begin() + 108, d.end());
    put_le32(out, 0, kV5Header);
    put_le32(out, 108, kIntentImages);
    return out;
  }
  if (hsize != 40 || d.size() < 20) return std::nullopt;
  const std::uint32_t compression = le32(d, 16);
  const std::size_t masks = compression == 3 ? 12 : compression == 6 ? 16 : 0;
  if (d.size() <= 40 + masks) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The masks move inside the header and are not kept after it: 40 + 12 + 400 bytes become 124 +
  // 400.
  out.reserve(d.size() - 40 - masks + kV5Header);
  out.insert(out.end(), d.begin(), d.begin() + 40);
  out.resize(kV5Header, 0);
  out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(40 + masks), d.end());
  put_le32(out, 0, kV5Header);
  // Masks land at offset 40 of the new header. With 12 bytes of them, the four bytes from 52 stay
  // zero.
  std::copy(d.begin() + 40, d.begin() + static_cast<std::ptrdiff_t>(40 + masks), out.begin() + 40);
  if (compression == 6) put_le32(out, 16, 3);
  put_le32(out, 56, kCsSrgb);
  put_le32(out, 108, kIntentImages);
  return out;
}

}  // namespace zv::clipboard
