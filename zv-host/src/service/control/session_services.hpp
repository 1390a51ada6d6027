#pragma once
// The control stream's services of one session over its real handlers: activation, codec
// agreement, agent events, keyframe windows and outage recovery, the NACK service, playback
// and status messages, the request gates and the identity check. What belongs to other
// services of the session (metrics, pointer shapes, paths, clipboard, files, audio, the
// rate controller, the registry) is handed on through `SessionParts` and the `others`
// dispatcher services.

#include <functional>
#include <optional>

#include "service/control/activation.hpp"
#include "service/control/agent_events.hpp"
#include "service/control/keyframes.hpp"
#include "service/control/nack.hpp"
#include "service/control/playback.hpp"
#include "service/control/request_gates.hpp"
#include "service/control/session_start.hpp"
#include "service/control/stream_core.hpp"

namespace zv::host::service::control {

// The other services of the session that the handlers call.
class SessionParts : public ActivationHooks, public AgentEventPorts, public RequestForwarders {
 public:
  // Gives the control-frame sender to the clipboard, the file transfer and the display
  // services.
  virtual void publish_control_sender() = 0;
  // The session's rate controller: one feedback report, and its estimate.
  virtual FeedbackStep cc_feedback_step(MonoNs now_ns, const proto::CcFeedbackReport& report,
                                        std::size_t lost) = 0;
  virtual std::uint32_t estimate_bps() = 0;
  // The pacing thread's count of frames sent.
  virtual std::uint64_t frames_sent() = 0;
};

struct SessionServiceOptions {
  bool nack_enabled = true;  // [transport] nack
  std::optional<identity::SpkiFingerprint> client_key;
  PlatformStatusFeed* platform_status = nullptr;  // none in modes without one
  // The process clock, for the NACK warnings' pace.
  std::function<MonoNs()> clock;
};

class SessionServices final : public ControlServices {
 public:
  SessionServices(SessionMedia media, SessionParts& parts, DispatchServices& others,
                  RepairQueue& repairs, SessionServiceOptions options);

  // ---- the task's ----
  proto::DisplayList display_table_snapshot() override;
  void publish_control_sender() override { parts_.publish_control_sender(); }
  std::optional<ControlOutcome> activate(ActivationContext& context) override;
  void send_platform_status() override;
  void send_display_list(std::uint64_t features, std::uint32_t& generation) override;
  std::optional<ControlOutcome> check_stream_codec() override;
  ControlOutcome close_for_encoder_unavailable(std::string detail,
                                               session::SessionState state) override;
  void tick_idr_windows(MonoNs now_ns) override;
  AgentEventResult handle_agent_event(const AgentNotice& notice, MonoNs now_ns) override;
  std::uint64_t pacing_frame_counter() override { return parts_.frames_sent(); }
  bool agent_absent() override { return media_.video.agent_absent.load(); }
  std::optional<std::uint8_t> stored_header_codec() override;
  std::uint8_t session_codec() override { return media_.video.session_codec.load(); }
  void send_set_streaming(bool on) override;
  void withdraw_pacing() override { media_.pacing.withdraw(); }

  // ---- the dispatcher's, handled here ----
  bool ltr_enabled() override;
  std::uint64_t send_backlog() override { return media_.pacing.backlog.load(); }
  std::uint64_t send_backlog_limit() override { return media_.pacing.backlog_limit.load(); }
  bool avc444() override { return media_.video.avc444.load(); }
  void park_recovery(const proto::agent_cmd::Recover& recover) override;
  void flush_parked_agent_command() override;
  void send_agent_command(const proto::AgentCommand& command) override;
  void request_aux_idr(MonoNs now_ns, bool queue_blocked,
                       std::uint32_t last_good_frame_id) override;
  void on_feedback_returned(MonoNs now_ns, const proto::CcFeedbackReport& report,
                            std::size_t lost) override;
  std::uint32_t estimate_bps() override { return parts_.estimate_bps(); }
  void serve_nack(const proto::NackView& nack) override;
  HandlerResult stream_resolution_gate(std::uint64_t features, bool host_active,
                                       const proto::StreamResolutionRequest& request) override;
  HandlerResult display_switch_gate(std::uint64_t features, bool host_active,
                                    const proto::SwitchDisplay& request) override;
  void video_playback(bool host_active, bool enabled, bool decoder_kept) override;
  std::optional<IdentityRefusal> verify_client_identity(
      std::span<const std::uint8_t> device_id) override;

  // ---- the dispatcher's, handed on ----
  void filter_clock_probe(std::uint64_t t1_ns, std::uint64_t t2_ns, std::uint64_t t3_ns,
                          MonoNs now_ns) override {
    others_.filter_clock_probe(t1_ns, t2_ns, t3_ns, now_ns);
  }
  FrameReportResult frame_report(const proto::FrameReport& report) override {
    return others_.frame_report(report);
  }
  bool cursor_evicted_by_viewer(std::uint32_t shape_id_lo) override {
    return others_.cursor_evicted_by_viewer(shape_id_lo);
  }
  void cursor_shape_request(std::span<const std::uint64_t> ids) override {
    others_.cursor_shape_request(ids);
  }
  bool handle_path_candidates(std::uint64_t features,
                              const proto::PathCandidates& candidates) override {
    return others_.handle_path_candidates(features, candidates);
  }
  void send_path_candidates(std::uint64_t features) override {
    others_.send_path_candidates(features);
  }
  bool finish_clip_files_job(const proto::FileJobDone& done) override {
    return others_.finish_clip_files_job(done);
  }
  bool take_clip_files_job(const proto::FileCancel& cancel) override {
    return others_.take_clip_files_job(cancel);
  }
  bool start_file_job(bool host_active, const proto::ControlMessage& message) override {
    return others_.start_file_job(host_active, message);
  }
  HandlerResult handle_client_clip_message(bool host_active,
                                           const proto::ControlMessage& message) override {
    return others_.handle_client_clip_message(host_active, message);
  }
  void audio_window(bool host_active, const proto::AudioStats& stats) override {
    others_.audio_window(host_active, stats);
  }
  void mute_host(bool host_active, std::uint64_t features, bool enabled) override {
    others_.mute_host(host_active, features, enabled);
  }
  bool has_pin_alerts() override { return others_.has_pin_alerts(); }
  void note_pin_failure(bool locked, bool preauth, const session::IpAddress& client) override {
    others_.note_pin_failure(locked, preauth, client);
  }

  const NegotiatedVideo& negotiated() const noexcept { return negotiated_; }

 private:
  SessionMedia media_;
  SessionParts& parts_;
  DispatchServices& others_;
  RepairQueue& repairs_;
  SessionServiceOptions options_;
  NegotiatedVideo negotiated_;
  std::optional<std::uint64_t> platform_stamp_;
};

}  // namespace zv::host::service::control
