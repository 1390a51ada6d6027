// The NACK service's limits and warnings, and the Repair-channel receiver's checks and
// duplicate ring, over a real bounded repair queue.

#include <gtest/gtest.h>

#include "media_fakes.hpp"
#include "service/control/nack.hpp"
#include "service/control/repair_receiver.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;

struct Range {
  std::uint32_t first;
  std::uint16_t count;
  std::uint16_t tag;
};

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A Repair-channel datagram: version/channel, flags, request sequence, the Nack header
// (channel, flags, range count, request time) and the ranges.
Bytes repair_datagram(std::uint16_t seq, std::uint16_t range_cnt, const std::vector<Range>& ranges,
                      std::uint8_t flags = 0) {
  Bytes b{0x13, flags};
  put_u16(b, seq);
  b.push_back(2);
  b.push_back(flags);
  put_u16(b, range_cnt);
  put_u32(b, 1234);
  for (const auto& r : ranges) {
    put_u32(b, r.first);
    put_u16(b, r.count);
    put_u16(b, r.tag);
  }
  return b;
}

proto::NackView nack_of(const Bytes& datagram) {
  return proto::NackView{proto::RecordView<proto::NackHeader>(std::span(datagram).subspan<4, 8>()),
                         std::span(datagram).subspan(12)};
}

struct Queue {
  explicit Queue(std::size_t capacity = 1024)
      : channel(std::make_shared<service::NackChannel>(capacity)),
        queue(channel, [this] { ++wakes; }) {}
  std::vector<RepairRequest> drain() {
    std::vector<RepairRequest> out;
    while (auto r = channel->try_recv()) out.push_back({r->seq, r->frame_tag});
    return out;
  }
  std::shared_ptr<service::NackChannel> channel;
  int wakes = 0;
  ChannelRepairQueue queue;
};

TEST(NackService, RangesBecomeRequestsUpToTheCap) {
  struct Row {
    const char* name;
    std::uint16_t range_cnt;
    std::vector<Range> ranges;
    NackServed served;
    bool cap_warning;
  };
  std::vector<Range> sixty_four_by_four;
  for (std::uint32_t i = 0; i < 64; ++i) sixty_four_by_four.push_back({i * 100, 4, 7});
  std::vector<Range> sixty_four_by_five = sixty_four_by_four;
  sixty_four_by_five.back().count = 5;
  const Row rows[] = {
      {"64 ranges of 4", 64, sixty_four_by_four, {256, 0}, false},
      {"the 257th asks too much", 64, sixty_four_by_five, {256, 0}, true},
      {"more ranges announced than present", 3, {{10, 2, 1}}, {2, 0}, false},
      {"a range of 0", 1, {{10, 0, 1}}, {0, 0}, false},
      {"numbers wrap", 1, {{0xFFFF'FFFF, 2, 9}}, {2, 0}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Queue q;
    NackLimiters limiters;
    LogCapture logs;
    const auto d = repair_datagram(1, r.range_cnt, r.ranges);
    EXPECT_EQ(serve_nack(nack_of(d), true, q.queue, limiters, 0), r.served);
    EXPECT_EQ(logs.matching({"больше фрагментов"}).size(), r.cap_warning ? 1u : 0u);
    EXPECT_EQ(logs.matching({"Nack обслужен", "asked=" + std::to_string(r.served.asked)}).size(),
              1u);
    EXPECT_EQ(q.drain().size(), r.served.asked);
  }
  // Packet numbers and tags as the viewer asked, wrapping at 32 bits.
  Queue q;
  NackLimiters limiters;
  serve_nack(nack_of(repair_datagram(1, 1, {{0xFFFF'FFFF, 2, 9}})), true, q.queue, limiters, 0);
  EXPECT_EQ(q.drain(), (std::vector<RepairRequest>{{0xFFFF'FFFF, 9}, {0, 9}}));
  EXPECT_EQ(q.wakes, 2);
}

TEST(NackService, AFullQueueDropsAndCountsTowardTheCap) {
  Queue q(100);
  NackLimiters limiters;
  const auto d = repair_datagram(1, 2, {{0, 200, 1}, {500, 200, 1}});
  EXPECT_EQ(serve_nack(nack_of(d), true, q.queue, limiters, 0), (NackServed{100, 156}));
}

TEST(NackService, SwitchedOffOrTooManyRangesQueuesNothing) {
  Queue q;
  NackLimiters limiters;
  LogCapture logs;
  const auto ok = repair_datagram(1, 1, {{1, 1, 1}});
  EXPECT_TRUE(serve_nack(nack_of(ok), false, q.queue, limiters, 0).refused);
  EXPECT_EQ(logs.matching({"transport.nack = false"}).size(), 1u);

  std::vector<Range> many(65, Range{1, 1, 1});
  const auto bad = repair_datagram(1, 65, many);
  EXPECT_TRUE(serve_nack(nack_of(bad), true, q.queue, limiters, 0).refused);
  EXPECT_EQ(logs.matching({"WARN", "недопустимым числом диапазонов", "range_cnt=65", "max=64",
                           "skipped=0"})
                .size(),
            1u);
  EXPECT_EQ(logs.matching({"Nack обслужен"}).size(), 0u);
  EXPECT_TRUE(q.drain().empty());
}

TEST(NackService, OneWarningPerTenSecondsCarriesTheSkippedCount) {
  Queue q;
  NackLimiters limiters;
  std::vector<Range> many(65, Range{1, 1, 1});
  const auto bad = repair_datagram(1, 65, many);
  LogCapture logs("warn");
  for (int i = 0; i < 1000; ++i) serve_nack(nack_of(bad), true, q.queue, limiters, 5'000 + i);
  EXPECT_EQ(logs.lines().size(), 1u);
  serve_nack(nack_of(bad), true, q.queue, limiters, 15'000);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_NE(logs.lines()[1].find("skipped=999"), std::string::npos);
}

struct Receiver {
  Receiver() { pacing.repair_enabled = true; }
  RepairVerdict on(const Bytes& d) { return receiver.on_datagram(d, 0); }
  std::atomic<bool> gate{true};
  PacingShared pacing;
  Queue q;
  NackLimiters limiters;
  RepairReceiver receiver{gate, pacing, true, q.queue, limiters};
};

TEST(RepairReceiver, MalformedOrUnwantedDatagramsAreIgnored) {
  struct Row {
    const char* name;
    Bytes datagram;
    bool gate = true;
    bool repair_enabled = true;
  };
  auto eleven = repair_datagram(1, 1, {});
  eleven.resize(11);
  auto short_ranges = repair_datagram(1, 2, {{1, 1, 1}, {2, 1, 1}});
  short_ranges.pop_back();
  const Row rows[] = {
      {"11 bytes", eleven},
      {"no ranges", repair_datagram(1, 0, {})},
      {"65 ranges", repair_datagram(1, 65, std::vector<Range>(65, Range{1, 1, 1}))},
      {"a range byte short", short_ranges},
      {"gate closed", repair_datagram(1, 1, {{1, 1, 1}}), false},
      {"repair requests not agreed", repair_datagram(1, 1, {{1, 1, 1}}), true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Receiver rx;
    rx.gate = r.gate;
    rx.pacing.repair_enabled = r.repair_enabled;
    LogCapture logs;
    EXPECT_EQ(rx.on(r.datagram), RepairVerdict::Ignored);
    EXPECT_EQ(rx.pacing.repair_datagrams_ignored.load(), 1u);
    EXPECT_EQ(rx.pacing.repairs_accepted.load(), 0u);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(rx.q.drain().empty());
  }
}

TEST(RepairReceiver, RepeatsAmongTheLast32AreDropped) {
  Receiver rx;
  const auto d = [](std::uint16_t seq, std::uint8_t flags = 0) {
    return repair_datagram(seq, 1, {{seq * 10u, 1, 0}}, flags);
  };
  EXPECT_EQ(rx.on(d(7, 1)), RepairVerdict::Served);
  EXPECT_EQ(rx.on(d(7)), RepairVerdict::Duplicate);
  for (std::uint16_t s = 100; s < 131; ++s) EXPECT_EQ(rx.on(d(s)), RepairVerdict::Served);
  EXPECT_EQ(rx.on(d(7)), RepairVerdict::Duplicate);  // 31 others: still in the ring
  EXPECT_EQ(rx.on(d(131)), RepairVerdict::Served);   // the 32nd other pushes 7 out
  EXPECT_EQ(rx.on(d(7)), RepairVerdict::Served);
  EXPECT_EQ(rx.pacing.repairs_accepted.load(), 36u);
  EXPECT_EQ(rx.pacing.repair_duplicates.load(), 2u);
  EXPECT_EQ(rx.pacing.repairs_flagged.load(), 1u);
  EXPECT_EQ(rx.q.drain().size(), 34u);
}

TEST(RepairReceiver, TaskServesDatagramsUntilTheQueueCloses) {
  auto rt = runtime::Runtime::start({.name = "zv-repair-test", .workers = 1, .blocking = 1});
  ASSERT_TRUE(rt.has_value());
  Receiver rx;
  RepairDatagrams datagrams(8);
  for (std::uint16_t s = 1; s <= 3; ++s) {
    const auto d = repair_datagram(s, 1, {{s, 1, 5}});
    ASSERT_TRUE(datagrams.try_send(SharedBytes(Bytes(d))));
  }
  ASSERT_TRUE(datagrams.try_send(SharedBytes(Bytes{1, 2, 3})));
  datagrams.close();
  runtime::block_on(*rt, receive_repair_requests(datagrams, rx.receiver, [] { return 0ull; }));
  EXPECT_EQ(rx.q.drain(), (std::vector<RepairRequest>{{1, 5}, {2, 5}, {3, 5}}));
  EXPECT_EQ(rx.pacing.repair_datagrams_ignored.load(), 1u);
}

}  // namespace
}  // namespace zv::host::service::control
