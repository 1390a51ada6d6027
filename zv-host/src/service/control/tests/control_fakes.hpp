/*
 * Builds the input of the control tests and records what the code under test does with it. The
 * byte builders make viewer frames; the two settings functions feed a real host machine and a real
 * viewer machine, and active_host_fsm carries frames between them until both queues are empty.
 * RecordingPort keeps frames and closes, RecordingServices keeps a string for each noted call and
 * answers from public fields that a test sets beforehand, and LogCapture keeps formatted log
 * lines. The recorders guard their lists with a mutex of their own.
 */
#pragma once
// Recorders in place of the session's services and control I/O, real state machines of both
// ends, and builders of the bytes a viewer sends on its Control stream.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/control/services.hpp"
#include "service/control/stream_core.hpp"
#include "zv/app/log.hpp"
#include "zv/proto/control.hpp"
#include "zv/proto/hotpath/records.hpp"
#include "zv/session/control_port.hpp"
#include "zv/session/fsm.hpp"
#include "zv/session/pin.hpp"

namespace zv::host::service::control::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline constexpr std::uint64_t kMs = 1'000'000;
inline constexpr std::uint64_t kSec = 1'000'000'000;

// ---- what the viewer sends ----

inline Bytes envelope(const proto::ControlMessage& m) {
  // A failed encoding marks the test as failed and yields an empty vector, so the caller goes on
  // with zero bytes.
  auto e = proto::encode_control_envelope(m);
  EXPECT_TRUE(e.has_value());
  return e ? *e : Bytes{};
}

// An envelope of any type and body, as a broken or future viewer may send it.
inline Bytes raw_envelope(std::uint16_t msg_type, const Bytes& body) {
  // The header has 7 bytes: 0xC0, the type in 2 bytes and the body length in 4, both low byte
  // first. Type 200 with an empty body gives C0 C8 00 00 00 00 00.
  Bytes out{0xC0, static_cast<std::uint8_t>(msg_type), static_cast<std::uint8_t>(msg_type >> 8)};
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Sets the tag from the record type before serializing, so the builders need not fill it in. The
// record is taken by value, which leaves the caller's copy unchanged.
template <class R>
Bytes hot(R r) {
  r.tag = R::tag_value;
  const auto b = proto::to_bytes(r);
  return Bytes(b.begin(), b.end());
}

// The length has 2 bytes, low byte first, so the value must not exceed 65,535 bytes. Three bytes
// under tag 0x46 give 46 03 00, then the value.
inline Bytes length_prefixed(std::uint8_t tag, const Bytes& value) {
  Bytes out{tag, static_cast<std::uint8_t>(value.size()),
            static_cast<std::uint8_t>(value.size() >> 8)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// One feedback block: its base sequence, its reference time and its 16-bit entries.
struct FeedbackBlock {
  std::uint32_t base_seq = 0;
  std::uint32_t ref_time_us = 0;
  std::vector<std::uint16_t> entries;
};

// Lays out a 16-byte head and then the blocks. The head has the block count in byte 1, the
// round-trip time at 8 and the jitter at 12. A block starts with 12 bytes of its own, with the
// entry count at 2, base_seq at 4 and ref_time_us at 8, and its entries follow. Bytes that are not
// written stay 0.
inline Bytes cc_feedback(std::uint32_t rtt_us, std::uint32_t jitter_us,
                         const std::vector<FeedbackBlock>& blocks) {
  Bytes v(16, 0);
  // The count is a single byte, so at most 255 blocks can be described.
  v[1] = static_cast<std::uint8_t>(blocks.size());
  proto::store_u32le(v.data() + 8, rtt_us);
  proto::store_u32le(v.data() + 12, jitter_us);
  for (const auto& b : blocks) {
    const std::size_t at = v.size();
    // Space is reserved for an even number of entries, which keeps a block at a multiple of 4
    // bytes: 3 entries take 12 + 4 * 2 = 20 bytes, the last 2 of them zero. The resize may move
    // the buffer, so the stores below ask for v.data() again.
    v.resize(at + 12 + 4 * ((b.entries.size() + 1) / 2), 0);
    // The stored count leaves out the padding entry, so a reader can tell padding from an entry of
    // value 0.
    proto::store_u16le(v.data() + at + 2, static_cast<std::uint16_t>(b.entries.size()));
    proto::store_u32le(v.data() + at + 4, b.base_seq);
    proto::store_u32le(v.data() + at + 8, b.ref_time_us);
    for (std::size_t i = 0; i < b.entries.size(); ++i)
      proto::store_u16le(v.data() + at + 12 + 2 * i, b.entries[i]);
  }
  return length_prefixed(0x41, v);
}

// A received entry: bit 15 set, the arrival offset in 1/1024 s in the low 13 bits.
inline std::uint16_t arrived(std::uint16_t offset_1024ths) {
  // The mask keeps bits 13 and 14 clear, and an offset of 8192 or more loses its high bits.
  // arrived(10) is 0x800A and arrived(1000) is 0x83E8.
  return static_cast<std::uint16_t>(0x8000 | (offset_1024ths & 0x1FFF));
}

// Pass only bytes that parse: the check records a failure but does not stop the function, and the
// message is read from the result either way.
inline proto::HotpathMessage parsed(const Bytes& b) {
  auto p = proto::parse_hotpath_message(b);
  EXPECT_TRUE(p.has_value());
  return p->message;
}

// ---- both ends of a handshake ----

inline proto::CodecProfile profile(int codec, int chroma) {
  proto::CodecProfile p;
  // Both numbers enter their enums by a plain cast, so nothing here checks their range.
  p.codec = static_cast<proto::CodecKind>(codec);
  p.chroma = static_cast<proto::ChromaFormat>(chroma);
  return p;
}

// Both settings functions use this one set, so the two ends never differ in a feature.
inline constexpr std::uint64_t kAllFeatures =
    session::kMandatoryFeatures | session::FEAT_LTR | session::FEAT_MULTI_DISPLAY |
    session::FEAT_BITRATE_HINT | session::FEAT_CLIPBOARD_FILE_LIMITS;

inline session::SessionSettings host_settings() {
  session::SessionSettings s;
  s.device_id = bytes("host-device-key");
  s.name = "host-pc";
  s.version = "1.0.0";
  s.os = "linux";
  // The viewer settings decode just profile(1, 1), so that is the one profile both ends share. The
  // second one gives the host something the viewer lacks.
  s.encode = {profile(1, 1), profile(2, 1)};
  s.nonce = bytes("host-nonce-0123456789");
  s.session_id = bytes("session-0001");
  s.features = kAllFeatures;
  s.proto_version = 0x0101;
  return s;
}

inline session::SessionSettings viewer_settings() {
  session::SessionSettings s;
  s.device_id = bytes("viewer-device-key");
  s.name = "viewer";
  s.version = "1.0.0";
  s.os = "linux";
  // The viewer fills decode where the host fills encode, and it leaves session_id at its default.
  s.decode = {profile(1, 1)};
  s.nonce = bytes("viewer-nonce-987654321");
  s.features = kAllFeatures;
  s.proto_version = 0x0101;
  return s;
}

// The frames of a step's Send actions.
inline std::vector<Bytes> frames_of(const session::FsmActions& actions) {
  std::vector<Bytes> out;
  // Keeps the order of the actions and drops the kinds other than Send, so a caller that needs
  // those must look at the actions itself.
  for (const auto& a : actions) {
    if (const auto* s = std::get_if<session::action::Send>(&a)) out.push_back(s->bytes);
  }
  return out;
}

// A host machine brought to HostActive by a real viewer machine (no PIN).
inline session::SessionFsm active_host_fsm() {
  auto host = session::new_host_fsm(host_settings(), std::make_unique<session::NoAuth>());
  auto viewer = session::new_client_fsm(viewer_settings(), std::make_unique<session::NoAuth>());
  // Frames in flight, one queue for each receiver.
  std::deque<Bytes> to_host, to_viewer;
  auto take = [](session::FsmActions a, std::deque<Bytes>& out) {
    for (auto& f : frames_of(a)) out.push_back(std::move(f));
  };
  // Both machines get this time in a Tick before Start, and the frames below carry it too, so no
  // time passes during the handshake.
  const std::uint64_t now = 10 * kSec;
  take(host.step(session::event::Tick{now}), to_viewer);
  take(viewer.step(session::event::Tick{now}), to_host);
  take(host.step(session::event::Start{}), to_viewer);
  take(viewer.step(session::event::Start{}), to_host);
  // Delivers one frame at a time, those for the host first. A step may add frames to the opposite
  // queue, so both are looked at again on each round.
  while (!to_host.empty() || !to_viewer.empty()) {
    auto& q = !to_host.empty() ? to_host : to_viewer;
    // q refers to one of the two queues, so its address tells which machine receives the frame.
    const bool for_host = &q == &to_host;
    Bytes f = std::move(q.front());
    q.pop_front();
    auto ev = session::event_from_frame(f, now);
    EXPECT_TRUE(ev.has_value());
    if (for_host) {
      take(host.step(std::move(*ev)), to_viewer);
    } else {
      take(viewer.step(std::move(*ev)), to_host);
    }
  }
  // Empty queues do not prove success, since a handshake that stalls empties them too. This check
  // tells the two apart.
  EXPECT_EQ(host.state(), session::SessionState::HostActive);
  return host;
}

// ---- the connection's control I/O ----

// "2:HelloAck"-style names of what the state machine and the task send.
std::string frame_name(std::span<const std::uint8_t> frame);

// A frame that is turned down leaves no trace in the lists. They are public, so a test that reads
// them while another thread may still call the port has to take the mutex itself.
class RecordingPort final : public session::ControlPort {
 public:
  std::expected<void, std::string> send_frame(std::uint8_t channel,
                                              std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(mutex);
    // Tested before recording, so sent holds just the frames that were accepted.
    if (fail_sends) return std::unexpected(std::string("канал 2 закрыт"));
    sent.push_back(frame_name(frame));
    frames.emplace_back(frame.begin(), frame.end());
    (void)channel;
    return {};
  }
  std::expected<void, std::string> close_connection(std::uint32_t code,
                                                    std::string_view reason) override {
    std::lock_guard lock(mutex);
    // The text is the code, a colon and the reason, such as 22:flow violation.
    closes.push_back(std::to_string(code) + ":" + std::string(reason));
    return {};
  }
  bool request_stream(std::uint8_t channel) override {
    std::lock_guard lock(mutex);
    streams.push_back(channel);
    return true;
  }
  bool push_frame(Bytes frame) override {
    std::lock_guard lock(mutex);
    if (output_closed) return false;
    // The name has to be taken before the next line moves the frame away.
    pushed.push_back(frame_name(frame));
    frames.push_back(std::move(frame));
    return true;
  }

  std::mutex mutex;
  bool fail_sends = false;
  bool output_closed = false;
  std::vector<std::string> sent;    // through send_frame
  std::vector<std::string> pushed;  // through push_frame
  std::vector<Bytes> frames;        // both, in order
  std::vector<std::string> closes;
  std::vector<std::uint8_t> streams;
};

// ---- the session services ----

// Records every call by a short name; answers as configured.
class RecordingServices : public ControlServices {
 public:
  // ---- the task's services ----
  proto::DisplayList display_table_snapshot() override {
    note("display_table");
    return {};
  }
  void publish_control_sender() override { note("publish_sender"); }
  std::optional<ControlOutcome> activate(ActivationContext& ctx) override {
    note("activate");
    // The pointer is null unless a test sets it; activation then leaves the flag alone.
    if (session) session->session_active = true;
    // Without a configured time the context keeps what the caller put there, and the same holds
    // for the parameter sets.
    if (wait_for_header_at) ctx.header_wait_start = *wait_for_header_at;
    if (wait_for_parameter_sets_at) ctx.parameter_set_wait_start = *wait_for_parameter_sets_at;
    return activation_outcome;
  }
  void send_platform_status() override { note("platform_status"); }
  void send_display_list(std::uint64_t, std::uint32_t& generation) override {
    note("display_list");
    // Moves the caller's own counter, so a test can see from the number that a list was requested.
    ++generation;
  }
  std::optional<ControlOutcome> check_stream_codec() override {
    note("check_stream_codec");
    return codec_outcome;
  }
  ControlOutcome close_for_encoder_unavailable(std::string detail, session::SessionState) override {
    note("encoder_unavailable:" + detail);
    return outcome::Closed{51, detail};
  }
  void tick_idr_windows(MonoNs) override { note("tick_idr_windows"); }
  AgentEventResult handle_agent_event(const AgentNotice& n, MonoNs) override {
    // Only the position of the alternative is noted, so reordering the notice's alternatives
    // changes the expected strings.
    note("agent_event:" + std::to_string(n.index()));
    return {codec_switch_sent};
  }
  // State queries such as this one leave no note, so the number of times they are polled does not
  // alter the recorded calls.
  std::uint64_t pacing_frame_counter() override { return frames_sent; }
  bool agent_absent() override { return agent_absent_now; }
  std::optional<std::uint8_t> stored_header_codec() override { return header_codec; }
  std::uint8_t session_codec() override { return session_codec_now; }
  void send_set_streaming(bool on) override {
    note(std::string("set_streaming:") + (on ? "on" : "off"));
  }
  void withdraw_pacing() override { note("withdraw_pacing"); }

  void filter_clock_probe(std::uint64_t, std::uint64_t, std::uint64_t, MonoNs) override {
    note("clock_probe");
  }
  FrameReportResult frame_report(const proto::FrameReport&) override {
    note("frame_report");
    return metrics_ring_full ? FrameReportResult::RingFull : FrameReportResult::Kept;
  }
  bool ltr_enabled() override { return ltr; }
  std::uint64_t send_backlog() override { return backlog; }
  std::uint64_t send_backlog_limit() override { return backlog_limit; }
  bool avc444() override { return avc444_on; }
  void park_recovery(const proto::agent_cmd::Recover& r) override {
    // Lost frame, last good frame, attempt: frames 12 and 10 on attempt 2 give
    // park_recovery:12/10/2.
    note("park_recovery:" + std::to_string(r.lost_frame_id.value) + "/" +
         std::to_string(r.last_good_frame_id.value) + "/" + std::to_string(r.attempt));
  }
  void flush_parked_agent_command() override { note("flush_parked"); }
  void send_agent_command(const proto::AgentCommand& c) override {
    // The command's text shows its fields as well as its kind, as in agent:LtrAck { slot:
    // LtrSlot(1), frame_id: FrameId(77) }.
    note("agent:" + proto::to_string(c));
  }
  void request_aux_idr(MonoNs, bool, std::uint32_t last_good) override {
    note("aux_idr:" + std::to_string(last_good));
  }
  void on_feedback_returned(MonoNs, const proto::CcFeedbackReport& r, std::size_t lost) override {
    // Received count, then lost count: three entries with one missing give feedback:2/1.
    note("feedback:" + std::to_string(r.received.size()) + "/" + std::to_string(lost));
  }
  std::uint32_t estimate_bps() override { return 5'000'000; }
  void serve_nack(const proto::NackView&) override { note("nack"); }
  bool cursor_evicted_by_viewer(std::uint32_t id) override {
    note("cursor_evict:" + std::to_string(id));
    return true;
  }
  void cursor_shape_request(std::span<const std::uint64_t> ids) override {
    note("cursor_request:" + std::to_string(ids.size()));
  }
  bool handle_path_candidates(std::uint64_t, const proto::PathCandidates&) override {
    note("path_candidates");
    return path_manager;
  }
  void send_path_candidates(std::uint64_t) override { note("send_path_candidates"); }
  bool finish_clip_files_job(const proto::FileJobDone&) override {
    note("finish_clip_files_job");
    return clip_knows_job;
  }
  bool take_clip_files_job(const proto::FileCancel&) override {
    note("take_clip_files_job");
    return clip_knows_job;
  }
  bool start_file_job(bool, const proto::ControlMessage& m) override {
    const auto t = proto::msg_type_of(m);
    // Types 64 to 75 are claimed as file jobs. A declined message returns false without a note, so
    // the offer does not show up among the effects of other messages.
    const bool files = t >= 64 && t <= 75;
    if (files) note("start_file_job");
    return files;
  }
  HandlerResult handle_client_clip_message(bool, const proto::ControlMessage& m) override {
    const auto t = proto::msg_type_of(m);
    // False means the message is not a clipboard one (types 48 to 53). A refused clipboard message
    // is noted and returns an error instead.
    if (t < 48 || t > 53) return false;
    note("clip");
    if (!clip_refusal.empty()) return std::unexpected(clip_refusal);
    return true;
  }
  HandlerResult stream_resolution_gate(std::uint64_t, bool,
                                       const proto::StreamResolutionRequest&) override {
    note("resolution_gate");
    // An empty text lets the request through. The display gate reads the same field, so a test
    // sets both gates together.
    if (!gate_refusal.empty()) return std::unexpected(gate_refusal);
    return true;
  }
  HandlerResult display_switch_gate(std::uint64_t, bool, const proto::SwitchDisplay&) override {
    note("display_gate");
    if (!gate_refusal.empty()) return std::unexpected(gate_refusal);
    return true;
  }
  void audio_window(bool, const proto::AudioStats&) override { note("audio_window"); }
  void mute_host(bool, std::uint64_t, bool enabled) override {
    note(std::string("mute_host:") + (enabled ? "on" : "off"));
  }
  void video_playback(bool, bool enabled, bool) override {
    note(std::string("video_playback:") + (enabled ? "on" : "off"));
  }
  std::optional<IdentityRefusal> verify_client_identity(std::span<const std::uint8_t>) override {
    note("verify_identity");
    if (identity_mismatch) return IdentityRefusal{32, "device id does not match the TLS key"};
    return std::nullopt;
  }
  bool has_pin_alerts() override { return pin_alerts; }
  void note_pin_failure(bool locked, bool preauth, const session::IpAddress& a) override {
    note(std::string("pin_alert:") + (locked ? "locked" : "failed") + (preauth ? ":preauth" : "") +
         ":" + a.to_string());
  }

  // Calls so far, and forgets them.
  std::vector<std::string> take() {
    // Copying and clearing happen under one lock, so a call made by another thread meanwhile is
    // not lost between the two.
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool ltr = false;
  bool avc444_on = false;
  std::uint64_t backlog = 0;
  std::uint64_t backlog_limit = 0;
  bool metrics_ring_full = false;
  // The one switch here that starts as true.
  bool path_manager = true;
  // Answers both clipboard job calls. With false, the dispatcher goes on to offer the message to
  // start_file_job.
  bool clip_knows_job = false;
  std::string clip_refusal;
  std::string gate_refusal;
  bool identity_mismatch = false;
  bool pin_alerts = false;
  // The task's services.
  ControlSession* session = nullptr;  // activation sets its session-active flag
  std::optional<MonoNs> wait_for_header_at;
  std::optional<MonoNs> wait_for_parameter_sets_at;
  std::optional<ControlOutcome> activation_outcome;
  std::optional<ControlOutcome> codec_outcome;
  bool codec_switch_sent = false;
  std::uint64_t frames_sent = 0;
  bool agent_absent_now = false;
  std::optional<std::uint8_t> header_codec;
  std::uint8_t session_codec_now = 0;

 protected:
  // Protected, so that a derived recorder can add calls of its own to the same ordered list.
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Collects the log lines (with their level and fields) of the current thread while it lives.
class LogCapture {
 public:
  // The callback keeps a pointer to this object and locks its mutex for each line. The filter text
  // must parse, because the result is dereferenced at once.
  explicit LogCapture(std::string_view filter = "trace")
      : dispatch_(
            app::log::make_dispatcher(*app::log::Filter::parse(filter), [this](std::string_view l) {
              std::lock_guard lock(mutex_);
              lines_.emplace_back(l);
            })) {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that contain every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last, so it is built after the mutex and the line list that its callback uses, and
  // destroyed before them. Higher up, a log line could reach members that are not alive.
  app::log::ScopedDispatch dispatch_;
};

}  // namespace zv::host::service::control::testing
