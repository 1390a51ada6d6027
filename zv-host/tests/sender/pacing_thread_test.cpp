// The pacing thread "zv-pace" and the sender's stop at session end, on real threads: the
// thread and its metronome are named and gone after the stop, the loop ends when the slice
// channel does, an unexpected fault closes the session and opens the encoder's gate, and the
// stop runs once, switching the agent's streaming off and counting the slices left behind.
#include <gtest/gtest.h>

#include <thread>

#include "log_capture.hpp"
#include "sender_rig.hpp"
#include "service/sender_control.hpp"
#include "service/video/pacing_thread.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
using testing::make_frame;

bool thread_running(std::string_view name) {
  for (const auto& t : runtime::live_edge_threads())
    if (t.name == name) return true;
  return false;
}

// The stack a live thread reserved (0: no such thread, or the system default).
std::size_t thread_stack(std::string_view name) {
  for (const auto& t : runtime::live_edge_threads())
    if (t.name == name) return t.stack_bytes;
  return 0;
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// A setup block for a thread: a recording link and controller at 10 Mbit/s.
PacingSetup thread_setup() {
  PacingSetup s;
  s.cc.emplace(std::make_unique<testing::RecordingController>(10'000'000), 0, 10'000'000, 2);
  s.link = std::make_unique<testing::RecordingLink>();
  s.slices = std::make_shared<SliceChannel>(16);
  s.repairs = std::make_shared<NackChannel>(64);
  s.agent_commands = std::make_shared<AgentCommandChannel>(64);
  s.active->store(true);
  return s;
}

SenderControl::Parts control_parts(const PacingSetup& s) {
  SenderControl::Parts p;
  p.agent_commands = s.agent_commands;
  p.slices = s.slices;
  p.stop = s.stop;
  p.active = s.active;
  p.agent_streaming = std::make_shared<std::atomic<bool>>(true);
  p.status = s.status;
  p.counters = s.counters;
  return p;
}

TEST(PacingThread, RunsWithItsMetronomeUntilTheSenderStops) {
  auto setup = thread_setup();
  auto parts = control_parts(setup);
  auto counters = setup.counters;
  auto slices = setup.slices;
  parts.pacing = spawn_pacing_thread(std::move(setup));
  ASSERT_TRUE(parts.pacing.joinable());
  EXPECT_TRUE(thread_running("zv-pace"));
  EXPECT_TRUE(eventually([] { return thread_running("zv-pace-tick"); }));
  // Both reserve the process-wide minimum stack.
  EXPECT_EQ(thread_stack("zv-pace"), runtime::default_thread_stack_bytes());
  EXPECT_EQ(thread_stack("zv-pace-tick"), runtime::default_thread_stack_bytes());
  for (auto& s : make_frame(1, {3000, 3000}, true)) slices->send(std::move(s));
  EXPECT_TRUE(eventually([&] { return counters->video_datagrams.get() == 6; }))
      << counters->video_datagrams.get();

  SenderControl control(std::move(parts));
  EXPECT_EQ(control.stop(), 0u);
  EXPECT_FALSE(thread_running("zv-pace"));
  EXPECT_FALSE(thread_running("zv-pace-tick"));
}

TEST(PacingThread, EndsWhenTheSliceChannelCloses) {
  auto setup = thread_setup();
  auto slices = setup.slices;
  auto stop = setup.stop;
  auto thread = spawn_pacing_thread(std::move(setup));
  ASSERT_TRUE(thread.joinable());
  slices->close();
  EXPECT_TRUE(eventually([] { return !thread_running("zv-pace"); }));
  EXPECT_FALSE(stop->load());  // a normal end: the session is not stopped by it
}

TEST(PacingThread, AnUnexpectedFaultClosesTheSessionAndOpensTheGate) {
  testing::LogCapture log;
  auto setup = thread_setup();
  setup.gate_control = true;
  static_cast<testing::RecordingLink&>(*setup.link).explode = true;
  setup.status->values[0] = 42;
  for (auto& s : make_frame(1, {3000}, true)) setup.slices->try_send(std::move(s));
  const auto before = proto::mono_now();
  // The body on this thread, with the timed receive.
  pacing_thread_main({}, setup, [] { return make_timed_recv_wait(1ms); });
  EXPECT_TRUE(setup.stop->load());
  EXPECT_EQ(setup.status->values[0].load(), 0u);
  const auto lines = log.with("поток пейсинга упал: сессия закрывается, хост продолжает слушать");
  ASSERT_EQ(lines.size(), 1u) << log.all();
  EXPECT_NE(lines[0].find("panic=\"link exploded\""), std::string::npos) << lines[0];
  auto command = setup.agent_commands->try_recv();
  ASSERT_TRUE(command);
  const auto& gate = std::get<proto::agent_cmd::Gate>(*command);
  EXPECT_FALSE(gate.closed);
  EXPECT_GE(gate.at, before);
}

TEST(SenderStop, RunsOnceSwitchesStreamingOffAndCountsTheSlicesLeft) {
  testing::LogCapture log;
  auto setup = thread_setup();
  auto parts = control_parts(setup);
  parts.streaming_per_session = true;
  parts.wake_signal = std::make_shared<SessionWakeSignal>();
  parts.wake_signal->armed = true;
  setup.status->values[2] = 9;
  setup.status->flag = 1;
  setup.counters->frames_refused.add(4);
  for (std::uint32_t f = 0; f < 3; ++f) setup.slices->try_send(EncodedSlice{f});
  auto agent_streaming = parts.agent_streaming;
  {
    SenderControl control(std::move(parts));  // no pacing thread (it did not start)
    EXPECT_EQ(control.stop(), 3u);
    EXPECT_EQ(control.stop(), 0u);  // a second stop does nothing
  }                                 // nor does the drop after it
  EXPECT_TRUE(setup.stop->load());
  EXPECT_FALSE(setup.active->load());
  EXPECT_FALSE(agent_streaming->load());
  EXPECT_EQ(setup.status->values[2].load(), 0u);
  EXPECT_EQ(setup.status->flag.load(), 0u);
  EXPECT_EQ(log.count("агент погашен: сессия закрыта, очередь слайсов вычерпана"), 1u) << log.all();
  EXPECT_EQ(log.count("slices_left=3"), 1u);
  const auto refused = log.with("закодированные кадры выбрасывались");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("frames_refused=4"), std::string::npos);
  auto command = setup.agent_commands->try_recv();
  ASSERT_TRUE(command);
  EXPECT_FALSE(std::get<proto::agent_cmd::SetStreaming>(*command).on);
  EXPECT_FALSE(setup.agent_commands->try_recv());

  // Without per-session streaming and without refused frames: no command, only the INFO line.
  log.clear();
  auto other = thread_setup();
  { SenderControl control(control_parts(other)); }
  EXPECT_FALSE(other.agent_commands->try_recv());
  EXPECT_EQ(log.count("закодированные кадры выбрасывались"), 0u);
  EXPECT_EQ(log.count("slices_left=0"), 1u);
  // A closed command channel is logged and the stop goes on.
  auto closed = thread_setup();
  closed.agent_commands->close();
  auto p = control_parts(closed);
  p.streaming_per_session = true;
  log.clear();
  SenderControl(std::move(p)).stop();
  EXPECT_EQ(log.count("SetStreaming не ушёл агенту: канал команд недоступен"), 1u) << log.all();
  EXPECT_EQ(log.count("агент погашен"), 1u);
}

}  // namespace
}  // namespace zv::host::service
