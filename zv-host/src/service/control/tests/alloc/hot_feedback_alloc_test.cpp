// Feedback that arrives for every frame is dispatched without allocating while no log record
// is enabled. Counted with the counting allocation functions linked into this program.

#include <gtest/gtest.h>

#include "../control_fakes.hpp"
#include "service/control/dispatcher.hpp"
#include "zv/testing/counting_alloc.hpp"

using zv::testing::g_allocations;
using zv::testing::g_counting;

namespace zv::host::service::control {
namespace {

using namespace testing;

// Services that take every call and keep nothing.
class QuietServices final : public RecordingServices {
 public:
  QuietServices() {
    ltr = true;
    backlog_limit = 0;
  }
  void filter_clock_probe(std::uint64_t, std::uint64_t, std::uint64_t, MonoNs) override {}
  FrameReportResult frame_report(const proto::FrameReport&) override {
    return FrameReportResult::RingFull;
  }
  void park_recovery(const proto::agent_cmd::Recover&) override {}
  void flush_parked_agent_command() override {}
  void send_agent_command(const proto::AgentCommand&) override {}
  void on_feedback_returned(MonoNs, const proto::CcFeedbackReport&, std::size_t) override {}
  void serve_nack(const proto::NackView&) override {}
  bool cursor_evicted_by_viewer(std::uint32_t) override { return true; }
};

TEST(HotFeedback, IsDispatchedWithoutAllocating) {
  ControlSession session;
  QuietServices services;
  RecordingPort port;
  auto fsm = active_host_fsm();
  std::optional<DelayedEvent> delayed;
  ControlDispatcher dispatcher(session, services, port, fsm, delayed);
  session.session_active = true;
  const std::uint64_t epoch = 50 * kSec;
  session.epoch->store(epoch);
  const std::uint64_t now = epoch + 2 * kSec;

  proto::FrameReport report{};
  proto::IdrRequest idr{};
  idr.reason = proto::U16Le(1);
  proto::LtrAck ack{};
  ack.flags = proto::U16Le(1);
  proto::CursorShapeAck cursor{};
  cursor.flags = 2;
  Bytes nack(16, 0);
  nack[2] = 1;
  proto::RecoveryRequest rec{};
  const auto rec_bytes = proto::to_bytes(rec);
  std::vector<std::uint16_t> entries(64, arrived(3));
  const std::vector<Bytes> messages = {
      hot(report),
      hot(idr),  // the first passes (its log line is off) ...
      hot(idr),  // ... the next waits in the window
      hot(ack),
      hot(cursor),
      hot(proto::Pong{}),
      length_prefixed(0x42, nack),
      length_prefixed(0x44, Bytes(rec_bytes.begin(), rec_bytes.end())),
      cc_feedback(20'000, 1'000, {{0, 1'990'000, entries}}),  // plausible
      cc_feedback(11'000'000, 0, {{0, 1'990'000, entries}}),  // rejected
  };
  std::vector<proto::HotpathMessage> parsed_messages;
  for (const auto& m : messages) parsed_messages.push_back(parsed(m));

  // One round to let the reused feedback record grow to its size.
  for (const auto& m : parsed_messages) (void)dispatcher.dispatch(m, now);

  g_allocations = 0;
  g_counting = true;
  for (int round = 0; round < 10; ++round) {
    for (const auto& m : parsed_messages) (void)dispatcher.dispatch(m, now + round * kMs);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
}

}  // namespace
}  // namespace zv::host::service::control
