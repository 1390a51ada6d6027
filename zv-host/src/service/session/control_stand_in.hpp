#pragma once
// The session's control-stream services while the media side is not built yet: the video
// sender and pacing (the service video sender), the clipboard hub and file jobs, display
// switching, audio and network paths all answer "nothing here". A session still runs its whole
// handshake, becomes active, ends on the viewer's Bye or the host user's disconnect, and
// its state flags, the registry's activation and the agent's commands are real. Each call
// that stands in for a later part says so once at debug level.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "service/control/stream_core.hpp"
#include "service/session/config_watch.hpp"
#include "service/session/session_media_seam.hpp"

namespace zv::host::service {

class VideoSenderControlStandIn final : public control::ControlServices {
 public:
  struct Hooks {
    control::ControlSession* session = nullptr;
    // Called once, when the session becomes active (the registry's activation).
    std::function<void()> activated;
    // Where agent commands go (none: dropped).
    std::shared_ptr<AgentCommandChannel> agent_commands;
    // Where wrong PINs are reported (none: not reported).
    PinFailureSink pin_failures;
    // The session's file jobs, activated with the session (none: no file jobs).
    std::shared_ptr<SessionFiles> files;
    app::ClipboardDirection files_direction = app::ClipboardDirection::Off;
  };
  explicit VideoSenderControlStandIn(Hooks hooks) : hooks_(std::move(hooks)) {}

  // ---- dispatcher services ----
  void filter_clock_probe(std::uint64_t, std::uint64_t, std::uint64_t, control::MonoNs) override {}
  control::FrameReportResult frame_report(const proto::FrameReport&) override {
    return control::FrameReportResult::Kept;
  }
  bool ltr_enabled() override { return false; }
  std::uint64_t send_backlog() override { return 0; }
  std::uint64_t send_backlog_limit() override { return 0; }
  bool avc444() override { return false; }
  void park_recovery(const proto::agent_cmd::Recover&) override { stand_in("park_recovery"); }
  void flush_parked_agent_command() override {}
  void send_agent_command(const proto::AgentCommand& command) override;
  void request_aux_idr(control::MonoNs, bool, std::uint32_t) override {
    stand_in("request_aux_idr");
  }
  void on_feedback_returned(control::MonoNs, const proto::CcFeedbackReport&, std::size_t) override {
    stand_in("on_feedback_returned");
  }
  std::uint32_t estimate_bps() override { return 0; }
  void serve_nack(const proto::NackView&) override { stand_in("serve_nack"); }
  bool cursor_evicted_by_viewer(std::uint32_t) override { return false; }
  void cursor_shape_request(std::span<const std::uint64_t>) override {
    stand_in("cursor_shape_request");
  }
  bool handle_path_candidates(std::uint64_t, const proto::PathCandidates&) override {
    stand_in("handle_path_candidates");
    return false;
  }
  void send_path_candidates(std::uint64_t) override {}
  bool finish_clip_files_job(const proto::FileJobDone&) override { return false; }
  bool take_clip_files_job(const proto::FileCancel&) override { return false; }
  bool start_file_job(bool host_active, const proto::ControlMessage& message) override;
  control::HandlerResult handle_client_clip_message(bool, const proto::ControlMessage&) override {
    return false;
  }
  control::HandlerResult stream_resolution_gate(std::uint64_t, bool,
                                                const proto::StreamResolutionRequest&) override {
    stand_in("stream_resolution_gate");
    return true;
  }
  control::HandlerResult display_switch_gate(std::uint64_t, bool,
                                             const proto::SwitchDisplay&) override {
    stand_in("display_switch_gate");
    return true;
  }
  void audio_window(bool, const proto::AudioStats&) override {}
  void mute_host(bool, std::uint64_t, bool) override { stand_in("mute_host"); }
  void video_playback(bool, bool, bool) override { stand_in("video_playback"); }
  std::optional<IdentityRefusal> verify_client_identity(std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
  bool has_pin_alerts() override { return static_cast<bool>(hooks_.pin_failures); }
  void note_pin_failure(bool locked, bool report, const session::IpAddress& peer) override {
    if (hooks_.pin_failures) hooks_.pin_failures(locked, report, peer);
  }

  // ---- control-stream task services ----
  proto::DisplayList display_table_snapshot() override { return {}; }
  void publish_control_sender() override {}
  std::optional<control::ControlOutcome> activate(control::ActivationContext& context) override;
  void send_platform_status() override {}
  void send_display_list(std::uint64_t, std::uint32_t&) override {}
  std::optional<control::ControlOutcome> check_stream_codec() override { return std::nullopt; }
  control::ControlOutcome close_for_encoder_unavailable(std::string detail,
                                                        session::SessionState) override {
    return control::outcome::Closed{51, std::move(detail)};
  }
  void tick_idr_windows(control::MonoNs) override {}
  AgentEventResult handle_agent_event(const control::AgentNotice&, control::MonoNs) override {
    return {};
  }
  std::uint64_t pacing_frame_counter() override { return 0; }
  bool agent_absent() override { return false; }
  std::optional<std::uint8_t> stored_header_codec() override { return std::nullopt; }
  std::uint8_t session_codec() override { return 0; }
  void send_set_streaming(bool) override { stand_in("send_set_streaming"); }
  void withdraw_pacing() override {}

 private:
  void stand_in(const char* call);

  Hooks hooks_;
  std::mutex mutex_;
  std::set<std::string> said_;
};

// The session's media run while none is given: the stand-in's services, nothing to stop.
std::unique_ptr<SessionMediaRun> stand_in_media_run(SessionMediaContext& context);

}  // namespace zv::host::service
