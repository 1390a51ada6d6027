// libFuzzer target: bytes of a viewer's Control stream, cut by the control-stream framing and
// dispatched to the real session state machine and dispatcher, with services that record
// nothing. The first input byte chooses the session: active or still in the handshake, with
// or without a PIN, the services' answers, and how the rest is cut into chunks as a stream
// delivers them. Nothing may crash, leak or read out of bounds, and a malformed frame must end
// the reading.
//
// Run with ZV_FUZZ_WRITE_SEEDS=<folder> it writes seed inputs (a viewer's whole handshake,
// with and without PIN, and the messages of an active session) into the folder and exits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "service/control/dispatcher.hpp"
#include "service/control/framing.hpp"
#include "service/control/reader.hpp"
#include "zv/proto/control.hpp"
#include "zv/proto/hotpath/records.hpp"

namespace ctl = zv::host::service::control;
namespace session = zv::session;
namespace proto = zv::proto;
using Bytes = std::vector<std::uint8_t>;

namespace {

enum Flags : std::uint8_t {
  kActive = 1,        // the session is active (the handshake is done)
  kPin = 2,           // the session has a PIN
  kLtr = 4,           // LTR recovery on
  kAvc444 = 8,        // the session streams AVC444
  kRefuse = 16,       // the clipboard and the gates refuse
  kSmallChunks = 32,  // the stream delivers the bytes in small chunks
};

class QuietPort final : public session::ControlPort {
 public:
  std::expected<void, std::string> send_frame(std::uint8_t,
                                              std::span<const std::uint8_t> f) override {
    sent += f.size();
    return {};
  }
  std::expected<void, std::string> close_connection(std::uint32_t, std::string_view) override {
    return {};
  }
  bool request_stream(std::uint8_t) override { return true; }
  bool push_frame(Bytes f) override {
    sent += f.size();
    return true;
  }
  std::size_t sent = 0;
};

class QuietServices final : public ctl::DispatchServices {
 public:
  explicit QuietServices(std::uint8_t flags) : flags_(flags) {}
  void filter_clock_probe(std::uint64_t, std::uint64_t, std::uint64_t, ctl::MonoNs) override {}
  ctl::FrameReportResult frame_report(const proto::FrameReport& r) override {
    return (r.frame_id.get() & 1) ? ctl::FrameReportResult::RingFull : ctl::FrameReportResult::Kept;
  }
  bool ltr_enabled() override { return flags_ & kLtr; }
  std::uint64_t send_backlog() override { return 11; }
  std::uint64_t send_backlog_limit() override { return (flags_ & kRefuse) ? 10 : 0; }
  bool avc444() override { return flags_ & kAvc444; }
  void park_recovery(const proto::agent_cmd::Recover&) override {}
  void flush_parked_agent_command() override {}
  void send_agent_command(const proto::AgentCommand&) override {}
  void request_aux_idr(ctl::MonoNs, bool, std::uint32_t) override {}
  void on_feedback_returned(ctl::MonoNs, const proto::CcFeedbackReport&, std::size_t) override {}
  std::uint32_t estimate_bps() override { return 1; }
  void serve_nack(const proto::NackView& n) override { (void)n.ranges_raw.size(); }
  bool cursor_evicted_by_viewer(std::uint32_t id) override { return id & 1; }
  void cursor_shape_request(std::span<const std::uint64_t>) override {}
  bool handle_path_candidates(std::uint64_t, const proto::PathCandidates&) override {
    return !(flags_ & kRefuse);
  }
  void send_path_candidates(std::uint64_t) override {}
  bool finish_clip_files_job(const proto::FileJobDone&) override { return flags_ & kRefuse; }
  bool take_clip_files_job(const proto::FileCancel&) override { return flags_ & kRefuse; }
  bool start_file_job(bool, const proto::ControlMessage& m) override {
    const auto t = proto::msg_type_of(m);
    return t >= 64 && t <= 75;
  }
  ctl::HandlerResult handle_client_clip_message(bool, const proto::ControlMessage& m) override {
    const auto t = proto::msg_type_of(m);
    if (t < 48 || t > 53) return false;
    if (flags_ & kRefuse) return std::unexpected(std::string("refused"));
    return true;
  }
  ctl::HandlerResult stream_resolution_gate(std::uint64_t, bool,
                                            const proto::StreamResolutionRequest&) override {
    if (flags_ & kRefuse) return std::unexpected(std::string("refused"));
    return true;
  }
  ctl::HandlerResult display_switch_gate(std::uint64_t, bool,
                                         const proto::SwitchDisplay&) override {
    if (flags_ & kRefuse) return std::unexpected(std::string("refused"));
    return true;
  }
  void audio_window(bool, const proto::AudioStats&) override {}
  void mute_host(bool, std::uint64_t, bool) override {}
  void video_playback(bool, bool, bool) override {}
  std::optional<IdentityRefusal> verify_client_identity(std::span<const std::uint8_t> id) override {
    if (id.empty()) return IdentityRefusal{32, "no device id"};
    return std::nullopt;
  }
  bool has_pin_alerts() override { return true; }
  void note_pin_failure(bool, bool, const session::IpAddress&) override {}

 private:
  std::uint8_t flags_;
};

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

proto::CodecProfile profile(int codec, int chroma) {
  proto::CodecProfile p;
  p.codec = static_cast<proto::CodecKind>(codec);
  p.chroma = static_cast<proto::ChromaFormat>(chroma);
  return p;
}

constexpr std::uint64_t kFeatures = session::kMandatoryFeatures | session::FEAT_LTR |
                                    session::FEAT_MULTI_DISPLAY | session::FEAT_BITRATE_HINT;

session::SessionSettings host_settings() {
  session::SessionSettings s;
  s.device_id = bytes("host-device-key");
  s.encode = {profile(1, 1), profile(2, 1)};
  s.nonce = bytes("host-nonce-0123456789");
  s.session_id = bytes("session-0001");
  s.features = kFeatures;
  s.proto_version = 0x0101;
  return s;
}

session::SessionSettings viewer_settings() {
  session::SessionSettings s;
  s.device_id = bytes("viewer-device-key");
  s.decode = {profile(1, 1)};
  s.nonce = bytes("viewer-nonce-987654321");
  s.features = kFeatures;
  s.proto_version = 0x0101;
  return s;
}

session::PinAuth pin_context() {
  zv::identity::PinRecord record;
  record.salt = bytes("fuzz-salt-012345");
  record.m = 8;
  record.t = 1;
  record.p = 1;
  return session::PinAuth(session::new_auth_state(std::move(record)),
                          {bytes("fp"), session::IpAddress::from_v4({192, 0, 2, 7})});
}

std::vector<Bytes> sends_of(const session::FsmActions& actions) {
  std::vector<Bytes> out;
  for (const auto& a : actions) {
    if (const auto* s = std::get_if<session::action::Send>(&a)) out.push_back(s->bytes);
  }
  return out;
}

// Runs a handshake between `host` and a viewer machine; returns what the viewer sent.
Bytes handshake(session::SessionFsm& host) {
  auto viewer = session::new_client_fsm(viewer_settings(), std::make_unique<session::NoAuth>());
  std::deque<Bytes> to_host, to_viewer;
  Bytes transcript;
  auto take = [](session::FsmActions a, std::deque<Bytes>& out) {
    for (auto& f : sends_of(a)) out.push_back(std::move(f));
  };
  const std::uint64_t now = 10'000'000'000;
  take(host.step(session::event::Tick{now}), to_viewer);
  take(viewer.step(session::event::Tick{now}), to_host);
  take(host.step(session::event::Start{}), to_viewer);
  take(viewer.step(session::event::Start{}), to_host);
  for (int guard = 0; guard < 64 && (!to_host.empty() || !to_viewer.empty()); ++guard) {
    const bool for_host = !to_host.empty();
    auto& q = for_host ? to_host : to_viewer;
    Bytes f = std::move(q.front());
    q.pop_front();
    auto ev = session::event_from_frame(f, now);
    if (!ev) break;
    if (for_host) {
      transcript.insert(transcript.end(), f.begin(), f.end());
      take(host.step(std::move(*ev)), to_viewer);
    } else {
      take(viewer.step(std::move(*ev)), to_host);
    }
  }
  return transcript;
}

session::SessionFsm make_fsm(std::uint8_t flags, const std::optional<session::PinAuth>& auth) {
  std::unique_ptr<session::Authenticator> a;
  if (auth) {
    a = std::make_unique<session::PinAuth>(*auth);
  } else {
    a = std::make_unique<session::NoAuth>();
  }
  auto fsm = session::new_host_fsm(host_settings(), std::move(a));
  if (flags & kActive) {
    (void)handshake(fsm);
  } else {
    (void)fsm.step(session::event::Tick{10'000'000'000});
    (void)fsm.step(session::event::Start{});
  }
  return fsm;
}

template <class R>
void append_hot(Bytes& out, R r) {
  r.tag = R::tag_value;
  const auto b = proto::to_bytes(r);
  out.insert(out.end(), b.begin(), b.end());
}

void append_envelope(Bytes& out, const proto::ControlMessage& m) {
  auto e = proto::encode_control_envelope(m);
  if (e) out.insert(out.end(), e->begin(), e->end());
}

void write_seed(const std::string& dir, const std::string& name, std::uint8_t flags,
                const Bytes& body) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.put(static_cast<char>(flags));
  f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

void write_seeds(const std::string& dir) {
  {
    auto host = session::new_host_fsm(host_settings(), std::make_unique<session::NoAuth>());
    const Bytes t = handshake(host);
    write_seed(dir, "handshake", 0, t);
    write_seed(dir, "handshake-pin", kPin, t);
    write_seed(dir, "handshake-pin-chunks", kPin | kSmallChunks, t);
  }
  Bytes active;
  proto::Ping ping{};
  ping.flags = 1;
  append_hot(active, ping);
  append_hot(active, proto::Pong{});
  proto::IdrRequest idr{};
  idr.reason = proto::U16Le(7);
  append_hot(active, idr);
  append_hot(active, idr);
  proto::LtrAck ack{};
  ack.flags = proto::U16Le(3);
  append_hot(active, ack);
  append_hot(active, proto::FrameReport{});
  proto::CursorShapeAck cack{};
  cack.flags = 2;
  cack.shape_id_lo = proto::U32Le(3);
  append_hot(active, cack);
  // CcFeedback with one block of two entries, a Nack with one range, a RecoveryRequest.
  Bytes cc = {0x41, 32, 0};
  const Bytes cc_header = {0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0, 0};
  const Bytes cc_block = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0x05, 0x80};
  cc.insert(cc.end(), cc_header.begin(), cc_header.end());
  cc.insert(cc.end(), cc_block.begin(), cc_block.end());
  active.insert(active.end(), cc.begin(), cc.end());
  const Bytes nack = {0x42, 16, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0};
  active.insert(active.end(), nack.begin(), nack.end());
  const Bytes rec = {0x44, 12, 0, 0, 0, 0, 1, 9, 0, 0, 0, 10, 0, 0, 0};
  active.insert(active.end(), rec.begin(), rec.end());
  append_envelope(active, proto::PathCandidates{});
  append_envelope(active, proto::FileJobDone{});
  append_envelope(active, proto::FileCancel{});
  append_envelope(active, proto::StreamResolutionRequest{.mode = 1, .width = 1920});
  append_envelope(active, proto::SwitchDisplay{.display_id = 2});
  append_envelope(active, proto::AudioStats{.seq = 4});
  append_envelope(active, proto::AudioPlayback{true});
  append_envelope(active, proto::VideoPlayback{true, true});
  append_envelope(active, proto::ClipboardFormatList{});
  append_envelope(active, proto::CursorShapeRequest{{1, 2, 3}});
  append_envelope(active, proto::QualityHint{.target_bitrate_bps = 5});
  append_envelope(active, proto::Bye{});
  write_seed(dir, "active", kActive | kLtr, active);
  write_seed(dir, "active-avc444-refusing", kActive | kAvc444 | kRefuse | kSmallChunks, active);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("ZV_FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  ctl::ControlSession session;
  if (flags & kPin) session.auth = pin_context();
  session.session_active = (flags & kActive) != 0;
  session.epoch->store(9'000'000'000);
  session::SessionFsm fsm = make_fsm(flags, session.auth);
  QuietServices services(flags);
  QuietPort port;
  std::optional<ctl::DelayedEvent> delayed;
  std::vector<std::uint8_t> buffer;
  ctl::ControlDispatcher dispatcher(session, services, port, fsm, delayed);
  ctl::ControlReader reader(buffer, fsm, dispatcher, session, delayed);

  // The stream arrives in chunks, as the control I/O hands them on.
  const std::size_t chunk = (flags & kSmallChunks) ? 1 + (flags >> 6) * 5 : stream.size();
  std::uint64_t now = 20'000'000'000;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(chunk, stream.size() - at);
    buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + n);
    at += n;
    now += 1'000'000;
    ctl::ReadStep step = reader.read(now);
    for (int turns = 0; turns < 256; ++turns) {
      if (std::holds_alternative<ctl::read::NeedPin>(step)) {
        // The check runs inline here; the run time puts it on the blocking pool.
        auto& job = dispatcher.pending_pin_check();
        const auto delay = ctl::check_pin_job(job);
        ctl::note_pin_check_result(job, services);
        step = reader.resume(delay, now);
        continue;
      }
      if (std::holds_alternative<ctl::read::Continue>(step) && delayed) {
        // The task steps the held answer at its instant, then parses on.
        now = std::max(now, delayed->due_ns);
        auto ev = std::move(delayed->event);
        delayed.reset();
        (void)session::step_and_dispatch(fsm, port, std::move(ev));
        step = reader.read(now);
        continue;
      }
      break;
    }
    if (!std::holds_alternative<ctl::read::Continue>(step)) break;
    // The task's overflow limit: an incomplete frame cannot grow the buffer without bound.
    if (buffer.size() > (session.session_active ? 262144u : 8192u)) break;
    if (session.fsm_active && !session.session_active) session.session_active = true;
  }
  return 0;
}
