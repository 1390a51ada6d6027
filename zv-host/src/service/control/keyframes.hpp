#pragma once
// Keyframes on the session's schedule: the deferred IDRs of the two collapse windows at their
// deadlines (with a warning when the main one waits for more than 2 s), the viewer's request
// for an IDR of the auxiliary stream, the reaction to congestion feedback that returns after
// an outage, and the one recovery command that waits for the send queue to drain.

#include <cstddef>
#include <cstdint>

#include "service/control/session_media.hpp"
#include "zv/proto/hotpath/messages.hpp"

namespace zv::host::service::control {

inline constexpr MonoNs kIdrWaitWarnNs = 2'000'000'000;
inline constexpr MonoNs kOutageNeedsEntryNs = 3'000'000'000;
inline constexpr MonoNs kRecentIdrMarginNs = 30'000'000;

// What the session's rate controller made of one feedback report: whether feedback has just
// come back after an outage, when the outage began, and how many of its packets were lost.
struct FeedbackStep {
  bool returned = false;
  MonoNs outage_start_ns = 0;
  std::uint64_t outage_lost = 0;
};

// Passes each window's deferred IDR once it is due.
void tick_idr_windows(SessionMedia& media, MonoNs now_ns);
void request_aux_idr(SessionMedia& media, MonoNs now_ns, bool queue_blocked,
                     std::uint32_t last_good_frame_id);
// A plausible report, after the rate controller's step: SetRtt, and an entry point or a
// recovery from a long-term reference when the outage cost packets.
void on_feedback_returned(SessionMedia& media, MonoNs now_ns, const proto::CcFeedbackReport& report,
                          std::size_t lost, const FeedbackStep& step);
// Offers the parked recovery command once the send queue is not blocked; a refused one stays.
void flush_parked_agent_command(SessionMedia& media);

}  // namespace zv::host::service::control
