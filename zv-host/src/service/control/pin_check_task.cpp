/*
 * Runs a PIN check off the awaiting task while holding a permit from a shared gate. The gate is a
 * channel whose items are the permits: receiving one takes it, sending it back frees it. A closed
 * gate or an exception from the check body ends in a logged error and a zero delay, and skips the
 * alert step.
 */
#include "service/control/pin_check_task.hpp"

#include <exception>
#include <expected>
#include <string>

#include "service/control/services.hpp"
#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kPinCheckTaskTarget = "zv_host::service::control";

// Gives the permit back however the check ends.
class PermitGuard {
 public:
  explicit PermitGuard(session::PinCheckGate& gate) : gate_(gate) {}
  // try_send does not wait, which a destructor could not do; its result is deliberately ignored.
  ~PermitGuard() { (void)gate_.try_send(session::PinCheckPermit{}); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  session::PinCheckGate& gate_;
};

// Rethrowing is the way to reach the type behind an exception_ptr. The text is copied into a
// string, so it outlives the exception.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "неизвестное исключение";
  }
}

}  // namespace

runtime::Task<session::Duration> verify_pin_blocking(PinCheckJob& job, DispatchServices& services,
                                                     PinCheckBody body) {
  // The shared pointer keeps the gate alive across the suspensions below, and for the guard that
  // refers to it.
  const std::shared_ptr<session::PinCheckGate> gate = job.auth.auth_state()->check_gate;
  auto permit = co_await gate->async_receive();
  if (!permit) {
    ZV_ERROR(kPinCheckTaskTarget, "проверка PIN не выполнилась (blocking-пул)",
             app::log::text("error", "нет разрешения на проверку: шлюз закрыт"));
    co_return session::Duration{0};
  }
  std::expected<session::Duration, std::string> checked;
  {
    PermitGuard release(*gate);
    // The lambda captures by reference: `body` lives in this coroutine's frame, but `job` belongs
    // to the caller and must outlive the await. Exceptions are turned into an error value inside
    // the lambda, since one leaving a noexcept function would terminate the process.
    checked = co_await runtime::run_blocking(
        [&]() noexcept -> std::expected<session::Duration, std::string> {
          try {
            return body(job);
          } catch (...) {
            return std::unexpected(failure_text(std::current_exception()));
          }
        });
  }
  if (!checked) {
    ZV_ERROR(kPinCheckTaskTarget, "проверка PIN не выполнилась (blocking-пул)",
             app::log::text("error", checked.error()));
    co_return session::Duration{0};
  }
  if (checked->count() > 0) {
    ZV_WARN(kPinCheckTaskTarget, "неверный PIN: ответ задержан",
            app::log::field("delay_ms", delay_ms(*checked)));
  }
  // Reached only after a completed check, and after the permit went back, so reporting does not
  // hold up a waiting check.
  note_pin_check_result(job, services);
  co_return *checked;
}

}  // namespace zv::host::service::control
