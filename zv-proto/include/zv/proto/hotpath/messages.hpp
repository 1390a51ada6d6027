#pragma once
// Hot-path messages: cutting one message from the front of a stream's bytes, the
// congestion-control feedback decoder and the KeyUnicode encoder. Parsing copies and
// allocates nothing: every part of a message borrows from the caller's buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zv/proto/hotpath/records.hpp"

namespace zv::proto {

// Read-only view of received bytes (the owning buffer type of the control messages is `Bytes`).
using ByteView = std::span<const std::uint8_t>;

struct KeyUnicodeView {
  RecordView<KeyUnicodeHeader> header;
  ByteView utf8;  // not yet validated
};

struct CcFeedbackView {
  RecordView<CcFeedbackHeader> header;
  ByteView blocks_raw;
};

struct NackView {
  RecordView<NackHeader> header;
  ByteView ranges_raw;
};

namespace hotpath {
struct RecoveryRequestMsg {
  RecordView<RecoveryRequest> payload;
};
// A fixed-length tag that is defined as reserved.
struct Reserved {
  std::uint8_t tag;
  ByteView payload;  // the message bytes after the tag
};
// A length-prefixed tag this host does not use.
struct Skipped {
  std::uint8_t tag;
  ByteView payload;  // the value bytes
};
// A control envelope met on a hot-path stream.
struct Control {
  std::uint16_t msg_type;
  ByteView payload;  // the envelope body
};
}  // namespace hotpath

// Variant order is part of the vocabulary: handlers and logs rely on it.
using HotpathMessage =
    std::variant<RecordView<MouseMoveAbs>, RecordView<MouseMoveRel>, RecordView<MouseButton>,
                 RecordView<Wheel>, RecordView<KeyScancode>, RecordView<InputTickEnd>,
                 RecordView<Ping>, RecordView<Pong>, RecordView<LtrAck>, RecordView<IdrRequest>,
                 RecordView<FrameReport>, RecordView<CursorShapeAck>, KeyUnicodeView,
                 CcFeedbackView, NackView, hotpath::RecoveryRequestMsg, hotpath::Reserved,
                 hotpath::Skipped, hotpath::Control>;

struct ParsedHotpath {
  HotpathMessage message;
  std::size_t length;  // total bytes of the message, to step to the next one
};

struct HotpathError {
  enum class Kind : std::uint8_t { Incomplete, UnknownTag, ReservedTag };
  Kind kind;
  std::uint64_t need = 0;  // Incomplete: total length the first message needs
  std::uint8_t tag = 0;    // UnknownTag, ReservedTag

  static HotpathError incomplete(std::uint64_t need) { return {Kind::Incomplete, need, 0}; }
  static HotpathError unknown_tag(std::uint8_t tag) { return {Kind::UnknownTag, 0, tag}; }
  static HotpathError reserved_tag(std::uint8_t tag) { return {Kind::ReservedTag, 0, tag}; }
  bool operator==(const HotpathError&) const = default;
};

// The one-line display text of the error.
std::string to_string(const HotpathError& e);

inline constexpr std::uint8_t control_envelope_tag = 0xC0;
inline constexpr std::uint32_t max_control_body = 16u * 1024 * 1024;
inline constexpr std::size_t max_key_unicode_text = 65531;

// One message from the front of `buffer`; bytes after it are left alone.
std::expected<ParsedHotpath, HotpathError> parse_hotpath_message(ByteView buffer) noexcept;

struct CcFeedbackReport {
  struct Received {
    std::uint32_t seq;
    std::uint64_t arrival_ns;  // host clock
    bool operator==(const Received&) const = default;
  };
  std::chrono::microseconds rtt{0};
  std::chrono::microseconds jitter{0};
  std::vector<Received> received;
  std::vector<std::uint32_t> lost;
  bool flag4 = false;
  std::uint64_t ect0 = 0;
  std::uint64_t ect1 = 0;
  std::uint64_t ce = 0;
};

// Decodes the feedback blocks; never fails: a truncated block list gives a shorter report.
// `epoch_ns` is the session epoch on the host clock, `now_us` the time since it.
CcFeedbackReport decode_cc_feedback(const CcFeedbackView& view, std::uint64_t epoch_ns,
                                    std::uint64_t now_us);
// The same into `out`, whose lists keep their capacity: a receiver that decodes every report
// into one record allocates only while the reports grow.
void decode_cc_feedback_into(const CcFeedbackView& view, std::uint64_t epoch_ns,
                             std::uint64_t now_us, CcFeedbackReport& out);

enum class KeyUnicodeError : std::uint8_t { TextTooLong };

// The complete KeyUnicode message: 7 + text length bytes. Refuses texts longer than
// 65531 bytes, whose length would not fit the 16-bit length field.
std::expected<std::vector<std::uint8_t>, KeyUnicodeError> encode_key_unicode(
    std::uint8_t flags, std::uint16_t modifier_state, ByteView text);

}  // namespace zv::proto
