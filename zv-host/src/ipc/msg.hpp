#pragma once
// The messages of the service-agent pipe and of the clipboard-helper pipe, one enumeration
// `IpcMsg`, and their codec. On a pipe every message is one frame: 0xC0, the u16 message
// code, the u32 payload length, the payload; every integer is little-endian. Codes
// 0xF001-0xF011 travel from the agent or helper to the service, 0xF081-0xF087 the other
// way. Encoded video slices normally take the shared-memory ring instead (ring.hpp), whose
// records start with the same 72-byte head as the `EncodedSlice` payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipc/errors.hpp"
#include "zv/base/shared_bytes.hpp"
#include "zv/proto/messages.hpp"
#include "zv/proto/records/agent.hpp"

namespace zv::host::ipc {

// Version of the channel, sent by the service first and by the agent in its hello.
inline constexpr std::uint16_t kChannelVersion = 22;

namespace code {
inline constexpr std::uint16_t kAgentHello = 0xF001;
inline constexpr std::uint16_t kAgentPong = 0xF002;
inline constexpr std::uint16_t kSequenceHeader = 0xF003;
inline constexpr std::uint16_t kDisplayModeChanged = 0xF004;
inline constexpr std::uint16_t kCapturedCursorShape = 0xF005;
inline constexpr std::uint16_t kCursorSample = 0xF006;
inline constexpr std::uint16_t kCaptureLost = 0xF007;
inline constexpr std::uint16_t kAgentStopped = 0xF008;
inline constexpr std::uint16_t kAgentStats = 0xF009;
inline constexpr std::uint16_t kEncodedSlice = 0xF00A;
inline constexpr std::uint16_t kResolutionResult = 0xF00B;
inline constexpr std::uint16_t kAudioFrame = 0xF00C;
inline constexpr std::uint16_t kClipMessage = 0xF00D;
inline constexpr std::uint16_t kEncoderUnavailable = 0xF00E;
inline constexpr std::uint16_t kEncoderStatus = 0xF00F;
inline constexpr std::uint16_t kDisplayTable = 0xF010;
inline constexpr std::uint16_t kDisplaySwitchResult = 0xF011;
inline constexpr std::uint16_t kServiceHello = 0xF081;
inline constexpr std::uint16_t kCommand = 0xF082;
inline constexpr std::uint16_t kInput = 0xF083;
inline constexpr std::uint16_t kRingSetup = 0xF084;
inline constexpr std::uint16_t kInjectorFlag = 0xF085;
inline constexpr std::uint16_t kChannelVersion = 0xF086;
inline constexpr std::uint16_t kClipRequest = 0xF087;
}  // namespace code

// ---- fixed-layout messages ----

// Three readings taken at one moment by one process: the system-wide counter with its
// frequency, and the process's own monotonic nanoseconds. Two samples, one per side,
// translate stamps between the agent's clock and the service's (ring.hpp).
struct ClockSample {
  std::uint64_t frequency = 1;  // counts per second, at least 1
  std::uint64_t counter = 0;
  std::uint64_t mono_ns = 0;
  bool operator==(const ClockSample&) const = default;
};

// 0xF086, service → agent: written as u16 version + u16 zero, read from the first 2 bytes.
struct ChannelVersion {
  std::uint16_t version = kChannelVersion;
  bool operator==(const ChannelVersion&) const = default;
};

// 0xF084, service → agent: where the slice ring is and how to number frames.
struct RingSetup {
  std::uint32_t capacity = 0;        // bytes of the data area, saturated at 0xFFFFFFFF
  std::uint32_t first_frame_id = 0;  // the next frame id the agent must use
  ClockSample service_clock;
  std::string ring_name;  // text after the head: the three names joined by "\n"
  std::string data_name;
  std::string space_name;
  bool operator==(const RingSetup&) const = default;
};

// The agent's check of the service's first message: ServiceVersion when it is not 22.
std::expected<void, IpcError> check_channel_version(const ChannelVersion& v);

// 0xF001, agent → service: the agent's first message.
struct AgentHello {
  std::uint16_t version = kChannelVersion;
  std::uint32_t pid = 0;
  std::uint32_t session_id = 0;
  std::uint32_t width = 0;  // the captured display
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  ClockSample agent_clock;
  std::string backend;  // the encoder back end that came up
  bool operator==(const AgentHello&) const = default;
};

// The service's checks of an AgentHello, in this order: the channel version (Version), then
// the process id against the process it started (PeerRejected).
std::expected<void, IpcError> check_agent_hello(const AgentHello& hello, std::uint32_t started_pid);

// 0xF081, service → agent or helper: liveness ping.
struct ServiceHello {
  std::uint64_t seq = 0;
  std::uint64_t sent_ns = 0;  // service clock
  bool operator==(const ServiceHello&) const = default;
};

// 0xF002, agent → service: answer to a ServiceHello.
struct AgentPong {
  std::uint64_t seq = 0;       // copied from the ping
  std::uint64_t agent_ns = 0;  // agent clock
  bool operator==(const AgentPong&) const = default;
};

// 0xF006, agent → service: one sample of the mouse cursor.
struct CursorSample {
  std::uint64_t t_ns = 0;  // agent clock; 0 = none
  std::int16_t x = 0;      // from the captured display's top-left corner (cursor_coordinate)
  std::int16_t y = 0;
  bool visible = false;
  bool clipped = false;   // confined to a rectangle smaller than the virtual screen
  bool relative = false;  // the pointer tracking holds the pointer in relative mode
  bool operator==(const CursorSample&) const = default;
};

// A cursor coordinate as the sample carries it: screen position minus the display's corner
// (a 32-bit subtraction that stops at the 32-bit limits), 32767 when outside the i16 range.
std::int16_t cursor_coordinate(std::int32_t screen, std::int32_t display_origin) noexcept;

// 0xF009, agent → service: exactly 296 bytes; counters are totals since the agent started
// unless noted.
struct AgentStats {
  static constexpr std::size_t kWireSize = 296;
  std::uint64_t frames_encoded = 0;        // agent_frames
  std::uint64_t keepalive_frames = 0;      // agent_keepalive
  std::uint64_t skipped_backpressure = 0;  // agent_skipped_bp
  std::uint64_t idr_frames = 0;            // agent_idr
  std::uint64_t pool_misses = 0;
  std::uint64_t dropped_fps = 0;  // agent_dropped_fps
  // Host-latency histogram since the previous message: 64 counts of 125 µs held at 65535,
  // the largest latency (µs) and the 32-bit sum of the held counts.
  std::array<std::uint16_t, 64> latency_buckets{};
  std::uint32_t latency_max_us = 0;
  std::uint32_t latency_sum = 0;
  // Long-term-reference statistics, all of one moment.
  std::uint64_t ltr_marks_total = 0;
  std::uint64_t encode_ltr_ack_total = 0;
  std::uint64_t ltr_ack_stale_total = 0;
  std::uint64_t encode_ltr_miss_total = 0;
  std::uint64_t recovery_p_frames_total = 0;
  std::uint64_t ltr_slots_acked = 0;
  std::uint64_t ack_latency_median_us = 0;
  std::uint64_t ack_latency_samples = 0;
  std::uint64_t ack_latency_p95_us = 0;
  std::uint64_t ack_latency_p99_us = 0;
  std::uint64_t ack_latency_max_us = 0;
  // Key frames forced, by reason.
  std::uint64_t forced_idr_no_ltr = 0;
  std::uint64_t forced_idr_refused = 0;
  std::uint64_t forced_idr_unrecoverable = 0;
  bool operator==(const AgentStats&) const = default;
};

// Bits of the slice flags (head byte 18).
namespace slice_flag {
inline constexpr std::uint8_t kKey = 0x01;
inline constexpr std::uint8_t kNonReference = 0x02;
inline constexpr std::uint8_t kAux = 0x04;        // auxiliary picture of an AVC444 pair
inline constexpr std::uint8_t kMainAlone = 0x08;  // AVC444 pair encoded with its aux paused
inline constexpr std::uint8_t kProtect = 0x10;    // the frame refers to an LTR slot
inline constexpr std::uint8_t kAll = 0x1F;
}  // namespace slice_flag

// Bits of the frame block's flag byte (head byte 67).
namespace frame_flag {
inline constexpr std::uint8_t kPresent = 0x01;
inline constexpr std::uint8_t kCoalesced = 0x02;
inline constexpr std::uint8_t kRepeated = 0x04;  // the previous input encoded again
inline constexpr std::uint8_t kKey = 0x08;
inline constexpr std::uint8_t kLtrMark = 0x10;  // marks a slot; kLtrMarkSlot is the slot
inline constexpr std::uint8_t kLtrMarkSlot = 0x20;
inline constexpr std::uint8_t kLtrUse = 0x40;  // uses a slot; kLtrUseSlot is the slot
inline constexpr std::uint8_t kLtrUseSlot = 0x80;
}  // namespace frame_flag

// Per-frame block, carried by the last slice of a frame only.
struct FrameBlock {
  std::uint64_t t_capture = 0;  // agent clock; 0 = not taken
  std::uint64_t t_ingest = 0;
  std::uint64_t t_csc_done = 0;
  std::uint64_t t_enc_submit = 0;
  std::uint64_t t_enc_slice_done_last = 0;
  std::uint32_t bytes_total = 0;
  std::uint16_t dirty_rect_cnt = 0;
  std::uint8_t slice_count = 0;
  std::uint8_t flags = frame_flag::kPresent;  // frame_flag bits; kPresent is always written
  std::uint32_t ltr_use_frame_id = 0;         // only with kLtrUse, else 0

  bool is_key() const noexcept { return flags & frame_flag::kKey; }
  // The marked slot as the frame metrics record it: 255 when the frame marks none.
  std::uint8_t ltr_mark() const noexcept {
    return (flags & frame_flag::kLtrMark) ? ((flags & frame_flag::kLtrMarkSlot) ? 1 : 0) : 255;
  }
  // The used slot as a bit (1 << slot), 0 when the frame uses none.
  std::uint8_t ltr_use() const noexcept {
    return (flags & frame_flag::kLtrUse) ? ((flags & frame_flag::kLtrUseSlot) ? 2 : 1) : 0;
  }
  bool operator==(const FrameBlock&) const = default;
};

// 0xF00A, agent → service, and the record of the slice ring: one encoded slice.
struct EncodedSlice {
  std::uint32_t frame_id = 0;
  std::uint64_t stamp_ns = 0;    // agent clock when the encoder handed it over; 0 = none
  std::uint8_t slice_index = 0;  // within the slice's own picture, held at 255
  std::uint8_t slice_count = 0;  // slices of this frame in the slice's own picture
  std::uint8_t flags = 0;        // slice_flag bits
  std::optional<FrameBlock> block;
  SharedBytes data;
};
bool operator==(const EncodedSlice& a, const EncodedSlice& b);

inline constexpr std::size_t kSliceHeadLen = 72;
// The 72-byte head of a slice, its payload length saturated at 0xFFFFFFFF.
void write_slice_head(const EncodedSlice& s, std::span<std::uint8_t, kSliceHeadLen> out) noexcept;
// Reads a head into `s` (all but the bytes) and returns the payload length it declares.
std::uint32_t read_slice_head(std::span<const std::uint8_t, kSliceHeadLen> in,
                              EncodedSlice& s) noexcept;

// 0xF00C, agent → service: one Opus frame.
struct AudioFrame {
  std::uint64_t stamp_ns = 0;  // agent clock; 0 = none
  std::uint8_t flags = 0;      // passed unchanged into the audio datagram
  SharedBytes opus;
};
bool operator==(const AudioFrame& a, const AudioFrame& b);

// 0xF083, service → agent: hot-path input messages as the viewer sent them.
struct Input {
  std::uint64_t stamp_ns = 0;  // service clock when received; 0 = none
  SharedBytes hotpath;
};
bool operator==(const Input& a, const Input& b);

// 0xF085, service → agent: check the input desktop before injecting. No payload.
struct InjectorFlag {
  bool operator==(const InjectorFlag&) const = default;
};

// The audio mode as one word: bit 0 on, bit 1 keep-alive, bit 2 mute the host, bits 8-15 the
// frame length in ms, bits 16-31 the bit rate in kbit/s. Other bits are ignored when read.
std::uint32_t audio_mode_word(const proto::AudioMode& m) noexcept;
proto::AudioMode audio_mode_from_word(std::uint32_t word) noexcept;

// 0xF082, service → agent: one command for the encode loop.
struct Command {
  proto::AgentCommand command;
  bool operator==(const Command&) const = default;
};

// ---- agent events (0xF003-0xF011) ----

namespace agent_event {

// Bits of the sequence header's flag byte.
namespace seq_flag {
inline constexpr std::uint8_t kAvc444Configured = 0x01;  // the configuration asks for 4:4:4
inline constexpr std::uint8_t kAvc444Pair = 0x02;      // a main and an auxiliary picture per frame
inline constexpr std::uint8_t kYuv420Forced = 0x04;    // held at 4:2:0 for the rest of the session
inline constexpr std::uint8_t kNotNvenc = 0x08;        // the back end is not NVENC
inline constexpr std::uint8_t kHevcConfigured = 0x10;  // configured codec HEVC (NVENC, AMF only)
}  // namespace seq_flag

// The encoder's parameter sets, and what the encoder is.
struct SequenceHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_id = 0;  // the id the agent gives the next frame it encodes
  std::uint8_t ltr_slots = 0;  // the encoder's long-term references: 0 none, else supported
  bool avc444_configured = false;
  bool avc444_pair = false;
  bool yuv420_forced = false;
  bool not_nvenc = false;
  bool hevc_configured = false;
  std::vector<std::uint8_t> parameter_sets;  // Annex B
  std::uint8_t flag_byte() const noexcept;
  bool operator==(const SequenceHeader&) const = default;
};

struct DisplayModeChanged {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool operator==(const DisplayModeChanged&) const = default;
};

struct CapturedCursorShape {
  enum class Type : std::uint8_t { Color = 0, Monochrome = 1, MaskedColor = 2 };
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Hot spot: travels as the absolute value, read back as at most 0x7FFFFFFF.
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  std::uint32_t pitch = 0;
  Type type = Type::Color;
  std::vector<std::uint8_t> pixels;
  bool operator==(const CapturedCursorShape&) const = default;
};

struct CaptureLost {
  std::string reason;
  bool operator==(const CaptureLost&) const = default;
};
struct AgentStopped {
  std::string reason;
  bool operator==(const AgentStopped&) const = default;
};
// Raised inside the service only; never decoded from the pipe.
struct AgentConnected {
  std::uint32_t session_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool operator==(const AgentConnected&) const = default;
};
struct AgentDetached {
  std::string reason;
  bool operator==(const AgentDetached&) const = default;
};

struct ResolutionResult {
  std::uint32_t request_id = 0;
  std::uint32_t mode = 0;  // 0 host, 1 client, 2 custom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
  std::uint32_t result = 0;  // 0 ok, 1 nearest, 2 unsupported, 3 failed, 4 superseded, 5 invalid
  std::string detail;
  bool operator==(const ResolutionResult&) const = default;
};

struct EncoderUnavailable {
  bool permanent = false;
  std::string detail;  // at most 200 bytes when sent (truncate_at_char_boundary)
  bool operator==(const EncoderUnavailable&) const = default;
};

// What the host's encoder status reports as `backend`, `adapter` and `note`.
struct EncoderStatus {
  std::string backend;
  std::string adapter;
  std::string note;
  bool operator==(const EncoderStatus&) const = default;
};

struct DisplayTable {
  proto::DisplayList list;
  bool operator==(const DisplayTable&) const = default;
};

struct DisplaySwitchResult {
  std::uint32_t request_id = 0;
  std::uint32_t display_id = 0;
  // 0 ok, 1 unsupported, 2 failed, 3 superseded, 4 invalid, 5 not_found
  std::uint32_t result = 0;
  std::string detail;
  bool operator==(const DisplaySwitchResult&) const = default;
};

}  // namespace agent_event

// The kind number of an event is its position.
using AgentEvent = std::variant<
    agent_event::SequenceHeader, agent_event::DisplayModeChanged, agent_event::CapturedCursorShape,
    agent_event::CaptureLost, agent_event::AgentStopped, agent_event::AgentConnected,
    agent_event::AgentDetached, agent_event::ResolutionResult, agent_event::EncoderUnavailable,
    agent_event::EncoderStatus, agent_event::DisplayTable, agent_event::DisplaySwitchResult>;

// The code an event travels with.
std::uint16_t agent_event_code(const AgentEvent& e) noexcept;

// ---- clipboard helper messages (0xF087, 0xF00D) ----

// The 16-byte head of both clipboard messages; fields an operation does not use are 0.
struct ClipHead {
  std::uint8_t kind = 0;
  std::uint8_t b = 0;
  std::uint16_t c = 0;
  std::uint32_t w1 = 0;
  std::uint32_t w2 = 0;
  std::uint32_t w3 = 0;
  bool operator==(const ClipHead&) const = default;
};

// The clipboard control messages that travel whole, as one control envelope, after the head.
using ClipEnvelope = std::variant<proto::ClipboardFormatList, proto::ClipboardDataRequest,
                                  proto::ClipboardData, proto::ClipboardFileGroup>;

// Limits of the text items of ClipMessage kind 16.
inline constexpr std::size_t kClipItemMaxBytes = 98301;
inline constexpr std::size_t kClipItemsMaxBytes = 1572864;  // lengths included
inline constexpr std::uint32_t kClipItemsMaxCount = 10000;
// Raw data of ClipRequest kind 22.
inline constexpr std::size_t kClipDataMaxBytes = 1048576;

// 0xF087, service → helper.
struct ClipRequest {
  ClipHead head;
  std::optional<ClipEnvelope> envelope;  // kinds 2, 3, 5, 19
  // Kind 1: u32 and u64 after the head, written only when the u32 is not 0.
  std::uint32_t extra_u32 = 0;
  // Kinds 1, 17 and 22: the u64 after the head (kind 1: with extra_u32).
  std::uint64_t extra_u64 = 0;
  std::vector<std::uint8_t> data;  // kind 22: 1 to 1 MiB of raw bytes
  bool operator==(const ClipRequest&) const = default;
};

// 0xF00D, helper → service.
struct ClipMessage {
  ClipHead head;
  std::optional<ClipEnvelope> envelope;  // kinds 2, 3, 5, 15
  std::uint64_t extra_u64 = 0;           // kinds 25, 27
  // Kind 16: the texts. The encoder leaves out texts that are not UTF-8 or too long and
  // stops at the total limit, setting bit 0 of `c` (cut short); w3 becomes the count.
  std::vector<std::string> items;
  bool operator==(const ClipMessage&) const = default;
};

// ---- the enumeration and its codec ----

// Variant order is fixed: it is the message's number.
using IpcMsg = std::variant<AgentHello, AgentPong, AgentEvent, CursorSample, AgentStats,
                            EncodedSlice, ServiceHello, Command, Input, RingSetup, InjectorFlag,
                            ChannelVersion, AudioFrame, ClipRequest, ClipMessage>;

// Appends the frame of `msg` to `out`; never fails (a payload above 4 GiB - 1 saturates the
// length field). A `Wake` command stops the program: it has no pipe form.
void encode_ipc_msg(const IpcMsg& msg, std::vector<std::uint8_t>& out);

// One message from a frame's code and payload. Byte strings and texts are copied into the
// result (slice, audio and input bytes into shared buffers).
std::expected<IpcMsg, IpcMsgError> decode_ipc_msg(std::uint16_t code,
                                                  std::span<const std::uint8_t> payload);

// The code the encoder writes for `msg`.
std::uint16_t ipc_message_code(const IpcMsg& msg) noexcept;

}  // namespace zv::host::ipc
