#pragma once
// The per-session record shared by the control-stream task, its dispatcher and the other
// session services, and the task's result.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "service/control/cc_feedback.hpp"
#include "service/control/idr_window.hpp"
#include "zv/session/control_port.hpp"
#include "zv/session/epoch.hpp"
#include "zv/session/pin.hpp"

namespace zv::host::service::control {

// A value behind its own short lock: taken for one read or write, never while another such
// lock is held, and released before logging or sending.
template <class T>
class Guarded {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// What the session's control stream shares. The flags are read and written without a lock
// (the pacing thread reads some of them); everything else sits behind its own lock.
struct ControlSession {
  // Set at activation, cleared when the task ends ("authenticated" in logs): the guard of
  // the dispatcher lets only handshake messages through while it is clear.
  std::atomic<bool> session_active{false};
  // Set once the state machine is active.
  std::atomic<bool> fsm_active{false};
  // Set by the agent's AgentStopped notice.
  std::atomic<bool> agent_stopped{false};
  std::atomic<bool> streaming_allowed{false};
  // The negotiated feature bits, stored at activation.
  std::atomic<std::uint64_t> features{0};

  // The keyframe collapse windows of the main and the auxiliary stream.
  Guarded<IdrWindow> idr_main;
  Guarded<IdrWindow> idr_aux;
  Guarded<CcRejectLog> cc_reject;

  // The session epoch; 0 until the host's SessionConfig leaves.
  session::SharedSessionEpoch epoch = session::new_session_epoch();

  // The session's PIN authentication context: the authenticator whose copies share the
  // verdict slot and the lockout marker. None when the session has no PIN (allow_no_pin).
  std::optional<session::PinAuth> auth;

  // Whether the agent link is the agent process (service mode) rather than the in-process
  // pipeline; only then does the end of the session tell the agent to stop streaming.
  bool agent_process_link = false;
};

namespace outcome {
// The state machine closed, or the viewer said Bye.
struct Ended {
  friend bool operator==(const Ended&, const Ended&) = default;
};
// The Control stream ended.
struct ConnectionLost {
  friend bool operator==(const ConnectionLost&, const ConnectionLost&) = default;
};
// The agent stopped or the run deadline passed; the machine was asked to close.
struct CloseRequested {
  friend bool operator==(const CloseRequested&, const CloseRequested&) = default;
};
// The session is to be closed with this application close code and reason.
struct Closed {
  std::uint32_t code = 0;
  std::string reason;
  friend bool operator==(const Closed&, const Closed&) = default;
};
// Delivering a state-machine step's actions failed.
struct OutputFailed {
  session::OutputFailure failure;
  friend bool operator==(const OutputFailed&, const OutputFailed&) = default;
};
}  // namespace outcome

using ControlOutcome =
    std::variant<outcome::Ended, outcome::ConnectionLost, outcome::CloseRequested, outcome::Closed,
                 outcome::OutputFailed>;

// "ended", "connection lost", "close requested", "closed 21: control buffer overflow: …",
// "output failed: …".
std::string describe(const ControlOutcome& outcome);

}  // namespace zv::host::service::control
