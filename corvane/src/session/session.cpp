#include "corvane/session/session.hpp"

#include <algorithm>
#include <chrono>

#include "corvane/session/viewer_process.hpp"

namespace corvane::session {

namespace {

using zv::client_shell::PointerMode;
using zv::client_shell::SessionPhase;

ViewerSessionState state_of(const SessionRecord& r) {
  const SessionModel& m = r.model;
  switch (m.phase) {
    case SessionPhase::Idle:
      return r.exit ? ViewerSessionState::closed : ViewerSessionState::idle;
    case SessionPhase::Closing:
      return ViewerSessionState::closing;
    case SessionPhase::Connecting:
    case SessionPhase::Connected:
      break;
  }
  if (m.stalled_since) return ViewerSessionState::stalled;
  if (m.phase == SessionPhase::Connected) return ViewerSessionState::connected;
  if (!m.path) return ViewerSessionState::connecting;
  return *m.path == NetworkPath::Relay ? ViewerSessionState::relay : ViewerSessionState::direct;
}

// Whole milliseconds from `since` to `now`, 0 when `now` lies before it. The count of steady
// clock ticks between two instants always fits 64 unsigned bits, and so does its milliseconds.
std::optional<std::uint64_t> millis_since(const std::optional<MonoTime>& since, MonoTime now) {
  if (!since) return std::nullopt;
  if (now <= *since) return 0;
  // The difference of two signed counts, taken as unsigned so that it cannot overflow.
  const auto ticks = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                     static_cast<std::uint64_t>(since->time_since_epoch().count());
  using Ticks = std::chrono::duration<std::uint64_t, MonoTime::period>;
  using Millis = std::chrono::duration<std::uint64_t, std::milli>;
  static_assert(std::ratio_less_equal_v<MonoTime::period, std::milli>);
  return std::chrono::duration_cast<Millis>(Ticks(ticks)).count();
}

// Sorted by name, stably, and of each name the last pair only.
std::vector<std::pair<std::string_view, std::string>> sorted_args(
    std::vector<std::pair<std::string_view, std::string>> args) {
  std::stable_sort(args.begin(), args.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string_view, std::string>> out;
  out.reserve(args.size());
  for (auto& a : args) {
    if (!out.empty() && out.back().first == a.first) {
      out.back() = std::move(a);
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

VideoView video_of(const zv::client_shell::SessionInfoEvent& e) {
  VideoView v;
  v.width = e.width;
  v.height = e.height;
  v.fps = e.fps;
  v.codec = e.codec;
  v.chroma = e.chroma;
  v.local_cursor = e.local_cursor;
  v.relative_pointer = e.relative_pointer;
  v.resolution_switch = e.resolution_switch;
  v.display_switch = e.display_switch;
  v.audio = e.audio;
  v.ctrl_as_cmd = e.ctrl_as_cmd;
  v.clipboard_sync = e.clipboard_sync;
  v.bitrate_cap = e.bitrate_cap;
  v.client_cap = e.client_cap;
  v.files = e.files;
  v.encoder = e.encoder;
  return v;
}

ResolutionView resolution_of(const zv::client_shell::ResolutionEvent& e, std::uint64_t seq) {
  ResolutionView r;
  r.request_id = e.request_id;
  r.mode = e.mode;
  r.width = e.width;
  r.height = e.height;
  r.refresh_hz = e.refresh_hz;
  r.result = e.result;
  if (e.requested) {
    r.requested_width = e.requested->first;
    r.requested_height = e.requested->second;
  }
  r.requested_refresh_hz = e.requested_hz;
  r.seq = seq;
  return r;
}

TelemetryView telemetry_of(const zv::client_shell::TelemetryEvent& e) {
  TelemetryView t;
  t.rtt_ms = e.client_quic_rtt_ms;
  t.rx_bps = e.client_video_rx_bps;
  t.fps = e.present_fps;
  t.loss_ratio = e.client_video_loss_ratio;
  t.audio_output_error = e.audio_output_error;
  t.host_audio_missing = e.host_audio.has_value() && !*e.host_audio;
  return t;
}

template <typename T, typename F>
auto map_optional(const std::optional<T>& v, F&& f) -> std::optional<decltype(f(*v))> {
  if (!v) return std::nullopt;
  return f(*v);
}

bool live(ViewerSessionState state) {
  return state == ViewerSessionState::connected || state == ViewerSessionState::stalled;
}

// `before`: the state last handed on; a launch that reaches connected from another state hands
// on the request it was started with too.
void hand_to_sink(const SessionEventSink& sink, const SessionStatus& status,
                  const SessionRecord& record, ViewerSessionState before) {
  if (!sink) return;
  const bool first_connected = status.state == ViewerSessionState::connected && !live(before);
  const ConnectRequest* launched =
      first_connected && record.trust_target ? &*record.trust_target : nullptr;
  sink(SessionSinkEvent{StatusChanged{&status, launched}});
}

}  // namespace

SessionRecord::SessionRecord() : model(zv::client_shell::reset_idle()) {}
SessionRecord::~SessionRecord() = default;

std::shared_ptr<Session> new_session() {
  auto session = std::make_shared<Session>();
  auto rec = session->lock();
  rec->last_status = build_session_status(*rec, std::chrono::steady_clock::now());
  return session;
}

SessionStatus build_session_status(const SessionRecord& r, MonoTime now) {
  const SessionModel& m = r.model;
  SessionStatus s;
  s.state = state_of(r);
  s.key = r.key;
  s.path = m.path;
  s.mode = r.mode;
  s.target = r.target;
  auto message = zv::client_shell::status_message(m, now);
  s.text = std::move(message.text);
  s.message_key = message.message_key;
  s.message_args = sorted_args(std::move(message.message_args));
  s.connected_ms = millis_since(m.connected_at, now);
  s.stalled_ms = millis_since(m.stalled_since, now);
  if (s.state == ViewerSessionState::closed) {
    s.exit = r.exit->kind;
    s.exit_code = r.exit->code;
    s.user = r.exit->user;
  }
  if (r.pending_trust) s.trust = r.pending_trust->fingerprint;
  if (r.pending_replace) s.replace = r.pending_replace->question;
  s.log = r.log_path;
  s.contract = m.contract;
  s.video = map_optional(m.session_info, video_of);
  s.pointer_captured =
      map_optional(m.pointer, [](PointerMode p) { return p == PointerMode::Relative; });
  s.overlay = m.overlay;
  s.audio = m.audio;
  s.scale = m.scale;
  s.volume = m.volume;
  s.resolution = map_optional(m.resolution_answer,
                              [&](const auto& e) { return resolution_of(e, m.resolution_seq); });
  s.client_monitor = r.client_monitor;
  s.host_display = map_optional(m.displays, [](const zv::client_shell::DisplaysEvent& d) {
    return HostDisplayView{d.captured, d.native, d.modes, d.monitors};
  });
  s.display_switch = map_optional(m.display_answer, [&](const zv::client_shell::DisplayAnswer& a) {
    return DisplaySwitchView{a.request_id, a.display_id, a.result, m.display_seq};
  });
  s.clip_files = m.clip_files;
  s.telemetry = map_optional(m.telemetry, telemetry_of);
  s.files = m.file_jobs;
  s.fingerprint_changed = map_optional(m.fingerprint_changed, [](const auto& p) {
    return FingerprintChangeView{p.first, p.second};
  });
  return s;
}

SessionStatus publish_session_status(SessionRecord& record, const SessionEventSink& sink,
                                     MonoTime now) {
  SessionStatus s = build_session_status(record, now);
  const SessionStatus& last = record.last_status;
  bool changed = !same_but_live_members(s, last);
  // Once closed, the text is the final explanation of the exit: a new one is worth an event.
  if (!changed && s.state == ViewerSessionState::closed) {
    changed = s.text != last.text || s.message_key != last.message_key ||
              s.message_args != last.message_args;
  }
  if (changed) {
    const ViewerSessionState before = record.last_status.state;
    record.last_status = s;
    hand_to_sink(sink, s, record, before);
  }
  return s;
}

SessionStatus publish_session_status_forced(SessionRecord& record, const SessionEventSink& sink,
                                            MonoTime now) {
  SessionStatus s = build_session_status(record, now);
  const ViewerSessionState before = record.last_status.state;
  record.last_status = s;
  hand_to_sink(sink, s, record, before);
  return s;
}

SessionStatus session_status_snapshot(Session& session) {
  auto rec = session.lock();
  return build_session_status(*rec, std::chrono::steady_clock::now());
}

}  // namespace corvane::session
