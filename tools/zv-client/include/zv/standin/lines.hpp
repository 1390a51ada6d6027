#pragma once
// The tagged lines of the viewer's standard output, built from what the session, the host's
// messages, the window and the file jobs report: a tag word, one blank, then key=value items
// separated by single blanks. Values never hold a blank; names are percent-encoded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zv/probe/hooks.hpp"
#include "zv/proto/messages.hpp"
#include "zv/standin/command_line.hpp"

namespace zv::standin {

// Every byte outside the letters, digits and "-._~" as %XX (upper-case hex digits).
std::string percent_encode(std::string_view text);

// What SESSION reports: the stream as the host set it up, what both sides announced, and the
// viewer's own settings.
struct SessionFacts {
  std::uint32_t width = 0, height = 0, fps = 0;
  std::string codec;   // "h264", "hevc"; empty: unknown
  std::string chroma;  // "yuv420", "yuv444", "avc444"; empty: unknown
  bool local_cursor = false;
  bool relative_pointer = true;
  bool resolution_switch = false;
  bool display_switch = false;
  bool audio = false;
  std::string scale = "fit";
  std::uint8_t volume = 100;
  std::string ctrl_as_cmd = "na";     // "on", "off", "na"
  std::string clipboard_sync = "na";  // "on", "off", "na"
  std::uint32_t bitrate_cap = 0;      // 0: none
  std::string files = "off";          // "off", "both", "to_host", "to_client"
  friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};
std::string session_line(const SessionFacts& f);

// "h264", "hevc", ... for a codec profile's codec; "yuv420", "yuv444", "avc444" for its chroma.
std::string codec_word(proto::CodecKind kind);
std::string chroma_word(proto::ChromaFormat format);

// DISPLAYS of a display list: its generation, the count, the captured display, that display's
// native mode and modes, and every monitor.
std::string displays_line(const proto::DisplayList& list);
// A refresh rate in millihertz as the lines write it ("60", "59.94"); empty when it is none
// the lines can carry (0, or above 1000 Hz).
std::string rate_text(std::uint32_t millihertz);

std::string display_line(const proto::DisplaySwitchState& s);
// RESOLUTION of the host's answer; `requested` and `requested_mhz` from the request it answers
// when it was ours.
std::string resolution_line(const proto::StreamResolutionState& s,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> requested,
                            std::uint32_t requested_mhz);

struct WindowRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};
struct WindowFacts {
  std::uint64_t handle = 0;
  WindowRect rect;
  std::optional<WindowRect> monitor;
  Present mode = Present::Windowed;
  bool minimized = false;
  bool focused = false;
  friend bool operator==(const WindowFacts&, const WindowFacts&) = default;
};
std::string window_line(const WindowFacts& f);

struct TelemetryFacts {
  std::uint64_t window_ms = 0;
  double rtt_ms = 0;
  std::uint64_t video_rx_bps = 0;
  double present_fps = 0;
  double loss_ratio = 0;
  std::optional<bool> host_audio;     // sound arrives (true) or is missing (false); none: off
  std::uint64_t audio_datagrams = 0;  // sound datagrams of the session so far
};
std::string telemetry_line(const TelemetryFacts& t);

// FILES of one job, with where its files came from ("drop", "picker", ...) and its name.
std::string files_line(const probe::SendJobUpdate& u, std::string_view source,
                       std::string_view name);
std::string_view job_state_word(probe::SendJobUpdate::State s);

// CLIPFILES of a host's clipboard offer whose files were left out (its reason code: 1 entries,
// 2 bytes, 3 list, 4 time, any other "other").
std::string clipfiles_line(const proto::ClipboardFormatList& offer);

std::string fingerprint_changed_line(std::string_view expected, std::string_view observed);

}  // namespace zv::standin
