/*
 * Declares the structs that are laid over received bytes, and proves their layout at compile time.
 * Each record lists its members twice: as data, and as name and member-pointer pairs returned by
 * `fields()`. `field_width_sum` adds up the widths in that list, `exact_layout` compares the sum
 * with the real size, and the assertions at the end stop the build if the two or the expected wire
 * length disagree. messages.hpp wraps these structs in `RecordView` and makes them the
 * alternatives of its message variant. Records with a `tag_value` start with their tag byte; the
 * headers and `RecoveryRequest` hold no tag.
 */
#pragma once
// The fixed-layout records of the hot path: input, clock pings, acknowledgements,
// recovery requests, frame reports and the headers of the length-prefixed messages.
// Each is a byte image of its wire form (alignment 1, no padding), checked below.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "zv/proto/hotpath/wire.hpp"

namespace zv::proto {

// One named field of a record, for printing and for the layout checks.
template <class R, class T>
struct Field {
  // A view, not a copy, so the text must outlive the field; the string literals passed in this
  // file last for the whole program.
  std::string_view name;
  // Points into the type, not into an object: a value is read with `record.*f.member`, so one list
  // serves every instance.
  T R::*member;
  using type = T;
};
// Deduces both the record and the member type from the pointer, so the `fields()` lists need not
// spell out types that could drift from the declarations.
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

// 1 + 1 + 2 + 4 + 4 = 12 bytes. The coordinates are signed, so negative values can be represented.
struct MouseMoveAbs {
  static constexpr std::string_view name = "MouseMoveAbs";
  // Being static, this takes no room in the wire image. The struct does not copy it into `tag`;
  // code that builds a record has to set that byte.
  static constexpr std::uint8_t tag_value = 1;
  std::uint8_t tag;
  std::uint8_t display_id;
  U16Le flags;
  I32Le x_norm;
  I32Le y_norm;
  // List the members in declaration order. The width check only adds sizes, so a swapped pair such
  // as `x_norm` and `y_norm` would still give 12.
  static constexpr auto fields() {
    return std::tuple{field("tag", &MouseMoveAbs::tag),
                      field("display_id", &MouseMoveAbs::display_id),
                      field("flags", &MouseMoveAbs::flags), field("x_norm", &MouseMoveAbs::x_norm),
                      field("y_norm", &MouseMoveAbs::y_norm)};
  }
};

// As long as `MouseMoveAbs` but laid out differently: `flags` is one byte here and offset 2 holds
// `accum_count`. Only the tag tells the two apart.
struct MouseMoveRel {
  static constexpr std::string_view name = "MouseMoveRel";
  static constexpr std::uint8_t tag_value = 2;
  std::uint8_t tag;
  std::uint8_t flags;
  U16Le accum_count;
  I32Le dx;
  I32Le dy;
  static constexpr auto fields() {
    return std::tuple{field("tag", &MouseMoveRel::tag), field("flags", &MouseMoveRel::flags),
                      field("accum_count", &MouseMoveRel::accum_count),
                      field("dx", &MouseMoveRel::dx), field("dy", &MouseMoveRel::dy)};
  }
};

struct MouseButton {
  static constexpr std::string_view name = "MouseButton";
  static constexpr std::uint8_t tag_value = 3;
  std::uint8_t tag;
  std::uint8_t button;
  std::uint8_t state;
  // Part of the wire form although it carries no named value: without it the record would be 3
  // bytes long and its size assertion would fail.
  std::uint8_t reserved;
  static constexpr auto fields() {
    return std::tuple{field("tag", &MouseButton::tag), field("button", &MouseButton::button),
                      field("state", &MouseButton::state),
                      field("reserved", &MouseButton::reserved)};
  }
};

// 1 + 1 + 2 + 2 + 2 = 8 bytes; the two deltas are signed 16-bit, so each covers -32768 to 32767.
struct Wheel {
  static constexpr std::string_view name = "Wheel";
  static constexpr std::uint8_t tag_value = 4;
  std::uint8_t tag;
  std::uint8_t flags;
  I16Le dv;
  I16Le dh;
  U16Le reserved;
  static constexpr auto fields() {
    return std::tuple{field("tag", &Wheel::tag), field("flags", &Wheel::flags),
                      field("dv", &Wheel::dv), field("dh", &Wheel::dh),
                      field("reserved", &Wheel::reserved)};
  }
};

// Six bytes, not a multiple of four, so a message that follows it in a buffer may start at an
// address unsuited to plain 32-bit integers. Reading in place therefore depends on the byte
// alignment asserted below.
struct KeyScancode {
  static constexpr std::string_view name = "KeyScancode";
  static constexpr std::uint8_t tag_value = 5;
  std::uint8_t tag;
  std::uint8_t flags;
  U16Le scancode;
  U16Le modifier_state;
  static constexpr auto fields() {
    return std::tuple{field("tag", &KeyScancode::tag), field("flags", &KeyScancode::flags),
                      field("scancode", &KeyScancode::scancode),
                      field("modifier_state", &KeyScancode::modifier_state)};
  }
};

struct InputTickEnd {
  static constexpr std::string_view name = "InputTickEnd";
  static constexpr std::uint8_t tag_value = 8;
  std::uint8_t tag;
  std::uint8_t flags;
  U16Le event_count;
  // With microseconds as the unit, 32 bits wrap after 4294967296 us, about 71.6 minutes, so a
  // later time can have a smaller value.
  U32Le t_client_us;
  static constexpr auto fields() {
    return std::tuple{field("tag", &InputTickEnd::tag), field("flags", &InputTickEnd::flags),
                      field("event_count", &InputTickEnd::event_count),
                      field("t_client_us", &InputTickEnd::t_client_us)};
  }
};

struct Ping {
  static constexpr std::string_view name = "Ping";
  static constexpr std::uint8_t tag_value = 32;
  std::uint8_t tag;
  std::uint8_t flags;
  U16Le seq;
  // Fills offsets 4 to 7 and so puts `t1_ns` at offset 8, which is asserted below.
  U32Le reserved;
  U64Le t1_ns;
  U64Le epoch_ns;
  static constexpr auto fields() {
    return std::tuple{field("tag", &Ping::tag),     field("flags", &Ping::flags),
                      field("seq", &Ping::seq),     field("reserved", &Ping::reserved),
                      field("t1_ns", &Ping::t1_ns), field("epoch_ns", &Ping::epoch_ns)};
  }
};

// The first 16 bytes match `Ping` field for field. `t2_ns` and `t3_ns` then come before
// `epoch_ns`, which moves from offset 16 to 32, so a `Ping` is not simply a shortened `Pong`.
struct Pong {
  static constexpr std::string_view name = "Pong";
  static constexpr std::uint8_t tag_value = 33;
  std::uint8_t tag;
  std::uint8_t flags;
  U16Le seq;
  U32Le reserved;
  U64Le t1_ns;
  U64Le t2_ns;
  U64Le t3_ns;
  U64Le epoch_ns;
  static constexpr auto fields() {
    return std::tuple{field("tag", &Pong::tag),     field("flags", &Pong::flags),
                      field("seq", &Pong::seq),     field("reserved", &Pong::reserved),
                      field("t1_ns", &Pong::t1_ns), field("t2_ns", &Pong::t2_ns),
                      field("t3_ns", &Pong::t3_ns), field("epoch_ns", &Pong::epoch_ns)};
  }
};

struct LtrAck {
  static constexpr std::string_view name = "LtrAck";
  static constexpr std::uint8_t tag_value = 34;
  std::uint8_t tag;
  std::uint8_t slot;
  U16Le flags;
  U32Le frame_id;
  U32Le t_client_us;
  static constexpr auto fields() {
    return std::tuple{field("tag", &LtrAck::tag), field("slot", &LtrAck::slot),
                      field("flags", &LtrAck::flags), field("frame_id", &LtrAck::frame_id),
                      field("t_client_us", &LtrAck::t_client_us)};
  }
};

// Has the same widths as `LtrAck`, with a frame id at offset 4 and the client time at offset 8;
// the size cannot distinguish them, the tag does.
struct IdrRequest {
  static constexpr std::string_view name = "IdrRequest";
  static constexpr std::uint8_t tag_value = 37;
  std::uint8_t tag;
  std::uint8_t display_id;
  U16Le reason;
  U32Le last_good_frame_id;
  U32Le t_client_us;
  static constexpr auto fields() {
    return std::tuple{field("tag", &IdrRequest::tag), field("display_id", &IdrRequest::display_id),
                      field("reason", &IdrRequest::reason),
                      field("last_good_frame_id", &IdrRequest::last_good_frame_id),
                      field("t_client_us", &IdrRequest::t_client_us)};
  }
};

// 16 bytes of identity and counters (1 + 1 + 2 + 4 + 4 + 2 + 2), then eight 32-bit values, make
// 48.
struct FrameReport {
  static constexpr std::string_view name = "FrameReport";
  static constexpr std::uint8_t tag_value = 38;
  std::uint8_t tag;
  std::uint8_t display_id;
  U16Le flags;
  U32Le frame_id;
  U32Le bytes_received;
  // The packet counters are 16 bits wide, so each can express at most 65535 packets for a report.
  U16Le pkt_recv;
  U16Le pkt_lost;
  U32Le t_first_arrival_us;
  U32Le d_frame_complete_us;
  U32Le d_dec_submit_us;
  U32Le d_dec_done_us;
  U32Le d_present_queued_us;
  U32Le d_vblank_us;
  U32Le jitter_wait_us;
  U32Le queue_depth_us;
  static constexpr auto fields() {
    using R = FrameReport;
    // Omitting one entry, say `queue_depth_us`, would lower the sum to 44 while the struct stays
    // at 48, and the build would stop.
    return std::tuple{field("tag", &R::tag),
                      field("display_id", &R::display_id),
                      field("flags", &R::flags),
                      field("frame_id", &R::frame_id),
                      field("bytes_received", &R::bytes_received),
                      field("pkt_recv", &R::pkt_recv),
                      field("pkt_lost", &R::pkt_lost),
                      field("t_first_arrival_us", &R::t_first_arrival_us),
                      field("d_frame_complete_us", &R::d_frame_complete_us),
                      field("d_dec_submit_us", &R::d_dec_submit_us),
                      field("d_dec_done_us", &R::d_dec_done_us),
                      field("d_present_queued_us", &R::d_present_queued_us),
                      field("d_vblank_us", &R::d_vblank_us),
                      field("jitter_wait_us", &R::jitter_wait_us),
                      field("queue_depth_us", &R::queue_depth_us)};
  }
};

struct CursorShapeAck {
  static constexpr std::string_view name = "CursorShapeAck";
  static constexpr std::uint8_t tag_value = 39;
  std::uint8_t tag;
  std::uint8_t flags;
  U16Le reserved;
  U32Le shape_id_lo;
  static constexpr auto fields() {
    return std::tuple{field("tag", &CursorShapeAck::tag), field("flags", &CursorShapeAck::flags),
                      field("reserved", &CursorShapeAck::reserved),
                      field("shape_id_lo", &CursorShapeAck::shape_id_lo)};
  }
};

// Headers at the start of the value of the length-prefixed messages.

struct KeyUnicodeHeader {
  // The text follows these 4 bytes. The 16-bit length counts both, which is where the text limit
  // in messages.hpp comes from: 65535 - 4 = 65531.
  static constexpr std::string_view name = "KeyUnicodeHeader";
  std::uint8_t flags;
  std::uint8_t reserved;
  U16Le modifier_state;
  static constexpr auto fields() {
    return std::tuple{field("flags", &KeyUnicodeHeader::flags),
                      field("reserved", &KeyUnicodeHeader::reserved),
                      field("modifier_state", &KeyUnicodeHeader::modifier_state)};
  }
};

struct CcFeedbackHeader {
  static constexpr std::string_view name = "CcFeedbackHeader";
  std::uint8_t flags;
  // One byte, so a message announces at most 255 blocks; their bytes are not in this struct but in
  // `CcFeedbackView::blocks_raw`.
  std::uint8_t block_cnt;
  U16Le reserved;
  U32Le t_report_us;
  U32Le rtt_us;
  U32Le jitter_us;
  static constexpr auto fields() {
    using R = CcFeedbackHeader;
    return std::tuple{field("flags", &R::flags),       field("block_cnt", &R::block_cnt),
                      field("reserved", &R::reserved), field("t_report_us", &R::t_report_us),
                      field("rtt_us", &R::rtt_us),     field("jitter_us", &R::jitter_us)};
  }
};

struct NackHeader {
  static constexpr std::string_view name = "NackHeader";
  std::uint8_t channel;
  std::uint8_t flags;
  // Counts the ranges held after this header, in `NackView::ranges_raw`; 16 bits allow up to
  // 65535.
  U16Le range_cnt;
  U32Le t_request_us;
  static constexpr auto fields() {
    return std::tuple{field("channel", &NackHeader::channel), field("flags", &NackHeader::flags),
                      field("range_cnt", &NackHeader::range_cnt),
                      field("t_request_us", &NackHeader::t_request_us)};
  }
};

// Unlike the three headers above, this is a whole payload: `RecoveryRequestMsg` keeps no view of
// bytes after it.
struct RecoveryRequest {
  static constexpr std::string_view name = "RecoveryRequest";
  std::uint8_t ltr_slot;
  std::uint8_t reason;
  std::uint8_t display_id;
  std::uint8_t attempt;
  U32Le last_good_frame_id;
  U32Le lost_frame_id;
  static constexpr auto fields() {
    using R = RecoveryRequest;
    return std::tuple{field("ltr_slot", &R::ltr_slot),
                      field("reason", &R::reason),
                      field("display_id", &R::display_id),
                      field("attempt", &R::attempt),
                      field("last_good_frame_id", &R::last_good_frame_id),
                      field("lost_frame_id", &R::lost_frame_id)};
  }
};

// Sum of the declared field widths of a record.
template <class R>
constexpr std::size_t field_width_sum() {
  // Unpacks the tuple and folds over the member types, not over the `Field` objects, whose own
  // size would include the name and pointer. For `Wheel` this gives 1 + 1 + 2 + 2 + 2 = 8; the
  // final 0 makes an empty list valid.
  return std::apply([](auto... f) { return (sizeof(typename decltype(f)::type) + ... + 0); },
                    R::fields());
}

// Every record is exactly as long as its fields: no padding, byte alignment.
template <class R, std::size_t N>
constexpr bool exact_layout = sizeof(R) == N&& field_width_sum<R>() == N && alignof(R) == 1;

// Each part of the check catches something different: the size finds padding, the sum finds an
// unlisted member, and the alignment finds a plain integer. `MouseMoveAbs` with ordinary 32-bit
// coordinates would still be 12 bytes, but aligned to 4.
static_assert(exact_layout<MouseMoveAbs, 12>);
static_assert(exact_layout<MouseMoveRel, 12>);
static_assert(exact_layout<MouseButton, 4>);
static_assert(exact_layout<Wheel, 8>);
static_assert(exact_layout<KeyScancode, 6>);
static_assert(exact_layout<InputTickEnd, 8>);
static_assert(exact_layout<Ping, 24>);
static_assert(exact_layout<Pong, 40>);
static_assert(exact_layout<LtrAck, 12>);
static_assert(exact_layout<IdrRequest, 12>);
static_assert(exact_layout<FrameReport, 48>);
static_assert(exact_layout<CursorShapeAck, 8>);
static_assert(exact_layout<KeyUnicodeHeader, 4>);
static_assert(exact_layout<CcFeedbackHeader, 16>);
static_assert(exact_layout<NackHeader, 8>);
static_assert(exact_layout<RecoveryRequest, 12>);
// Offsets catch what totals cannot, namely members of equal width changing places. `pkt_recv` sits
// at 1 + 1 + 2 + 4 + 4 = 12.
static_assert(offsetof(FrameReport, pkt_recv) == 12 && offsetof(FrameReport, queue_depth_us) == 44);
static_assert(offsetof(Pong, epoch_ns) == 32 && offsetof(Ping, t1_ns) == 8);
// Swapping the two frame ids of `RecoveryRequest` would keep its size at 12 but move
// `lost_frame_id` from 8 to 4, so this assertion would fail.
static_assert(offsetof(NackHeader, range_cnt) == 2 &&
              offsetof(RecoveryRequest, lost_frame_id) == 8);

}  // namespace zv::proto
