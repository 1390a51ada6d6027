#include "agent_proc/agent_pipeline.hpp"

#include "agent_proc/agent_link.hpp"
#include "run/media_pipeline.hpp"

namespace zv::host::agent_proc {
namespace {

class AgentMediaPipeline final : public MediaPipeline {
 public:
  AgentMediaPipeline(host::MediaPipeline pipeline, std::shared_ptr<Channel<std::uint8_t>> wake)
      : p_(std::move(pipeline)), pointer_{p_.pointer, std::move(wake)} {}
  ~AgentMediaPipeline() override { AgentMediaPipeline::stop(); }

  void start_injection(const std::string& x_display, std::shared_ptr<app::MetricsHub> metrics) {
    injection_ = start_pipeline_injection(p_, x_display, std::move(metrics));
  }

  std::string backend() const override { return p_.backend; }
  std::uint32_t width() const override { return p_.width; }
  std::uint32_t height() const override { return p_.height; }
  std::uint32_t refresh_mhz() const override { return p_.refresh_mhz; }
  std::uint32_t quarter_turns() const override { return p_.stream.rotation; }
  std::shared_ptr<ipc::SliceChannel> slices() override { return p_.slices; }
  std::shared_ptr<EventChannel> events() override { return p_.events; }
  std::shared_ptr<CommandChannel> commands() override { return p_.commands; }
  ipc::AgentStats stats() const override {
    const auto& s = *p_.stats;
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
  std::optional<PointerFeed> pointer() override { return pointer_; }
  std::shared_ptr<audio::AudioFrameQueue> audio() override { return p_.audio; }
  void stop() override {
    // The injection first (it holds no key down past the stop), then the pipeline, whose
    // encode thread ends first and whose display-mode thread puts the modes back.
    injection_.stop();
    p_.stop();
    pointer_.wake->close();
  }

 private:
  host::MediaPipeline p_;
  PointerFeed pointer_;
  input::InjectionHandle injection_;
};

}  // namespace

std::expected<std::unique_ptr<MediaPipeline>, PipelineStartError> start_agent_media_pipeline(
    const AgentPipelineSettings& settings, std::uint32_t first_frame_id) {
  // Every publication of the pointer's state wakes the link's pointer-state pump; one
  // wake-up is remembered while the pump is busy.
  auto wake = std::make_shared<Channel<std::uint8_t>>(1);
  PipelineOptions options;
  options.x_display = settings.x_display;
  options.in_process_clipboard = false;
  options.pointer_published = [wake] { (void)wake->try_send(std::uint8_t{1}); };
  auto started = open_media_pipeline(settings.config, first_frame_id, std::move(options));
  if (!started) {
    const agent::StageError& e = started.error();
    return std::unexpected(
        PipelineStartError{.no_encoder = e.kind == agent::StageError::Kind::NoEncoder,
                           .permanent = e.permanent,
                           .detail = e.message()});
  }
  auto p = std::make_unique<AgentMediaPipeline>(std::move(*started), std::move(wake));
  p->start_injection(settings.x_display, settings.metrics);
  return std::unique_ptr<MediaPipeline>(std::move(p));
}

}  // namespace zv::host::agent_proc
