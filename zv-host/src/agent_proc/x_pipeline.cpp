#include "agent_proc/x_pipeline.hpp"

#include <algorithm>
#include <cstdlib>

#include "agent/encode_loop.hpp"
#include "agent/openh264_stage.hpp"
#include "agent_proc/agent_link.hpp"
#include "agent_proc/agent_mode.hpp"
#include "audio/capture_thread.hpp"
#include "audio/host_mute.hpp"
#include "zv/app/log.hpp"
#include "zv/audio/source.hpp"
#include "zv/capture/capture_thread.hpp"
#include "zv/capture/clock.hpp"
#include "zv/input/pointer_mode_thread.hpp"
#include "zv/input/x11_desktop.hpp"

namespace zv::host::agent_proc {
namespace {
namespace lg = app::log;
constexpr std::string_view kXPipelineTarget = "zv_host::agent::input";
constexpr std::string_view kPointerTarget = input::kPointerModeLog;

class XMediaPipeline final : public MediaPipeline {
 public:
  ~XMediaPipeline() override { XMediaPipeline::stop(); }
  std::string backend() const override { return backend_; }
  std::uint32_t width() const override { return geometry_.width; }
  std::uint32_t height() const override { return geometry_.height; }
  std::uint32_t refresh_mhz() const override { return geometry_.refresh_mhz; }
  std::uint32_t quarter_turns() const override {
    return static_cast<std::uint32_t>(geometry_.rotation);
  }
  std::shared_ptr<ipc::SliceChannel> slices() override { return slices_; }
  std::shared_ptr<EventChannel> events() override { return events_; }
  std::shared_ptr<CommandChannel> commands() override { return commands_; }
  ipc::AgentStats stats() const override {
    const auto& s = *stats_;
    ipc::AgentStats a;
    a.frames_encoded = s.frames_issued.load();
    a.keepalive_frames = s.keepalives_queued.load();
    a.skipped_backpressure = s.skipped_bp.load();
    a.idr_frames = s.idr_total.load();
    a.pool_misses = s.pool_misses.load();
    a.dropped_fps = s.dropped_fps.load();
    const agent::LtrStats l = s.ltr_snapshot();
    a.ltr_marks_total = l.ltr_marks_total;
    a.encode_ltr_ack_total = l.encode_ltr_ack_total;
    a.ltr_ack_stale_total = l.ltr_ack_stale_total;
    a.encode_ltr_miss_total = l.encode_ltr_miss_total;
    a.recovery_p_frames_total = l.recovery_p_frames_total;
    a.ltr_slots_acked = l.ltr_slots_acked;
    a.ack_latency_median_us = l.ltr_ack_latency_ms.p50;
    a.ack_latency_samples = l.ltr_ack_latency_ms.count;
    a.ack_latency_p95_us = l.ltr_ack_latency_ms.p95;
    a.ack_latency_p99_us = l.ltr_ack_latency_ms.p99;
    a.ack_latency_max_us = l.ltr_ack_latency_ms.max;
    a.forced_idr_no_ltr = s.idr_no_slots.load();
    a.forced_idr_refused = s.idr_refused.load();
    a.forced_idr_unrecoverable = s.idr_gap.load();
    if (injection_.stats) {
      // The injection latency since the previous report: each reading restarts from zero.
      metrics::HostLatencyHistogram::Snapshot h;
      for (std::size_t i = 0; i < h.buckets.size(); ++i)
        h.buckets[i] = injection_.stats->latency_buckets[i].exchange(0);
      h.max_us = injection_.stats->latency_max_us.exchange(0);
      pack_host_latency(h, a);
    }
    return a;
  }
  input::InjectionHandle* injection() override {
    return injection_.thread.joinable() ? &injection_ : nullptr;
  }
  std::optional<PointerFeed> pointer() override {
    if (!pointer_.wake) return std::nullopt;
    return pointer_;
  }
  std::shared_ptr<audio::AudioFrameQueue> audio() override { return audio_; }
  void stop() override {
    // The sound first: its end puts the speakers back.
    if (audio_capture_) audio_capture_->stop();
    injection_.stop();
    if (pointer_mode_.joinable()) {
      pointer_mode_.request_stop();
      pointer_mode_.join();
    }
    if (encode_.joinable()) {
      encode_.request_stop();
      encode_.join();
    }
    // The loop closed the capture channel when it ended: the capture thread ends by itself.
    if (capture_.thread.joinable()) {
      capture_.thread.request_stop();
      capture_.thread.join();
    }
    if (pointer_.wake) pointer_.wake->close();
  }

  std::string backend_ = "openh264";
  capture::CaptureGeometry geometry_;
  std::shared_ptr<ipc::SliceChannel> slices_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<agent::AgentEncodeStats> stats_;
  capture::CaptureThread capture_;
  runtime::EdgeThread encode_;
  input::InjectionHandle injection_;
  // Where capture's screen starts on the desktop, shared by injection and the pointer mode.
  std::shared_ptr<std::atomic<std::uint64_t>> origin_cell_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  PointerFeed pointer_;
  runtime::EdgeThread pointer_mode_;
  std::shared_ptr<audio::AudioFrameQueue> audio_ = audio::new_audio_frame_queue();
  std::optional<audio::AudioCaptureHandle> audio_capture_;
};

std::string display_name(const std::string& x_display) {
  if (!x_display.empty()) return x_display;
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// The injection thread on the session's display, at the captured screen's place and size.
input::InjectionHandle start_injection(const std::string& name,
                                       const capture::CaptureGeometry& geometry,
                                       std::shared_ptr<std::atomic<std::uint64_t>> origin_cell) {
  auto platform = input::x11_injection_platform(name);
  if (!platform) {
    ZV_ERROR(kXPipelineTarget, "инъекция ввода недоступна: дисплей X не открылся",
             lg::text("error", platform.error().message()));
    return {};
  }
  input::InjectionConfig ic;
  ic.check_interval = std::chrono::milliseconds(250);
  ic.queue_capacity = 256;
  ic.width = std::max<std::uint32_t>(geometry.width, 1);
  ic.height = std::max<std::uint32_t>(geometry.height, 1);
  ic.rotation = static_cast<std::uint32_t>(geometry.rotation) * 90;
  ic.display_mode = std::make_shared<std::atomic<std::uint64_t>>(0);
  ic = input::input_origin_for_capture(std::move(ic), 0, std::move(origin_cell),
                                       platform->locate_output);
  return input::spawn_input_injection_thread(std::move(ic), std::move(*platform), nullptr);
}

}  // namespace

XPipelineSettings x_pipeline_settings(const app::ResolvedConfig& config) {
  XPipelineSettings s;
  s.fps = config.video.fps;
  s.slices = config.video.slices;
  s.data_dir = agent_service_data_dir();
  return s;
}

std::expected<std::unique_ptr<MediaPipeline>, PipelineStartError> start_x_media_pipeline(
    const XPipelineSettings& settings, std::uint32_t first_frame_id) {
  auto p = std::make_unique<XMediaPipeline>();
  auto captures = capture::make_capture_channel();
  auto streaming = std::make_shared<capture::StreamingFlag>();
  capture::CaptureOpts opts;
  opts.x_display = settings.x_display;
  opts.acquire_timeout = capture::acquire_timeout_for(settings.fps, nullptr);
  auto started = capture::CaptureThread::start(opts, std::make_shared<capture::CaptureShared>(),
                                               captures, streaming);
  if (!started) return std::unexpected(PipelineStartError{.detail = started.error().message()});
  const capture::CaptureStart cap = started->started;
  p->capture_ = std::move(started->capture);
  p->geometry_ = cap.geometry;
  const std::string display = display_name(settings.x_display);
  p->injection_ = start_injection(display, cap.geometry, p->origin_cell_);
  // The pointer mode: every publication wakes the pointer-state pump of the link.
  p->pointer_.wake = std::make_shared<Channel<std::uint8_t>>(1);
  p->pointer_.state = std::make_shared<input::PointerModeState>(
      [wake = p->pointer_.wake] { (void)wake->try_send(std::uint8_t{1}); });
  if (auto probes = input::x11_pointer_probes(display, p->pointer_.state)) {
    if (auto t = input::spawn_pointer_mode_thread(p->pointer_.state, p->origin_cell_,
                                                  std::move(*probes)))
      p->pointer_mode_ = std::move(*t);
  } else {
    ZV_ERROR(kPointerTarget, "опрос клипа курсора не запустился",
             lg::text("error", probes.error().message()));
  }

  agent::StageParams params{.width = cap.geometry.width,
                            .height = cap.geometry.height,
                            .fps = settings.fps,
                            .bitrate_bps = settings.bitrate_bps,
                            .slices = settings.slices};
  auto stage = agent::create_openh264_stage({cap.device, cap.pool}, params, 15, {});
  if (!stage) {
    captures->close();
    const bool none = stage.error().kind == agent::StageError::Kind::NoEncoder;
    return std::unexpected(PipelineStartError{.no_encoder = none,
                                              .permanent = stage.error().permanent,
                                              .detail = stage.error().message()});
  }
  p->slices_ = std::make_shared<ipc::SliceChannel>(256);
  p->events_ = std::make_shared<EventChannel>(1024);
  p->commands_ = std::make_shared<CommandChannel>(agent::kCommandChannelCapacity);
  agent::EncodeLoopInputs in;
  in.slices = p->slices_;
  in.captures = captures;
  in.commands = p->commands_;
  in.events = p->events_;
  in.stage = std::move(*stage);
  in.streaming = streaming;
  in.pointer = p->pointer_.state;
  in.settings.fps = settings.fps;
  in.settings.starting_bitrate_bps = settings.bitrate_bps;
  in.settings.first_frame_id = first_frame_id;
  p->stats_ = in.stats;
  auto encode = agent::start_encode_thread(std::move(in));
  if (!encode) {
    captures->close();
    return std::unexpected(PipelineStartError{.detail = encode.error().message()});
  }
  p->encode_ = std::move(*encode);
  // Sound while the session's mode (SetAudio) is on and the encoder streams.
  const std::shared_ptr<std::atomic<bool>> flag(streaming, &streaming->streaming);
  p->audio_capture_ = audio::spawn_audio_capture(
      p->audio_, flag, [] { return zv::audio::open_loopback_source(); },
      audio::speaker_mute_factory(settings.data_dir));
  return std::unique_ptr<MediaPipeline>(std::move(p));
}

}  // namespace zv::host::agent_proc
