// Forwarding input ticks to the agent pipe: collapsing pending pointer moves, offering ticks
// without waiting, and the message the agent decodes.

#include <gtest/gtest.h>

#include "ipc/frame.hpp"
#include "ipc/msg.hpp"
#include "service/control/input_forward.hpp"
#include "zv/input/input_records.hpp"

namespace zv::host::service::control {
namespace {

input::InputBatch tick(std::vector<input::InjectEvent> events, std::uint32_t t = 7) {
  return input::InputBatch{std::move(events), 1000 + t, t};
}
input::InjectEvent move_to(std::int32_t x) {
  return input::MoveAbs{x, 10, 0, 0};
}

TEST(InputForward, PendingPointerMovesCollapseIntoTheNewest) {
  std::vector<input::InputBatch> pending;
  EXPECT_FALSE(input_vec_push(pending, tick({move_to(1)}, 1)));
  EXPECT_TRUE(input_vec_push(pending, tick({move_to(2), move_to(3)}, 2)));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].t_client_us, 2u);

  // A button between them keeps all three.
  std::vector<input::InputBatch> kept;
  input_vec_push(kept, tick({move_to(1)}));
  input_vec_push(kept, tick({input::Button{true, 1}}));
  EXPECT_FALSE(input_vec_push(kept, tick({move_to(2)})));
  EXPECT_EQ(kept.size(), 3u);

  // An empty tick neither collapses nor is collapsed into.
  std::vector<input::InputBatch> empties;
  input_vec_push(empties, tick({move_to(1)}));
  EXPECT_FALSE(input_vec_push(empties, tick({})));
  EXPECT_FALSE(input_vec_push(empties, tick({move_to(2)})));
  EXPECT_EQ(empties.size(), 3u);
}

TEST(InputForward, TicksAreOfferedWithoutWaiting) {
  ipc::FrameQueue queue(2);
  InputCounters counters;
  EXPECT_EQ(input_queue_push(queue, counters, tick({move_to(1), input::Button{true, 1}})).status,
            InputPush::Sent);
  EXPECT_EQ(input_queue_push(queue, counters, tick({move_to(2)})).status, InputPush::Sent);
  EXPECT_EQ(counters.ticks_queued, 2u);
  EXPECT_EQ(counters.events_queued, 3u);

  // Full: the tick comes back unchanged and nothing is counted.
  const auto third = tick({input::Key{0x1e, 0, true}});
  auto full = input_queue_push(queue, counters, third);
  EXPECT_EQ(full.status, InputPush::Full);
  ASSERT_TRUE(full.returned.has_value());
  EXPECT_EQ(full.returned->events, third.events);
  EXPECT_EQ(counters.ticks_queued, 2u);

  queue.close();
  auto closed = input_queue_push(queue, counters, third);
  EXPECT_EQ(closed.status, InputPush::Closed);
  EXPECT_FALSE(closed.returned.has_value());
}

TEST(InputForward, TheAgentDecodesTheTickItWasSent) {
  const auto sent = tick({move_to(5), input::Text{"жук", 0, 0}, input::Wheel{120, 0, 0}}, 42);
  const auto frame = build_input_frame(sent);
  auto split = ipc::split_frame(frame);
  ASSERT_TRUE(split.has_value());
  const auto& view = std::get<ipc::FrameView>(*split);
  EXPECT_EQ(view.code, 0xF083);
  EXPECT_EQ(view.consumed, frame.size());
  auto msg = ipc::decode_ipc_msg(view.code, view.payload);
  ASSERT_TRUE(msg.has_value());
  const auto& in = std::get<ipc::Input>(*msg);
  EXPECT_EQ(in.stamp_ns, sent.arrival_ns);

  // The hot-path messages: the three events, then the tick's end.
  std::vector<input::InjectEvent> events;
  std::optional<input::TickEnd> end;
  proto::ByteView rest = in.hotpath.span();
  while (!rest.empty()) {
    auto m = proto::parse_hotpath_message(rest);
    ASSERT_TRUE(m.has_value());
    auto d = input::decode_input_record(m->message);
    if (auto* e = std::get_if<input::InjectEvent>(&d)) events.push_back(*e);
    if (auto* t = std::get_if<input::TickEnd>(&d)) end = *t;
    rest = rest.subspan(m->length);
  }
  EXPECT_EQ(events, sent.events);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->event_count, 3u);
  EXPECT_EQ(end->t_client_us, 42u);
}

}  // namespace
}  // namespace zv::host::service::control
