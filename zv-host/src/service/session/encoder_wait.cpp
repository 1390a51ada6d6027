#include "service/session/encoder_wait.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

namespace {

constexpr const char* kEncoderWaitLog = "zv_host::service";
using namespace runtime::operators;
using SteadyClock = std::chrono::steady_clock;
using NoticeSlot = std::optional<runtime::RecvResult<control::AgentNotice>>;

// The race's branch on the notice queue keeps what it took in `slot` before it ends: a notice
// taken in the same turn in which the timer fired would otherwise be dropped with the loser.
runtime::Task<void> receive_notice_into(control::AgentNotices& notices, NoticeSlot& slot) {
  auto got = co_await notices.async_receive();
  if (got.status != runtime::RecvStatus::stopped) slot = std::move(got);
}

bool header_ready(const IdleNoticeContext& context) {
  if (!context.slots) return false;
  std::lock_guard lock(context.slots->mutex);
  return context.slots->header.has_value();
}

// The notices queued now, without waiting; false once the queue is closed.
bool drain(EncoderWait& w) {
  for (;;) {
    w.counters->note_backlog(w.notices->size());
    auto r = w.notices->try_recv();
    if (r.status == runtime::RecvStatus::closed) return false;
    if (!r) return true;
    handle_idle_agent_notice(std::move(*r), w.context, *w.counters);
  }
}

bool stopping(const EncoderWait& w) {
  return w.shutdown && w.shutdown->load(std::memory_order_acquire);
}

}  // namespace

std::chrono::milliseconds encoder_wait_duration(const app::ResolvedConfig& s) noexcept {
  const bool wait = s.video.ltr != app::LtrMode::Off ||
                    s.video.chroma == app::ConfigChroma::Yuv444 ||
                    s.encoder.backend == app::EncoderBackend::Auto;
  return wait ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0);
}

runtime::Task<EncoderWaitEnd> wait_for_agent_encoder(EncoderWait& w) {
  if (!w.counters) w.counters = std::make_shared<IdleCounters>();
  if (!w.notices)
    co_return header_ready(w.context) ? EncoderWaitEnd::HeaderReady : EncoderWaitEnd::NoticesClosed;
  // What the agent said before the viewer came this far, in every case.
  const bool open = drain(w);
  if (header_ready(w.context)) co_return EncoderWaitEnd::HeaderReady;
  if (!open) co_return EncoderWaitEnd::NoticesClosed;
  if (w.duration <= std::chrono::milliseconds(0)) co_return EncoderWaitEnd::NoWait;

  ZV_DEBUG(kEncoderWaitLog, "жду объявления энкодера агентом до Capabilities",
           app::log::field("wait_ms", static_cast<std::uint64_t>(w.duration.count())));
  const auto deadline = SteadyClock::now() + w.duration;
  auto next_tick = SteadyClock::now() + kEncoderWaitTick;
  NoticeSlot notice;
  for (;;) {
    // The transport offers no wait for a connection's end that could run beside the session's
    // stream acceptor, so the close is looked at on every wake: at the latest on the next tick.
    (void)co_await (receive_notice_into(*w.notices, notice) ||
                    runtime::timer_until(std::min(next_tick, deadline)));
    if (notice) {
      auto got = std::move(*notice);
      notice.reset();
      if (got.status == runtime::RecvStatus::closed) co_return EncoderWaitEnd::NoticesClosed;
      w.counters->note_backlog(w.notices->size() + 1);
      handle_idle_agent_notice(std::move(*got), w.context, *w.counters);
      if (!drain(w)) {
        if (header_ready(w.context)) co_return EncoderWaitEnd::HeaderReady;
        co_return EncoderWaitEnd::NoticesClosed;
      }
    }
    if (w.connection.closed())
      co_return stopping(w) ? EncoderWaitEnd::Stopped : EncoderWaitEnd::ConnectionLost;
    if (stopping(w)) co_return EncoderWaitEnd::Stopped;
    if (header_ready(w.context)) co_return EncoderWaitEnd::HeaderReady;
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      ZV_INFO(kEncoderWaitLog, "агент не объявил энкодер до Capabilities: сессия без FEAT_LTR",
              app::log::field("wait_ms", static_cast<std::uint64_t>(w.duration.count())));
      co_return EncoderWaitEnd::TimedOut;
    }
    while (next_tick <= now) next_tick += kEncoderWaitTick;  // missed ticks are skipped
  }
}

}  // namespace zv::host::service
