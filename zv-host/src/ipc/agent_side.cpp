#include "ipc/agent_side.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host::ipc {

namespace {
constexpr std::string_view kTarget = "zv_host::ipc::agent_side";
namespace lg = app::log;
}  // namespace

void log_unparsed_input(const proto::HotpathError& error) {
  ZV_WARN(kTarget, "тик ввода из пайпа не разбирается", lg::text("error", proto::to_string(error)));
}

agent_event::EncoderUnavailable encoder_unavailable_notice(bool permanent,
                                                           std::string_view detail) {
  return {permanent, text::truncate_at_char_boundary(detail)};
}

void run_agent_exit_guard(std::stop_token thread_stop, const ExitGuardContext& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  // Wakes the first wait when the agent begins to stop (at once when it already has; the
  // lock is not held yet then).
  std::stop_callback on_agent_stop(ctx.agent_stop, [&] {
    { std::lock_guard g(m); }
    cv.notify_all();
  });
  std::unique_lock lock(m);
  if (!cv.wait(lock, thread_stop, [&] { return ctx.agent_stop.stop_requested(); })) return;
  const auto noted = std::chrono::steady_clock::now();
  // Nothing wakes these two waits but the end of this thread, when the process ends first.
  if (cv.wait_for(lock, thread_stop, ctx.grace, [] { return false; }) ||
      thread_stop.stop_requested())
    return;
  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - noted)
                             .count();
  ZV_ERROR(kTarget,
           "агент не завершился сам после остановки — процесс завершается сторожем (ZV-413)",
           lg::field("waited_ms", static_cast<std::int64_t>(waited_ms)),
           lg::field("exit_code", kExitGuardExitCode));
  if (cv.wait_for(lock, thread_stop, kExitGuardLogPause, [] { return false; }) ||
      thread_stop.stop_requested())
    return;
  (ctx.terminate ? ctx.terminate : &std::_Exit)(kExitGuardExitCode);
}

}  // namespace zv::host::ipc
