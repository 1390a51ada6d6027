#pragma once
// The dispatcher of the messages framed on a viewer's Control stream. It closes a session
// whose viewer sends anything but handshake messages before the session is active, feeds the
// handshake to the session state machine, handles the hot-path feedback (frame reports,
// congestion feedback, IDR and recovery requests, clock probes) and hands every other control
// message to the session service that owns it. It writes nothing to the viewer itself:
// answers leave through the state machine's actions or the services.
//
// The dispatcher never waits. An AuthResponse of a session with a PIN makes `dispatch`
// return Pending with the PIN check to run; the caller runs it (on the blocking pool) and
// passes its delay to `finish_pin_check`, reading no further message meanwhile:
//
//   auto r = dispatcher.dispatch(message, now_ns());
//   while (std::holds_alternative<dispatch::Pending>(r)) {
//     auto delay = co_await verify_pin_blocking(dispatcher.pending_pin_check(), services);
//     r = dispatcher.finish_pin_check(delay, now_ns());
//   }
//
// Feedback that arrives for every frame is handled without allocation unless a log record is
// enabled.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "service/control/pin_check.hpp"
#include "service/control/services.hpp"
#include "service/control/session.hpp"
#include "zv/proto/hotpath/messages.hpp"
#include "zv/session/control_port.hpp"
#include "zv/session/fsm.hpp"

namespace zv::host::service::control {

// Close code of every refusal the dispatcher makes itself.
inline constexpr std::uint32_t kCloseFlowViolation = 22;
// Shape ids one CursorShapeRequest may ask for.
inline constexpr std::size_t kMaxCursorShapeIds = 8;
// The control messages that pass before the session is active, as bits over msg_type 0 to 22:
// Hello, Capabilities, AuthResponse, SessionConfigRequest, Error and Bye.
inline constexpr std::uint32_t kPreAuthMsgMask = 0x180AA;
inline constexpr std::uint16_t kPathCandidatesType = 22;

// A state-machine event the control-stream task steps at its due instant (the answer to a
// wrong PIN, held back by the limiter's delay).
struct DelayedEvent {
  MonoNs due_ns = 0;
  session::SessionEvent event;
};

namespace dispatch {
// The call waits for the PIN check.
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
// The message is done; `keep_reading` is false only after a Bye the state machine took.
struct Handled {
  bool keep_reading = true;
  friend bool operator==(const Handled&, const Handled&) = default;
};
// Delivering the state machine's actions failed: the session ends.
struct MachineEnd {
  session::OutputFailure failure;
  friend bool operator==(const MachineEnd&, const MachineEnd&) = default;
};
// Close the session with this application close code and reason.
struct Close {
  std::uint32_t code = 0;
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace dispatch

using DispatchOutcome =
    std::variant<dispatch::Pending, dispatch::Handled, dispatch::MachineEnd, dispatch::Close>;

struct DispatcherOptions {
  // VideoPlayback is skipped (a test host that must keep streaming).
  bool skip_video_playback = false;

  // ZV_TEST_HOST_NO_VIDEO_PLAYBACK set, to any value, sets skip_video_playback.
  static DispatcherOptions from_environment();
};
inline constexpr const char* kNoVideoPlaybackVariable = "ZV_TEST_HOST_NO_VIDEO_PLAYBACK";

class ControlDispatcher {
 public:
  ControlDispatcher(ControlSession& session, DispatchServices& services, session::ControlPort& port,
                    session::SessionFsm& fsm, std::optional<DelayedEvent>& delayed,
                    DispatcherOptions options = {});

  DispatchOutcome dispatch(const proto::HotpathMessage& message, MonoNs now_ns);

  // While the last dispatch is Pending: the check to run.
  bool pin_check_pending() const noexcept { return job_.has_value(); }
  PinCheckJob& pending_pin_check() { return *job_; }
  // Ends the pending call with the check's delay: zero steps the response at once, a
  // non-zero delay holds it in the delayed-event slot until now + delay.
  DispatchOutcome finish_pin_check(session::Duration delay, MonoNs now_ns);

 private:
  DispatchOutcome hot_path(const proto::HotpathMessage& message, MonoNs now_ns);
  DispatchOutcome control(const proto::hotpath::Control& envelope, MonoNs now_ns);
  DispatchOutcome other_control(MonoNs now_ns);
  DispatchOutcome step_machine(MonoNs now_ns);
  DispatchOutcome deliver(session::SessionEvent event);
  void idr_request(const proto::IdrRequest& request, MonoNs now_ns);
  void cc_feedback(const proto::CcFeedbackView& view, MonoNs now_ns);
  DispatchOutcome end_call(DispatchOutcome outcome);

  bool host_active() const noexcept;
  std::uint64_t features() const noexcept;
  bool queue_blocked();

  ControlSession& session_;
  DispatchServices& services_;
  session::ControlPort& port_;
  session::SessionFsm& fsm_;
  std::optional<DelayedEvent>& delayed_;
  DispatcherOptions options_;

  // The decoded message of the running call, and whether it is a Bye.
  std::optional<proto::ControlMessage> held_;
  bool bye_seen_ = false;
  std::optional<PinCheckJob> job_;
  // Decoded congestion feedback, reused so that its lists keep their capacity.
  proto::CcFeedbackReport feedback_;
};

// Whether the message may pass while the session is not active yet.
bool passes_pre_auth_guard(const proto::HotpathMessage& message,
                           session::SessionState state) noexcept;

}  // namespace zv::host::service::control
