#pragma once
// The clipboard engine's shared vocabulary: the configured direction and its bits, the side an
// engine runs as, the format kinds, the refusal codes and the limits the engine keeps.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zv::clipboard {

// Nanoseconds of the monotonic process clock; the engine never reads a clock itself.
using MonoNs = std::uint64_t;
inline constexpr MonoNs kNsPerMs = 1'000'000;
inline constexpr MonoNs kNsPerSec = 1'000'000'000;

// `clipboard.direction`, also used for files.
enum class ClipboardDirection : std::uint8_t { Off = 0, ToHost = 1, ToClient = 2, Both = 3 };
inline constexpr std::string_view kDirectionRejection =
    "clipboard.direction: ожидается off | to_host | to_client | both";
std::expected<ClipboardDirection, std::string> parse_clipboard_direction(std::string_view text);
std::string_view direction_text(ClipboardDirection d) noexcept;
// The engine's bit set: 1 to_host, 2 to_client.
constexpr std::uint8_t direction_bits(ClipboardDirection d) noexcept {
  return static_cast<std::uint8_t>(d);
}
inline constexpr std::uint8_t kToHostBit = 1;
inline constexpr std::uint8_t kToClientBit = 2;

// The host always runs as `Host`; `Client` is the viewer's side of the same exchange.
enum class ClipboardSide : std::uint8_t { Host = 0, Client = 1 };
std::string_view side_name(ClipboardSide s) noexcept;
// Content of the peer may be taken only with this bit; local content offered only with the
// outbound one.
constexpr std::uint8_t inbound_bit(ClipboardSide s) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(s) + 1);
}
constexpr std::uint8_t outbound_bit(ClipboardSide s) noexcept {
  return static_cast<std::uint8_t>(2 - static_cast<std::uint8_t>(s));
}
// Log names of the two ways content travels, seen from `s`.
std::string_view inbound_name(ClipboardSide s) noexcept;
std::string_view outbound_name(ClipboardSide s) noexcept;

// Format kinds, as in the clipboard messages' `format` fields.
namespace kind {
inline constexpr std::uint32_t kText = 1;
inline constexpr std::uint32_t kHtml = 2;
inline constexpr std::uint32_t kRtf = 3;
inline constexpr std::uint32_t kPng = 4;
inline constexpr std::uint32_t kDib = 5;
inline constexpr std::uint32_t kFiles = 6;
constexpr bool is_rich(std::uint32_t k) noexcept {
  return k >= kHtml && k <= kDib;
}
}  // namespace kind
// "text", "html", "rtf", "png", "dib", "files", else "other".
std::string_view kind_name(std::uint32_t k) noexcept;

// Refusal and stream-stop codes.
inline constexpr std::uint32_t kClipRefused = 0x0110;
inline constexpr std::uint32_t kClipTooLarge = 0x0111;

// Limits.
inline constexpr std::uint64_t kMaxInlineText = 1048576;    // text served or reassembled
inline constexpr std::uint64_t kMaxFormatBytes = 67108864;  // one rich format
inline constexpr std::uint32_t kMaxFileEntries = 10000;     // entries of a local file offer
inline constexpr std::size_t kMaxChunkBytes = 65536;        // data of one chunk
inline constexpr std::uint64_t kEagerTextBytes = 65536;     // text pushed along an offer
inline constexpr std::size_t kMaxWalkPaths = 10000;         // paths handed to a walk
inline constexpr std::size_t kRequestHistory = 8;
inline constexpr std::uint32_t kReadLimit = 8;  // non-text reads per offer
inline constexpr MonoNs kDebounceNs = 100 * kNsPerMs;
inline constexpr MonoNs kWalkTimeoutNs = 5 * kNsPerSec;
inline constexpr MonoNs kRenderWaitNs = 29 * kNsPerSec;
inline constexpr MonoNs kPullTextWaitNs = 60 * kNsPerSec;
inline constexpr MonoNs kPullOtherWaitNs = 120 * kNsPerSec;
inline constexpr MonoNs kStallNs = 10 * kNsPerSec;

// Reasons of `files_too_large` in a peer's offer: 1 entries, 2 bytes, 3 list, 4 time.
std::string_view files_reason_name(std::uint32_t reason) noexcept;

}  // namespace zv::clipboard
