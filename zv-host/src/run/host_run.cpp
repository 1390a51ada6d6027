#include "run/host_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>

#include "mode/error_severity.hpp"
#include "service/control/session_start.hpp"
#include "service/gpu_floor_deps.hpp"
#include "service/session/media_run.hpp"
#include "service/session/session_files.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host {
namespace {

namespace lg = app::log;
constexpr std::string_view kHostRunLog = "zv_host::run";
constexpr std::uint16_t kProtoVersion = 0x0101;  // 1.1

}  // namespace

runtime::Task<void> StopFlag::wait() {
  if (is_set()) co_return;
  // Nothing is ever sent: the receive ends when set() closes the channel.
  (void)co_await wake_->async_receive();
}

InProcessLink::InProcessLink(MediaPipeline& pipeline, input::InjectionHandle injection)
    : pipeline_(pipeline), injection_(std::move(injection)), encoder_(pipeline.backend) {}

InProcessLink::~InProcessLink() {
  stop();
}

std::optional<AgentChannelSet> InProcessLink::take_channels() {
  if (taken_) return std::nullopt;
  taken_ = true;
  return AgentChannelSet{pipeline_.slices, pipeline_.commands, pipeline_.events, injection_.sender,
                         pipeline_.audio};
}

void InProcessLink::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The injection thread first, then the whole media pipeline (the encode thread first), so
  // that its restores (display modes, the speaker's mute) are done when the run ends.
  injection_.stop();
  pipeline_.stop();
}

std::optional<GpuFloorContext> new_gpu_floor(const app::ResolvedVideo& video,
                                             const std::optional<std::filesystem::path>& data_dir,
                                             std::string_view encoder) {
  if (video.warm != app::WarmMode::Nvml || video.warm_window_ms == 0 || !data_dir)
    return std::nullopt;
  return GpuFloorContext{*data_dir / "gpu-floor.json", std::string(encoder)};
}

std::expected<session::SessionSettings, HostError> host_session_settings(
    const identity::DeviceIdentity& identity, const app::ResolvedConfig& config,
    const StreamDescription& stream) {
  // What the pipeline actually encodes, not only what was configured: a software encoder
  // gives H.264 4:2:0 whatever the settings asked for.
  proto::CodecProfile offer;
  offer.codec = static_cast<proto::CodecKind>(stream.codec);
  offer.chroma = static_cast<proto::ChromaFormat>(stream.chroma);
  offer.max_width = stream.width;
  offer.max_height = stream.height;
  offer.max_fps = stream.fps != 0 ? stream.fps : config.video.fps;
  offer.max_slices = stream.slices;
  // Each session adjusts the features to its settings and the encoder's parameter sets (the
  // direct-path candidates of bit 50 go without `[rendezvous] direct`).
  constexpr std::uint64_t kPathCandidates = std::uint64_t{1} << 50;
  auto settings = service::control::build_host_identity(
      identity.public_key(), {offer}, session::kMandatoryFeatures | kPathCandidates, kProtoVersion);
  if (!settings) return std::unexpected(HostError::internal(settings.error()));
  return std::move(*settings);
}

HostError host_error_of(const service::SessionError& e) {
  using K = service::SessionError::Kind;
  switch (e.kind) {
    case K::App:
      if (e.app) return HostError::app(*e.app);
      break;
    case K::Transport:
      if (e.transport) return service_ctl::transport_host_error(*e.transport);
      return HostError{HostError::Kind::Transport, e.display(), proto::diag::none(), {}};
    case K::Media: {
      HostError h{HostError::Kind::Media, e.display(), proto::diag::none(), {}};
      h.severity = e.media_grade;
      return h;
    }
    case K::Identity:
      if (e.auth) return HostError::identity(*e.auth);
      break;
    case K::Pin:
      return HostError::pin(e.reason);
    case K::Io:
      if (e.io) return HostError::io(*e.io);
      return HostError{HostError::Kind::Io, e.display(), proto::diag::none(), {e.reason}};
    case K::Ipc:
      if (e.ipc) return service_ctl::ipc_host_error(*e.ipc);
      break;
    case K::Service:
      return HostError{HostError::Kind::Service, e.display(), proto::diag::none(), {}};
    case K::SessionClosed:
      break;
  }
  return HostError{HostError::Kind::SessionClosed, e.display(), proto::diag::none(), {}};
}

service::SessionMediaFactory in_process_media(AcceptLoopInputs& in) {
  service::SessionMediaProcess process;
  process.slices = in.channels.slices;
  process.audio = in.channels.audio;
  process.metrics = in.metrics;
  // The capture of this mode runs; input is injected when the link has an injection.
  process.platform_status = std::make_shared<service::control::FixedPlatformStatus>(
      service::control::PlatformStatusSource{.screen_capture_perm = service::control::kPermGranted,
                                             .input_perm = in.link && in.link->injection_stats()
                                                               ? service::control::kPermGranted
                                                               : service::control::kPermUnknown});
  if (in.link) {
    const agent::AgentEncodeStats* stats = &in.link->report();
    process.agent_progress = [stats] {
      return service::AgentProgress{stats->frames_issued.load(), stats->keepalives_queued.load(),
                                    stats->skipped_bp.load(), stats->dropped_fps.load(),
                                    stats->idr_total.load()};
    };
    if (auto injection = in.link->injection_stats()) {
      // The injection's latencies since the previous window, and its batches (one per tick).
      process.host_latency = [injection] {
        metrics::HostLatencyHistogram::Snapshot h;
        for (std::size_t i = 0; i < h.buckets.size(); ++i)
          h.buckets[i] = injection->latency_buckets[i].exchange(0, std::memory_order_relaxed);
        h.max_us = injection->latency_max_us.exchange(0, std::memory_order_relaxed);
        return h;
      };
      process.input_ticks = [injection] {
        return injection->batches.load(std::memory_order_relaxed);
      };
    }
    // The pacing thread runs beside the encode loop here: its queue figures reach the loop
    // directly (`full` stays false: a full hand-off is the output's own report).
    if (auto cell = in.link->output_queue()) {
      process.output_queue = [cell](const service::OutputQueueFigures& f) {
        cell->queue_us.store(f.queue_us, std::memory_order_relaxed);
        cell->cap_us.store(f.cap_us, std::memory_order_relaxed);
        cell->predicted_us.store(f.predicted_us, std::memory_order_relaxed);
        cell->frame_id.store(f.frame_id, std::memory_order_relaxed);
        cell->self_gate_enabled.store(f.running, std::memory_order_relaxed);
      };
    }
    process.ltr_stats = [stats] {
      const agent::LtrStats l = stats->ltr_snapshot();
      service::LtrReading r;
      r.stats = service::LtrWindowStats{l.ltr_marks_total,         l.encode_ltr_ack_total,
                                        l.ltr_ack_stale_total,     l.encode_ltr_miss_total,
                                        l.recovery_p_frames_total, l.ltr_slots_acked,
                                        l.ltr_ack_latency_ms.p50,  l.ltr_ack_latency_ms.count};
      r.idr_no_ltr = stats->idr_no_slots.load();
      r.idr_refused = stats->idr_refused.load();
      r.idr_unrecoverable = stats->idr_gap.load();
      return r;
    };
  }
  process.video.profile.codec = static_cast<proto::CodecKind>(in.stream.codec);
  // The configured chroma, not the stream's: an encoder held at 4:2:0 on a host set to 4:4:4
  // says so in its parameter-set header, and the session's 4:2:0 profile must expect that
  // header, or the stream announcement would wait for one that never comes.
  process.video.profile.chroma = in.config.video.chroma == app::ConfigChroma::Yuv444
                                     ? proto::ChromaFormat::Yuv444
                                     : proto::ChromaFormat::Yuv420;
  process.video.fps = in.stream.fps != 0 ? in.stream.fps : in.config.video.fps;
  process.video.width = in.width;
  process.video.height = in.height;
  process.video.audio = session_audio_settings(in.config);
  return service::session_media_factory(std::move(process));
}

service::control::AudioSettings session_audio_settings(const app::ResolvedConfig& config) {
  return {.on = config.audio.enabled,
          .bitrate_bps = config.audio.bitrate_kbps * 1000,
          .frame_ms = config.audio.frame_ms,
          .mute_host = config.audio.mute_host};
}

AcceptLoop serving_accept_loop(ServeOptions options) {
  return [options = std::move(options)](
             AcceptLoopInputs in) -> runtime::Task<std::expected<RunSummary, HostError>> {
    auto host = host_session_settings(*in.identity, in.config, in.stream);
    if (!host) co_return std::unexpected(std::move(host.error()));

    service::AcceptLoopInputs loop;
    loop.settings = in.config;
    loop.identity = in.identity;
    loop.auth = in.auth.value_or(nullptr);
    // The app-host's hub lists the sessions; the console host has none and registers none.
    loop.hub = options.hub;
    loop.records = options.records;
    loop.shutdown = in.stop->flag();
    loop.shutdown_wake = in.stop->wake();
    if (in.run_limit_s) loop.run_limit = std::chrono::seconds(*in.run_limit_s);
    loop.ready = options.ready;
    loop.notices = in.channels.events;
    loop.agent_commands = in.channels.commands;
    if (in.config_source) {
      service::ConfigWatch watch;
      watch.source = *in.config_source;
      watch.path = in.config_source->file_path;
      loop.watch = std::move(watch);
    }
    loop.input = std::make_shared<service::InProcessInputLink>(in.channels.input);
    // The in-process link has no pipe: the agent's side of it is this process.
    loop.link = service::AgentLinkNotice{std::make_shared<std::atomic<bool>>(false), nullptr};
    loop.host = std::move(*host);
    loop.print_line = options.print;
    // The console host's metrics are the process's, exported once when it ends.
    loop.metrics = in.metrics;
    loop.per_session_metrics = false;
    loop.metrics_name = "zv-host";
    loop.receive_account = service::process_receive_account(service::ReceiveFor::OwnAccount);
    if (options.media) loop.media = options.media(in);
    // The GPU clock floor, which the loop starts first and ends last.
    if (in.gpu_floor) {
      service::GpuFloorSetup floor;
      floor.config = service::gpu_floor_config(in.config.video);
      floor.deps =
          service::gpu_floor_marker_path(in.gpu_floor->marker.parent_path(),
                                         [encoder = in.gpu_floor->encoder] { return encoder; });
      loop.gpu_floor = std::move(floor);
    }
    auto served = co_await service::run_accept_loop(std::move(loop));
    if (!served) co_return std::unexpected(host_error_of(served.error()));
    co_return RunSummary{.sessions = served->sessions,
                         .input_ticks = served->input_ticks,
                         .input_events = served->input_events,
                         .frames = served->frames,
                         .datagrams = served->datagrams,
                         .bytes = served->bytes,
                         .cursor = served->cursor};
  };
}

runtime::Task<std::expected<RunSummary, HostError>> run_host_async(HostRunInputs in,
                                                                   AcceptLoop accept_loop) {
  MediaPipeline& p = *in.pipeline;
  // 1. Input injection with the agent's settings, from the captured output's position.
  input::InjectionHandle injection = start_pipeline_injection(p, in.x_display, in.metrics);

  // 2. The in-process link and its channel set.
  InProcessLink link(p, std::move(injection));
  if (in.take_channels_first) (void)link.take_channels();
  auto channels = link.take_channels();
  if (!channels) {
    link.stop();
    co_return std::unexpected(HostError::internal(kAgentChannelsTaken));
  }

  // 3. The GPU clock floor's context, when the configuration asks for it.
  auto floor = new_gpu_floor(in.config.video, in.user_data_dir, link.encoder_name());

  // 4. The accept loop, to its end.
  AcceptLoopInputs loop{.link = &link,
                        .channels = std::move(*channels),
                        .config_source = std::move(in.config_source),
                        .config = in.config,
                        .run_limit_s = in.run_limit_s,
                        .metrics = in.metrics,
                        .stop = in.stop,
                        .identity = in.identity,
                        .auth = in.auth,
                        .gpu_floor = std::move(floor),
                        .width = p.width,
                        .height = p.height,
                        .stream = p.stream};
  auto result = co_await accept_loop(std::move(loop));

  // 5. The encode loop's counters, then the pipeline's stop through the link (it blocks
  // until the encode thread has ended, so it runs on the blocking pool).
  const auto& stats = link.report();
  const std::uint64_t frames = stats.frames_issued.load();
  co_await runtime::run_blocking([&link] { link.stop(); });
  if (!result) co_return std::unexpected(std::move(result.error()));
  result->frames = std::max(result->frames, frames);
  co_return *result;
}

runtime::Task<void> watch_ctrl_c(std::shared_ptr<runtime::StopSignals> signals,
                                 std::shared_ptr<StopFlag> stop) {
  int signal = 0;
  try {
    signal = co_await signals->wait();
  } catch (const std::exception&) {
    co_return;  // no signal handler: the run ends by its limit or from outside
  }
  ZV_INFO(kHostRunLog, signal == SIGTERM ? "SIGTERM — останавливаюсь" : "Ctrl+C — останавливаюсь");
  stop->set();
}

void dump_metrics_at_exit(const std::filesystem::path& csv_dir, app::MetricsHub& hub,
                          const std::function<void(std::string_view)>& print) {
  if (csv_dir.empty()) return;
  auto done = app::metrics_export_csv(hub, csv_dir, "zv-host", {});
  if (!done) {
    ZV_WARN(kHostRunLog, "метрики не выгружены", lg::text("error", done.error().display()));
    return;
  }
  const std::string frames = done->frames_written ? done->frames_path.string() : "-";
  ZV_INFO(kHostRunLog, "метрики выгружены", lg::text("frames", frames),
          lg::text("summary", done->summary_path.string()));
  print(done->frames_written ? fmt::format("метрики: {} и {}", done->frames_path.string(),
                                           done->summary_path.string())
                             : fmt::format("метрики: {}", done->summary_path.string()));
}

}  // namespace zv::host
