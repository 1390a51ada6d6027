#include "ipc/ring_threads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>

#include "bytes.hpp"
#include "ipc/frame.hpp"
#include "ipc/wire_io.hpp"
#include "zv/app/log.hpp"
#include "zv/input/event.hpp"

namespace zv::host::ipc {
namespace {

using namespace std::chrono_literals;
using namespace test;

RingNames ring_threads_fresh_names() {
  return make_ring_names(static_cast<std::uint32_t>(::getpid()), next_ring_seed());
}

EncodedSlice ring_threads_slice_of(std::size_t n, std::uint32_t frame_id) {
  EncodedSlice s;
  s.frame_id = frame_id;
  std::vector<std::uint8_t> b(n);
  std::iota(b.begin(), b.end(), static_cast<std::uint8_t>(frame_id));
  s.data = shared(std::move(b));
  return s;
}

struct LogLines {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d =
      app::log::make_dispatcher(*app::log::Filter::parse("zv_host=debug"),
                                [this](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};

  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

// Waits for a condition that another thread brings about.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::uint64_t ring_field(const SliceRing& ring, std::size_t at) {
  return wire::get_u64(ring.region() + at);
}

// Both ends of one ring, the consumer's setup with a slice channel of `slots`.
struct Consumer {
  explicit Consumer(std::size_t slots, std::uint64_t capacity = 1 << 20)
      : names(ring_threads_fresh_names()),
        service(SliceRing::create(names, capacity).value()),
        agent(SliceRing::open(make_ring_setup(names, capacity, 0, {})).value()),
        slices(std::make_shared<SliceChannel>(slots)),
        next_frame(std::make_shared<std::atomic<std::uint32_t>>(0)) {}
  RingConsumerSetup setup(std::function<void(const IpcError&)> on_error = {}) {
    // The agent's clock reads 5 s less than the service's.
    return {service,
            AgentClockMap{{1'000'000'000, 0, 1'000'000'000}, {1'000'000'000, 0, 6'000'000'000}},
            slices, next_frame, std::move(on_error)};
  }
  RingNames names;
  SliceRing service;
  SliceRing agent;
  std::shared_ptr<SliceChannel> slices;
  std::shared_ptr<std::atomic<std::uint32_t>> next_frame;
};

TEST(RingConsumer, SlicesReachTheChannelOnTheServicesClock) {
  Consumer c(8);
  auto thread = start_ring_consumer(c.setup());
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->name(), "zv-ring-consume");
  EncodedSlice s = ring_threads_slice_of(100, 41);
  s.stamp_ns = 2'000'000'000;
  s.block = FrameBlock{};
  s.block->t_capture = 1'500'000'000;
  ASSERT_EQ(c.agent.push(s).kind, PushResult::Kind::Pushed);
  ASSERT_EQ(c.agent.push(ring_threads_slice_of(10, 7)).kind,
            PushResult::Kind::Pushed);  // an older frame

  auto first = c.slices->recv(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame_id, 41u);
  EXPECT_EQ(first->stamp_ns, 7'000'000'000u);
  EXPECT_EQ(first->block->t_capture, 6'500'000'000u);
  EXPECT_EQ(first->block->t_ingest, 0u);
  EXPECT_TRUE(std::ranges::equal(first->data.span(), ring_threads_slice_of(100, 41).data.span()));
  auto second = c.slices->recv(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame_id, 7u);
  EXPECT_EQ(c.next_frame->load(), 42u) << "an older frame leaves the counter alone";

  const auto start = std::chrono::steady_clock::now();
  thread->request_stop();
  thread->join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(RingConsumer, AFullChannelLosesOnlyTheSliceAndLogsThe1stAnd61stDrop) {
  LogLines logs;
  Consumer c(1);
  ASSERT_TRUE(
      c.slices->try_send(ring_threads_slice_of(1, 0)));  // nobody takes it: the channel stays full
  RingConsumerSetup setup = c.setup();
  setup.send_budget = 1ms;
  constexpr int kSlices = 63;
  std::stop_source stop;
  std::jthread agent([&] {
    for (int i = 1; i <= kSlices; ++i)
      ASSERT_EQ(c.agent.push(ring_threads_slice_of(10, i)).kind, PushResult::Kind::Pushed);
    // Once the consumer took every record, it is stopped (the channel's close would end it
    // only at its next send).
    EXPECT_TRUE(eventually([&] { return ring_field(c.service, 24) == ring_field(c.service, 16); }));
    stop.request_stop();
  });
  const ConsumerEnd end = run_ring_consumer(stop.get_token(), setup);
  agent.join();
  EXPECT_EQ(end.why, ConsumerEnd::Why::Stopped);
  EXPECT_GE(end.dropped, 62u);
  const auto drops = logs.with("канал слайсов полон — слайс выброшен");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_NE(drops[0].find("dropped=1"), std::string::npos) << drops[0];
  EXPECT_NE(drops[1].find("dropped=61"), std::string::npos) << drops[1];
  EXPECT_EQ(c.next_frame->load(), static_cast<std::uint32_t>(kSlices + 1));
}

TEST(RingConsumer, EndsWhenTheSliceChannelIsClosed) {
  Consumer c(8);
  c.slices->close();
  RingConsumerSetup setup = c.setup();
  ASSERT_EQ(c.agent.push(ring_threads_slice_of(10, 1)).kind, PushResult::Kind::Pushed);
  const ConsumerEnd end = run_ring_consumer({}, setup);
  EXPECT_EQ(end.why, ConsumerEnd::Why::ChannelClosed);
  EXPECT_EQ(end.dropped, 0u);
}

TEST(RingConsumer, ACorruptedRingEndsTheAgentsRun) {
  Consumer c(8);
  std::optional<IpcError> reported;
  RingConsumerSetup setup = c.setup([&](const IpcError& e) { reported = e; });
  ASSERT_EQ(c.agent.push(ring_threads_slice_of(10, 1)).kind, PushResult::Kind::Pushed);
  wire::put_u32(c.agent.region() + 64 + 4, 0xFFFFFF00);  // the record's length
  const ConsumerEnd end = run_ring_consumer({}, setup);
  EXPECT_EQ(end.why, ConsumerEnd::Why::RingError);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->message(),
            "разделяемое кольцо: длина слайса 4294967040 Б больше предела кольца 1048504 Б");
  EXPECT_EQ(c.slices->size(), 0u);
}

TEST(AgentMediaWriter, SlicesGoIntoTheRingAndDropsAreCounted) {
  LogLines logs;
  const RingNames names = ring_threads_fresh_names();
  auto service = SliceRing::create(names, 4096);
  ASSERT_TRUE(service);
  MediaWriterSetup setup;
  setup.ring = SliceRing::open(make_ring_setup(names, 4096, 0, {})).value();
  setup.slices = std::make_shared<SliceChannel>(8);
  // Nobody reads the ring: the second slice finds it full, the third is larger than it.
  for (auto s : {ring_threads_slice_of(2000, 1), ring_threads_slice_of(2000, 2),
                 ring_threads_slice_of(5000, 3)})
    ASSERT_TRUE(setup.slices->try_send(std::move(s)));
  setup.slices->close();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_agent_media_writer({}, setup), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7ms) << "the full ring was waited for";
  EXPECT_EQ(service->dropped(), 2u);
  auto got = service->pop(0ms);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, ring_threads_slice_of(2000, 1));

  const auto full = logs.with("кольцо заполнено — слайс выброшен");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_NE(full[0].find("need=2072 free=2024 dropped=1"), std::string::npos) << full[0];
  const auto large = logs.with("слайс больше кольца — выброшен");
  ASSERT_EQ(large.size(), 1u);
  EXPECT_NE(large[0].find("need=5072 capacity=4096"), std::string::npos) << large[0];
  const auto total = logs.with("слайсов выброшено при передаче службе");
  ASSERT_EQ(total.size(), 1u);
  EXPECT_NE(total[0].find("dropped=2"), std::string::npos) << total[0];
}

TEST(AgentMediaWriter, WithoutARingSlicesTakeThePipeWithTheRingsLimit) {
  LogLines logs;
  MediaWriterSetup setup;
  setup.slices = std::make_shared<SliceChannel>(8);
  setup.pipe = std::make_shared<FrameQueue>(8);
  auto pipe = setup.pipe;
  // 3 MB passes both ways; a slice larger than one ring record is refused on the pipe too.
  EncodedSlice large = ring_threads_slice_of(3'000'000, 1);
  EncodedSlice too_large = ring_threads_slice_of(kMaxSliceBytes + 1, 2);
  EncodedSlice small = ring_threads_slice_of(10, 3);
  for (auto s : {large, too_large, small}) ASSERT_TRUE(setup.slices->try_send(std::move(s)));
  setup.slices->close();
  EXPECT_EQ(run_agent_media_writer({}, setup), 1u);
  EXPECT_FALSE(setup.pipe) << "the thread let go of the pipe writer's queue";

  FrameReader reader;
  for (const EncodedSlice* want : {&large, &small}) {
    auto frame = pipe->try_recv();
    ASSERT_TRUE(frame);
    std::span<const std::uint8_t> rest(*frame);
    std::optional<IpcMsg> msg;
    while (!msg) {
      auto next = reader.next();
      ASSERT_TRUE(next) << next.error().message();
      if (*next) {
        msg = std::move(*next);
        break;
      }
      ASSERT_FALSE(rest.empty()) << "the frame ended early";
      auto room = reader.read_space();
      const std::size_t n = std::min(room.size(), rest.size());
      std::copy_n(rest.begin(), n, room.begin());
      reader.commit(n);
      rest = rest.subspan(n);
    }
    EXPECT_TRUE(*msg == IpcMsg(*want));
  }
  EXPECT_FALSE(pipe->try_recv());
  const auto refused = logs.with("слайс больше кольца — выброшен");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("need=8388609 capacity=8388608"), std::string::npos) << refused[0];
}

TEST(AgentMediaWriter, EndsWhenThePipeWriterIsGoneOrWhenStopped) {
  MediaWriterSetup setup;
  setup.slices = std::make_shared<SliceChannel>(8);
  setup.pipe = std::make_shared<FrameQueue>(8);
  setup.pipe->close();
  ASSERT_TRUE(setup.slices->try_send(ring_threads_slice_of(10, 1)));
  EXPECT_EQ(run_agent_media_writer({}, setup), 0u);

  MediaWriterSetup idle;
  idle.slices = std::make_shared<SliceChannel>(8);
  idle.pipe = std::make_shared<FrameQueue>(8);
  auto thread = start_agent_media_writer(std::move(idle));
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->name(), "zv-agent-media");
  const auto start = std::chrono::steady_clock::now();
  thread->request_stop();
  thread->join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(InputTickDelivery, AFullInjectorChannelIsWaitedForOnlyByTicksWithMoreThanMoves) {
  using input::InputBatch;
  auto is_abs = [](const input::InjectEvent& e) {
    return std::holds_alternative<input::MoveAbs>(e);
  };
  const InputBatch moves{std::vector<input::InjectEvent>(10, input::MoveAbs{})};
  const InputBatch key{{input::MoveAbs{}, input::Key{30, 0, true}}};
  Channel<InputBatch> channel(1);
  std::atomic<std::uint64_t> dropped{0};

  deliver_input_tick(channel, InputBatch(moves), dropped, is_abs);
  EXPECT_EQ(channel.size(), 1u);
  auto start = std::chrono::steady_clock::now();
  deliver_input_tick(channel, InputBatch(moves), dropped, is_abs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms) << "moves alone never wait";
  EXPECT_EQ(dropped.load(), 1u);

  start = std::chrono::steady_clock::now();
  deliver_input_tick(channel, InputBatch(key), dropped, is_abs);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms) << "a key waits up to 100 ms";
  EXPECT_EQ(dropped.load(), 2u);

  // Room that frees up in time takes the tick (before the delivery tries or while it waits).
  std::jthread injector([&] { (void)channel.recv(1s); });
  deliver_input_tick(channel, InputBatch(key), dropped, is_abs);
  injector.join();
  EXPECT_EQ(dropped.load(), 2u);
  auto queued = channel.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->events.size(), 2u);

  channel.close();
  deliver_input_tick(channel, InputBatch(key), dropped, is_abs);
  EXPECT_EQ(dropped.load(), 3u);
}

TEST(ExitGuardThread, IsNamedAndEndsWithTheProcess) {
  std::stop_source agent_stop;
  auto guard = start_agent_exit_guard(ExitGuardContext{agent_stop.get_token()});
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->name(), "zv-agent-exit-guard");
  const auto live = runtime::live_edge_threads();
  EXPECT_TRUE(std::any_of(live.begin(), live.end(),
                          [](const auto& t) { return t.name == "zv-agent-exit-guard"; }));
  const auto start = std::chrono::steady_clock::now();
  guard->request_stop();
  guard->join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace zv::host::ipc
