#pragma once
// The media pipeline of a process that produces video: the capture thread, the encoder stage
// chosen for the capture device, and the worker threads around them (pointer mode, display
// mode, audio, clipboard, and last the encode thread), joined by their channels.
//
//   auto pipeline = start_media_pipeline(config, 0);   // blocks until capture is open
//   if (!pipeline) return pipeline.error();             // capture or encoder failure
//   ...pipeline->slices->recv(...)...                  // encoded slices for the session side
//   pipeline->stop();                                   // encode thread first, then the rest
//
// The start runs on the caller's thread. Only a capture failure or the absence of every
// encoder fails it; a worker thread that cannot start is logged and left out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/backend_choice.hpp"
#include "agent/encode_loop.hpp"
#include "agent/events.hpp"
#include "agent/warm.hpp"
#include "audio/capture_thread.hpp"
#include "display_switch/thread.hpp"
#include "mode/host_error.hpp"
#include "service/clip/clip_agent.hpp"
#include "zv/app/config.hpp"
#include "zv/app/metrics.hpp"
#include "zv/capture/capture_thread.hpp"
#include "zv/input/injection_thread.hpp"
#include "zv/input/pointer_mode.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host {

// ---- settings worked out from the configuration (no I/O) ----------------------------------

// The capture's acquire timeout: ZV_ACQUIRE_TIMEOUT_MS when it is an unsigned decimal number
// (one leading "+" allowed; 0 counts as 1 ms; a value too large for the clock is held at the
// largest it can wait), else half a frame interval at `fps` (0 counts as 1), at least 4 ms.
// `env_value` is the variable's value, none when it is not set.
std::chrono::microseconds pipeline_acquire_timeout(std::uint32_t fps,
                                                   std::optional<std::string_view> env_value);

// The slice channel's capacity: s = slices (at least 1, 1 below 2), doubled for 4:4:4;
// n = max(2, ⌈pacer_queue_ms × fps / 1000⌉); min(256, s × n), never below 2. Worked out in
// 64 bits, so no product of the configured values wraps.
std::size_t slice_queue_capacity(std::uint32_t slices, bool yuv444, std::uint32_t pacer_queue_ms,
                                 std::uint32_t fps);

// The warm-up settings of the encode loop from [video].
agent::WarmSettings pipeline_warm_settings(const app::ResolvedVideo& video);
// "прогрев GPU: режим warm=<off|activity|nvml> path=<full|duplicate|csc>"
std::string warm_settings_line(const app::ResolvedVideo& video);

// The keep-alive settings of the encode loop from [video].
agent::KeepaliveSettings pipeline_keepalive_settings(const app::ResolvedVideo& video);

// What the session side is told about the stream before the first frame.
struct StreamDescription {
  std::uint8_t codec = 1;   // 1 H.264, 2 HEVC
  std::uint8_t chroma = 1;  // 1 4:2:0, 2 4:4:4
  std::uint64_t reserved = 0;
  std::uint32_t version = 8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t slices = 0;
  std::uint32_t reserved2 = 0;
  bool flag_a = true;
  bool flag_b = true;
  bool flag_c = false;
  std::uint8_t rotation = 0;  // the capture's rotation code (× 90 degrees)
  bool operator==(const StreamDescription&) const = default;
};

// The clipboard thread's question whether clipboard content may be read and written now: only
// while the input goes to the user's default desktop of an unlocked session; another desktop
// (such as the secure desktop), a locked session and every state that could not be read keep
// the clipboard closed.
enum class InputDesktop : std::uint8_t { Default, Other, Unknown };
enum class SessionLock : std::uint8_t { Unlocked, Locked, Unknown };
bool clipboard_desktop_allows(InputDesktop desktop, std::optional<SessionLock> session);
// The clipboard's secure-desktop probe here: true (content held back) unless the desktop is
// shown. The input desktop is the session's X display, always the default one; the lock state
// is logind's LockedHint where it applies, else the X screen saver of `x_display`, read by a
// probe of its own (the clipboard window thread and the clipboard thread both ask it).
std::function<bool()> clipboard_secure_probe(std::string x_display);

// ---- the running pipeline -------------------------------------------------------------------

// How the start-up is carried out; tests replace parts of it.
struct PipelineOptions {
  // The session's X display ("" = $DISPLAY).
  std::string x_display;
  // How long the start-up waits for the capture thread's first report.
  std::chrono::nanoseconds capture_open_wait = std::chrono::seconds(10);
  // The encoder creators; none: the system's.
  std::optional<agent::StageCreators> creators;
  // The folder of the display-restore journal; none: the process data directory.
  std::optional<std::filesystem::path> data_dir;
  // Capacity of the agent-event channel the handle reads.
  std::size_t event_capacity = 1024;
  // Start the clipboard thread (off in the agent, where the user's helper serves it).
  bool in_process_clipboard = true;
  // How the audio capture opens the default output; none: the loopback capture.
  std::optional<audio::AudioOpener> audio_opener;
  // Called after every publication of the pointer's state, with no lock held (the agent's
  // pointer-state pump wakes on it); none: nobody is told.
  std::function<void()> pointer_published;
};

struct MediaPipeline {
  MediaPipeline() = default;
  MediaPipeline(MediaPipeline&&) noexcept = default;
  MediaPipeline& operator=(MediaPipeline&&) noexcept = default;
  // Stops what is still running.
  ~MediaPipeline();

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;  // the captured display's refresh rate
  StreamDescription stream;
  std::string backend;  // "openh264", "nvenc", …

  // Encoded slices out of the encode loop; commands into it; its events (and the display
  // side's answers) out.
  std::shared_ptr<agent::SliceChannel> slices;
  std::shared_ptr<agent::CommandChannel> commands;
  std::shared_ptr<agent::EventChannel> events;

  // What the session side and the injection thread share with the loop.
  std::shared_ptr<agent::AgentEncodeStats> stats;
  std::shared_ptr<agent::OutputQueueCell> queue_report;
  std::shared_ptr<agent::InputActivity> input_activity;
  std::shared_ptr<std::atomic<std::uint64_t>> display_mode_word;
  std::shared_ptr<std::atomic<std::uint64_t>> origin_cell;
  std::shared_ptr<input::PointerModeState> pointer;
  std::shared_ptr<capture::CaptureShared> capture_shared;
  std::uint8_t captured_output = 0;

  std::optional<runtime::EdgeThread> pointer_mode_thread;
  // The Intel capability probe of the start-up, for the log only.
  std::optional<runtime::EdgeThread> vpl_probe_thread;
  std::shared_ptr<display::DisplayModeThreadHandle> display_mode_thread;
  std::optional<runtime::EdgeThread> encode_thread;
  std::optional<capture::CaptureThread> capture;
  // Encoded sound for the session side, with the audio mode it sets; the capture thread
  // (none when it could not start).
  std::shared_ptr<audio::AudioFrameQueue> audio;
  std::optional<audio::AudioCaptureHandle> audio_capture;
  // The clipboard thread of the in-process modes, on the process's clipboard link.
  std::optional<service::clip::ClipboardAgentHandle> clipboard_agent;

  // The encode thread first (it sends its last event and closes the slice channel), then the
  // audio capture, the display-mode thread (it puts the original modes back), the pointer-mode
  // thread and the capture thread. Safe to call twice.
  void stop();
};

// Starts the pipeline for `config`; `first_frame_id` goes into the encode loop's settings.
// Errors: the capture's (`Capture`, also `Unavailable` "timeout" when the capture thread
// never reports), `Unavailable` for a capture without a frame device, or the encoder
// choice's `NoEncoder` with its permanent flag (which the agent reports to the service).
std::expected<MediaPipeline, agent::StageError> open_media_pipeline(
    const app::ResolvedConfig& config, std::uint32_t first_frame_id, PipelineOptions options = {});

// The same, with the error as the host reports it (`Media` carrying the stage error).
std::expected<MediaPipeline, HostError> start_media_pipeline(const app::ResolvedConfig& config,
                                                             std::uint32_t first_frame_id,
                                                             PipelineOptions options = {});

// The input injection thread for a running pipeline: the captured display's size, rotation
// and position on the desktop of `x_display` ("" = $DISPLAY), sharing the pipeline's
// display-mode word and origin cell; its latencies go to `metrics`. A display that cannot be
// opened is logged and gives a handle without a thread.
input::InjectionHandle start_pipeline_injection(const MediaPipeline& pipeline,
                                                const std::string& x_display,
                                                std::shared_ptr<app::MetricsHub> metrics);

}  // namespace zv::host
