#pragma once
// The run of a host that produces its video in its own process (the interactive console host):
// input injection in this process, the in-process agent link in place of the agent pipe, the
// optional GPU clock floor, and the accept loop that serves viewers until the host is told to
// stop; then the pipeline is stopped through the link. Also the Ctrl+C watcher and the
// metrics export after the run.
//
//   auto stop = std::make_shared<StopFlag>();
//   scope.spawn(watch_ctrl_c(stop));
//   auto summary = co_await run_host_async(std::move(inputs), accept_loop);
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mode/host_error.hpp"
#include "run/media_pipeline.hpp"
#include "service/control/session_media.hpp"
#include "service/gpu_floor_deps.hpp"
#include "service/session/accept_loop.hpp"
#include "service/session/session_media_seam.hpp"
#include "zv/app/config.hpp"
#include "zv/app/metrics.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/input/injection_thread.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/pin.hpp"

namespace zv::host {

// The host's stop request: set once (by Ctrl+C), read by the accept loop, which can also
// wait for it without looking at it again and again: the wake channel is closed when the
// flag is set, which ends every wait on it at once.
class StopFlag {
 public:
  void set() {
    if (!flag_->exchange(true)) wake_->close();
  }
  bool is_set() const { return flag_->load(); }
  // Ends when the flag is set (at once when it is already).
  runtime::Task<void> wait();
  // The flag and its wake channel as the session side shares them.
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
  const std::shared_ptr<zv::Channel<bool>>& wake() const { return wake_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<zv::Channel<bool>> wake_ = std::make_shared<zv::Channel<bool>>(1);
};

// The counters the host logs when it ends.
struct RunSummary {
  std::uint64_t sessions = 0;
  std::uint64_t input_ticks = 0;
  std::uint64_t input_events = 0;
  std::uint64_t frames = 0;
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t cursor = 0;
};

// The channels of the media pipeline that the session side uses, taken out once.
struct AgentChannelSet {
  std::shared_ptr<agent::SliceChannel> slices;
  std::shared_ptr<agent::CommandChannel> commands;
  std::shared_ptr<agent::EventChannel> events;
  input::InputBatchSender input;
  std::shared_ptr<audio::AudioFrameQueue> audio;
};

// The in-process agent link: what the agent pipe offers the service, over the pipeline of
// this process. Kind name "in-process".
class InProcessLink {
 public:
  static constexpr std::string_view kKind = "in-process";
  InProcessLink(MediaPipeline& pipeline, input::InjectionHandle injection);
  ~InProcessLink();

  std::string_view kind() const { return kKind; }
  const std::string& encoder_name() const { return encoder_; }
  // The channel set, the first time; none afterwards.
  std::optional<AgentChannelSet> take_channels();
  // The encode loop's counters so far.
  const agent::AgentEncodeStats& report() const { return *pipeline_.stats; }
  // What the input injection thread counts (none without the thread).
  std::shared_ptr<input::InjectionStats> injection_stats() const { return injection_.stats; }
  // Stops the injection thread, then the media pipeline's threads, and waits for their
  // ends; blocks. Once only.
  void stop();

 private:
  MediaPipeline& pipeline_;
  input::InjectionHandle injection_;
  std::string encoder_;
  bool taken_ = false;
  bool stopped_ = false;
};

// Where the GPU clock floor keeps its crash marker, when the floor is used at all.
struct GpuFloorContext {
  std::filesystem::path marker;  // <user data folder>/gpu-floor.json
  std::string encoder;
};
// Only with [video] warm = "nvml" and a window that is not 0, and a known user data folder.
std::optional<GpuFloorContext> new_gpu_floor(const app::ResolvedVideo& video,
                                             const std::optional<std::filesystem::path>& data_dir,
                                             std::string_view encoder);

// What the accept loop is given.
struct AcceptLoopInputs {
  InProcessLink* link = nullptr;
  AgentChannelSet channels;
  std::optional<app::ConfigSource> config_source;
  app::ResolvedConfig config;
  std::optional<std::uint64_t> run_limit_s;
  std::shared_ptr<app::MetricsHub> metrics;
  std::shared_ptr<StopFlag> stop;
  identity::SharedIdentity identity;
  std::optional<session::SharedAuthState> auth;
  std::optional<GpuFloorContext> gpu_floor;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  StreamDescription stream;
};

// Serves viewers until the stop flag is set or the run limit has passed.
using AcceptLoop =
    std::function<runtime::Task<std::expected<RunSummary, HostError>>(AcceptLoopInputs)>;

// How the host run serves viewers: the session side's accept loop with the link's channels.
struct ServeOptions {
  // One line of standard output.
  std::function<void(std::string_view)> print;
  // Makes the media side of the run's sessions, once, from the loop's inputs (the link, its
  // channels, the metrics, the captured size and stream); none: the stand-in, which sends
  // no video.
  std::function<service::SessionMediaFactory(AcceptLoopInputs&)> media;
  // Receives the bound address and the key's fingerprint once the host listens (tests).
  std::shared_ptr<runtime::Channel<service::ListenInfo>> ready;
  // The process's control hub (app-host mode): its registry lists the sessions, which a
  // control request can end. None for the console host.
  std::shared_ptr<service::ControlHub> hub;
  // The agent's records the loop's notices keep (the hub's encoder source reads them); none:
  // the loop keeps its own.
  std::shared_ptr<service::AgentRecords> records;
};

// The host's announcement of itself for the sessions: its device key, name and version, the
// configured codec, and the features this host serves.
std::expected<session::SessionSettings, HostError> host_session_settings(
    const identity::DeviceIdentity& identity, const app::ResolvedConfig& config,
    const StreamDescription& stream);

// The sound a session sends, from [audio]: on or off, its bit rate, frame length and whether
// the host's speakers are muted meanwhile.
service::control::AudioSettings session_audio_settings(const app::ResolvedConfig& config);

// The media side of the interactive host's sessions: the video sender fed with the slices of
// this process's own pipeline, its encoder counters for the stall check, and the stream the
// pipeline encodes.
service::SessionMediaFactory in_process_media(AcceptLoopInputs& in);

// Serves viewer sessions one at a time until the stop flag is set or the run limit has
// passed (a session that runs then is closed with 64 "host shutdown").
AcceptLoop serving_accept_loop(ServeOptions options);

// A failure of the session side as the host reports it.
HostError host_error_of(const service::SessionError& e);

struct HostRunInputs {
  MediaPipeline* pipeline = nullptr;
  std::string x_display;  // "" = $DISPLAY
  std::optional<app::ConfigSource> config_source;
  app::ResolvedConfig config;
  std::optional<std::uint64_t> run_limit_s;
  std::shared_ptr<app::MetricsHub> metrics;
  std::shared_ptr<StopFlag> stop;
  identity::SharedIdentity identity;
  std::optional<session::SharedAuthState> auth;
  std::optional<std::filesystem::path> user_data_dir;
  // For a test: a link whose channels were taken already.
  bool take_channels_first = false;
};

runtime::Task<std::expected<RunSummary, HostError>> run_host_async(HostRunInputs inputs,
                                                                   AcceptLoop accept_loop);

// Waits for Ctrl+C (or SIGTERM) on `signals`, which catch them from their construction on,
// and sets the flag, logging "Ctrl+C — останавливаюсь" (or "SIGTERM — останавливаюсь").
runtime::Task<void> watch_ctrl_c(std::shared_ptr<runtime::StopSignals> signals,
                                 std::shared_ptr<StopFlag> stop);

// Exports the metrics to `csv_dir` (nothing without one) and prints "метрики: …"; a failure
// is logged as a warning only.
void dump_metrics_at_exit(const std::filesystem::path& csv_dir, app::MetricsHub& hub,
                          const std::function<void(std::string_view)>& print);

}  // namespace zv::host
