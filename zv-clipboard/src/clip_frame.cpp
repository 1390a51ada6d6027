/*
 * Cuts a byte stream into control envelopes and turns them into typed clipboard messages, and
 * encodes single data chunks the other way. The caller keeps the pending buffer between calls: new
 * bytes join its end, whole frames leave its front, and an incomplete frame waits there for the
 * next call. After an error the buffer still holds the bad frame and the messages decoded before
 * it in that call are not returned, so the stream cannot be resumed by calling again.
 */
#include "zv/clipboard/clip_frame.hpp"

#include <cstring>

#include "zv/proto/control.hpp"

namespace zv::clipboard {

std::expected<std::vector<ClipStreamMessage>, ClipFrameError> decode_clip_frame(
    std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> incoming,
    bool accept_file_groups) {
  // The buffer does not grow again inside the loop, so the pointers taken into it there stay
  // valid.
  pending.insert(pending.end(), incoming.begin(), incoming.end());
  std::vector<ClipStreamMessage> out;
  std::size_t pos = 0;
  std::size_t need = 0;  // the whole of an incomplete frame at the end
  const std::size_t n = pending.size();
  while (n - pos >= proto::kControlEnvelopeHeaderLen) {
    const std::uint8_t* h = pending.data() + pos;
    if (h[0] != proto::kControlEnvelopeTag) return std::unexpected(ClipFrameError::Invalid);
    // Type and length are stored lowest byte first, in bytes 1 to 2 and 3 to 6 of the header.
    const auto type = static_cast<std::uint16_t>(h[1] | (h[2] << 8));
    const std::uint32_t len =
        static_cast<std::uint32_t>(h[3]) | (static_cast<std::uint32_t>(h[4]) << 8) |
        (static_cast<std::uint32_t>(h[5]) << 16) | (static_cast<std::uint32_t>(h[6]) << 24);
    std::uint32_t limit = 0;
    if (type == kClipDataType) {
      limit = kMaxClipDataBody;
    } else if (type == kClipFileGroupType && accept_file_groups) {
      limit = kMaxClipFileGroupBody;
    } else {
      return std::unexpected(ClipFrameError::Invalid);
    }
    // Checked as soon as the header is in, so a declared length cannot make the reserve below
    // exceed one header plus the limit.
    if (len > limit) return std::unexpected(ClipFrameError::TooLarge);
    const std::size_t whole = proto::kControlEnvelopeHeaderLen + len;
    if (n - pos < whole) {
      need = whole;
      break;
    }
    auto msg = proto::decode_control_envelope(
        type, std::span<const std::uint8_t>(h + proto::kControlEnvelopeHeaderLen, len));
    if (!msg) return std::unexpected(ClipFrameError::Invalid);
    // The decoded alternative must also match the type in the header; any other pairing is
    // refused.
    if (auto* d = std::get_if<proto::ClipboardData>(&*msg); d && type == kClipDataType) {
      out.emplace_back(std::move(*d));
    } else if (auto* g = std::get_if<proto::ClipboardFileGroup>(&*msg);
               g && type == kClipFileGroupType) {
      out.emplace_back(std::move(*g));
    } else {
      return std::unexpected(ClipFrameError::Invalid);
    }
    pos += whole;
  }
  // One erase after the loop moves the remaining tail once instead of once per frame.
  if (pos > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  // Room for the rest of an incomplete frame now, so the next reads append without growing.
  if (need > 0) pending.reserve(need);
  return out;
}

std::expected<std::vector<proto::ClipboardData>, ClipFrameError> decode_clip_frames(
    std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> incoming) {
  auto frames = decode_clip_frame(pending, incoming, false);
  if (!frames) return std::unexpected(frames.error());
  std::vector<proto::ClipboardData> out;
  out.reserve(frames->size());
  for (auto& f : *frames) {
    auto* d = std::get_if<proto::ClipboardData>(&f);
    // File groups were already refused by the false flag above; this keeps the dereference below
    // valid regardless.
    if (d == nullptr) return std::unexpected(ClipFrameError::Invalid);
    out.push_back(std::move(*d));
  }
  return out;
}

std::vector<std::uint8_t> encode_clip_frame(const proto::ClipboardData& chunk) {
  // A data frame's body is at most a few bytes above its data, far below the envelope limit.
  auto bytes = proto::encode_control_envelope(proto::ControlMessage(chunk));
  // An empty vector is how a failed encoding shows.
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

std::string text_before_nul(std::string_view text) {
  // Without a NUL, find gives npos and substr takes the whole text.
  return std::string(text.substr(0, text.find('\0')));
}

}  // namespace zv::clipboard
