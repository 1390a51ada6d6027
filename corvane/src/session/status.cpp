#include "corvane/session/status.hpp"

#include <array>
#include <cmath>
#include <tuple>

#include "corvane/i18n/json_writer.hpp"

namespace corvane::session {

namespace {

constexpr std::array<std::string_view, 8> kStates{"idle",      "connecting", "relay",   "direct",
                                                  "connected", "stalled",    "closing", "closed"};
constexpr std::array<std::string_view, 11> kExitKinds{"clean",
                                                      "fingerprint",
                                                      "bad_pin",
                                                      "host_offline",
                                                      "network",
                                                      "host_disconnected",
                                                      "server_unreachable",
                                                      "rate_limited",
                                                      "spawn",
                                                      "fingerprint_changed",
                                                      "other"};

template <std::size_t N, typename E>
std::string_view word_of(const std::array<std::string_view, N>& words, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? words[i] : words[0];
}

// Two reals are the same when they are equal or both NaN.
bool same_real(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

// The status reaches the pages whatever the viewer printed: a text that is not UTF-8 is
// written with U+FFFD, a value that is not finite (a NaN round-trip time) as null.
std::string finished(JsonWriter&& w) {
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("null");
}

template <typename W>
void write_mode(W& w, const HostMode& m) {
  w.begin_object();
  w.key("width").number(m.width);
  w.key("height").number(m.height);
  w.key("rates").begin_array();
  for (const double r : m.rates) w.number(r);
  w.end_array();
  w.end_object();
}

template <typename W>
void write_replace(W& w, const ReplaceQuestion& q) {
  w.begin_object();
  w.key("expected").string(q.expected);
  w.key("observed").string(q.observed);
  w.key("from_favorite").boolean(q.from_favorite);
  w.key("drops_pin").boolean(q.drops_pin);
  w.key("new_host").boolean(q.new_host);
  w.end_object();
}

template <typename W>
void write_video(W& w, const VideoView& v) {
  w.begin_object();
  w.key("width").number(v.width);
  w.key("height").number(v.height);
  w.key("fps").number(v.fps);
  w.key("codec").string(v.codec);
  w.key("chroma").string(v.chroma);
  w.key("local_cursor").boolean(v.local_cursor);
  w.key("relative_pointer").boolean(v.relative_pointer);
  w.key("resolution_switch").boolean(v.resolution_switch);
  w.key("display_switch").boolean(v.display_switch);
  w.key("audio").boolean(v.audio);
  w.key("ctrl_as_cmd").string(v.ctrl_as_cmd);
  w.key("clipboard_sync").string(v.clipboard_sync);
  w.key("bitrate_cap").number(v.bitrate_cap);
  w.key("client_cap").string(v.client_cap);
  w.key("files").string(v.files);
  w.key("encoder").string(v.encoder);
  w.end_object();
}

template <typename W>
void write_resolution(W& w, const ResolutionView& r) {
  w.begin_object();
  w.key("request_id").number(r.request_id);
  w.key("mode").string(r.mode);
  w.key("width").number(r.width);
  w.key("height").number(r.height);
  w.key("refresh_hz").number(r.refresh_hz);
  w.key("result").string(r.result);
  w.key("requested_width").number(r.requested_width);
  w.key("requested_height").number(r.requested_height);
  w.key("requested_refresh_hz").number(r.requested_refresh_hz);
  w.key("seq").number(r.seq);
  w.end_object();
}

template <typename W>
void write_host_display(W& w, const HostDisplayView& d) {
  w.begin_object();
  w.key("display_id").number(d.display_id);
  w.key("native");
  if (d.native)
    write_mode(w, *d.native);
  else
    w.null();
  w.key("modes").begin_array();
  for (const auto& m : d.modes) write_mode(w, m);
  w.end_array();
  w.key("monitors").begin_array();
  for (const auto& m : d.monitors) {
    w.begin_object();
    w.key("id").number(m.id);
    w.key("width").number(m.width);
    w.key("height").number(m.height);
    w.key("primary").boolean(m.primary);
    w.key("virtual_display").boolean(m.virtual_display);
    w.key("name").string(m.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

template <typename W>
void write_display_switch(W& w, const DisplaySwitchView& d) {
  w.begin_object();
  w.key("request_id").number(d.request_id);
  w.key("display_id").number(d.display_id);
  w.key("result").string(d.result);
  w.key("seq").number(d.seq);
  w.end_object();
}

template <typename W>
void write_clip_files(W& w, const ClipFilesEvent& c) {
  w.begin_object();
  w.key("seq").number(c.seq);
  w.key("dir").string(c.dir);
  w.key("reason").string(c.reason);
  w.key("limit").number(c.limit);
  w.end_object();
}

template <typename W>
void write_telemetry(W& w, const TelemetryView& t) {
  w.begin_object();
  w.key("rtt_ms").number(t.rtt_ms);
  w.key("rx_bps").number(t.rx_bps);
  w.key("fps").number(t.fps);
  w.key("loss_ratio").number(t.loss_ratio);
  w.key("audio_output_error").number(t.audio_output_error);
  w.key("host_audio_missing").boolean(t.host_audio_missing);
  w.end_object();
}

template <typename W>
void write_files(W& w, const std::vector<FilesEvent>& jobs) {
  w.begin_array();
  for (const auto& j : jobs) {
    w.begin_object();
    w.key("job").number(j.job);
    w.key("state").string(zv::client_shell::file_state_word(j.state));
    w.key("source").string(j.source);
    w.key("name").string(j.name);
    w.key("items").number(j.items);
    w.key("files_done").number(j.files_done);
    w.key("files_total").number(j.files_total);
    w.key("sent").number(j.sent);
    w.key("acked").number(j.acked);
    w.key("total").number(j.total);
    w.key("rate_bps").number(j.rate_bps);
    w.key("skipped").number(j.skipped);
    w.key("code").string(j.code);
    w.end_object();
  }
  w.end_array();
}

template <typename W, typename T, typename F>
void write_optional(W& w, const std::optional<T>& v, F write) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}

}  // namespace

std::string_view state_word(ViewerSessionState state) noexcept {
  return word_of(kStates, state);
}

std::string_view exit_kind_word(ExitKind kind) noexcept {
  return word_of(kExitKinds, kind);
}

std::string_view connect_mode_word(ConnectMode mode) noexcept {
  return mode == ConnectMode::id ? "id" : "address";
}

bool operator==(const ResolutionView& a, const ResolutionView& b) {
  return a.request_id == b.request_id && a.mode == b.mode && a.width == b.width &&
         a.height == b.height && same_real(a.refresh_hz, b.refresh_hz) && a.result == b.result &&
         a.requested_width == b.requested_width && a.requested_height == b.requested_height &&
         same_real(a.requested_refresh_hz, b.requested_refresh_hz) && a.seq == b.seq;
}

bool operator==(const TelemetryView& a, const TelemetryView& b) {
  return same_real(a.rtt_ms, b.rtt_ms) && a.rx_bps == b.rx_bps && same_real(a.fps, b.fps) &&
         same_real(a.loss_ratio, b.loss_ratio) && a.audio_output_error == b.audio_output_error &&
         a.host_audio_missing == b.host_audio_missing;
}

bool same_but_live_members(const SessionStatus& a, const SessionStatus& b) {
  const auto fixed = [](const SessionStatus& s) {
    return std::tie(s.state, s.key, s.path, s.mode, s.target, s.exit, s.exit_code, s.user, s.trust,
                    s.replace, s.log, s.contract, s.video, s.pointer_captured, s.overlay, s.audio,
                    s.scale, s.volume, s.resolution, s.client_monitor, s.host_display,
                    s.display_switch, s.clip_files, s.fingerprint_changed);
  };
  return fixed(a) == fixed(b);
}

namespace {

// One list of the members for the text and the value.
template <typename W>
void write_status(W& w, const SessionStatus& s) {
  w.begin_object();
  w.key("state").string(state_word(s.state));
  w.key("key").string(s.key);
  w.key("path");
  if (s.path) {
    w.string(*s.path == NetworkPath::Relay ? "relay" : "direct");
  } else {
    w.null();
  }
  w.key("mode").string(connect_mode_word(s.mode));
  w.key("target").string(s.target);
  w.key("text").string(s.text);
  w.key("message_key");
  s.message_key ? w.string(*s.message_key) : w.null();
  w.key("message_args").begin_object();
  for (const auto& [name, value] : s.message_args) w.key(name).string(value);
  w.end_object();
  w.key("connected_ms").number(s.connected_ms);
  w.key("stalled_ms").number(s.stalled_ms);
  w.key("exit");
  s.exit ? w.string(exit_kind_word(*s.exit)) : w.null();
  w.key("exit_code").number(s.exit_code);
  w.key("user").boolean(s.user);
  w.key("trust").string(s.trust);
  w.key("replace");
  write_optional(w, s.replace, [](auto& out, const auto& v) { write_replace(out, v); });
  w.key("log").string(s.log);
  w.key("contract").number(s.contract);
  w.key("video");
  write_optional(w, s.video, [](auto& out, const auto& v) { write_video(out, v); });
  w.key("pointer_captured").boolean(s.pointer_captured);
  w.key("overlay").boolean(s.overlay);
  w.key("audio").boolean(s.audio);
  w.key("scale").string(s.scale);
  w.key("volume").number(s.volume);
  w.key("resolution");
  write_optional(w, s.resolution, [](auto& out, const auto& v) { write_resolution(out, v); });
  w.key("client_monitor");
  write_optional(w, s.client_monitor, [](auto& out, const MonitorSize& m) {
    out.begin_object();
    out.key("width").number(m.width);
    out.key("height").number(m.height);
    out.end_object();
  });
  w.key("host_display");
  write_optional(w, s.host_display, [](auto& out, const auto& v) { write_host_display(out, v); });
  w.key("display_switch");
  write_optional(w, s.display_switch,
                 [](auto& out, const auto& v) { write_display_switch(out, v); });
  w.key("clip_files");
  write_optional(w, s.clip_files, [](auto& out, const auto& v) { write_clip_files(out, v); });
  w.key("telemetry");
  write_optional(w, s.telemetry, [](auto& out, const auto& v) { write_telemetry(out, v); });
  w.key("files");
  write_files(w, s.files);
  w.key("fingerprint_changed");
  write_optional(w, s.fingerprint_changed, [](auto& out, const FingerprintChangeView& f) {
    out.begin_object();
    out.key("expected").string(f.expected);
    out.key("observed").string(f.observed);
    out.end_object();
  });
  w.end_object();
}

}  // namespace

std::string serialize_session_status(const SessionStatus& s) {
  auto w = JsonWriter::lenient();
  write_status(w, s);
  return finished(std::move(w));
}

nlohmann::json session_status_value(const SessionStatus& s) {
  JsonValueWriter w;
  write_status(w, s);
  return std::move(w).take();
}

std::string serialize_telemetry_view(const TelemetryView& view) {
  auto w = JsonWriter::lenient();
  write_telemetry(w, view);
  return finished(std::move(w));
}

std::string serialize_file_jobs(const std::vector<FilesEvent>& jobs) {
  auto w = JsonWriter::lenient();
  write_files(w, jobs);
  return finished(std::move(w));
}

}  // namespace corvane::session
