#include "corvane/session/status.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "zv/control/reply.hpp"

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

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max() / 2;

// One JSON text being written: members of the innermost open object or array each after a
// comma but the first.
class Writer {
 public:
  Writer() : sink_(text_, kNoLimit) {}

  std::string finish() { return std::string(zv::control::view_of(text_)); }

  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }

  // The name of the next member of the open object.
  Writer& key(std::string_view name) {
    comma();
    zv::control::write_json_string(sink_, name);
    sink_.put(':');
    after_key_ = true;
    return *this;
  }

  void null() { raw("null"); }
  void flag(bool v) { raw(v ? "true" : "false"); }
  void text(std::string_view v) {
    comma();
    zv::control::write_json_string(sink_, v);
  }
  template <typename T>
  void integer(T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  void real(double v) {
    if (!std::isfinite(v)) return null();
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);  // the shortest form that reads back
    raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }

  template <typename T>
  void integer(const std::optional<T>& v) {
    v ? integer(*v) : null();
  }
  template <typename T>
  void real(const std::optional<T>& v) {
    v ? real(*v) : null();
  }
  template <typename T>
  void flag(const std::optional<T>& v) {
    v ? flag(*v) : null();
  }
  template <typename T>  // deduced only from an optional, never by conversion
  void text(const std::optional<T>& v) {
    v ? text(std::string_view(*v)) : null();
  }

 private:
  void comma() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) sink_.put(',');
      first_.back() = false;
    }
  }
  void raw(std::string_view s) {
    comma();
    sink_.put(s);
  }
  void open(char c) {
    comma();
    sink_.put(c);
    first_.push_back(true);
  }
  void close(char c) {
    first_.pop_back();
    sink_.put(c);
  }

  zv::control::WipedString text_;
  zv::control::JsonSink sink_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

void write_mode(Writer& w, const HostMode& m) {
  w.open_object();
  w.key("width").integer(m.width);
  w.key("height").integer(m.height);
  w.key("rates").open_array();
  for (const double r : m.rates) w.real(r);
  w.close_array();
  w.close_object();
}

void write_replace(Writer& w, const ReplaceQuestion& q) {
  w.open_object();
  w.key("expected").text(q.expected);
  w.key("observed").text(q.observed);
  w.key("from_favorite").flag(q.from_favorite);
  w.key("drops_pin").flag(q.drops_pin);
  w.key("new_host").flag(q.new_host);
  w.close_object();
}

void write_video(Writer& w, const VideoView& v) {
  w.open_object();
  w.key("width").integer(v.width);
  w.key("height").integer(v.height);
  w.key("fps").integer(v.fps);
  w.key("codec").text(v.codec);
  w.key("chroma").text(v.chroma);
  w.key("local_cursor").flag(v.local_cursor);
  w.key("relative_pointer").flag(v.relative_pointer);
  w.key("resolution_switch").flag(v.resolution_switch);
  w.key("display_switch").flag(v.display_switch);
  w.key("audio").flag(v.audio);
  w.key("ctrl_as_cmd").text(v.ctrl_as_cmd);
  w.key("clipboard_sync").text(v.clipboard_sync);
  w.key("bitrate_cap").integer(v.bitrate_cap);
  w.key("client_cap").text(v.client_cap);
  w.key("files").text(v.files);
  w.key("encoder").text(v.encoder);
  w.close_object();
}

void write_resolution(Writer& w, const ResolutionView& r) {
  w.open_object();
  w.key("request_id").integer(r.request_id);
  w.key("mode").text(r.mode);
  w.key("width").integer(r.width);
  w.key("height").integer(r.height);
  w.key("refresh_hz").real(r.refresh_hz);
  w.key("result").text(r.result);
  w.key("requested_width").integer(r.requested_width);
  w.key("requested_height").integer(r.requested_height);
  w.key("requested_refresh_hz").real(r.requested_refresh_hz);
  w.key("seq").integer(r.seq);
  w.close_object();
}

void write_host_display(Writer& w, const HostDisplayView& d) {
  w.open_object();
  w.key("display_id").integer(d.display_id);
  w.key("native");
  d.native ? write_mode(w, *d.native) : w.null();
  w.key("modes").open_array();
  for (const auto& m : d.modes) write_mode(w, m);
  w.close_array();
  w.key("monitors").open_array();
  for (const auto& m : d.monitors) {
    w.open_object();
    w.key("id").integer(m.id);
    w.key("width").integer(m.width);
    w.key("height").integer(m.height);
    w.key("primary").flag(m.primary);
    w.key("virtual_display").flag(m.virtual_display);
    w.key("name").text(m.name);
    w.close_object();
  }
  w.close_array();
  w.close_object();
}

void write_display_switch(Writer& w, const DisplaySwitchView& d) {
  w.open_object();
  w.key("request_id").integer(d.request_id);
  w.key("display_id").integer(d.display_id);
  w.key("result").text(d.result);
  w.key("seq").integer(d.seq);
  w.close_object();
}

void write_clip_files(Writer& w, const ClipFilesEvent& c) {
  w.open_object();
  w.key("seq").integer(c.seq);
  w.key("dir").text(c.dir);
  w.key("reason").text(c.reason);
  w.key("limit").integer(c.limit);
  w.close_object();
}

void write_telemetry(Writer& w, const TelemetryView& t) {
  w.open_object();
  w.key("rtt_ms").real(t.rtt_ms);
  w.key("rx_bps").integer(t.rx_bps);
  w.key("fps").real(t.fps);
  w.key("loss_ratio").real(t.loss_ratio);
  w.key("audio_output_error").integer(t.audio_output_error);
  w.key("host_audio_missing").flag(t.host_audio_missing);
  w.close_object();
}

void write_files(Writer& w, const std::vector<FilesEvent>& jobs) {
  w.open_array();
  for (const auto& j : jobs) {
    w.open_object();
    w.key("job").integer(j.job);
    w.key("state").text(zv::client_shell::file_state_word(j.state));
    w.key("source").text(j.source);
    w.key("name").text(j.name);
    w.key("items").integer(j.items);
    w.key("files_done").integer(j.files_done);
    w.key("files_total").integer(j.files_total);
    w.key("sent").integer(j.sent);
    w.key("acked").integer(j.acked);
    w.key("total").integer(j.total);
    w.key("rate_bps").integer(j.rate_bps);
    w.key("skipped").integer(j.skipped);
    w.key("code").text(j.code);
    w.close_object();
  }
  w.close_array();
}

template <typename T, typename F>
void write_optional(Writer& w, const std::optional<T>& v, F write) {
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

std::string serialize_session_status(const SessionStatus& s) {
  Writer w;
  w.open_object();
  w.key("state").text(state_word(s.state));
  w.key("key").text(s.key);
  w.key("path");
  if (s.path) {
    w.text(*s.path == NetworkPath::Relay ? "relay" : "direct");
  } else {
    w.null();
  }
  w.key("mode").text(connect_mode_word(s.mode));
  w.key("target").text(s.target);
  w.key("text").text(s.text);
  w.key("message_key");
  s.message_key ? w.text(*s.message_key) : w.null();
  w.key("message_args").open_object();
  for (const auto& [name, value] : s.message_args) w.key(name).text(value);
  w.close_object();
  w.key("connected_ms").integer(s.connected_ms);
  w.key("stalled_ms").integer(s.stalled_ms);
  w.key("exit");
  s.exit ? w.text(exit_kind_word(*s.exit)) : w.null();
  w.key("exit_code").integer(s.exit_code);
  w.key("user").flag(s.user);
  w.key("trust").text(s.trust);
  w.key("replace");
  write_optional(w, s.replace, write_replace);
  w.key("log").text(s.log);
  w.key("contract").integer(s.contract);
  w.key("video");
  write_optional(w, s.video, write_video);
  w.key("pointer_captured").flag(s.pointer_captured);
  w.key("overlay").flag(s.overlay);
  w.key("audio").flag(s.audio);
  w.key("scale").text(s.scale);
  w.key("volume").integer(s.volume);
  w.key("resolution");
  write_optional(w, s.resolution, write_resolution);
  w.key("client_monitor");
  write_optional(w, s.client_monitor, [](Writer& out, const MonitorSize& m) {
    out.open_object();
    out.key("width").integer(m.width);
    out.key("height").integer(m.height);
    out.close_object();
  });
  w.key("host_display");
  write_optional(w, s.host_display, write_host_display);
  w.key("display_switch");
  write_optional(w, s.display_switch, write_display_switch);
  w.key("clip_files");
  write_optional(w, s.clip_files, write_clip_files);
  w.key("telemetry");
  write_optional(w, s.telemetry, write_telemetry);
  w.key("files");
  write_files(w, s.files);
  w.key("fingerprint_changed");
  write_optional(w, s.fingerprint_changed, [](Writer& out, const FingerprintChangeView& f) {
    out.open_object();
    out.key("expected").text(f.expected);
    out.key("observed").text(f.observed);
    out.close_object();
  });
  w.close_object();
  return w.finish();
}

std::string serialize_telemetry_view(const TelemetryView& view) {
  Writer w;
  write_telemetry(w, view);
  return w.finish();
}

std::string serialize_file_jobs(const std::vector<FilesEvent>& jobs) {
  Writer w;
  write_files(w, jobs);
  return w.finish();
}

}  // namespace corvane::session
