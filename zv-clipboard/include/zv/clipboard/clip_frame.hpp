#pragma once
// Clipboard frames: the control envelopes (0xC0, u16 type, u32 length, body) that carry one
// `ClipboardData` (type 50) or one `ClipboardFileGroup` (type 51) on a Clipboard-channel
// stream, the reader that cuts a stream's bytes into frames as they arrive, and the writer of
// one data frame.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/proto/messages.hpp"

namespace zv::clipboard {

inline constexpr std::uint16_t kClipDataType = 50;
inline constexpr std::uint16_t kClipFileGroupType = 51;
inline constexpr std::uint32_t kMaxClipDataBody = 65600;        // 65536 + 64
inline constexpr std::uint32_t kMaxClipFileGroupBody = 262208;  // 262144 + 64

// The code with which the stream is stopped.
enum class ClipFrameError : std::uint32_t {
  Invalid = 0x0110,   // not 0xC0, another type, a file group where none is taken, a bad body
  TooLarge = 0x0111,  // the header announces a body above its type's limit
};

using ClipStreamMessage = std::variant<proto::ClipboardData, proto::ClipboardFileGroup>;

// Appends `incoming` to `pending` and returns the frames now complete, in stream order.
// Between successful calls `pending` holds at most one incomplete frame, with room reserved
// for the rest of it. On failure the frames of this call are dropped and `pending` keeps
// every byte (the caller reads the stream no further).
std::expected<std::vector<ClipStreamMessage>, ClipFrameError> decode_clip_frame(
    std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> incoming,
    bool accept_file_groups);

// The same for streams that carry data only: a file group is invalid.
std::expected<std::vector<proto::ClipboardData>, ClipFrameError> decode_clip_frames(
    std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> incoming);

// The complete frame of one data chunk.
std::vector<std::uint8_t> encode_clip_frame(const proto::ClipboardData& chunk);

// The text before its first U+0000, or all of it.
std::string text_before_nul(std::string_view text);

}  // namespace zv::clipboard
