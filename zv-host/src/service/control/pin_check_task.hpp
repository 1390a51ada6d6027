#pragma once
// The PIN check of a dispatched AuthResponse, awaited from the control-stream task while its
// work runs on the run time's blocking pool. The check first takes one of the two permits of
// the authentication state's gate, so that at most two checks run in the process; further
// checks wait for a permit.

#include "service/control/pin_check.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service::control {

// Runs the job's check and returns how long to hold the answer back. A wrong PIN is logged
// with its delay; a failed attempt is reported to the control pipe's alerts when the session
// has them. A check that does not complete (it failed) is logged and gives zero: the state
// machine then finds no verdict and refuses the attempt with code 80.
runtime::Task<session::Duration> verify_pin_blocking(PinCheckJob& job, DispatchServices& services,
                                                     PinCheckBody body = &check_pin_job);

}  // namespace zv::host::service::control
