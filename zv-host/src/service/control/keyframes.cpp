#include "service/control/keyframes.hpp"

#include <algorithm>
#include <optional>

#include "zv/app/log.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kKeyframesTarget = "zv_host::service::control";
namespace log = app::log;

// A due deferred IDR without a new request: passed (with its count) or deferred again.
std::optional<std::uint32_t> pass_if_due(IdrWindow& w, MonoNs now_ns, bool queue_blocked) {
  if (!w.pending() || !w.deadline_ns || now_ns < *w.deadline_ns) return std::nullopt;
  if (w.last_idr_ns && elapsed_ns(now_ns, *w.last_idr_ns) < kIdrWindowNs) {
    w.deadline_ns = deadline_after(*w.last_idr_ns, kIdrWindowNs);
    return std::nullopt;
  }
  if (queue_blocked) {
    w.deadline_ns = deadline_after(now_ns, kIdrBlockedRetryNs);
    return std::nullopt;
  }
  const auto collapsed = w.collapsed;
  w.last_idr_ns = now_ns;
  w.pending_state = IdrPending::None;
  w.deadline_ns.reset();
  w.collapsed = 0;
  return collapsed;
}

struct WaitWarning {
  std::uint32_t pending = 0;
  std::uint64_t waited_ms = 0;
};

std::optional<WaitWarning> wait_warning(IdrWindow& w, MonoNs now_ns) {
  if (!w.pending()) return std::nullopt;
  const auto waited = elapsed_ns(now_ns, w.first_pending_ns);
  if (waited < kIdrWaitWarnNs) return std::nullopt;
  if (w.pending_state == IdrPending::PendingWarned &&
      elapsed_ns(now_ns, w.warned_ns) < kIdrWaitWarnNs)
    return std::nullopt;
  w.pending_state = IdrPending::PendingWarned;
  w.warned_ns = now_ns;
  return WaitWarning{w.collapsed, waited / 1'000'000};
}

}  // namespace

void tick_idr_windows(SessionMedia& media, MonoNs now_ns) {
  const bool blocked = media.pacing.queue_blocked();
  std::optional<std::uint32_t> main_passed;
  std::optional<WaitWarning> warning;
  media.session.idr_main.with([&](IdrWindow& w) {
    main_passed = pass_if_due(w, now_ns, blocked);
    warning = wait_warning(w, now_ns);
  });
  if (main_passed) {
    ZV_INFO(kKeyframesTarget, "отложенный IDR передан энкодеру (запросы окна схлопнуты в один)",
            log::field("collapsed", *main_passed));
    media.agent.send(proto::agent_cmd::RequestIdr{});
  }
  if (warning) {
    ZV_WARN(kKeyframesTarget,
            "отложенный IDR ждёт дольше 2 с: очередь pacer'а хронически выше потолка (линк не "
            "вывозит)",
            log::field("pending", warning->pending), log::field("waited_ms", warning->waited_ms),
            log::field("queue_blocked", blocked));
  }
  const auto aux_passed =
      media.session.idr_aux.with([&](IdrWindow& w) { return pass_if_due(w, now_ns, blocked); });
  if (aux_passed) {
    ZV_INFO(kKeyframesTarget, "отложенный IDR aux передан энкодеру",
            log::field("collapsed", *aux_passed));
    media.agent.send(proto::agent_cmd::RequestAuxIdr{});
  }
}

void request_aux_idr(SessionMedia& media, MonoNs now_ns, bool queue_blocked,
                     std::uint32_t last_good_frame_id) {
  if (media.video.aux_paused.load()) {
    ZV_INFO(kKeyframesTarget, "IdrRequest aux на паузе aux — aux до паузы, подъём не откладывается",
            log::field("last_good", last_good_frame_id));
  } else if (media.on_aux_chain_loss) {
    // The aux reference chain broke: it counts towards the pause of the aux stream.
    media.on_aux_chain_loss();
  }
  const auto admitted = media.session.idr_aux.with(
      [&](IdrWindow& w) { return idr_window_admit(w, now_ns, queue_blocked); });
  if (!admitted.deferred) {
    ZV_INFO(kKeyframesTarget, "клиент запросил IDR aux (CHROMA_VIEW_LOSS) — передаю энкодеру",
            log::field("last_good", last_good_frame_id),
            log::field("collapsed", admitted.collapsed));
    media.agent.send(proto::agent_cmd::RequestAuxIdr{});
  } else {
    ZV_INFO(kKeyframesTarget, "IdrRequest aux отложен до конца своего окна",
            log::field("last_good", last_good_frame_id),
            log::field("queue_blocked", queue_blocked));
  }
}

void on_feedback_returned(SessionMedia& media, MonoNs now_ns, const proto::CcFeedbackReport& report,
                          std::size_t lost, const FeedbackStep& step) {
  const auto rtt_us = static_cast<std::uint64_t>(std::max<std::int64_t>(report.rtt.count(), 0));
  maybe_send_set_rtt(media.pacing, media.agent, rtt_us, now_ns);

  // The outage this report belongs to: the one that just ended, or one that ended less than
  // 300 ms ago.
  std::optional<MonoNs> outage_ns;
  bool ltr = false;
  media.pacing.state.with([&](PacingShared::Locked& p) {
    ltr = p.ltr;
    if (step.returned) {
      const auto length = elapsed_ns(now_ns, step.outage_start_ns);
      p.outage = OutageReturn{deadline_after(now_ns, kOutageReturnLifeNs), length};
      outage_ns = length;
    } else if (p.outage) {
      if (now_ns <= p.outage->deadline_ns) {
        outage_ns = p.outage->length_ns;
      } else {
        p.outage.reset();
      }
    }
  });
  const std::uint64_t outage_lost = step.returned ? step.outage_lost : lost;
  if (!outage_ns || outage_lost == 0) return;
  media.pacing.state.with([](PacingShared::Locked& p) { p.outage.reset(); });

  const bool entry = !ltr || *outage_ns >= kOutageNeedsEntryNs;
  ZV_INFO(kKeyframesTarget,
          "обратная связь вернулась, пакеты обрыва потеряны — точка входа без запроса клиента",
          log::field("silent_ms", *outage_ns / 1'000'000), log::field("outage_lost", outage_lost),
          log::field("lost", lost), log::field("entry", entry));

  if (!entry) {
    const auto silent_us =
        static_cast<std::uint32_t>(std::min<MonoNs>(*outage_ns / 1000, 0xFFFF'FFFFu));
    media.pacing.state.with([&](PacingShared::Locked& p) {
      if (!p.parked) p.parked = proto::AgentCommand{proto::agent_cmd::FeedbackReturned{silent_us}};
    });
    flush_parked_agent_command(media);
    return;
  }

  const bool blocked = media.pacing.queue_blocked();
  const auto rtt_ns = rtt_us * 1000;
  enum class Verdict { Recent, Pending, Passed, Deferred } verdict = Verdict::Passed;
  std::uint32_t count = 0;
  media.session.idr_main.with([&](IdrWindow& w) {
    if (w.last_idr_ns &&
        elapsed_ns(now_ns, *w.last_idr_ns) < deadline_after(rtt_ns, kRecentIdrMarginNs)) {
      verdict = Verdict::Recent;
      count = w.pending() ? w.collapsed : 0;
      return;
    }
    if (w.pending() && w.collapsed > 0) {
      verdict = Verdict::Pending;
      count = w.collapsed;
      return;
    }
    const auto a = idr_window_admit(w, now_ns, blocked);
    verdict = a.deferred ? Verdict::Deferred : Verdict::Passed;
    count = a.collapsed;
  });
  switch (verdict) {
    case Verdict::Recent:
    case Verdict::Pending:
      ZV_INFO(kKeyframesTarget, "IDR после обрыва уже отправлен или назначен — второго нет",
              log::field("recent", verdict == Verdict::Recent), log::field("deferred", count));
      break;
    case Verdict::Passed:
      ZV_INFO(kKeyframesTarget, "IDR после обрыва — передаю энкодеру",
              log::field("collapsed", count));
      media.agent.send(proto::agent_cmd::RequestIdr{});
      break;
    case Verdict::Deferred:
      ZV_INFO(kKeyframesTarget, "IDR после обрыва отложен до конца окна",
              log::field("queue_blocked", blocked));
      break;
  }
}

void flush_parked_agent_command(SessionMedia& media) {
  if (media.pacing.queue_blocked()) return;
  auto parked = media.pacing.state.with([](PacingShared::Locked& p) {
    auto c = std::move(p.parked);
    p.parked.reset();
    return c;
  });
  if (!parked) return;
  if (!media.agent.offer(*parked)) {
    media.pacing.state.with([&](PacingShared::Locked& p) {
      if (!p.parked) p.parked = std::move(parked);
    });
  }
}

}  // namespace zv::host::service::control
