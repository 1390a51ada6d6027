#pragma once
// The viewer's output lines as the desktop application reads them: every line decodes, by a
// pure function that never fails, into exactly one `ViewerEvent` (`Unrecognized` for a line it
// cannot use). A line is an untagged fact ("CONTRACT=2", "STATUS=relay", "FINGERPRINT=…") or a
// tag word of capital letters and underscores, one blank, and items, most of them key=value
// pairs ("SESSION width=1920 height=1080 codec=hevc"); each of the fourteen tags has its
// reader. A value that does not fit its field leaves the field absent, unless the field is
// required, when the whole line is `Unrecognized`.
//
//   const ViewerEvent e = decode_viewer_line("WINDOW hwnd=0x1A2B rect=10,20,1280,720");
//   if (const auto* w = std::get_if<WindowEvent>(&e)) ... w->hwnd == 6699
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zv::client_shell {

// The state of the viewer's connection (a "STATUS=" line).
enum class ViewerLinkState : std::uint8_t { Connecting, Relay, Direct, Connected, Stalled, Closed };

// One display mode: a size and its refresh rates in the order written (may be empty).
struct HostMode {
  std::uint32_t width = 0, height = 0;
  std::vector<double> rates;
  friend bool operator==(const HostMode&, const HostMode&) = default;
};

// One monitor of the host.
struct HostMonitor {
  std::uint32_t id = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
  bool virtual_display = false;
  std::string name;
  friend bool operator==(const HostMonitor&, const HostMonitor&) = default;
};

struct ViewerRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ViewerRect&, const ViewerRect&) = default;
};

enum class ViewerWindowMode : std::uint8_t { Windowed, Borderless };
enum class ViewerWindowState : std::uint8_t { Shown, Minimized };
enum class ViewerFileState : std::uint8_t {
  Scanning,
  Queued,
  Sending,
  Paused,
  Resuming,
  Done,
  Failed,
  Cancelled
};

// ---- the events, one per kind of line ----

struct StatusEvent {
  ViewerLinkState state = ViewerLinkState::Connecting;
  friend bool operator==(const StatusEvent&, const StatusEvent&) = default;
};
struct FingerprintEvent {
  std::string fingerprint;  // non-empty, not examined
  friend bool operator==(const FingerprintEvent&, const FingerprintEvent&) = default;
};
struct ContractEvent {
  std::uint32_t version = 0;
  friend bool operator==(const ContractEvent&, const ContractEvent&) = default;
};
struct FingerprintChangedEvent {
  std::string expected, observed;
  friend bool operator==(const FingerprintChangedEvent&, const FingerprintChangedEvent&) = default;
};
struct SessionInfoEvent {
  std::optional<std::uint32_t> width, height, fps;
  std::optional<std::string> codec, chroma;
  std::optional<bool> local_cursor, relative_pointer, resolution_switch, display_switch, audio;
  std::optional<std::string> scale;
  std::optional<std::uint8_t> volume;                      // 0..100
  std::optional<std::string> ctrl_as_cmd, clipboard_sync;  // "on", "off", "na"
  std::optional<std::uint32_t> bitrate_cap;
  std::optional<std::string> client_cap;  // "none", "applied", "host_lower", "unsupported"
  std::optional<std::string> files;       // "off", "both", "to_host", "to_client"
  std::optional<std::string> encoder;     // "amf", "vpl", "nvenc", "openh264", "videotoolbox"
  friend bool operator==(const SessionInfoEvent&, const SessionInfoEvent&) = default;
};
struct ResolutionEvent {
  std::optional<std::uint32_t> request_id;
  std::optional<std::string> mode;  // "client", "custom", "host"
  std::optional<std::uint32_t> width, height;
  std::optional<double> refresh_hz;
  std::optional<std::string>
      result;  // "ok", "failed", "nearest", "invalid", "superseded", "unsupported"
  std::optional<std::pair<std::uint32_t, std::uint32_t>> requested;
  std::optional<double> requested_hz;
  friend bool operator==(const ResolutionEvent&, const ResolutionEvent&) = default;
};
struct DisplaysEvent {
  std::optional<std::uint32_t> generation, count, captured;
  std::optional<HostMode> native;
  std::vector<HostMode> modes;
  std::vector<HostMonitor> monitors;
  friend bool operator==(const DisplaysEvent&, const DisplaysEvent&) = default;
};
struct DisplayEvent {
  std::optional<std::uint32_t> request_id, display_id;
  std::optional<std::string>
      result;  // "ok", "failed", "invalid", "not_found", "superseded", "unsupported"
  friend bool operator==(const DisplayEvent&, const DisplayEvent&) = default;
};
struct TelemetryEvent {
  std::optional<std::uint64_t> window_ms;
  std::optional<double> client_quic_rtt_ms;
  std::optional<std::uint64_t> client_video_rx_bps;
  std::optional<double> present_fps;
  std::optional<double> client_video_loss_ratio;
  std::optional<std::uint32_t> audio_output_error;
  std::optional<bool> host_audio;  // "ok" true, "missing" false
  // NaN compares unequal to itself: two events are equal when every field is, NaN to NaN.
  friend bool operator==(const TelemetryEvent& a, const TelemetryEvent& b);
};
struct WindowEvent {
  std::optional<std::uint64_t> hwnd;
  std::optional<ViewerRect> rect, monitor;
  std::optional<ViewerWindowMode> mode;
  std::optional<ViewerWindowState> state;
  std::optional<bool> focused;
  friend bool operator==(const WindowEvent&, const WindowEvent&) = default;
};
struct PointerEvent {
  bool relative = false;
  friend bool operator==(const PointerEvent&, const PointerEvent&) = default;
};
struct FilesEvent {
  std::uint32_t job = 0;
  ViewerFileState state = ViewerFileState::Queued;
  std::string name;
  std::optional<std::string> source;  // "drop", "picker", "clipboard", "clipboard_out"
  std::uint32_t items = 0, files_done = 0, files_total = 0;
  std::uint64_t sent = 0, acked = 0, total = 0;
  std::optional<std::uint64_t> rate_bps;
  std::uint32_t skipped = 0;
  std::optional<std::string> code;  // "0x010b" or "timeout", as written
  friend bool operator==(const FilesEvent&, const FilesEvent&) = default;
};
struct ClipFilesEvent {
  std::uint64_t seq = 0;
  std::string dir;     // "to_host", "from_host"
  std::string reason;  // "entries", "bytes", "list", "time", "other"
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ClipFilesEvent&, const ClipFilesEvent&) = default;
};
struct PanelToggleEvent {
  friend bool operator==(const PanelToggleEvent&, const PanelToggleEvent&) = default;
};
struct ActivityEvent {
  friend bool operator==(const ActivityEvent&, const ActivityEvent&) = default;
};
struct EdgeEvent {
  friend bool operator==(const EdgeEvent&, const EdgeEvent&) = default;
};
struct AckEvent {
  std::string command;
  std::optional<std::string> detail;
  friend bool operator==(const AckEvent&, const AckEvent&) = default;
};
struct NakEvent {
  std::string reason;
  std::optional<std::string> cmd;
  friend bool operator==(const NakEvent&, const NakEvent&) = default;
};
struct PanelEvent {
  std::uint64_t id = 0;
  std::string name;
  std::string payload;
  friend bool operator==(const PanelEvent&, const PanelEvent&) = default;
};
struct Unrecognized {
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};

// In this order.
using ViewerEvent =
    std::variant<StatusEvent, FingerprintEvent, ContractEvent, FingerprintChangedEvent,
                 SessionInfoEvent, ResolutionEvent, DisplaysEvent, DisplayEvent, TelemetryEvent,
                 WindowEvent, PointerEvent, FilesEvent, ClipFilesEvent, PanelToggleEvent,
                 ActivityEvent, EdgeEvent, AckEvent, NakEvent, PanelEvent, Unrecognized>;

// The word of a job's state as the FILES line writes it ("sending", …).
std::string_view file_state_word(ViewerFileState state) noexcept;

// The longest line that is decoded at all, in bytes.
inline constexpr std::size_t kMaxViewerLine = 4096;

// One output line without its line end.
ViewerEvent decode_viewer_line(std::string_view line);
// A tagged line: its tag and everything after the blank behind it.
ViewerEvent parse_viewer_line(std::string_view tag, std::string_view rest);

// ---- the pieces, for their tests and the tag readers ----

// The (key, value) pairs of a tagged line's items, in order; they refer to the line's text.
using PairList = std::vector<std::pair<std::string_view, std::string_view>>;
PairList pair_list(std::string_view rest);

// The field readers: the last pair with the key; empty, "-" or a value of another syntax is
// absent.
std::optional<std::uint32_t> pair_u32(const PairList& pairs, std::string_view key);
std::optional<std::uint64_t> pair_u64(const PairList& pairs, std::string_view key);
std::optional<std::string> pair_text(const PairList& pairs, std::string_view key);
std::optional<bool> pair_flag(const PairList& pairs, std::string_view key);
std::optional<double> pair_f64(const PairList& pairs, std::string_view key);
std::optional<ViewerRect> pair_rect(const PairList& pairs, std::string_view key);

// The value syntaxes.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);
std::optional<double> parse_f64(std::string_view text);
std::optional<std::string> percent_decode(std::string_view text);
std::optional<HostMode> parse_host_mode(std::string_view text);
std::optional<double> parse_rate(std::string_view text);
std::optional<HostMonitor> parse_host_monitor(std::string_view text);

}  // namespace zv::client_shell
