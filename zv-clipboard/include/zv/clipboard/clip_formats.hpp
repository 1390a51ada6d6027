#pragma once
// Conversions between the clipboard's wire forms and the forms X programs exchange: the
// "HTML Format" header, bitmap files and packed bitmaps, PNG decoded into a bitmap, the
// uri-list of copied files, and the name of the cross-device clipboard monitor.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::clipboard {

using FormatBytes = std::vector<std::uint8_t>;

// Plain HTML given the "HTML Format" header with the whole document as the fragment.
FormatBytes add_html_format_header(std::span<const std::uint8_t> html);
// The HTML between StartHTML and EndHTML of an "HTML Format" block; none when the header is
// not valid.
std::optional<FormatBytes> strip_html_format_header(std::span<const std::uint8_t> data);

// A bitmap file (14-byte "BM" header first) as a packed bitmap; none when it is not one.
std::optional<FormatBytes> bmp_file_to_dib(std::span<const std::uint8_t> file);
// A packed bitmap with the 14-byte file header in front; none when the bitmap is not valid.
std::optional<FormatBytes> dib_to_bmp_file(std::span<const std::uint8_t> dib);

// Images with more pixel bytes than this are not decoded.
inline constexpr std::uint64_t kMaxDibPixelBytes = 268435456;
// A PNG decoded into a 124-byte-header, 32-bit, bottom-up bitmap with alpha; none when the
// bytes are not a PNG that decodes, or when its pixels exceed the cap.
std::optional<FormatBytes> png_to_dib(std::span<const std::uint8_t> png);

// The local paths of a text/uri-list (file:// URIs, percent-decoded; other schemes and
// comments skipped); none when it names more than `kMaxUriListPaths` paths.
inline constexpr std::size_t kMaxUriListPaths = 10001;
std::optional<std::vector<std::string>> parse_uri_list(std::span<const std::uint8_t> data);

// "crossdeviceservice.exe", ASCII letters compared without case.
bool is_cross_device_service_name(std::string_view name) noexcept;

}  // namespace zv::clipboard
