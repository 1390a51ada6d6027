/*
 * Prepares a PIN check, runs it and turns its recorded refusal into an alert. The job carries
 * copies of what the check needs, so the check does not read the state machine while it runs.
 * note_pin_check_result must follow the check, because it reads the refusal back from the job's
 * authenticator.
 */
#include "service/control/pin_check.hpp"

#include "service/control/services.hpp"

namespace zv::host::service::control {

std::optional<PinCheckJob> build_pin_check_job(const std::optional<session::PinAuth>& context,
                                               const session::SessionFsm& fsm,
                                               const proto::AuthResponse& response, MonoNs now_ns) {
  if (!context || !fsm.challenge()) return std::nullopt;
  // The arrival is taken on both clocks here, so time spent waiting for the check does not shift
  // it. `preauth` starts false; a pre-authentication has to set it afterwards.
  return PinCheckJob{*context, *fsm.challenge(), session::pin_proof_binding(fsm),
                     response, now_ns,           context->now(),
                     false};
}

session::Duration check_pin_job(PinCheckJob& job) {
  return session::check_pin_attempt(job.auth, job.challenge, job.response, job.binding,
                                    job.arrival);
}

void note_pin_check_result(const PinCheckJob& job, DispatchServices& services) {
  if (!services.has_pin_alerts()) return;
  const auto refusal = job.auth.recorded_refusal();
  if (!refusal) return;
  if (refusal->code == session::kAuthRateLimited) {
    if (job.auth.lockout_started())
      services.note_pin_failure(true, job.preauth, job.auth.key().address);
    return;
  }
  services.note_pin_failure(false, job.preauth, job.auth.key().address);
}

// Rounds down: 1,999,999 ns gives 1, and a zero or negative delay gives 0.
std::uint64_t delay_ms(session::Duration delay) {
  const auto ns = delay.count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

}  // namespace zv::host::service::control
