#pragma once
// The session services the control stream calls: what the dispatcher hands viewer messages
// to (`DispatchServices`) and what the control-stream task drives besides (`ControlServices`).
// The session handler implements them over the session's real parts (the agent link, the
// pacing state, the cursor, clipboard, file, audio and path services, the metrics hub); the
// tests use recorders. Every call is made on the session's control-stream task, one at a time;
// none may wait for the agent.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "service/control/session.hpp"
#include "zv/proto/control.hpp"
#include "zv/proto/hotpath/messages.hpp"
#include "zv/proto/records/agent.hpp"
#include "zv/session/ip_address.hpp"

namespace zv::host::service::control {

// A handler's verdict on a message under its rules: accepted (with whether it took the
// message) or refused with a reason text, which closes the session with code 22.
using HandlerResult = std::expected<bool, std::string>;

// What became of a frame report.
enum class FrameReportResult : std::uint8_t {
  Kept,      // the frame is not complete yet, or its record went into the metrics ring
  RingFull,  // the frame's record was complete but the metrics ring refused it
};

class DispatchServices {
 public:
  virtual ~DispatchServices() = default;

  // ---- clock probes and frame reports (metrics hub, frame stitching) ----
  virtual void filter_clock_probe(std::uint64_t t1_ns, std::uint64_t t2_ns, std::uint64_t t3_ns,
                                  MonoNs now_ns) = 0;
  virtual FrameReportResult frame_report(const proto::FrameReport& report) = 0;

  // ---- pacing state ----
  // Recovery by long-term references is on.
  virtual bool ltr_enabled() = 0;
  // The video send queue's backlog and its limit (0: no limit).
  virtual std::uint64_t send_backlog() = 0;
  virtual std::uint64_t send_backlog_limit() = 0;
  // The session streams 4:4:4 as a main and an auxiliary picture.
  virtual bool avc444() = 0;
  // Parks a recovery request (a newer one replaces an older one) for
  // flush_parked_agent_command.
  virtual void park_recovery(const proto::agent_cmd::Recover& recover) = 0;
  // Offers the parked command to the agent when the send queue is not blocked.
  virtual void flush_parked_agent_command() = 0;

  // ---- agent ----
  // Sends a command on the agent command channel; a closed channel drops it.
  virtual void send_agent_command(const proto::AgentCommand& command) = 0;
  // The viewer asks for an IDR of the auxiliary stream (its own window).
  virtual void request_aux_idr(MonoNs now_ns, bool queue_blocked,
                               std::uint32_t last_good_frame_id) = 0;

  // ---- congestion feedback ----
  // A plausible report: the rate controller, SetRtt and the outage return.
  virtual void on_feedback_returned(MonoNs now_ns, const proto::CcFeedbackReport& report,
                                    std::size_t lost) = 0;
  // The rate controller's current estimate, for the trace line.
  virtual std::uint32_t estimate_bps() = 0;
  virtual void serve_nack(const proto::NackView& nack) = 0;

  // ---- pointer shapes ----
  // The viewer dropped the shape with this key's low 32 bits: removes it from the shape
  // cache; true when the cache held it.
  virtual bool cursor_evicted_by_viewer(std::uint32_t shape_id_lo) = 0;
  virtual void cursor_shape_request(std::span<const std::uint64_t> ids) = 0;

  // ---- network paths ----
  // False when the session does not exchange direct paths.
  virtual bool handle_path_candidates(std::uint64_t features,
                                      const proto::PathCandidates& candidates) = 0;
  // Sends the path manager's candidates when it has some due.
  virtual void send_path_candidates(std::uint64_t features) = 0;

  // ---- clipboard and file transfer ----
  // Ends the clipboard's files job with this id; true when the clipboard knew it.
  virtual bool finish_clip_files_job(const proto::FileJobDone& done) = 0;
  // Drops the clipboard's files job with this id; true when it had it.
  virtual bool take_clip_files_job(const proto::FileCancel& cancel) = 0;
  // True when the message is one of the file-transfer session's.
  virtual bool start_file_job(bool host_active, const proto::ControlMessage& message) = 0;
  virtual HandlerResult handle_client_clip_message(bool host_active,
                                                   const proto::ControlMessage& message) = 0;

  // ---- display switch and stream resolution ----
  virtual HandlerResult stream_resolution_gate(std::uint64_t features, bool host_active,
                                               const proto::StreamResolutionRequest& request) = 0;
  virtual HandlerResult display_switch_gate(std::uint64_t features, bool host_active,
                                            const proto::SwitchDisplay& request) = 0;

  // ---- audio and video playback ----
  virtual void audio_window(bool host_active, const proto::AudioStats& stats) = 0;
  virtual void mute_host(bool host_active, std::uint64_t features, bool enabled) = 0;
  virtual void video_playback(bool host_active, bool enabled, bool decoder_kept) = 0;

  // ---- identity and PIN alerts ----
  // The Hello's device id against the key the viewer presented in TLS: a close code and
  // reason when they do not belong together.
  struct IdentityRefusal {
    std::uint32_t code = 0;
    std::string reason;
  };
  virtual std::optional<IdentityRefusal> verify_client_identity(
      std::span<const std::uint8_t> device_id) = 0;
  // Whether failed PIN attempts are reported to the local control pipe (service mode).
  virtual bool has_pin_alerts() = 0;
  // One failed attempt for the control pipe's PIN-guessing alerts.
  virtual void note_pin_failure(bool locked, bool preauth, const session::IpAddress& client) = 0;
};

}  // namespace zv::host::service::control
