#pragma once
// What the pages see of the viewer session: `SessionStatus`, built from the session record on
// demand (session.hpp), and its JSON text. The status is sent with the event
// "session-status" and answers `session_status`, the connect commands and the panel's
// `panel_ready`; its telemetry travels alone as "session-telemetry" and its file jobs as
// "session-files".
//
//   serialize_session_status(status)   // {"state":"idle","key":"",…,"fingerprint_changed":null}
//   serialize_telemetry_view(view)     // {"rtt_ms":12.5,"rx_bps":null,…}
//   serialize_file_jobs(status.files)  // "[]" without jobs
//
// Every member is always written, an empty one as null, in the order of the struct. Reals are
// written in the shortest form that reads back to the same value, and as null when they are
// not finite.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/session/connect_request.hpp"
#include "zv/client_shell/model.hpp"
#include "zv/client_shell/protocol.hpp"

namespace corvane::session {

using zv::client_shell::ClipFilesEvent;
using zv::client_shell::FilesEvent;
using zv::client_shell::HostMode;
using zv::client_shell::HostMonitor;
using zv::client_shell::MonoTime;
using zv::client_shell::NetworkPath;

// Where the session stands, as the pages name it.
enum class ViewerSessionState : std::uint8_t {
  idle,
  connecting,
  relay,
  direct,
  connected,
  stalled,
  closing,
  closed
};

// How a viewer session ended.
enum class ExitKind : std::uint8_t {
  clean,
  fingerprint,
  bad_pin,
  host_offline,
  network,
  host_disconnected,
  server_unreachable,
  rate_limited,
  spawn,
  fingerprint_changed,
  other
};

std::string_view state_word(ViewerSessionState state) noexcept;
std::string_view exit_kind_word(ExitKind kind) noexcept;
std::string_view connect_mode_word(ConnectMode mode) noexcept;

// The width and height of the monitor the viewer's window stands on (both non-zero).
struct MonitorSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const MonitorSize&, const MonitorSize&) = default;
};

// A question about a host key held before the launch (connect_check.hpp).
using settings::ReplaceQuestion;

// The facts of the viewer's last SESSION line.
struct VideoView {
  std::optional<std::uint32_t> width, height, fps;
  std::optional<std::string> codec, chroma;
  std::optional<bool> local_cursor, relative_pointer, resolution_switch, display_switch, audio;
  std::optional<std::string> ctrl_as_cmd, clipboard_sync;
  std::optional<std::uint32_t> bitrate_cap;
  std::optional<std::string> client_cap, files, encoder;
  friend bool operator==(const VideoView&, const VideoView&) = default;
};

// The last RESOLUTION answer; `seq` counts the answers of the session.
struct ResolutionView {
  std::optional<std::uint32_t> request_id;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> width, height;
  std::optional<double> refresh_hz;
  std::optional<std::string> result;
  std::optional<std::uint32_t> requested_width, requested_height;
  std::optional<double> requested_refresh_hz;
  std::uint64_t seq = 0;
  // Reals compare as written, NaN equal to NaN.
  friend bool operator==(const ResolutionView&, const ResolutionView&);
};

// The host's displays of the last DISPLAYS report; `display_id`: the one being streamed.
struct HostDisplayView {
  std::optional<std::uint32_t> display_id;
  std::optional<HostMode> native;
  std::vector<HostMode> modes;
  std::vector<HostMonitor> monitors;
  friend bool operator==(const HostDisplayView&, const HostDisplayView&) = default;
};

// The last display-switch answer; `seq` counts the answers of the session.
struct DisplaySwitchView {
  std::optional<std::uint32_t> request_id, display_id;
  std::optional<std::string> result;
  std::uint64_t seq = 0;
  friend bool operator==(const DisplaySwitchView&, const DisplaySwitchView&) = default;
};

// The last TELEMETRY values.
struct TelemetryView {
  std::optional<double> rtt_ms;
  std::optional<std::uint64_t> rx_bps;
  std::optional<double> fps;
  std::optional<double> loss_ratio;
  std::optional<std::uint32_t> audio_output_error;
  bool host_audio_missing = false;
  friend bool operator==(const TelemetryView&, const TelemetryView&);
};

// The host presented another key than the one expected.
struct FingerprintChangeView {
  std::string expected, observed;
  friend bool operator==(const FingerprintChangeView&, const FingerprintChangeView&) = default;
};

struct SessionStatus {
  ViewerSessionState state = ViewerSessionState::idle;
  std::string key;
  std::optional<NetworkPath> path;
  ConnectMode mode = ConnectMode::address;
  std::string target;
  std::string text;
  std::optional<std::string_view> message_key;  // a literal of the program
  // Name to value, in ascending byte order of the names, each name once.
  std::vector<std::pair<std::string_view, std::string>> message_args;
  std::optional<std::uint64_t> connected_ms;
  std::optional<std::uint64_t> stalled_ms;
  std::optional<ExitKind> exit;
  std::optional<std::int32_t> exit_code;
  bool user = false;
  std::optional<std::string> trust;
  std::optional<ReplaceQuestion> replace;
  std::optional<std::string> log;
  std::optional<std::uint32_t> contract;
  std::optional<VideoView> video;
  std::optional<bool> pointer_captured;
  std::optional<bool> overlay;
  std::optional<bool> audio;
  std::optional<std::string> scale;
  std::optional<std::uint8_t> volume;
  std::optional<ResolutionView> resolution;
  std::optional<MonitorSize> client_monitor;
  std::optional<HostDisplayView> host_display;
  std::optional<DisplaySwitchView> display_switch;
  std::optional<ClipFilesEvent> clip_files;
  std::optional<TelemetryView> telemetry;
  std::vector<FilesEvent> files;  // the model's file jobs, in its order
  std::optional<FingerprintChangeView> fingerprint_changed;

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// Equal in everything but the members that change on their own while a session runs: the
// text with its key and arguments, the two timers, the telemetry and the file jobs.
bool same_but_live_members(const SessionStatus& a, const SessionStatus& b);

std::string serialize_session_status(const SessionStatus& status);
// The same members and value forms as a JSON value: every object's keys in ascending byte
// order, absent values and sub-objects null, reals that are not finite null.
nlohmann::json session_status_value(const SessionStatus& status);
std::string serialize_telemetry_view(const TelemetryView& view);
// The JSON array of the file jobs ("[]" without any).
std::string serialize_file_jobs(const std::vector<FilesEvent>& jobs);

}  // namespace corvane::session
