#pragma once
// The PIN proof check of a viewer's AuthResponse. The expensive check (under the attempt
// limits) runs on the blocking pool, at most two at a time in the process; the dispatcher
// holds the message meanwhile and learns how long to hold the answer back: zero lets the
// state machine answer at once, a non-zero delay is a wrong PIN.
//
// The check leaves its verdict in the session's authenticator (whose copies share the verdict
// slot); the state machine takes it when it steps the AuthResponse. A check that did not
// complete leaves the slot empty, and the state machine refuses the attempt with code 80 —
// the same rule as for a response that never reached the check.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "zv/proto/messages.hpp"
#include "zv/session/fsm.hpp"
#include "zv/session/pin.hpp"

namespace zv::host::service::control {

using MonoNs = std::uint64_t;

class DispatchServices;

struct PinCheckJob {
  session::PinAuth auth;  // a copy of the session's context: it shares the verdict slot
  proto::AuthChallenge challenge;
  session::PinProofBinding binding;
  proto::AuthResponse response;
  MonoNs arrival_ns = 0;       // when the dispatcher built the job
  session::Instant arrival{};  // the same instant on the authenticator's clock
  bool preauth = false;        // the job of a pre-authentication
};

// The job for `response`, or none when the session has no PIN context or the state machine
// sent no challenge (the response then goes to the state machine as it is).
std::optional<PinCheckJob> build_pin_check_job(const std::optional<session::PinAuth>& context,
                                               const session::SessionFsm& fsm,
                                               const proto::AuthResponse& response, MonoNs now_ns);

// The check body: the limits, the proof and the bookkeeping (check_pin_attempt). Tests put
// their own in its place.
using PinCheckBody = std::function<session::Duration(PinCheckJob& job)>;
session::Duration check_pin_job(PinCheckJob& job);

// After a completed check: reports a failed attempt to the control pipe's alerts when the
// session has them. No refusal recorded: nothing. A lockout refusal (34): an alert with
// `locked` only when this check started the lockout. Any other refusal: an alert.
void note_pin_check_result(const PinCheckJob& job, DispatchServices& services);

// "delay_ms" of the wrong-PIN warning: whole milliseconds of the delay.
std::uint64_t delay_ms(session::Duration delay);

}  // namespace zv::host::service::control
