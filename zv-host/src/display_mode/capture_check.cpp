/*
 * Decides whether screen capture still delivers after a display mode change. count_capture_event
 * folds events into one atomic word, restarts in the high half and events since the last restart
 * in the low half. After arm(), repeated step() calls compare that word with a baseline until they
 * answer Alive or Silent, which disarms the check; the desktop probe can postpone the deadline.
 */
#include "display_mode/capture_check.hpp"

#include <algorithm>

#include "zv/app/log.hpp"

namespace zv::host::display {

namespace lg = app::log;

namespace {

constexpr std::string_view kLog = "zv_host::display_mode";
constexpr MonoNs kExtension = 10 * kSecNs;
constexpr MonoNs kAliveAfter = 2 * kSecNs;
constexpr std::uint32_t kAliveEvents = 8;
constexpr MonoNs kUnreadableCap = 60 * kSecNs;

MonoNs since(MonoNs from, MonoNs now) {
  return now > from ? now - from : 0;
}

}  // namespace

void count_capture_event(CaptureProgress& word, const capture::CaptureEvent& event) {
  const bool restart =
      event.is<capture::CaptureEvent::OutputChanged>() || event.is<capture::CaptureEvent::Lost>();
  // A separate load and store lose no event only while a single thread writes the word.
  const std::uint64_t w = word.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  if (restart) {
    next = ((w >> 32) + 1) << 32;
  } else {
    const std::uint32_t low = static_cast<std::uint32_t>(w);
    // Stops at the maximum: a carry into the high half would look like a restart.
    next = low == 0xFFFFFFFFu ? w : w + 1;
  }
  word.store(next, std::memory_order_release);
}

CaptureCheck::CaptureCheck(DesktopStateProbe probe, std::shared_ptr<const CaptureProgress> progress)
    : probe_(probe ? std::move(probe) : DesktopStateProbe([] { return 0; })),
      progress_(std::move(progress)) {}

void CaptureCheck::arm(MonoNs now) {
  started_ = now;
  deadline_ = now + kExtension;
  baseline_.reset();
  unreadable_since_.reset();
  secure_logged_ = false;
}

CaptureCheck::Step CaptureCheck::step(MonoNs now) {
  if (!started_) return Step::Idle;
  // Without a progress word the count stays 0, so Alive cannot be reached.
  const std::uint64_t word = progress_ ? progress_->load(std::memory_order_acquire) : 0;
  const auto high = static_cast<std::uint32_t>(word >> 32);
  const auto count = static_cast<std::uint32_t>(word);
  if (!baseline_ || baseline_->high != high) {
    baseline_ = Baseline{now, high, count};
  } else {
    const std::uint32_t events = count > baseline_->count ? count - baseline_->count : 0;
    // Both conditions must hold since the baseline: with count 5 at 1 s, count 13 at 3 s is Alive,
    // but at 2 s it is not yet.
    if (events >= kAliveEvents && since(baseline_->at, now) >= kAliveAfter) {
      ZV_INFO(kLog, "resolution: захват после смены режима жив",
              lg::field("after_ms", since(*started_, now) / kMsNs));
      disarm();
      return Step::Alive;
    }
  }
  bool extend = false;
  switch (probe_()) {
    case 2:
      if (!unreadable_since_) {
        ZV_WARN(kLog,
                "resolution: состояние рабочего стола не прочитано (WTS/OpenInputDesktop) — "
                "проверка захвата после смены режима ждёт не дольше предела",
                lg::field("cap_s", 60));
        unreadable_since_ = now;
      }
      // The cap runs from the first unreadable probe after arm(). If that was at 0 s, a step at 59
      // s moves the deadline to 69 s, and from 60 s unreadable probes no longer move it.
      extend = since(*unreadable_since_, now) < kUnreadableCap;
      break;
    case 1:
      if (!secure_logged_) {
        secure_logged_ = true;
        ZV_INFO(kLog,
                "resolution: защищённый рабочий стол — проверка захвата после смены режима ждёт");
      }
      extend = true;
      break;
    default:
      break;
  }
  if (extend) {
    deadline_ = std::max(deadline_, now + kExtension);
    return Step::Waiting;
  }
  if (now >= deadline_) {
    disarm();
    return Step::Silent;
  }
  return Step::Waiting;
}

}  // namespace zv::host::display
