/*
 * Drives the encode loop on its own thread through its channels, with a fake stage in place of an
 * encoder. The fixture builds the loop's inputs and keeps its own handles to the channels; each
 * test moves the inputs into the thread, sends work in and reads slices or events back. Sends and
 * receives carry deadlines, so a stuck loop shows up as a failed check, and the join comes after
 * the wait for AgentStopped.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "agent/encode_loop.hpp"
#include "fake_stage.hpp"
#include "zv/capture/clock.hpp"

namespace zv::host::agent {
namespace {

using namespace std::chrono_literals;
namespace cmd = proto::agent_cmd;

struct Thread {
  Thread() {
    auto s = std::make_unique<testing::FakeStage>();
    // Taken before the move below: the inputs own the stage, and this pointer is good only while
    // that object lives.
    stage = s.get();
    stage->now = [] { return capture::mono_now_ns(); };
    in.stage = std::move(s);
    in.slices = std::make_shared<SliceChannel>(16);
    in.captures = std::make_shared<CaptureChannel>(kCaptureChannelCapacity);
    in.commands = std::make_shared<CommandChannel>(kCommandChannelCapacity);
    in.events = std::make_shared<EventChannel>(256);
    slices = in.slices;
    captures = in.captures;
    commands = in.commands;
    events = in.events;
  }
  EncodeLoopInputs in;
  testing::FakeStage* stage;
  std::shared_ptr<SliceChannel> slices;
  std::shared_ptr<CaptureChannel> captures;
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<EventChannel> events;

  // The loop's last event, AgentStopped, waited for with a deadline.
  std::optional<std::string> stopped_reason() {
    // One deadline covers the whole wait, so skipped events do not extend it. Running out gives
    // nullopt, which differs even from an empty reason.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      auto r = events->recv(deadline);
      if (!r) return std::nullopt;
      if (auto* s = std::get_if<ipc::agent_event::AgentStopped>(&*r)) return s->reason;
    }
  }
};

TEST(EncodeThread, ClosedCaptureChannelEndsTheThreadWithAgentStopped) {
  Thread t;
  auto thread = start_encode_thread(std::move(t.in));
  ASSERT_TRUE(thread) << thread.error().message();
  bool named = false;
  for (const auto& info : runtime::live_edge_threads()) named = named || info.name == "zv-encode";
  EXPECT_TRUE(named);
  t.captures->close();
  EXPECT_EQ(t.stopped_reason(), "канал захвата закрыт");
  // Joined first, so the loop's closing of its channels is complete when they are checked.
  thread->join();
  EXPECT_TRUE(t.slices->closed()) << "the writer thread learns that no more slices come";
  EXPECT_TRUE(t.commands->closed());
}

TEST(EncodeThread, FramesBecomeSlicesAndStopEndsAtOnce) {
  Thread t;
  auto thread = start_encode_thread(std::move(t.in));
  ASSERT_TRUE(thread);
  ASSERT_TRUE(t.commands->send(proto::AgentCommand{cmd::SetStreaming{true}}, 5s));
  for (std::uint32_t i = 1; i <= 3; ++i) {
    capture::FrameEvent f{.backing = capture::TextureBacking::opaque(3 * i),
                          .width = 64,
                          .height = 64,
                          .capture_ns = capture::mono_now_ns(),
                          .sequence = i};
    ASSERT_TRUE(t.captures->send(capture::CaptureEvent{std::move(f)}, 5s));
    // One slice a frame is the fake's default, so one receive empties the channel before the next
    // frame goes in.
    auto s = t.slices->recv(5s);
    ASSERT_TRUE(s) << "frame " << i;
    EXPECT_TRUE(s->block);
  }
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.commands->send(proto::AgentCommand{cmd::Stop{}}, 5s));
  // The capture channel is still open here, so the command alone ends the loop, and the reason is
  // empty.
  EXPECT_EQ(t.stopped_reason(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  thread->join();
}

}  // namespace
}  // namespace zv::host::agent
