/*
 * Decides under the memo's mutex whether a notice that no encoder came up is news, which sets how
 * loudly it is logged, and keeps the copy that later queries read.
 */
#include "service/encoder_guard.hpp"

#include "zv/app/log.hpp"

namespace zv::host::service {

namespace {
constexpr std::string_view kEncoderGuardTarget = "zv_host::service::encoder_guard";
}

bool handle_encoder_unavailable(EncoderUnavailableMemo& memo, bool permanent,
                                std::string_view detail) {
  std::lock_guard lock(memo.mu);
  // Both fields are compared, so the same detail turning from temporary to permanent counts as new
  // and is a warning again.
  const bool fresh = !memo.last || memo.last->detail != detail || memo.last->permanent != permanent;
  if (fresh)
    ZV_WARN(kEncoderGuardTarget, "агент: ни один бэкенд энкодера не поднялся",
            app::log::field("permanent", permanent), app::log::text("detail", detail));
  else
    ZV_DEBUG(kEncoderGuardTarget, "агент: энкодер снова не поднялся",
             app::log::field("permanent", permanent), app::log::text("detail", detail));
  memo.last = EncoderUnavailableMemo::Notice{std::string(detail), permanent};
  memo.report = memo.last;
  return fresh;
}

void forget_encoder_report(EncoderUnavailableMemo& memo) {
  std::lock_guard lock(memo.mu);
  memo.report.reset();
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<EncoderUnavailableMemo::Notice> encoder_report(EncoderUnavailableMemo& memo) {
  std::lock_guard lock(memo.mu);
  return memo.report;
}

bool encoder_down(EncoderUnavailableMemo& memo) {
  std::lock_guard lock(memo.mu);
  return memo.report && memo.report->permanent;
}

}  // namespace zv::host::service
