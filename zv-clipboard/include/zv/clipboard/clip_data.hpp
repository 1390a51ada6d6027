#pragma once
// Small pure helpers of the clipboard engine: cutting text into data chunks, the order in
// which an offer's formats are pulled, elapsed milliseconds, and the content checks of
// received HTML Format data and packed bitmaps.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zv/clipboard/clip_types.hpp"
#include "zv/proto/messages.hpp"

namespace zv::clipboard {

// Data of one format in chunks of 65536 (offset k × 65536, `last` on the final one), as the
// host integration sends a `SendData`; no bytes give no chunk.
std::vector<proto::ClipboardData> split_data_messages(std::uint32_t tid, std::uint32_t format,
                                                      std::span<const std::uint8_t> bytes);

// Text bytes in chunks of 65536 (offset k × 65536, `last` on the final one); empty text gives
// no chunk.
std::vector<proto::ClipboardData> split_text_into_data_messages(std::uint32_t tid,
                                                                std::span<const std::uint8_t> text);

// Text, rtf and html when offered, then png when offered, else dib when offered.
std::vector<std::uint32_t> pull_kind_order(std::span<const std::uint32_t> offered);

// Whole milliseconds from `since` to `now`; 0 without an instant or when it is later.
std::uint64_t elapsed_ms_since(std::optional<MonoNs> since, MonoNs now) noexcept;

// Byte offsets of an "HTML Format" block's header.
struct HtmlFormatRanges {
  std::int64_t html_start = 0;
  std::int64_t html_end = 0;
  std::int64_t fragment_start = 0;
  std::int64_t fragment_end = 0;
  bool operator==(const HtmlFormatRanges&) const = default;
};
std::optional<HtmlFormatRanges> parse_html_format_header(std::span<const std::uint8_t> data);

// A bitmap header the host understands, whose fields fit together and whose buffer holds all
// the header describes.
bool is_valid_packed_dib(std::span<const std::uint8_t> data) noexcept;

// A valid packed bitmap with its header brought to the 124-byte form (the masks that follow a
// 40-byte header moved into it, sRGB and the images intent set; a 108-byte header keeps its
// colour space); the colour table and pixels are copied as they are. None for a bitmap that
// fails the check or has another header size.
std::optional<std::vector<std::uint8_t>> upgrade_dib_to_v5(std::span<const std::uint8_t> dib);

}  // namespace zv::clipboard
