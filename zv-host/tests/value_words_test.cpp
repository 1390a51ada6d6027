#include <gtest/gtest.h>

#include "agent/encode_choices.hpp"
#include "agent_proc/supervision_decision.hpp"
#include "service/pacing_stats.hpp"
#include "service_ctl/host_service_state.hpp"
#include "zv/clipboard/clip_walk.hpp"

namespace zv::host {
namespace {

TEST(ValueWords, DiagnosticForms) {
  using agent::RecoveryChoice;
  using agent_proc::SupervisionDecision;
  using clipboard::ClipWalkLimit;
  using clipboard::ClipWalkResult;
  using service_ctl::HostServiceState;
  struct Case {
    proto::diag::Value value;
    const char* expected;
  } cases[] = {
      {to_diag(agent::AmfOutput::Slice), "Slice"},
      {to_diag(agent::NvencSliceMode::SubFramePolling), "SubFramePolling"},
      {to_diag(RecoveryChoice::ltr(8000)), "Ltr { silent_us: 8000 }"},
      {to_diag(RecoveryChoice::idr()), "Idr"},
      {to_diag(SupervisionDecision::restart("exit 3")), "Restart(\"exit 3\")"},
      {to_diag(SupervisionDecision::detached("session 2")), "Detached(\"session 2\")"},
      {to_diag(SupervisionDecision::move(4)), "Move(4)"},
      {to_diag(SupervisionDecision::stop()), "Stop"},
      {to_diag(HostServiceState::Absent), "Absent"},
      {to_diag(HostServiceState::StartPending), "StartPending"},
      {to_diag(HostServiceState::Unknown), "Unknown"},
      {to_diag(ClipWalkResult::held(3, 18446744073709551615ull)),
       "Held { entries: 3, bytes: 18446744073709551615 }"},
      {to_diag(ClipWalkResult::too_big(ClipWalkLimit::Time)), "TooBig(Time)"},
      {to_diag(ClipWalkResult::empty()), "Empty"},
      {to_diag(service::CheckVerdict::NoData), "NO_DATA"},
      {to_diag(service::CheckVerdict::Pass), "PASS"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.render(), c.expected);
  EXPECT_EQ(static_cast<int>(HostServiceState::Unknown), 6);
  EXPECT_EQ(static_cast<int>(ClipWalkLimit::Time), 3);
}

TEST(ValueWords, ClipRectangleText) {
  struct Case {
    agent::ClipRect rect;
    const char* expected;
  } cases[] = {
      {{-1920, 0, 0, 1080}, "-1920,0-0,1080"},
      {{0, -1080, 1920, -1}, "0,-1080-1920,-1"},
      {{-2147483647 - 1, 0, 2147483647, 0}, "-2147483648,0-2147483647,0"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.rect), c.expected);
}

TEST(ValueWords, LtrStatisticsLine) {
  const std::string head =
      "LTR: окно 2 с | ltr_marks_total=1 encode_ltr_ack_total=2 ltr_ack_stale_total=3 "
      "encode_ltr_miss_total=4 "
      "recovery_p_frames_total=5 ltr_slots_acked=6 ltr_ack_latency_ms=";
  struct Case {
    std::uint64_t latency_us;
    std::uint64_t samples;
    const char* latency;
  } cases[] = {
      {12345, 0, "-"},  // no samples: the value is ignored
      {12345, 3, "12.3"},
      {0, 1, "0.0"},
      {999, 1, "1.0"},
      {40, 1, "0.0"},
      {18446744073709551615ull, 1, "18446744073709551.6"},
  };
  for (const auto& c : cases) {
    service::LtrWindowStats s{1, 2, 3, 4, 5, 6, c.latency_us, c.samples};
    EXPECT_EQ(service::ltr_stats_line(s), head + c.latency);
  }
}

}  // namespace
}  // namespace zv::host
