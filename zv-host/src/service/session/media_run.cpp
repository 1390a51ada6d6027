#include "service/session/media_run.hpp"

#include "service/session/session_files.hpp"
#include "zv/transport/path/candidates.hpp"
#include "zv/transport/path/path_task.hpp"

#include <algorithm>
#include <mutex>

#include "service/cc.hpp"
#include "service/clip/clip_hub.hpp"
#include "service/clip/clip_streams.hpp"
#include "service/control/activation.hpp"
#include "service/control/keyframes.hpp"
#include "service/control/nack.hpp"
#include "service/control/repair_receiver.hpp"
#include "service/control/session_audio.hpp"
#include "service/control/session_services.hpp"
#include "service/control/session_start.hpp"
#include "service/cursor.hpp"
#include "service/display_switch/forward.hpp"
#include "service/resolution/forward.hpp"
#include "service/sender_control.hpp"
#include "service/session/agent_commands.hpp"
#include "service/session/bulk_run.hpp"
#include "service/session/encoder_targets.hpp"
#include "service/session/input_window_run.hpp"
#include "service/stitch.hpp"
#include "service/video/frame_metrics.hpp"
#include "service/video/media_link.hpp"
#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/channel/async.hpp"
#include "zv/transport/channel/datagram_channel.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kTarget = "zv_host::service::video";
namespace log = app::log;
using control::MonoNs;

constexpr std::size_t kRepairChannelCapacity = 1024;
constexpr std::uint8_t kControlChannel = 2;
// How long the session's end waits for the bulk test and the input windows to end (each
// ends at its next tick).
constexpr auto kTaskEndLimit = std::chrono::seconds(2);
constexpr std::size_t kSenderEventCapacity = 8;

// A control output that refuses everything: the session's messages need the Control stream.
class ClosedOutput final : public control::ControlOutput {
 public:
  bool send(const proto::ControlMessage&) override { return false; }
};

// The viewer's report for the congestion controller.
transport::cc::FeedbackReport controller_report(const proto::CcFeedbackReport& r) {
  transport::cc::FeedbackReport out;
  out.received.reserve(r.received.size());
  for (const auto& e : r.received) out.received.push_back({e.seq, e.arrival_ns});
  out.lost = r.lost;
  out.rtt = std::chrono::duration_cast<transport::cc::Duration>(r.rtt);
  out.jitter = std::chrono::duration_cast<transport::cc::Duration>(r.jitter);
  out.ect0 = r.ect0;
  out.ect1 = r.ect1;
  out.ce = r.ce;
  return out;
}

// The session's Control stream as the display and resolution answers use it.
// `live` is cleared before the port goes.
class PortFrames final : public ControlFrameSender {
 public:
  PortFrames(session::ControlPort& port, std::shared_ptr<bool> live)
      : port_(port), live_(std::move(live)) {}
  bool push_frame(proto::Bytes frame) override {
    return *live_ && port_.push_frame(std::move(frame));
  }

 private:
  session::ControlPort& port_;
  std::shared_ptr<bool> live_;
};

// The agent's side of the viewer's display and resolution requests: the forwarders' own
// states (agent request ids, what to undo at the session's end) beside the gates' view of
// the same requests, which the control stream keeps in `SessionMedia`.
struct AgentRequests {
  std::mutex mu;
  DisplaySwitchForward display;
  ResolutionForward resolution;
  std::uint32_t session_display = 0;  // the display the viewer moved capture to, 0 the start
};

// Everything one session's media run shares between the control-stream task, its own tasks
// and the pacing thread. The tasks hold it, so it lives until the last of them has ended.
struct MediaState {
  MediaState(SessionMediaContext& ctx, const SessionMediaProcess& process)
      : control(ctx.control),
        settings(ctx.settings),
        config(process.video),
        // With the service's agent records, the session shares what the notices between
        // sessions keep (the display table above all); else the process's own.
        announcements(ctx.records ? ctx.records->announcements : process.announcements),
        metrics(process.metrics),
        agent(ctx.agent_commands),
        agent_channel(ctx.agent_commands),
        activated(ctx.activated),
        files(ctx.files),
        pin_failures(ctx.pin_failures),
        client_key(ctx.client_key),
        records(ctx.records),
        audio(process.audio ? process.audio : audio::new_audio_frame_queue()),
        platform_status(process.platform_status),
        cc(start_congestion_control(CcConfig::from(ctx.settings.transport))) {
    // This sender carries the aux pictures of an AVC444 pair beside the main ones.
    pacing->aux_capable = true;
    // The encoder's failures are the process's: a report from between sessions holds here,
    // and a repetition across the session's start stays a debug line.
    if (records)
      video.encoder_unavailable =
          std::shared_ptr<EncoderUnavailableMemo>(records, &records->encoder_unavailable);
  }

  control::ControlSession& control;
  const app::ResolvedConfig& settings;
  control::HostVideoConfig config;
  std::shared_ptr<control::AgentAnnouncements> announcements;
  std::shared_ptr<app::MetricsHub> metrics;

  // The control side's video state; the pacing thread holds it for the session's AVC444 flag.
  std::shared_ptr<control::SessionVideoState> video_state =
      std::make_shared<control::SessionVideoState>();
  control::SessionVideoState& video = *video_state;
  // The control side's pacing state; its `session_running` is the pacing thread's active flag.
  std::shared_ptr<control::PacingShared> pacing = std::make_shared<control::PacingShared>();
  control::Guarded<control::DisplaySwitchForward> display_switch;
  control::Guarded<control::ResolutionForward> resolution;
  AgentRequests requests;
  ChannelAgentCommands agent;
  std::shared_ptr<AgentCommandChannel> agent_channel;
  std::unique_ptr<control::ControlOutput> output;
  std::function<void()> activated;
  std::shared_ptr<SessionFiles> files;
  PinFailureSink pin_failures;
  // The key the viewer presented, if any.
  std::optional<transport::SpkiFingerprint> client_key;
  // The process's records of the agent, which the control hub reports.
  std::shared_ptr<AgentRecords> records;
  // The process's audio frames and the mode in force (a queue of its own when the process
  // captures no sound).
  std::shared_ptr<audio::AudioFrameQueue> audio;
  std::shared_ptr<control::PlatformStatusFeed> platform_status;  // optional

  CongestionHandle cc;
  std::shared_ptr<std::atomic<std::uint64_t>> session_clock =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<NackChannel> repairs = std::make_shared<NackChannel>(kRepairChannelCapacity);
  std::shared_ptr<VideoCell> cell = std::make_shared<VideoCell>();
  std::shared_ptr<SessionVideoCounters> counters = std::make_shared<SessionVideoCounters>();
  std::shared_ptr<ControlOutbox> outbox = std::make_shared<ControlOutbox>(kControlOutboxCapacity);
  // The pacing thread's new encoder targets, for the task that hands them to the agent, and
  // the most the viewer takes for the video (0: no ceiling), written at activation.
  std::shared_ptr<SenderEventChannel> sender_events =
      std::make_shared<SenderEventChannel>(kSenderEventCapacity);
  std::shared_ptr<std::atomic<std::uint32_t>> video_ceiling_bps =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<FrameReporting> reporting = std::make_shared<FrameReporting>();
  std::optional<SenderControl> sender;
  // Pointer shapes for channel 6 and what waits for that stream's writer.
  std::shared_ptr<CursorShapeSender> cursor = std::make_shared<CursorShapeSender>();
  std::shared_ptr<CursorStreamQueue> cursor_queue =
      std::make_shared<CursorStreamQueue>(kCursorStreamQueueCapacity);
  // The diagnostic bulk test (only with `[diag] bulk_duration_s` not 0) and the input windows.
  std::optional<BulkTestRun> bulk;
  InputWindowRun input;
  // The session's clipboard: its state, the P6 slot the pacing thread writes its streams
  // from, and the hub thread (started with the run, stopped by its stop).
  std::shared_ptr<clip::ClipSession> clip;
  std::shared_ptr<ClipboardSlot> clip_slot = std::make_shared<ClipboardSlot>();
  // The session's file transfer on channel 9, written by the pacing thread: the clipboard's
  // file jobs publish into it, or the diagnostic bulk generator while its test runs.
  std::shared_ptr<FileTransfer> files_transfer = std::make_shared<FileTransfer>();
  std::optional<clip::ClipboardHub> clip_hub;
  // A relayed session's exchange of direct-path candidates over the Control stream (used on
  // that stream's strand only); none without a relay path looked for.
  std::optional<transport::path::CandidateExchange> candidates;

  control::SessionMedia media() {
    control::SessionMedia m{control,        video,  *pacing, display_switch, resolution,
                            *announcements, config, agent,   *output};
    m.on_pixel_rate = [counters = counters](std::uint64_t rate) {
      counters->aux.pixel_rate.store(rate, std::memory_order_relaxed);
    };
    m.on_aux_chain_loss = [counters = counters] { counters->aux_chain_losses.add(); };
    return m;
  }
};

// The agent's captured shape as the shape sender takes it.
cursor::PointerShape pointer_shape_of(const ipc::agent_event::CapturedCursorShape& c) {
  cursor::PointerShape p;
  p.bytes = SharedBytes(c.pixels);
  p.hot_x = c.hotspot_x;
  p.hot_y = c.hotspot_y;
  p.width = c.width;
  p.height = c.height;
  p.pitch = c.pitch;
  using T = ipc::agent_event::CapturedCursorShape::Type;
  p.kind = c.type == T::Monochrome    ? cursor::ShapeKind::Monochrome
           : c.type == T::MaskedColor ? cursor::ShapeKind::MaskedColour
                                      : cursor::ShapeKind::Colour;
  return p;
}

// The services of the session that the control stream's handlers hand on: the congestion
// controller, frame reports, the session's audio mode and, for the services this build does
// not have yet (paths), answers that nothing is there.
// The session's bit-rate state for the ceiling agreed at activation: the congestion
// controller is rebuilt at the session's cap (within the configured rate's bounds), and the
// viewer's video ceiling is the session bit-rate cap.
class SessionCeiling final : public control::SessionBitrate {
 public:
  explicit SessionCeiling(MediaState& s) : s_(s) {}
  void apply_bitrate_ceiling(std::uint32_t ceiling_bps) override {
    (void)handle_rate_request(s_.cc, ceiling_bps);
  }
  std::optional<std::uint32_t> session_bitrate_cap() override {
    const auto cap = s_.video_ceiling_bps->load();
    return cap != 0 ? std::optional(cap) : std::nullopt;
  }
  std::uint32_t ceiling() override { return s_.cc.state().rate_limit_bps.load(); }

 private:
  MediaState& s_;
};

class LiveParts final : public control::SessionParts, public control::DispatchServices {
 public:
  explicit LiveParts(std::shared_ptr<MediaState> state) : s_(std::move(state)) {}

  // The session's control services, set once they are built.
  control::SessionServices* services = nullptr;

  // ---- SessionParts ----
  void publish_control_sender() override {}
  control::FeedbackStep cc_feedback_step(MonoNs now_ns, const proto::CcFeedbackReport& report,
                                         std::size_t lost) override {
    control::FeedbackStep step;
    report_ = controller_report(report);
    auto& st = s_->cc.state();
    std::lock_guard lock(st.controller_mu);
    auto& c = *st.controller;
    const bool was_lost = c.feedback_lost();
    const auto since = c.feedback_lost_since();
    c.on_feedback(report_);
    if (was_lost && !c.feedback_lost()) {
      step.returned = true;
      step.outage_start_ns = since.value_or(now_ns);
      step.outage_lost = lost;
    }
    st.feedback_lost.store(c.feedback_lost());
    if (auto snap = c.snapshot()) {
      std::lock_guard slock(st.snapshot_mu);
      st.snapshot = std::move(snap);
    }
    return step;
  }
  std::uint32_t estimate_bps() override { return s_->cc.target_rate_bps(); }
  std::uint64_t frames_sent() override { return s_->counters->frames_sent.get(); }

  // ---- ActivationHooks ----
  // Activation's first PlatformStatus; the control stream's ticks send the later changes
  // through the same services, so one stamp decides for both.
  void send_platform_status() override {
    if (services) services->send_platform_status();
  }
  std::optional<control::ControlOutcome> drain_agent_notices(std::size_t& drained) override {
    drained = 0;  // the control-stream task takes the queued notices right after activation
    return std::nullopt;
  }
  std::uint64_t apply_session_ceiling(const control::NegotiatedVideo& negotiated) override {
    // The session epoch is fixed by now (SessionConfig has left): the pacing thread's frame
    // times and the media headers count from it from the first frame on.
    s_->session_clock->store(s_->control.epoch->load(), std::memory_order_relaxed);
    s_->counters->ltr_reporting.store(negotiated.ltr_slots != 0 ? 1 : 0);
    s_->counters->fec_profile.store(s_->settings.video.fec ? 1 : 0);
    const std::uint32_t ceiling = negotiated.client_max_bitrate_bps;
    // The later targets of the estimate keep within the viewer's ceiling as well.
    s_->video_ceiling_bps->store(
        ceiling != 0
            ? control::video_bitrate_cap(ceiling, control::audio_reservation_bps(s_->config.audio))
            : 0);
    // A viewer's ceiling becomes the session's: the rate control starts anew below it.
    std::optional<control::CeilingRequest> request;
    if (ceiling != 0) {
      const std::uint32_t host_cap = s_->cc.state().configured_bps;
      request = control::CeilingRequest{
          .host_cap_bps = host_cap,
          .client_cap_bps = ceiling,
          .session_cap_bps = host_cap != 0 ? std::min(host_cap, ceiling) : ceiling};
    }
    SessionCeiling bitrate(*s_);
    control::apply_session_ceiling(bitrate, request);
    const std::uint32_t target = s_->cc.target_rate_bps();
    // A target the forwarder took before the ceiling came is looked at again.
    (void)s_->sender_events->try_send(SenderEvent{});
    return ceiling != 0 ? std::min(target, ceiling) : target;
  }
  void start_audio(const proto::AudioMode& mode) override {
    control::send_set_audio(s_->agent, *s_->audio->control, s_->control.agent_process_link, mode);
  }
  std::uint64_t rtt_us() override {
    const auto snap = [&] {
      std::lock_guard lock(s_->cc.state().snapshot_mu);
      return s_->cc.state().snapshot;
    }();
    if (!snap) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(snap->rtt).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
  }
  void run_session_start_handlers(const control::NegotiatedVideo& negotiated) override {
    control::SessionStartFacts facts;
    facts.features = negotiated.features;
    facts.permissions = negotiated.permissions;
    if (const auto& c = negotiated.client) {
      facts.clipboard_directions = c->clipboard_directions;
      facts.files_directions = c->files_directions;
      facts.clipboard_sync_off = c->clipboard_sync_off;
      facts.clipboard_formats = c->clipboard_max_format_bytes;
      facts.file_entries = c->clipboard_max_file_entries;
      facts.file_bytes = c->clipboard_max_file_group_bytes;
    }
    facts.client_key = s_->client_key;
    const auto host_files = static_cast<std::uint32_t>(s_->settings.files.direction);
    if (s_->clip) start_clipboard(facts, negotiated, host_files);
    // File transfer after the clipboard, whether or not the session has a clipboard hub.
    const auto files = control::setup_session_files(facts, host_files);
    if (s_->files) s_->files->publish_params(negotiated.features, files.direction);
  }
  void start_clipboard(const control::SessionStartFacts& facts,
                       const control::NegotiatedVideo& negotiated, std::uint32_t host_files) {
    auto& s = *s_->clip;
    const auto setup = control::setup_session_clipboard(facts, s.configured_direction, host_files);
    std::lock_guard lock(s.mu);
    s.formats = setup.formats;
    s.max_file_entries = setup.file_entries;
    s.max_file_bytes = setup.file_bytes;
    clip::set_clip_files_allowed(s, setup.files_to_host);
    auto& hf = s.host_files;
    hf.enabled = setup.files_to_client;
    hf.user_account = s_->files ? s_->files->account() : nullptr;
    hf.max_jobs = negotiated.client ? negotiated.client->files_max_concurrent_jobs : 0;
    (void)clip::start_clip_session(s, setup.enabled, static_cast<std::uint8_t>(setup.direction),
                                   facts.clipboard_formats, setup.start_paused);
  }
  void send_stored_cursor_shape() override {
    std::optional<ipc::agent_event::CapturedCursorShape> stored;
    s_->video.captured_shape.with([&](const auto& c) { stored = c; });
    if (!stored) return;
    auto lock = s_->cursor->lock();
    s_->cursor->send_cursor_shape(pointer_shape_of(*stored));
  }
  void mark_session_active() override {
    if (s_->activated) s_->activated();
  }
  void count_initial_key_frame() override { s_->counters->idr_forced_initial.add(); }
  void publish_aux_pause(std::uint64_t pixel_rate, bool aux_stream) override {
    AuxPauseShared& a = s_->counters->aux;
    const auto& v = s_->settings.video;
    a.bpp.store(static_cast<double>(v.avc444_pause_bpp), std::memory_order_relaxed);
    a.pause_allowed.store(v.avc444_auto ? 1 : 0, std::memory_order_relaxed);
    a.pixel_rate.store(pixel_rate, std::memory_order_relaxed);
    a.enabled.store(aux_stream && v.avc444_auto ? 1 : 0, std::memory_order_relaxed);
    a.loss_baseline.store(s_->counters->aux_chain_losses.get(), std::memory_order_relaxed);
    a.published_paused.store(0, std::memory_order_relaxed);
    // The generation last: the pacing thread reads it first and then the fields above.
    a.generation.fetch_add(1, std::memory_order_release);
  }

  // ---- AgentEventPorts ----
  void send_cursor_shape(const ipc::agent_event::CapturedCursorShape& shape) override {
    auto lock = s_->cursor->lock();
    s_->cursor->send_cursor_shape(pointer_shape_of(shape));
  }
  void reset_cursor_sender() override {
    // A new agent: the viewer's cache is of the old one's shapes, so each goes whole again.
    auto lock = s_->cursor->lock();
    s_->cursor->reset_cache();
  }
  void request_full_frame() override { (void)s_->agent.offer(proto::agent_cmd::RequestIdr{}); }
  void resolution_on_agent_result(const ipc::agent_event::ResolutionResult& e) override {
    auto& r = s_->requests;
    std::lock_guard lock(r.mu);
    std::optional<proto::ResolutionRequest> queued;
    s_->resolution.with([&](control::ResolutionForward& f) {
      take_gate_view(f, r.resolution);
      queued = f.queued;
    });
    r.resolution.queued = queued ? std::optional(forwarded(*queued)) : std::nullopt;
    const auto before = r.resolution.in_flight;
    service::resolution_on_agent_result(
        r.resolution,
        display::ResolutionResult{e.request_id, e.mode, e.width, e.height, e.refresh_mhz, e.result,
                                  e.detail},
        *s_->agent_channel);
    s_->resolution.with([&](control::ResolutionForward& f) {
      if (!r.resolution.queued) f.queued.reset();  // it went on to the agent, or was answered
      if (!r.resolution.in_flight)
        f.in_flight.reset();
      else if (!before || before->agent_request_id != r.resolution.in_flight->agent_request_id)
        f.in_flight = queued;
    });
  }
  void display_switch_on_agent_result(const ipc::agent_event::DisplaySwitchResult& e) override {
    auto& r = s_->requests;
    std::lock_guard lock(r.mu);
    std::optional<control::SwitchRequestIds> queued;
    s_->display_switch.with([&](control::DisplaySwitchForward& f) {
      take_gate_view(f, r.display);
      queued = f.queued;
    });
    r.display.queued =
        queued ? std::optional(DisplaySwitchForward::Queued{queued->request_id, queued->display_id})
               : std::nullopt;
    const auto before = r.display.in_flight;
    // The answers name the captured display of the process's table.
    service::display_switch_on_agent_result(
        r.display, display::SwitchOutcome{e.detail, e.request_id, e.display_id, e.result},
        *s_->agent_channel, r.session_display, s_->announcements->display_table);
    s_->display_switch.with([&](control::DisplaySwitchForward& f) {
      // The next CodecSwitch announces the picture of the new output.
      if (std::exchange(r.display.display_switched, false)) f.display_switched = true;
      if (!r.display.queued) f.queued.reset();
      if (!r.display.in_flight)
        f.in_flight.reset();
      else if (!before || before->agent_request_id != r.display.in_flight->agent_request_id)
        f.in_flight = queued;
    });
  }
  // The in-process clipboard follows the agent: gone, the viewer's requests are refused;
  // back, the clipboard session starts again.
  void clipboard_agent_connected() override {
    if (!s_->clip) return;
    auto& c = *s_->clip;
    std::lock_guard lock(c.mu);
    if (c.link->supervised) return;
    c.no_peer = false;
    clip::restart_clip_session(c, "clipboard: агент перезапущен — сессия буфера начата заново");
  }
  void record_encoder_status(const ipc::agent_event::EncoderStatus& status) override {
    if (s_->records) service::record_encoder_status(*s_->records, status);
  }
  void record_sequence_header(const ipc::agent_event::SequenceHeader& header) override {
    if (s_->records) service::record_sequence_header(*s_->records, header);
  }
  void clipboard_agent_detached() override {
    if (!s_->clip) return;
    auto& c = *s_->clip;
    std::lock_guard lock(c.mu);
    if (c.link->supervised) return;
    c.no_peer = true;
    if (c.collection) {
      auto taken = std::move(*c.collection);
      c.collection.reset();
      clip::reply_clip_error(c, taken, "agent_detached", false);
    }
  }

  // ---- RequestForwarders: the viewer's requests go to the agent ----
  void forward_display_switch(const control::SwitchRequestIds& request) override {
    auto& r = s_->requests;
    std::lock_guard lock(r.mu);
    s_->display_switch.with(
        [&](control::DisplaySwitchForward& f) { take_gate_view(f, r.display); });
    display_switch_forward_request(r.display, request.request_id, request.display_id,
                                   *s_->agent_channel, s_->announcements->display_table);
    const bool taken = r.display.in_flight.has_value();
    s_->display_switch.with([&](control::DisplaySwitchForward& f) {
      if (taken)
        f.in_flight = request;
      else
        f.in_flight.reset();
    });
  }
  void forward_resolution(const proto::ResolutionRequest& request) override {
    auto& r = s_->requests;
    std::lock_guard lock(r.mu);
    s_->resolution.with([&](control::ResolutionForward& f) { take_gate_view(f, r.resolution); });
    resolution_forward_request(r.resolution, forwarded(request), *s_->agent_channel);
    const bool taken = r.resolution.in_flight.has_value();
    s_->resolution.with([&](control::ResolutionForward& f) {
      if (taken)
        f.in_flight = request;
      else
        f.in_flight.reset();
    });
  }

  // The session ended: the display's own mode comes back, then the start display (the
  // agent's channel is offered without waiting; a full one loses the restore, as it would
  // lose any other command).
  void restore_at_session_end() {
    auto& r = s_->requests;
    std::lock_guard lock(r.mu);
    s_->resolution.with([&](control::ResolutionForward& f) { take_gate_view(f, r.resolution); });
    (void)resolution_on_session_end(r.resolution, *s_->agent_channel);
    s_->display_switch.with(
        [&](control::DisplaySwitchForward& f) { take_gate_view(f, r.display); });
    (void)display_switch_on_session_end(r.display, *s_->agent_channel, r.session_display);
  }

  // The forwarders answer through the session's Control stream.
  void install_outgoing(std::shared_ptr<ControlFrameSender> outgoing) {
    auto& r = s_->requests;
    std::lock_guard lock(r.mu);
    r.display.outgoing = outgoing;
    r.resolution.outgoing = std::move(outgoing);
  }

  // ---- DispatchServices handed on by the session services ----
  void filter_clock_probe(std::uint64_t, std::uint64_t, std::uint64_t, MonoNs) override {}
  control::FrameReportResult frame_report(const proto::FrameReport& report) override {
    if (!s_->reporting->pending) return control::FrameReportResult::Kept;
    auto stitched = stitch_step(*s_->reporting->pending, report, s_->control.epoch->load());
    if (!stitched || !s_->metrics) return control::FrameReportResult::Kept;
    if (!app::metrics_push_event(*s_->metrics, *stitched)) {
      s_->reporting->metrics_ring_full.add();
      return control::FrameReportResult::RingFull;
    }
    return control::FrameReportResult::Kept;
  }
  bool cursor_evicted_by_viewer(std::uint32_t id) override {
    auto lock = s_->cursor->lock();
    return s_->cursor->forget_low(id);
  }
  void cursor_shape_request(std::span<const std::uint64_t> ids) override {
    auto lock = s_->cursor->lock();
    s_->cursor->handle_cursor_shape_request(ids, zv::mono_now_ns());
  }
  bool handle_path_candidates(std::uint64_t features,
                              const proto::PathCandidates& candidates) override {
    if (!s_->candidates) return false;
    s_->candidates->handle_path_candidates(features, candidates, transport::path::Clock::now());
    return true;
  }
  void send_path_candidates(std::uint64_t features) override {
    if (!s_->candidates) return;
    s_->candidates->apply_pending_generation(transport::path::Clock::now());
    s_->candidates->send_path_candidates(features, transport::path::Clock::now());
  }
  bool finish_clip_files_job(const proto::FileJobDone& done) override {
    if (!s_->clip) return false;
    std::lock_guard lock(s_->clip->mu);
    return clip::finish_clip_files_job(s_->clip->host_files, done);
  }
  bool take_clip_files_job(const proto::FileCancel& cancel) override {
    if (!s_->clip) return false;
    std::lock_guard lock(s_->clip->mu);
    return clip::take_clip_files_job(*s_->clip, cancel);
  }
  bool start_file_job(bool host_active, const proto::ControlMessage& message) override {
    return s_->files && s_->files->control_message(host_active, message);
  }
  control::HandlerResult handle_client_clip_message(bool host_active,
                                                    const proto::ControlMessage& m) override {
    if (!s_->clip) return false;
    std::lock_guard lock(s_->clip->mu);
    return clip::handle_client_clip_message(*s_->clip, host_active, m);
  }
  void audio_window(bool host_active, const proto::AudioStats& stats) override {
    control::handle_client_audio_window(host_active, stats);
  }
  // The viewer's AudioPlayback.
  void mute_host(bool host_active, std::uint64_t features, bool enabled) override {
    control::handle_audio_playback(host_active, features, enabled, s_->config.audio, s_->agent,
                                   *s_->audio->control, s_->control.agent_process_link);
  }
  bool has_pin_alerts() override { return static_cast<bool>(s_->pin_failures); }
  void note_pin_failure(bool locked, bool report, const session::IpAddress& peer) override {
    if (s_->pin_failures) s_->pin_failures(locked, report, peer);
  }

  // ---- DispatchServices the session services handle themselves ----
  bool ltr_enabled() override { return false; }
  std::uint64_t send_backlog() override { return 0; }
  std::uint64_t send_backlog_limit() override { return 0; }
  bool avc444() override { return false; }
  void park_recovery(const proto::agent_cmd::Recover&) override {}
  void flush_parked_agent_command() override {}
  void send_agent_command(const proto::AgentCommand&) override {}
  void request_aux_idr(MonoNs, bool, std::uint32_t) override {}
  void on_feedback_returned(MonoNs, const proto::CcFeedbackReport&, std::size_t) override {}
  void serve_nack(const proto::NackView&) override {}
  control::HandlerResult stream_resolution_gate(std::uint64_t, bool,
                                                const proto::StreamResolutionRequest&) override {
    return true;
  }
  control::HandlerResult display_switch_gate(std::uint64_t, bool,
                                             const proto::SwitchDisplay&) override {
    return true;
  }
  void video_playback(bool, bool, bool) override {}
  std::optional<IdentityRefusal> verify_client_identity(std::span<const std::uint8_t>) override {
    return std::nullopt;
  }

 private:
  static ForwardedResolution forwarded(const proto::ResolutionRequest& r) {
    return ForwardedResolution{r.id, r.mode, r.width, r.height, r.refresh_mhz};
  }
  // What the gates keep of a request goes into the forwarders' state: the viewer's features
  // and wish for answers, whether an agent is attached, and nothing in flight once the gates'
  // side has answered it (an agent that restarted or went away).
  static void take_gate_view(const control::DisplaySwitchForward& f, DisplaySwitchForward& d) {
    d.features = f.features;
    d.detached = f.detached;
    if (!f.in_flight) d.in_flight.reset();
  }
  static void take_gate_view(const control::ResolutionForward& f, ResolutionForward& d) {
    d.wants_state = d.wants_state || f.wants_state;
    d.detached = f.detached;
    if (!f.in_flight) d.in_flight.reset();
  }

  std::shared_ptr<MediaState> s_;
  transport::cc::FeedbackReport report_;  // kept, so that its lists keep their capacity
};

// Writes the frames' FrameMeta envelopes to the Control stream, in their order, until the
// outbox closes. `port_live` is cleared (on the port's strand) before the port goes.
runtime::Task<void> write_control_outbox(std::shared_ptr<ControlOutbox> outbox,
                                         session::ControlPort* port,
                                         std::shared_ptr<bool> port_live) {
  for (;;) {
    auto next = co_await outbox->async_receive();
    if (!next || !*port_live) co_return;
    if (auto sent = port->send_frame(kControlChannel, next->bytes.span()); !sent) {
      ZV_TRACE(kTarget, "FrameMeta не отправлен: control-канал закрыт",
               log::text("error", sent.error()));
      co_return;
    }
  }
}

// Opens channel 6 to the viewer, hands the shape sender its queue (the parked shape goes
// first) and writes the queued shape messages to the stream until the queue closes.
runtime::Task<void> write_cursor_channel(std::shared_ptr<MediaState> state,
                                         transport::TransportConnectionPtr connection) {
  auto channel =
      co_await transport::async_open_stream_channel(*connection, transport::Channel::CursorShape);
  if (!channel) {
    ZV_DEBUG("zv_host::service::cursor", "канал 6 не открыт — формы курсора не идут",
             log::display("error", channel.error()));
    co_return;
  }
  {
    auto lock = state->cursor->lock();
    state->cursor->open_channel(state->cursor_queue);
  }
  for (;;) {
    auto next = co_await state->cursor_queue->async_receive();
    if (!next) co_return;
    auto bytes =
        std::make_shared<const transport::quic::Bytes>(next->data(), next->data() + next->size());
    if (auto sent = transport::send_on_stream_channel(
            *channel, transport::ChannelMessage{transport::MessageKind::Stream, std::move(bytes)});
        !sent) {
      ZV_DEBUG("zv_host::service::cursor", "канал 6 закрыт — сообщение курсора отброшено",
               log::display("error", sent.error()));
      co_return;
    }
  }
}

// The viewer's Nacks that come as Repair-channel datagrams, until the connection ends.
runtime::Task<void> read_repair_datagrams(std::shared_ptr<MediaState> state,
                                          transport::DatagramChannel channel,
                                          std::unique_ptr<control::RepairQueue> queue) {
  control::RepairReceiver receiver(state->control.session_active, *state->pacing,
                                   state->settings.transport.nack, *queue);
  for (;;) {
    auto entry = co_await transport::async_recv_channel_datagram(channel);
    if (!entry) co_return;
    receiver.on_datagram(entry->payload, zv::mono_now_ns() / 1'000'000);
  }
}

// The session's clipboard streams go to its hub, and the file streams of its clipboard files
// jobs; other file streams go on to the file transfers.
class ClipStreamOwners final : public SessionStreamOwners {
 public:
  explicit ClipStreamOwners(std::shared_ptr<clip::ClipSession> s) : s_(std::move(s)) {}
  void clipboard_stream(SessionStreamPtr stream) override {
    std::lock_guard lock(s_->mu);
    clip::run_clip_stream(*s_, std::move(stream));
  }
  SessionStreamPtr claim_files_stream(SessionStreamPtr stream) override {
    std::lock_guard lock(s_->mu);
    return clip::spawn_clip_stream_task(*s_, std::move(stream));
  }
  void files_stream(SessionStreamPtr) override {}

 private:
  std::shared_ptr<clip::ClipSession> s_;
};

class LiveMediaRun final : public SessionMediaRun {
 public:
  LiveMediaRun(SessionMediaContext& ctx, std::shared_ptr<MediaState> state)
      : state_(std::move(state)),
        transport_counters_(ctx.connection.transport() ? ctx.connection.transport()->counters
                                                       : nullptr),
        parts_(state_),
        services_(state_->media(), parts_, parts_, *repair_queue(),
                  control::SessionServiceOptions{.nack_enabled = ctx.settings.transport.nack,
                                                 .client_key = ctx.client_key,
                                                 .platform_status = state_->platform_status.get(),
                                                 .clock = [] { return zv::mono_now_ns(); }}) {
    parts_.services = &services_;
    if (ctx.port) parts_.install_outgoing(std::make_shared<PortFrames>(*ctx.port, port_live_));
  }

  control::ChannelRepairQueue* repair_queue() {
    if (!repairs_)
      repairs_ = std::make_unique<control::ChannelRepairQueue>(
          state_->repairs, [cell = state_->cell] { cell->wake_slot().wake(); });
    return repairs_.get();
  }

  // Starts the pacing thread and the run's tasks; an error ends the session.
  std::expected<void, SessionError> start(SessionMediaContext& ctx,
                                          const SessionMediaProcess& process) {
    auto& s = *state_;
    auto link = SessionMediaLink::open(ctx.connection.transport(), s.session_clock);
    if (!link)
      return std::unexpected(SessionError{SessionError::Kind::Transport, link.error(), 0, {}});
    auto repair =
        transport::open_datagram_channel(*ctx.connection.transport(), transport::Channel::Repair);
    if (!repair)
      return std::unexpected(SessionError{SessionError::Kind::Transport, repair.error(), 0, {}});

    s.reporting->outbox = s.outbox;
    s.reporting->pending = std::make_shared<PendingFrameRecords>();

    PacingSetup setup;
    setup.agent_commands = s.agent_channel;
    setup.slices = process.slices;
    setup.repairs = s.repairs;
    setup.cc = s.cc;
    setup.link = std::move(*link);
    setup.video = s.cell;
    setup.metrics = s.metrics;
    setup.session_clock = s.session_clock;
    setup.media->audio = s.audio->channel;
    setup.media->audio_control = s.audio->control;
    setup.media->avc444 =
        std::shared_ptr<const std::atomic<bool>>(s.video_state, &s.video_state->avc444);
    // The thread sends while the control side says a session runs (activation sets it, the
    // end of the control stream withdraws it).
    setup.active = std::shared_ptr<std::atomic<bool>>(s.pacing, &s.pacing->session_running);
    setup.counters = s.counters;
    setup.repair_requests = s.pacing;  // the control side's repair-request counts
    setup.output_queue = process.output_queue;
    setup.queue_ms = s.settings.transport.pacer_queue_ms;
    setup.video_extra_delay_ms = s.settings.diag.video_extra_delay_ms;
    setup.gate_control = true;
    setup.fec_allowed = s.settings.video.fec;
    setup.reporting = s.reporting;
    setup.agent_progress = process.agent_progress;
    if (process.ltr_stats) {
      setup.ltr = std::make_shared<LtrRecordCell>();
      setup.ltr->source = process.ltr_stats;
    }
    setup.encoder_fps = s.config.fps;
    setup.clipboard = s.clip_slot;
    setup.files = s.files_transfer;
    if (s.settings.diag.bulk_duration_s != 0) {
      BulkTestState test;
      test.start_after_ms = std::uint64_t{s.settings.diag.bulk_start_after_s} * 1000;
      test.duration_s = s.settings.diag.bulk_duration_s;
      s.bulk.emplace(BulkTestRun{.state = test,
                                 .files = s.files_transfer,
                                 .stop_cause = setup.bulk_run,
                                 .max_bytes = s.settings.diag.bulk_max_bytes});
      setup.bulk_max_bytes = s.bulk->max_bytes;
      setup.bulk_stopped = test.stopped;
      setup.bulk_stop_notifier = std::make_shared<std::atomic<std::uint8_t>>(1);
      setup.bulk_test = test;
    }
    s.input.host_latency = process.host_latency;
    s.input.input_ticks = process.input_ticks;
    s.input.metrics = s.metrics;
    if (s.bulk) s.input.bulk = s.bulk->state;
    setup.events = s.sender_events;
    auto targets = setup.media;
    auto stop = setup.stop;
    auto active = setup.active;
    auto status = setup.status;

    SenderControl::Parts parts;
    parts.agent_commands = s.agent_channel;
    parts.slices = process.slices;
    parts.stop = stop;
    parts.active = active;
    parts.status = status;
    parts.counters = s.counters;
    // Every end switches the encoder's streaming off here: the control stream does it only
    // when the session ends through the state machine or the host user.
    parts.streaming_per_session = process.streaming_per_session;
    parts.pacing = spawn_pacing_thread(std::move(setup), process.tick_source);
    if (!parts.pacing.joinable())
      return std::unexpected(
          SessionError{SessionError::Kind::Io, std::nullopt, 0, "поток пейсинга не запустился"});
    s.sender.emplace(std::move(parts));

    // The clipboard hub, with what its streams and answers need.
    if (s.clip) {
      {
        std::lock_guard lock(s.clip->mu);
        auto& sh = *s.clip->shared;
        sh.control_tx = ctx.control_frames;
        s.clip->host_files.control_tx = ctx.control_frames;
        s.clip->host_files.stream_context =
            clip::HostFilesStreamContext{ctx.connection.transport(), s.files_transfer};
        auto connection = ctx.connection;
        sh.streams = clip::ClipStreamContext{
            ctx.connection.transport(), &ctx.scope, s.clip_slot,
            [connection](std::uint32_t code, std::string_view reason) mutable {
              connection.close(code, reason);
            }};
      }
      s.clip_hub = clip::spawn_clipboard_hub(s.clip);
      if (ctx.stream_owners) ctx.stream_owners->set(std::make_shared<ClipStreamOwners>(s.clip));
    }

    // The run's tasks hold what they use; they end with the outbox, the connection, or the
    // session's scope.
    if (ctx.port) (void)ctx.scope.spawn(write_control_outbox(s.outbox, ctx.port, port_live_));
    (void)ctx.scope.spawn(write_cursor_channel(state_, ctx.connection.transport()));
    if (s.bulk) (void)ctx.scope.spawn(run_bulk_test(*s.bulk, ctx.connection.transport(), active));
    (void)ctx.scope.spawn(input_window_task(s.input, ctx.connection.transport(), active));
    (void)ctx.scope.spawn(s.agent.forward_backlog());
    (void)ctx.scope.spawn(forward_encoder_targets(s.sender_events, std::move(targets),
                                                  s.video_ceiling_bps, s.agent_channel));
    (void)ctx.scope.spawn(
        read_repair_datagrams(state_, std::move(*repair),
                              std::make_unique<control::ChannelRepairQueue>(
                                  s.repairs, [cell = s.cell] { cell->wake_slot().wake(); })));
    return {};
  }

  control::ControlServices& services() override { return services_; }

  // The session's totals once the sender has stopped.
  SessionMediaReport report() const override {
    const auto& c = *state_->counters;
    SessionMediaReport r;
    r.datagrams = c.video_datagrams.get();
    r.bytes = c.video_bytes.get();
    r.frames = c.frames_sent.get();
    r.cursor = c.cursor_datagrams.get();
    r.idr_forced[static_cast<std::size_t>(ForcedIdrReason::Initial)] = c.idr_forced_initial.get();
    if (const auto& ltr = state_->reporting->ltr) {
      // The histogram holds parts per million of the median; the report is in thousandths.
      std::lock_guard lock(ltr->mu);
      const auto p = metrics::latency_hist_percentiles(ltr->size_ratio);
      r.recovery_size_ratio = {p.p50 / 1000, p.p95 / 1000, p.p99 / 1000, p.max / 1000, p.count};
    }
    return r;
  }

  ~LiveMediaRun() override { end_tasks(); }

  runtime::Task<void> stop() override {
    auto& s = *state_;
    // The run's tasks first, then the pacing thread (its join blocks: the blocking pool).
    end_tasks();
    if (s.clip) {
      {
        std::lock_guard lock(s.clip->mu);
        clip::stop_clip_session(*s.clip);
        s.clip->shared->control_tx.reset();
      }
      auto* hub = &s.clip_hub;
      co_await runtime::run_blocking([hub] { hub->reset(); });
    }
    // The session's file jobs learn of its end before the display is put back.
    if (s.files) s.files->end();
    parts_.restore_at_session_end();
    if (s.sender) {
      auto* sender = &*s.sender;
      co_await runtime::run_blocking([sender] { return sender->stop(); });
    }
    // The summaries in their order: congestion control, received datagrams, input windows
    // (each task ends at its next tick), the bulk test, the timestamp chain.
    log_congestion_summary();
    log_datagram_receive_summary();
    s.input.stop->store(true);
    auto input = co_await runtime::wait_at_most(kTaskEndLimit, s.input.output->async_receive());
    std::optional<InputWindowAccumulators> windows;
    if (input && *input) windows = std::move(**input);
    end_input_windows(windows, s.input);
    if (s.bulk) {
      s.bulk->stop->store(true);
      (void)co_await runtime::wait_at_most(kTaskEndLimit, s.bulk->finished->async_receive());
    }
    log_stitching_summary();
  }

 private:
  void end_tasks() {
    *port_live_ = false;
    state_->outbox->close();
    state_->repairs->close();
    state_->cursor_queue->close();
    state_->sender_events->close();
    state_->agent.close();
  }

  // "итог CC сессии", only when the controller has given statistics.
  void log_congestion_summary() const {
    std::optional<transport::cc::EstimatorSnapshot> snap;
    {
      auto& st = state_->cc.state();
      std::lock_guard lock(st.snapshot_mu);
      snap = st.snapshot;
    }
    if (!snap) return;
    const auto us = [](transport::cc::Duration d) {
      return static_cast<std::uint64_t>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
    };
    ZV_INFO(kTarget, "итог CC сессии", log::field("estimate_bps", snap->estimate_bps),
            log::field("rtt_us", us(snap->rtt)), log::field("jitter_us", us(snap->jitter)),
            log::field("queue_us", us(snap->queue)), log::field("loss", snap->loss),
            log::field("trend_ms", snap->trend_ms), log::field("threshold_ms", snap->threshold_ms),
            log::field("feedback", snap->feedback), log::field("decreases", snap->decreases));
  }

  // The datagrams of the viewer's channels that came but found no room or no reader.
  void log_datagram_receive_summary() const {
    std::uint64_t cursor = 0, audio = 0, video = 0;
    if (transport_counters_) {
      const auto& c = *transport_counters_;
      cursor = transport::read(c.channel(transport::Channel::CursorPosition).recv_dropped);
      audio = transport::read(c.channel(transport::Channel::Audio).recv_dropped);
      video = transport::read(c.channel(transport::Channel::Video).recv_dropped);
    }
    ZV_INFO(kTarget, "приём датаграмм: итог сессии (transport_recv_dropped_total)",
            log::field("cursor", cursor), log::field("audio", audio), log::field("video", video));
  }

  void log_stitching_summary() const {
    const auto& pending = state_->reporting->pending;
    if (!pending) return;
    const auto c = pending->snapshot();
    const std::uint64_t chains = c.chain_complete + c.chain_partial;
    ZV_INFO(kTarget, "итог сведения цепочки меток", log::field("merged", c.merged),
            log::field("unmatched", c.unmatched), log::field("orphan_reports", c.orphan_reports),
            log::field("chain_complete", c.chain_complete),
            log::field("chain_partial", c.chain_partial),
            log::field("chain_ratio", chains == 0 ? 0.0
                                                  : static_cast<double>(c.chain_complete) /
                                                        static_cast<double>(chains)),
            log::field("max_dev_us", c.max_dev_us), log::field("dev_violations", c.dev_violations),
            log::field("e2e_avg_us", c.e2e_count == 0 ? 0 : c.e2e_sum_us / c.e2e_count),
            log::field("e2e_max_us", c.e2e_max_us));
  }

  std::shared_ptr<MediaState> state_;
  // The connection's counters, not the connection: the run must not keep it open.
  std::shared_ptr<transport::TransportCounters> transport_counters_;
  LiveParts parts_;
  std::unique_ptr<control::ChannelRepairQueue> repairs_;
  control::SessionServices services_;
  std::shared_ptr<bool> port_live_ = std::make_shared<bool>(true);
};

}  // namespace

SessionMediaFactory session_media_factory(SessionMediaProcess process) {
  auto shared = std::make_shared<const SessionMediaProcess>(std::move(process));
  return [shared](SessionMediaContext& ctx)
             -> std::expected<std::unique_ptr<SessionMediaRun>, SessionError> {
    if (!shared->slices)
      return std::unexpected(
          SessionError{SessionError::Kind::Io, std::nullopt, 0, "нет канала слайсов энкодера"});
    auto state = std::make_shared<MediaState>(ctx, *shared);
    state->clip = std::make_shared<clip::ClipSession>(
        shared->clip_link ? shared->clip_link : clip::process_clip_link(),
        static_cast<std::uint8_t>(ctx.settings.clipboard.direction));
    state->output = ctx.port ? std::unique_ptr<control::ControlOutput>(
                                   std::make_unique<control::PortOutput>(*ctx.port))
                             : std::make_unique<ClosedOutput>();
    ctx.control.agent_process_link = shared->streaming_per_session;
    // What the agent announced before this session: its parameter sets and pointer shape.
    if (ctx.slots) {
      std::lock_guard lock(ctx.slots->mutex);
      if (ctx.slots->header)
        state->video.header.with(
            [&](auto& h) { h = control::StoredHeader::from(*ctx.slots->header); });
      if (ctx.slots->cursor)
        state->video.captured_shape.with([&](auto& c) { c = *ctx.slots->cursor; });
    }
    if (ctx.relay_path && ctx.connection.transport()) {
      // The pacing loop's path checks read the socket's send epoch and target; attached before
      // the candidates' exchange can switch the path.
      state->cc.attach_path(std::make_shared<SessionPath>(ctx.relay_path->state()));
      // The relayed session's candidates: ours from the leg socket's port, the viewer's
      // through the Control stream; the path task the exchange starts runs on its own strand.
      auto sources = transport::path::system_exchange_sources(ctx.connection.transport()->quic,
                                                              ctx.relay_session_id);
      const runtime::Executor ex = ctx.scope.strand().get_inner_executor();
      sources.start_path_task = [ex](const std::shared_ptr<transport::path::RelayState>& st) {
        transport::path::start_path_task(ex, st);
        return true;
      };
      sources.control = [out = state.get()](const proto::PathCandidates& c) {
        return out->output->send(proto::ControlMessage{c});
      };
      std::uint16_t port = 0;
      if (auto local = ctx.relay_path->local_address())
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&*local)->sin_port);
      state->candidates.emplace(ctx.relay_path->state(), std::move(sources), port);
      // The mapping the accept loop asked for this socket's port gives our mapped candidate.
      if (ctx.port_mapping) state->candidates->set_port_mapping(ctx.port_mapping);
    }
    auto run = std::make_unique<LiveMediaRun>(ctx, state);
    if (auto started = run->start(ctx, *shared); !started)
      return std::unexpected(std::move(started.error()));
    ZV_DEBUG(kTarget, "видеоотправитель сессии запущен", log::field("session_id", ctx.session_id));
    return run;
  };
}

}  // namespace zv::host::service
