#pragma once
// The control envelope: a seven-byte header (tag 0xC0, 16-bit little-endian msg_type,
// 32-bit little-endian body length) followed by the protocol-buffer body of one control
// message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <variant>

#include "zv/proto/error.hpp"
#include "zv/proto/messages.hpp"

namespace zv::proto {

inline constexpr std::uint8_t kControlEnvelopeTag = 0xC0;
inline constexpr std::size_t kControlEnvelopeHeaderLen = 7;
// Largest body length any reader accepts (16 MiB).
inline constexpr std::uint32_t kMaxControlBodyLen = 16777216;

// The alternatives of a control message, in the order of ZV_PROTO_CONTROL_MESSAGES.
using ControlMessageVariant =
    std::variant<PathCandidates, Hello, HelloAck, Capabilities, AuthChallenge, AuthResponse,
                 AuthResult, SessionConfigRequest, SessionConfig, DisplayList, CursorShape,
                 CursorShapeRequest, CodecSwitch, QualityHint, FrameMeta, Error, Bye,
                 ClipboardFormatList, ClipboardDataRequest, ClipboardData, ClipboardSync,
                 ClipboardFileGroup, ClipboardFileContentsRequest, FileJobRequest, FileJobAccept,
                 FileDigest, FileResumeRequest, FileBlockAck, FileJobDone, FileCancel,
                 FileDirListRequest, FileDirListResponse, FileControl, FileProgress, FileManifest,
                 StreamResolutionRequest, StreamResolutionState, SwitchDisplay, DisplaySwitchState,
                 AudioStats, AudioPlayback, VideoPlayback, PlatformStatus>;

// Exactly one decoded control message. It is the variant of the 43 messages (std::get,
// std::get_if, std::holds_alternative and std::visit work on it), but its construction,
// copy, move, comparison and destruction are compiled once, in this library, instead of in
// every file that handles a message.
class ControlMessage : public ControlMessageVariant {
 public:
  using Variant = ControlMessageVariant;

  // A default PathCandidates, the first alternative.
  ControlMessage();
#define ZV_PROTO_CONTROL_CONSTRUCTORS(T, N) \
  ControlMessage(const T& message);         \
  ControlMessage(T&& message) noexcept;
  ZV_PROTO_CONTROL_MESSAGES(ZV_PROTO_CONTROL_CONSTRUCTORS)
#undef ZV_PROTO_CONTROL_CONSTRUCTORS

  ControlMessage(const ControlMessage& other);
  ControlMessage(ControlMessage&& other) noexcept;
  ControlMessage& operator=(const ControlMessage& other);
  ControlMessage& operator=(ControlMessage&& other) noexcept;
  ~ControlMessage();

  friend bool operator==(const ControlMessage& a, const ControlMessage& b);
};

// Test output: the msg_type and the body bytes in hexadecimal.
void PrintTo(const ControlMessage& message, std::ostream* os);

// msg_type of each alternative of ControlMessage, by index.
inline constexpr std::array<std::uint16_t, 43> kControlMsgTypes = {
#define ZV_PROTO_MSG_TYPE(T, N) N,
    ZV_PROTO_CONTROL_MESSAGES(ZV_PROTO_MSG_TYPE)
#undef ZV_PROTO_MSG_TYPE
};
static_assert(std::variant_size_v<ControlMessageVariant> == kControlMsgTypes.size());

// The msg_type that the message carries on the wire.
inline std::uint16_t msg_type_of(const ControlMessage& msg) {
  return kControlMsgTypes[msg.index()];
}

// The protocol-buffer body of the message alone, allocated once with its exact size.
Bytes encode_control_body(const ControlMessage& msg);

// The whole envelope, 7 + n bytes, allocated once. A body longer than kMaxControlBodyLen
// is refused with `LengthOverLimit`: no reader would accept it.
std::expected<Bytes, ProtoError> encode_control_envelope(const ControlMessage& msg);

// Decodes one body by its msg_type. A msg_type outside the table gives
// `UnsupportedMsgType` (the body is not looked at); a malformed body gives `Decode`.
// The result owns all its data.
std::expected<ControlMessage, ProtoError> decode_control_envelope(
    std::uint16_t msg_type, std::span<const std::uint8_t> body);

// One envelope found at the front of a buffer; `payload` borrows from it.
struct ControlEnvelopeView {
  std::uint16_t msg_type = 0;
  std::span<const std::uint8_t> payload;
  std::size_t consumed = 0;  // 7 + payload length
};

// Reads the envelope header at the front of `bytes`: fewer than 7 bytes, or fewer than
// 7 + length, give `Truncated` with the count needed; a first byte other than 0xC0 gives
// `NotEnvelope`; a body length above kMaxControlBodyLen gives `LengthOverLimit`. Bytes
// after the envelope are left to the caller.
std::expected<ControlEnvelopeView, ProtoError> read_control_envelope(
    std::span<const std::uint8_t> bytes);

}  // namespace zv::proto

// The message is a variant of its alternatives also for the variant's type traits.
template <>
struct std::variant_size<zv::proto::ControlMessage>
    : std::variant_size<zv::proto::ControlMessageVariant> {};
template <std::size_t I>
struct std::variant_alternative<I, zv::proto::ControlMessage>
    : std::variant_alternative<I, zv::proto::ControlMessageVariant> {};
