// The frame of a pipe message, the fixed-layout payloads, and the dispatch by code.

#include "ipc/msg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ipc/msg_parts.hpp"
#include "ipc/wire_io.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host::ipc {

using wire::get_u16;
using wire::get_u32;
using wire::get_u64;
using wire::Writer;

namespace {

// Joins several lambdas into one overload set for std::visit. A message type that no lambda
// accepts fails to compile, so a new alternative cannot be forgotten in the visits below.
template <class... F>
struct msg_overloaded : F... {
  using F::operator()...;
};
template <class... F>
msg_overloaded(F...) -> msg_overloaded<F...>;

// One tag byte, a two-byte code and a four-byte payload length. It must equal kFrameHeadLen, which
// the frame reader uses.
constexpr std::size_t kHeadLen = 7;

// Takes 24 bytes, in the order read_clock expects. AgentHello holds its clock at offset 24 and
// RingSetup at offset 8.
void write_clock(Writer& w, const ClockSample& c) {
  w.u64(c.frequency);
  w.u64(c.counter);
  w.u64(c.mono_ns);
}
ClockSample read_clock(const std::uint8_t* p) {
  return {get_u64(p), get_u64(p + 8), get_u64(p + 16)};
}

// The payload is a view into the receive buffer, which read_space() may shift or reallocate, so a
// message has to own a copy of its bytes.
SharedBytes copy_shared(std::span<const std::uint8_t> b) {
  return SharedBytes(std::vector<std::uint8_t>(b.begin(), b.end()));
}

// Clamps instead of wrapping: a size of 4294967301 becomes 4294967295, where a plain cast would
// give 5.
std::uint32_t saturate_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
}

// Compares contents, not identity of the shared storage. The size test must come first, because
// std::equal reads as many bytes from b as a has.
bool same_bytes(const SharedBytes& a, const SharedBytes& b) {
  return a.size() == b.size() && std::equal(a.span().begin(), a.span().end(), b.span().begin());
}

// ---- writers ----

void write_payload(const AgentHello& m, Writer& w) {
  w.u16(m.version);
  // Filler that puts pid at offset 4. The fixed part is then 4 + 5 * 4 + 24 = 48 bytes, and the
  // backend text takes the rest.
  w.u16(0);
  w.u32(m.pid);
  w.u32(m.session_id);
  w.u32(m.width);
  w.u32(m.height);
  w.u32(m.refresh_hz);
  write_clock(w, m.agent_clock);
  w.text(m.backend);
}

// The order here is the wire layout. Six counters end at byte 48, 64 two-byte buckets at 176, the
// two 32-bit latency fields at 184 and the last 14 counters at 296. read_agent_stats uses these
// offsets as literals, so both functions have to change together.
void write_payload(const AgentStats& s, Writer& w) {
  for (auto v : {s.frames_encoded, s.keepalive_frames, s.skipped_backpressure, s.idr_frames,
                 s.pool_misses, s.dropped_fps})
    w.u64(v);
  for (auto b : s.latency_buckets) w.u16(b);
  w.u32(s.latency_max_us);
  w.u32(s.latency_sum);
  for (auto v :
       {s.ltr_marks_total, s.encode_ltr_ack_total, s.ltr_ack_stale_total, s.encode_ltr_miss_total,
        s.recovery_p_frames_total, s.ltr_slots_acked, s.ack_latency_median_us,
        s.ack_latency_samples, s.ack_latency_p95_us, s.ack_latency_p99_us, s.ack_latency_max_us,
        s.forced_idr_no_ltr, s.forced_idr_refused, s.forced_idr_unrecoverable})
    w.u64(v);
}

// The names follow 32 fixed bytes and are separated by newlines. A name must not contain a newline
// itself, or the reader would split it in the wrong place.
void write_payload(const RingSetup& m, Writer& w) {
  w.u32(m.capacity);
  w.u32(m.first_frame_id);
  write_clock(w, m.service_clock);
  w.text(m.ring_name);
  w.u8('\n');
  w.text(m.data_name);
  w.u8('\n');
  w.text(m.space_name);
}

void write_payload(const EncodedSlice& s, Writer& w) {
  auto& out = w.buffer();
  // Remembers an index, not a pointer, because the resize may move the buffer. The head is then
  // filled in place, directly in front of the slice data.
  const std::size_t at = out.size();
  out.resize(at + kSliceHeadLen);
  write_slice_head(s, std::span<std::uint8_t, kSliceHeadLen>(out.data() + at, kSliceHeadLen));
  w.bytes(s.data.span());
}

// ---- readers ----

using Result = std::expected<IpcMsg, IpcMsgError>;

std::unexpected<IpcMsgError> msg_too_short(std::uint16_t code, std::size_t len,
                                           std::uint64_t want) {
  return std::unexpected(IpcMsgError::too_short(code, len, want));
}

// The first 48 bytes are fixed and all that follow are the backend text. Bytes 2 and 3 are skipped
// without a check.
Result read_agent_hello(std::span<const std::uint8_t> p) {
  if (p.size() < 48) return msg_too_short(code::kAgentHello, p.size(), 48);
  const auto text = wire::as_text(p.subspan(48));
  if (!text::is_valid_utf8(text)) return std::unexpected(IpcMsgError::not_utf8(code::kAgentHello));
  AgentHello m;
  m.version = get_u16(p.data());
  m.pid = get_u32(p.data() + 4);
  m.session_id = get_u32(p.data() + 8);
  m.width = get_u32(p.data() + 12);
  m.height = get_u32(p.data() + 16);
  m.refresh_hz = get_u32(p.data() + 20);
  m.agent_clock = read_clock(p.data() + 24);
  m.backend = std::string(text);
  return m;
}

Result read_agent_stats(std::span<const std::uint8_t> p) {
  if (p.size() < AgentStats::kWireSize) {
    return msg_too_short(code::kAgentStats, p.size(), AgentStats::kWireSize);
  }
  const std::uint8_t* d = p.data();
  AgentStats s;
  // These pointer tables repeat the writer's field order. A counter added to one list must be
  // added to the other, and the loop bound and all later offsets move with it.
  std::uint64_t* lead[] = {&s.frames_encoded, &s.keepalive_frames, &s.skipped_backpressure,
                           &s.idr_frames,     &s.pool_misses,      &s.dropped_fps};
  for (std::size_t i = 0; i < 6; ++i) *lead[i] = get_u64(d + 8 * i);
  // Bucket 5, for example, is read from byte 48 + 2 * 5 = 58.
  for (std::size_t i = 0; i < 64; ++i) s.latency_buckets[i] = get_u16(d + 48 + 2 * i);
  s.latency_max_us = get_u32(d + 176);
  s.latency_sum = get_u32(d + 180);
  std::uint64_t* tail[] = {
      &s.ltr_marks_total,       &s.encode_ltr_ack_total,    &s.ltr_ack_stale_total,
      &s.encode_ltr_miss_total, &s.recovery_p_frames_total, &s.ltr_slots_acked,
      &s.ack_latency_median_us, &s.ack_latency_samples,     &s.ack_latency_p95_us,
      &s.ack_latency_p99_us,    &s.ack_latency_max_us,      &s.forced_idr_no_ltr,
      &s.forced_idr_refused,    &s.forced_idr_unrecoverable};
  for (std::size_t i = 0; i < 14; ++i) *tail[i] = get_u64(d + 184 + 8 * i);
  return s;
}

Result read_encoded_slice(std::span<const std::uint8_t> p) {
  if (p.size() < kSliceHeadLen) return msg_too_short(code::kEncodedSlice, p.size(), kSliceHeadLen);
  EncodedSlice s;
  const std::uint32_t len =
      read_slice_head(std::span<const std::uint8_t, kSliceHeadLen>(p.data(), kSliceHeadLen), s);
  // The declared length comes from the peer. Adding in 64 bits keeps a length near 4 GiB from
  // wrapping into a small value that would pass the check below.
  const std::uint64_t want = kSliceHeadLen + std::uint64_t{len};
  if (p.size() < want) return msg_too_short(code::kEncodedSlice, p.size(), want);
  // Takes exactly the declared length; payload bytes after it are ignored.
  s.data = copy_shared(p.subspan(kSliceHeadLen, len));
  return s;
}

Result read_ring_setup(std::span<const std::uint8_t> p) {
  if (p.size() < 32) return msg_too_short(code::kRingSetup, p.size(), 32);
  const std::string_view text = wire::as_text(p.subspan(32));
  const auto nl1 = text.find('\n');
  const auto nl2 = nl1 == std::string_view::npos ? nl1 : text.find('\n', nl1 + 1);
  // Both separators are required. A payload lacking one is reported as TooShort with want 35, even
  // when it has more bytes than that.
  if (nl2 == std::string_view::npos) return msg_too_short(code::kRingSetup, p.size(), 35);
  // A third newline is optional and ends the last name. In "a\nb\nc\nd" the newlines sit at 1, 3
  // and 5, so the names are a, b and c, and d is ignored.
  const auto nl3 = text.find('\n', nl2 + 1);
  RingSetup m;
  m.ring_name = std::string(text.substr(0, nl1));
  m.data_name = std::string(text.substr(nl1 + 1, nl2 - nl1 - 1));
  m.space_name = std::string(
      text.substr(nl2 + 1, nl3 == std::string_view::npos ? std::string_view::npos : nl3 - nl2 - 1));
  for (const auto* name : {&m.ring_name, &m.data_name, &m.space_name}) {
    if (!text::is_valid_utf8(*name))
      return std::unexpected(IpcMsgError::not_utf8(code::kRingSetup));
  }
  m.capacity = get_u32(p.data());
  m.first_frame_id = get_u32(p.data() + 4);
  m.service_clock = read_clock(p.data() + 8);
  return m;
}

// Both messages are two 64-bit numbers, so the code alone picks the type. Any code but kAgentPong
// produces a ServiceHello; callers must pass only these two.
Result read_two_u64(std::uint16_t c, std::span<const std::uint8_t> p) {
  if (p.size() < 16) return msg_too_short(c, p.size(), 16);
  const std::uint64_t a = get_u64(p.data()), b = get_u64(p.data() + 8);
  if (c == code::kAgentPong) return AgentPong{a, b};
  return ServiceHello{a, b};
}

Result read_cursor_sample(std::span<const std::uint8_t> p) {
  if (p.size() < 16) return msg_too_short(code::kCursorSample, p.size(), 16);
  CursorSample s;
  s.t_ns = get_u64(p.data());
  // The cast restores the sign: 0xFFFF on the wire becomes -1.
  s.x = static_cast<std::int16_t>(get_u16(p.data() + 8));
  s.y = static_cast<std::int16_t>(get_u16(p.data() + 10));
  // Any nonzero byte counts as true. Byte 15 is required by the size check but never read.
  s.visible = p[12] != 0;
  s.clipped = p[13] != 0;
  s.relative = p[14] != 0;
  return s;
}

Result read_audio_frame(std::span<const std::uint8_t> p) {
  if (p.size() < 16) return msg_too_short(code::kAudioFrame, p.size(), 16);
  // Bytes 9 to 15 are filler and are not looked at; a payload of exactly 16 bytes gives a frame
  // with empty sound data.
  return AudioFrame{get_u64(p.data()), p[8], copy_shared(p.subspan(16))};
}

Result read_input(std::span<const std::uint8_t> p) {
  if (p.size() < 8) return msg_too_short(code::kInput, p.size(), 8);
  return Input{get_u64(p.data()), copy_shared(p.subspan(8))};
}

bool is_unassigned(std::uint16_t c) {
  // The subtraction wraps in 16 bits, so a code below kAgentHello turns into a large offset and
  // fails the same comparison. One below it gives 65535.
  const auto offset = static_cast<std::uint16_t>(c - code::kAgentHello);
  return offset >= 135 || (c >= 0xF012 && c <= 0xF080);
}

// Turns the result of a reader that returns its own message type into the common variant, passing
// an error on unchanged.
template <class T>
Result lift(std::expected<T, IpcMsgError> r) {
  if (!r) return std::unexpected(r.error());
  return IpcMsg(std::move(*r));
}

}  // namespace

// The versions must be equal; a newer peer is refused just like an older one.
std::expected<void, IpcError> check_channel_version(const ChannelVersion& v) {
  if (v.version != kChannelVersion)
    return std::unexpected(IpcError::service_version(v.version, kChannelVersion));
  return {};
}

std::expected<void, IpcError> check_agent_hello(const AgentHello& hello,
                                                std::uint32_t started_pid) {
  // The version is checked before the PID, so an agent that fails both is reported as a version
  // mismatch, not as a rejected peer.
  if (hello.version != kChannelVersion)
    return std::unexpected(IpcError::version(hello.version, kChannelVersion));
  if (hello.pid != started_pid) {
    return std::unexpected(IpcError::peer_rejected(
        fmt::format("агент объявил PID {}, а запущен был {}", hello.pid, started_pid)));
  }
  return {};
}

// Converts a screen position to one relative to the display. Screen 1950 with origin 1920 gives
// 30. A distance that does not fit 16 bits gives 32767 on either side, so -40000 also becomes
// 32767, not -32768.
std::int16_t cursor_coordinate(std::int32_t screen, std::int32_t display_origin) noexcept {
  // Subtracting in 64 bits avoids signed overflow, as with 2147483647 minus -1.
  const std::int64_t d = std::clamp<std::int64_t>(std::int64_t{screen} - display_origin,
                                                  std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  if (d < std::numeric_limits<std::int16_t>::min() || d > std::numeric_limits<std::int16_t>::max())
    return std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(d);
}

bool operator==(const EncodedSlice& a, const EncodedSlice& b) {
  return a.frame_id == b.frame_id && a.stamp_ns == b.stamp_ns && a.slice_index == b.slice_index &&
         a.slice_count == b.slice_count && a.flags == b.flags && a.block == b.block &&
         same_bytes(a.data, b.data);
}
bool operator==(const AudioFrame& a, const AudioFrame& b) {
  return a.stamp_ns == b.stamp_ns && a.flags == b.flags && same_bytes(a.opus, b.opus);
}
bool operator==(const Input& a, const Input& b) {
  return a.stamp_ns == b.stamp_ns && same_bytes(a.hotpath, b.hotpath);
}

void write_slice_head(const EncodedSlice& s, std::span<std::uint8_t, kSliceHeadLen> out) noexcept {
  std::uint8_t* o = out.data();
  // Clearing first makes the gaps zero and, when there is no block, leaves the presence bit in
  // byte 67 unset, which is how the reader tells that the block is absent.
  std::memset(o, 0, kSliceHeadLen);
  wire::put_u32(o, s.frame_id);
  wire::put_u32(o + 4, saturate_u32(s.data.size()));
  wire::put_u64(o + 8, s.stamp_ns);
  o[16] = s.slice_index;
  o[17] = s.slice_count;
  o[18] = s.flags & slice_flag::kAll;
  if (s.block) {
    const FrameBlock& b = *s.block;
    wire::put_u64(o + 20, b.t_capture);
    wire::put_u64(o + 28, b.t_ingest);
    wire::put_u64(o + 36, b.t_csc_done);
    wire::put_u64(o + 44, b.t_enc_submit);
    wire::put_u64(o + 52, b.t_enc_slice_done_last);
    wire::put_u32(o + 60, b.bytes_total);
    wire::put_u16(o + 64, b.dirty_rect_cnt);
    o[66] = b.slice_count;
    // The bit is added whatever the caller set, so a block written without it comes back with it
    // in flags.
    o[67] = b.flags | frame_flag::kPresent;
    // The frame id is kept only under its flag: an id of 7 without kLtrUse is sent as 0.
    wire::put_u32(o + 68, (b.flags & frame_flag::kLtrUse) ? b.ltr_use_frame_id : 0);
  }
}

// Fills everything in s except data and returns the declared data length. The length is not
// checked here; the caller must compare it with the bytes it really has.
std::uint32_t read_slice_head(std::span<const std::uint8_t, kSliceHeadLen> in,
                              EncodedSlice& s) noexcept {
  const std::uint8_t* p = in.data();
  s.frame_id = get_u32(p);
  s.stamp_ns = get_u64(p + 8);
  s.slice_index = p[16];
  s.slice_count = p[17];
  s.flags = p[18] & slice_flag::kAll;
  if (p[67] & frame_flag::kPresent) {
    FrameBlock b;
    b.t_capture = get_u64(p + 20);
    b.t_ingest = get_u64(p + 28);
    b.t_csc_done = get_u64(p + 36);
    b.t_enc_submit = get_u64(p + 44);
    b.t_enc_slice_done_last = get_u64(p + 52);
    b.bytes_total = get_u32(p + 60);
    b.dirty_rect_cnt = get_u16(p + 64);
    b.slice_count = p[66];
    b.flags = p[67];
    b.ltr_use_frame_id = get_u32(p + 68);
    s.block = b;
  } else {
    // The caller may pass a used slice, so an old block has to be removed.
    s.block.reset();
  }
  return get_u32(p + 4);
}

std::uint16_t ipc_message_code(const IpcMsg& msg) noexcept {
  return std::visit(msg_overloaded{
                        [](const AgentHello&) { return code::kAgentHello; },
                        [](const AgentPong&) { return code::kAgentPong; },
                        [](const AgentEvent& e) { return agent_event_code(e); },
                        [](const CursorSample&) { return code::kCursorSample; },
                        [](const AgentStats&) { return code::kAgentStats; },
                        [](const EncodedSlice&) { return code::kEncodedSlice; },
                        [](const ServiceHello&) { return code::kServiceHello; },
                        [](const Command&) { return code::kCommand; },
                        [](const Input&) { return code::kInput; },
                        [](const RingSetup&) { return code::kRingSetup; },
                        [](const InjectorFlag&) { return code::kInjectorFlag; },
                        [](const ChannelVersion&) { return code::kChannelVersion; },
                        [](const AudioFrame&) { return code::kAudioFrame; },
                        [](const ClipRequest&) { return code::kClipRequest; },
                        [](const ClipMessage&) { return code::kClipMessage; },
                    },
                    msg);
}

// Appends one whole frame to out and leaves earlier content in place. Wake exists only inside the
// process, so passing it is a programming error that ends the program before a byte is written.
void encode_ipc_msg(const IpcMsg& msg, std::vector<std::uint8_t>& out) {
  if (const auto* c = std::get_if<Command>(&msg);
      c && std::holds_alternative<proto::agent_cmd::Wake>(c->command)) {
    std::fputs("локальная Wake не передаётся по пайпу\n", stderr);
    std::abort();
  }
  const std::size_t start = out.size();
  Writer w(out);
  w.u8(0xC0);
  w.u16(ipc_message_code(msg));
  // Holds the place of the length, which is known only after the payload has been written.
  w.u32(0);
  std::visit(msg_overloaded{
                 [&](const AgentHello& m) { write_payload(m, w); },
                 [&](const AgentPong& m) {
                   w.u64(m.seq);
                   w.u64(m.agent_ns);
                 },
                 [&](const AgentEvent& e) { detail::write_event(e, out); },
                 [&](const CursorSample& s) {
                   w.u64(s.t_ns);
                   w.u16(static_cast<std::uint16_t>(s.x));
                   w.u16(static_cast<std::uint16_t>(s.y));
                   w.u8(s.visible ? 1 : 0);
                   w.u8(s.clipped ? 1 : 0);
                   w.u8(s.relative ? 1 : 0);
                   w.u8(0);
                 },
                 [&](const AgentStats& s) { write_payload(s, w); },
                 [&](const EncodedSlice& s) { write_payload(s, w); },
                 [&](const ServiceHello& m) {
                   w.u64(m.seq);
                   w.u64(m.sent_ns);
                 },
                 [&](const Command& c) { detail::write_command(c.command, out); },
                 [&](const Input& m) {
                   w.u64(m.stamp_ns);
                   w.bytes(m.hotpath.span());
                 },
                 [&](const RingSetup& m) { write_payload(m, w); },
                 [&](const InjectorFlag&) {},
                 [&](const ChannelVersion& m) {
                   w.u16(m.version);
                   w.u16(0);
                 },
                 [&](const AudioFrame& m) {
                   w.u64(m.stamp_ns);
                   w.u8(m.flags);
                   // Pads the nine bytes before it to 16, where the reader expects the sound data.
                   w.zeros(7);
                   w.bytes(m.opus.span());
                 },
                 [&](const ClipRequest& m) { detail::write_clip_request(m, out); },
                 [&](const ClipMessage& m) { detail::write_clip_message(m, out); },
             },
             msg);
  // Measured from start, since out may already hold other frames. A ChannelVersion adds 11 bytes,
  // so the length is 11 - 7 = 4 and goes to offset 3 of its frame. The address is taken only now
  // because the writes may have moved the buffer.
  wire::put_u32(out.data() + start + 3, saturate_u32(out.size() - start - kHeadLen));
}

// Expects the payload without its frame head. Unassigned codes are refused before the switch, and
// the default case relies on that.
std::expected<IpcMsg, IpcMsgError> decode_ipc_msg(std::uint16_t c,
                                                  std::span<const std::uint8_t> p) {
  if (is_unassigned(c)) return std::unexpected(IpcMsgError::unknown_type(c));
  switch (c) {
    case code::kAgentHello:
      return read_agent_hello(p);
    case code::kAgentPong:
    case code::kServiceHello:
      return read_two_u64(c, p);
    case code::kCursorSample:
      return read_cursor_sample(p);
    case code::kAgentStats:
      return read_agent_stats(p);
    case code::kEncodedSlice:
      return read_encoded_slice(p);
    case code::kAudioFrame:
      return read_audio_frame(p);
    case code::kClipMessage:
      return lift(detail::read_clip_message(p));
    case code::kCommand: {
      auto cmd = detail::read_command(p);
      if (!cmd) return std::unexpected(cmd.error());
      return Command{std::move(*cmd)};
    }
    case code::kInput:
      return read_input(p);
    case code::kRingSetup:
      return read_ring_setup(p);
    case code::kInjectorFlag:
      // Its arrival is the whole message; a payload, if there is one, is ignored.
      return InjectorFlag{};
    case code::kChannelVersion:
      if (p.size() < 2) return msg_too_short(c, p.size(), 2);
      return ChannelVersion{get_u16(p.data())};
    case code::kClipRequest:
      return lift(detail::read_clip_request(p));
    // A newly assigned code without a case of its own would also end up here and be read as an
    // event.
    default:
      // Every other assigned code is an agent event.
      return lift(detail::read_event(c, p));
  }
}

}  // namespace zv::host::ipc
