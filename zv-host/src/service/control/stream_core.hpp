#pragma once
// The control-stream task of one viewer session, as a core that does no I/O and reads no
// clock: the task (stream_task.hpp) waits for the first of its six branches (the 100 ms tick,
// the held-back state-machine event, the IDR window's deadline, a chunk of the Control stream,
// an agent notice, the host user's disconnect) and calls the branch's action here with the
// time. The core owns the session's state machine, the receive buffer and the dispatcher, and
// ends the session when the run deadline passes, the agent stops, the host user disconnects
// the viewer or the viewer floods the stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipc/msg.hpp"
#include "service/control/dispatcher.hpp"
#include "service/control/pin_check.hpp"
#include "service/control/reader.hpp"
#include "service/control/services.hpp"
#include "service/control/session.hpp"
#include "zv/base/shared_bytes.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/session/control_port.hpp"
#include "zv/session/fsm.hpp"

namespace zv::host::service::control {

// The agent's events as the session's agent link delivers them.
using AgentNotice = ipc::AgentEvent;
using AgentNotices = runtime::Channel<AgentNotice>;

inline constexpr std::chrono::milliseconds kControlTick{100};
inline constexpr std::size_t kReceiveBufferInitial = 4096;
// Unparsed Control-stream bytes a viewer may leave before and after activation.
inline constexpr std::size_t kControlBufferLimit = 8192;
inline constexpr std::size_t kActiveControlBufferLimit = 262144;
inline constexpr MonoNs kHeaderWaitNs = 5'000'000'000;
inline constexpr MonoNs kParameterSetWaitNs = 10'000'000'000;
// EncoderUnavailable reports without video progress that end the session.
inline constexpr std::uint32_t kEncoderUnavailableRepeats = 3;
inline constexpr std::uint32_t kCloseDisconnectedByHost = 67;

// A state machine the task creates, from the host's settings.
struct NewMachine {
  session::SessionSettings settings;
  std::uint32_t bitrate_ceiling_bps = 0;  // 0: the default 20,000,000
  std::uint32_t video_fps = 0;            // the session's video state, when it has one
  std::uint32_t configured_fps = 0;       // 0: the default 60
  std::uint32_t clipboard_direction = 0;  // 0: off; bit 0: host-bound traffic
  std::uint32_t file_direction = 0;
};

// A state machine that pre-authentication created, with the event it held back and the bytes
// it received but did not parse.
struct HandedOverMachine {
  session::SessionFsm fsm;
  session::SessionEvent held_back;
  std::vector<std::uint8_t> unparsed;
};

struct ControlStart {
  std::variant<NewMachine, HandedOverMachine> machine;
  std::shared_ptr<session::ControlInbound> bytes;
  std::shared_ptr<AgentNotices> notices;
  std::shared_ptr<session::DisconnectSignal> disconnect;
  // `--seconds`: the session ends this long after the task started.
  std::optional<std::chrono::nanoseconds> run_deadline;
  DispatcherOptions dispatch = DispatcherOptions::from_environment();
  PinCheckBody pin_check = &check_pin_job;
};

// What activation reads and sets of the task.
struct ActivationContext {
  const session::SessionFsm& fsm;
  MonoNs now_ns;
  std::uint64_t features;
  std::optional<MonoNs>& header_wait_start;
  std::optional<MonoNs>& parameter_set_wait_start;
};

// What the control-stream task drives besides the dispatcher's services.
class ControlServices : public DispatchServices {
 public:
  // ---- start ----
  // A copy of the display table for the state machine.
  virtual proto::DisplayList display_table_snapshot() = 0;
  // Gives the task's control-frame sender to the clipboard, the file transfer and the two
  // display services.
  virtual void publish_control_sender() = 0;

  // ---- activation and the status messages ----
  // Runs once, when the state machine first becomes active: the video profile, the agent's
  // commands, the pacing start. An outcome ends the session.
  virtual std::optional<ControlOutcome> activate(ActivationContext& context) = 0;
  virtual void send_platform_status() = 0;
  // Sends the display list when the table is newer than `generation`, and remembers it.
  virtual void send_display_list(std::uint64_t features, std::uint32_t& generation) = 0;

  // ---- codec agreement and keyframes ----
  // An outcome ends the session (a stream the viewer cannot decode, no encoder).
  virtual std::optional<ControlOutcome> check_stream_codec() = 0;
  // `state`: the machine's state, which decides whether the viewer may learn the detail.
  virtual ControlOutcome close_for_encoder_unavailable(std::string detail,
                                                       session::SessionState state) = 0;
  virtual void tick_idr_windows(MonoNs now_ns) = 0;

  // ---- agent events ----
  struct AgentEventResult {
    bool codec_switch_sent = false;
  };
  virtual AgentEventResult handle_agent_event(const AgentNotice& notice, MonoNs now_ns) = 0;
  // The pacing thread's count of frames sent.
  virtual std::uint64_t pacing_frame_counter() = 0;
  // No agent is attached to the session's video.
  virtual bool agent_absent() = 0;
  // The codec (1 H.264, 2 HEVC) of the stored sequence header; none without one.
  virtual std::optional<std::uint8_t> stored_header_codec() = 0;
  // The session codec: 0 none, 1 H.264, 2 HEVC.
  virtual std::uint8_t session_codec() = 0;

  // ---- end ----
  virtual void send_set_streaming(bool on) = 0;
  // Withdraws the pacing thread's activation and wakes it when it is parked.
  virtual void withdraw_pacing() = 0;
};

// A branch action's result: go on (read::Continue), run the PIN check and resume, or end.
using StreamStep = std::variant<read::Continue, read::NeedPin, ControlOutcome>;

class ControlStreamCore {
 public:
  ControlStreamCore(ControlSession& session, ControlServices& services, session::ControlPort& port,
                    ControlStart start);
  ControlStreamCore(const ControlStreamCore&) = delete;
  ControlStreamCore& operator=(const ControlStreamCore&) = delete;

  // The start steps: the machine created (or adopted) and stepped, the held-back bytes read.
  StreamStep start(MonoNs now_ns);

  // The ends checked before every wait: the agent stopped, the run deadline passed.
  std::optional<ControlOutcome> check_ends(MonoNs now_ns);
  // When the held-back event is due; none while the slot is empty.
  std::optional<MonoNs> delayed_due() const;
  // The earlier deadline of the two IDR windows; none without one.
  std::optional<MonoNs> idr_deadline() const;

  StreamStep on_tick(MonoNs now_ns);
  StreamStep on_delayed(MonoNs now_ns);
  StreamStep on_idr_deadline(MonoNs now_ns);
  StreamStep on_bytes(const SharedBytes& chunk, MonoNs now_ns);
  StreamStep on_bytes_closed(MonoNs now_ns);
  StreamStep on_notice(const AgentNotice& notice, MonoNs now_ns);
  StreamStep on_disconnect(MonoNs now_ns);

  // After NeedPin: the check to run, then its delay.
  PinCheckJob& pending_pin_check();
  const PinCheckBody& pin_check_body() const noexcept { return pin_check_; }
  StreamStep resume_pin(session::Duration delay, MonoNs now_ns);

  // After every action that did not end the task: activation once the machine is active,
  // the end once it is closed, the display list when one is pending.
  std::optional<ControlOutcome> after_action(MonoNs now_ns);

  const session::SessionFsm& fsm() const { return *fsm_; }
  const std::vector<std::uint8_t>& buffer() const noexcept { return buffer_; }
  bool activated() const noexcept { return activated_; }
  std::optional<MonoNs>& header_wait_start() noexcept { return header_wait_start_; }
  std::optional<MonoNs>& parameter_set_wait_start() noexcept { return parameter_set_wait_start_; }

  // The task's receivers and its run deadline, for the waits.
  ControlStart& receivers() noexcept { return start_; }

 private:
  StreamStep parse(MonoNs now_ns);
  StreamStep from_read(ReadStep step);
  std::optional<ControlOutcome> deliver(session::SessionEvent event);
  void path_candidates_if_due();
  ControlOutcome end(ControlOutcome outcome);
  std::uint64_t features() const;

  ControlSession& session_;
  ControlServices& services_;
  session::ControlPort& port_;
  ControlStart start_;
  PinCheckBody pin_check_;

  std::optional<session::SessionFsm> fsm_;
  std::vector<std::uint8_t> buffer_;
  std::optional<DelayedEvent> delayed_;
  std::optional<ControlDispatcher> dispatcher_;
  std::optional<ControlReader> reader_;

  MonoNs started_ns_ = 0;
  bool activated_ = false;
  bool display_list_pending_ = false;
  std::uint32_t display_list_generation_ = 0;

  // EncoderUnavailable reports: whether one was seen, the pacing thread's frame count at the
  // last one, and how many came without video progress.
  bool unavailable_seen_ = false;
  std::uint64_t unavailable_frames_ = 0;
  std::uint32_t unavailable_count_ = 0;

  std::optional<MonoNs> header_wait_start_;
  std::optional<MonoNs> parameter_set_wait_start_;
};

}  // namespace zv::host::service::control
