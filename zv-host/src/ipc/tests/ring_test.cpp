#include "ipc/ring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <numeric>

#include "bytes.hpp"
#include "ipc/wire_io.hpp"

namespace zv::host::ipc {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Kind = PushResult::Kind;

RingNames ring_fresh_names() {
  return make_ring_names(static_cast<std::uint32_t>(::getpid()), next_ring_seed());
}

EncodedSlice slice_of(std::size_t n, std::uint32_t frame_id, std::uint8_t first = 0) {
  EncodedSlice s;
  s.frame_id = frame_id;
  std::vector<std::uint8_t> b(n);
  std::iota(b.begin(), b.end(), first);
  s.data = shared(std::move(b));
  return s;
}

// Both ends of one ring in this process.
struct RingPair {
  explicit RingPair(std::uint64_t capacity)
      : names(ring_fresh_names()),
        service(SliceRing::create(names, capacity).value()),
        agent(SliceRing::open(make_ring_setup(names, capacity, 0, {})).value()) {}
  RingNames names;
  SliceRing service;
  SliceRing agent;

  std::optional<EncodedSlice> pop() {
    auto r = service.pop(0ms);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : std::nullopt;
  }
};

TEST(SliceRingNames, EachLaunchGetsItsOwnNames) {
  EXPECT_EQ(make_ring_names(4242, 99),
            (RingNames{"ZV-ring-4242-99", "ZV-data-4242-99", "ZV-space-4242-99"}));
  // Taken in the same instant, the seeds still differ.
  const auto a = next_ring_seed(), b = next_ring_seed();
  EXPECT_NE(a, b);
  EXPECT_NE(make_ring_names(1, a), make_ring_names(1, b));
  const auto setup = make_ring_setup(make_ring_names(1, 2), 0x1'0000'0000, 17, {10, 20, 30});
  EXPECT_EQ(setup.capacity, 0xFFFFFFFFu);
  EXPECT_EQ(setup.first_frame_id, 17u);
  EXPECT_EQ(setup.service_clock, (ClockSample{10, 20, 30}));
  EXPECT_EQ(setup.ring_name, "ZV-ring-1-2");
  EXPECT_EQ(setup.space_name, "ZV-space-1-2");
}

TEST(SliceRing, RecordsOfEveryShapeComeBackIntact) {
  RingPair ring(1000);
  // The largest record fills the empty ring exactly; one byte more does not fit at all.
  EXPECT_EQ(ring.agent.push(slice_of(1000 - 72, 1), 0ms), (PushResult{Kind::Pushed, 1000, 0}));
  EXPECT_EQ(ring.agent.push(slice_of(1, 2), 0ms).kind, Kind::Full);
  EXPECT_EQ(ring.pop(), slice_of(928, 1));
  EXPECT_EQ(ring.agent.push(slice_of(929, 3), 0ms), (PushResult{Kind::TooLarge, 1001, 1000}));

  // Write position now 1000: a zero-length record, then records whose head and whose bytes
  // cross the end of the data area.
  EncodedSlice empty = slice_of(0, 4);
  empty.block = FrameBlock{};
  empty.block->bytes_total = 9;
  ASSERT_EQ(ring.agent.push(empty, 0ms).kind, Kind::Pushed);
  auto got = ring.pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, empty);
  EXPECT_EQ(got->data.size(), 0u);

  // From data offset 72 to 972: the next head starts 28 bytes before the end and wraps.
  ASSERT_EQ(ring.agent.push(slice_of(828, 5), 0ms).kind, Kind::Pushed);
  EXPECT_EQ(ring.pop(), slice_of(828, 5));
  EncodedSlice straddling_head = slice_of(100, 6, 50);
  straddling_head.stamp_ns = 0x1122334455667788;
  straddling_head.block = FrameBlock{};
  straddling_head.block->t_capture = 77;
  ASSERT_EQ(ring.agent.push(straddling_head, 0ms).kind, Kind::Pushed);
  EXPECT_EQ(ring.pop(), straddling_head);
  // Head at offset 144, bytes from 216 to 1016: the last 16 bytes wrap to the start.
  ASSERT_EQ(ring.agent.push(slice_of(800, 7, 3), 0ms).kind, Kind::Pushed);
  EXPECT_EQ(ring.pop(), slice_of(800, 7, 3));
  EXPECT_EQ(ring.service.pop(0ms).value(), std::nullopt);
}

TEST(SliceRing, AFullRingRefusesAfterTheBudgetAndCountsDrops) {
  RingPair ring(4096);
  ASSERT_EQ(ring.agent.push(slice_of(4000, 1), 0ms).kind, Kind::Pushed);
  const auto start = std::chrono::steady_clock::now();
  const PushResult r = ring.agent.push(slice_of(100, 2));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, (PushResult{Kind::Full, 172, 24}));
  EXPECT_GE(waited, 7ms);
  EXPECT_LT(waited, 500ms);
  EXPECT_EQ(ring.agent.add_dropped(), 1u);
  EXPECT_EQ(ring.agent.add_dropped(), 2u);
  EXPECT_EQ(ring.service.dropped(), 2u);
}

TEST(SliceRing, AnEmptyPopWaitsItsBudgetOrUntilStopped) {
  RingPair ring(4096);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ring.service.pop(10ms).value(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);

  std::stop_source stop;
  stop.request_stop();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ring.service.pop(10s, stop.get_token()).value(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The agent's view of a ring whose header the service wrote differently than announced.
TEST(SliceRing, OpeningChecksTheHeader) {
  auto patch = [](SliceRing& ring, std::size_t at, std::uint32_t v) {
    wire::put_u32(ring.region() + at, v);
  };
  struct Row {
    const char* what;
    std::size_t at;  // header field to overwrite, or npos
    std::uint32_t value;
    std::uint32_t announced;
    const char* text;
  } const rows[] = {
      {"zeroed magic", 0, 0, 4096, "разделяемое кольцо: magic кольца 0x00000000 вместо 0x4752565A"},
      {"version 2", 4, 2, 4096, "разделяемое кольцо: версия кольца 2 вместо 1"},
      {"capacity 0", 8, 0, 4096,
       "разделяемое кольцо: ёмкость кольца 0 Б не сходится с областью 4160 Б"},
      {"capacity larger than the view", std::string::npos, 0, 2048,
       "разделяемое кольцо: ёмкость кольца 4096 Б не сходится с областью 2112 Б"},
      {"capacity other than announced", 8, 2048, 4096,
       "разделяемое кольцо: ёмкость кольца 2048 Б, служба объявила 4096 Б"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const RingNames names = ring_fresh_names();
    auto service = SliceRing::create(names, 4096);
    ASSERT_TRUE(service);
    if (row.at != std::string::npos) patch(*service, row.at, row.value);
    auto agent = SliceRing::open(make_ring_setup(names, row.announced, 0, {}));
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().kind, IpcError::Kind::Ring);
    EXPECT_EQ(agent.error().message(), row.text);
  }
  // A zeroed header fails on its magic first.
  const RingNames names = ring_fresh_names();
  auto service = SliceRing::create(names, 4096);
  ASSERT_TRUE(service);
  std::memset(service->region(), 0, kRingHeaderLen);
  EXPECT_EQ(SliceRing::open(make_ring_setup(names, 4096, 0, {})).error().message(),
            "разделяемое кольцо: magic кольца 0x00000000 вместо 0x4752565A");
}

TEST(SliceRing, CreationAndOpeningNameTheFailingCall) {
  const RingNames names = ring_fresh_names();
  auto first = SliceRing::create(names, 4096);
  ASSERT_TRUE(first);
  struct Row {
    const char* what;
    std::expected<SliceRing, IpcError> result;
    std::string_view call;
  };
  RingNames other_ring = ring_fresh_names();
  RingNames taken_data = ring_fresh_names();
  taken_data.data = names.data;
  RingNames missing_space = names;
  missing_space.space = ring_fresh_names().space;
  Row rows[] = {
      {"mapping name taken", SliceRing::create(names, 4096), "CreateFileMappingW"},
      {"semaphore name taken", SliceRing::create(taken_data, 4096), "CreateSemaphoreW"},
      {"no such mapping", SliceRing::open(make_ring_setup(other_ring, 4096, 0, {})),
       "OpenFileMappingW"},
      {"view larger than the mapping", SliceRing::open(make_ring_setup(names, 8192, 0, {})),
       "MapViewOfFile"},
      {"no such semaphore", SliceRing::open(make_ring_setup(missing_space, 4096, 0, {})),
       "OpenSemaphoreW"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_FALSE(row.result);
    EXPECT_EQ(row.result.error().kind, IpcError::Kind::Win32);
    EXPECT_EQ(row.result.error().what, row.call);
    EXPECT_TRUE(row.result.error().message().starts_with(std::string(row.call) + ": "));
  }
  // A failed creation leaves nothing behind: the names can be taken again.
  RingNames again = ring_fresh_names();
  again.ring = taken_data.ring;
  EXPECT_TRUE(SliceRing::create(again, 4096));
}

// The service reads what the agent wrote without trusting it.
TEST(SliceRing, APopRefusesWhatTheAgentCorrupted) {
  struct Row {
    const char* what;
    std::size_t at;
    std::uint64_t value;  // written as u64, or as u32 for the first 12 bytes
    const char* text;
  } const rows[] = {
      {"magic", 0, 0x11111111, "разделяемое кольцо: magic кольца 0x11111111 вместо 0x4752565A"},
      {"version", 4, 9, "разделяемое кольцо: версия кольца 9 вместо 1"},
      {"capacity", 8, 65536,
       "разделяемое кольцо: ёмкость кольца 65536 Б не сходится с областью 4160 Б"},
      {"read position", 24, 72, "разделяемое кольцо: позиция чтения кольца 72 вместо 0"},
      {"more used than the ring holds", 16, 4097,
       "разделяемое кольцо: занято 4097 Б при ёмкости кольца 4096 Б"},
      {"write position behind the read position", 16, std::numeric_limits<std::uint64_t>::max(),
       "разделяемое кольцо: занято 18446744073709551615 Б при ёмкости кольца 4096 Б"},
      {"a record shorter than its head", 16, 10,
       "разделяемое кольцо: запись кольца 10 Б короче заголовка 72 Б"},
      {"a length above the ring's limit", 64 + 4, 0xFFFFFFFF,
       "разделяемое кольцо: длина слайса 4294967295 Б больше предела кольца 4024 Б"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RingPair ring(4096);
    if (row.at == 64 + 4) {
      ASSERT_EQ(ring.agent.push(slice_of(10, 1), 0ms).kind, Kind::Pushed);
      wire::put_u32(ring.agent.region() + row.at, static_cast<std::uint32_t>(row.value));
    } else if (row.at < 12) {
      wire::put_u32(ring.agent.region() + row.at, static_cast<std::uint32_t>(row.value));
    } else {
      wire::put_u64(ring.agent.region() + row.at, row.value);
    }
    auto got = ring.service.pop(0ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IpcError::Kind::Ring);
    EXPECT_EQ(got.error().message(), row.text);
  }
}

TEST(SliceRing, ARecordClaimingMoreThanWasWrittenYieldsWhatIsThere) {
  RingPair ring(4096);
  ASSERT_EQ(ring.agent.push(slice_of(10, 1), 0ms).kind, Kind::Pushed);
  wire::put_u32(ring.agent.region() + 64 + 4, 50);  // declares 50 of the 10 bytes written
  auto got = ring.pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), 10u);
  EXPECT_EQ(got->data[9], 9);
  EXPECT_EQ(ring.service.pop(0ms).value(), std::nullopt);
}

TEST(ClockMap, StampsTranslateBetweenTheTwoClocks) {
  // The agent started 5 s after the service: its clock reads 5 s less at the same moment.
  const ClockSample service{1'000'000'000, 100'000'000'000, 7'000'000'000};
  const ClockSample agent{1'000'000'000, 100'000'000'000, 2'000'000'000};
  const AgentClockMap map{agent, service};
  // A counter of 10 MHz (a platform whose counter is not in nanoseconds) and an agent sample
  // taken 1 ms of counter time after the service's.
  const ClockSample service_10mhz{10'000'000, 1'000'000'000, 7'000'000'000};
  const ClockSample agent_10mhz{10'000'000, 1'000'010'000, 2'001'000'000};
  struct Row {
    const char* what;
    std::uint64_t stamp;
    ClockSample from, to;
    std::uint64_t want;
  } const rows[] = {
      {"agent to service", 2'500'000'000, agent, service, 7'500'000'000},
      {"service to agent", 7'500'000'000, service, agent, 2'500'000'000},
      {"before the service's origin", 1'000'000, agent, service, 5'001'000'000},
      {"below zero holds at 0", 1'000'000, service, agent, 0},
      {"10 MHz counters", 2'501'000'000, agent_10mhz, service_10mhz, 7'501'000'000},
      {"frequency 0 counts as 1 Hz", 5'700'000'000, ClockSample{0, 0, 0}, ClockSample{0, 0, 0},
       5'000'000'000},
      {"above 2^64 - 1 holds there", std::numeric_limits<std::uint64_t>::max(),
       ClockSample{1'000'000'000, 0, 0}, ClockSample{1'000'000'000, 0, 10},
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& r : rows) EXPECT_EQ(translate_stamp(r.stamp, r.from, r.to), r.want) << r.what;

  EXPECT_EQ(map.offset_ns(), 5'000'000'000);
  EXPECT_EQ((AgentClockMap{agent_10mhz, service_10mhz}.offset_ns()),
            5'000'000'000 - 1'000'000 + 1'000'000);
  EXPECT_EQ(
      (AgentClockMap{ClockSample{1, 0, 0}, ClockSample{1, std::uint64_t{1} << 62, 0}}.offset_ns()),
      std::numeric_limits<std::int64_t>::min());

  EncodedSlice s = slice_of(1, 1);
  s.stamp_ns = 2'000'000'001;
  s.block = FrameBlock{};
  s.block->t_capture = 2'000'000'000;
  s.block->t_enc_slice_done_last = 2'100'000'000;
  translate_slice_stamps(s, map);
  EXPECT_EQ(s.stamp_ns, 7'000'000'001u);
  EXPECT_EQ(s.block->t_capture, 7'000'000'000u);
  EXPECT_EQ(s.block->t_ingest, 0u) << "a stamp of 0 stays 0";
  EXPECT_EQ(s.block->t_enc_slice_done_last, 7'100'000'000u);

  const ClockSample now = take_clock_sample();
  EXPECT_EQ(now.frequency, 1'000'000'000u);
  EXPECT_EQ(translate_stamp(now.mono_ns, now, now), now.mono_ns);
}

TEST(NextFrameCounter, RaisesOnlyWhenAhead) {
  struct Row {
    std::uint32_t counter, frame, after;
  } const rows[] = {
      {0, 0, 1},          {10, 5, 10},      {10, 9, 10},
      {10, 10, 11},       {10, 1000, 1001}, {0xFFFFFFF0, 3, 4},  // ahead across the wrap
      {5, 0xFFFFFFF0, 5},                                        // behind across the wrap
      {0, 0xFFFFFFFF, 0},  // frame + 1 wraps to the counter's value
  };
  for (const auto& r : rows) {
    std::atomic<std::uint32_t> c{r.counter};
    raise_next_frame(c, r.frame);
    EXPECT_EQ(c.load(), r.after) << r.counter << " " << r.frame;
  }
}

}  // namespace
}  // namespace zv::host::ipc
