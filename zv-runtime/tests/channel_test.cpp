#include "zv/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wait_support.hpp"

namespace zv::runtime {
namespace {

using namespace testing;

// Counts live copies, so a test sees what the channel released and when.
struct Tracked {
  static inline std::atomic<int> live{0};
  int n = 0;
  explicit Tracked(int v) : n(v) { ++live; }
  Tracked(Tracked&& o) noexcept : n(o.n) { ++live; }
  Tracked& operator=(Tracked&& o) noexcept {
    n = o.n;
    return *this;
  }
  ~Tracked() { --live; }
};

TEST(Channel, KeepsOrderAndCapacity) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.capacity(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.try_send(int{i}).status, SendStatus::sent);
  int extra = 99;
  EXPECT_EQ(ch.try_send(std::move(extra)).status, SendStatus::full);
  EXPECT_EQ(ch.size(), 3u);
  // Wrapping around the ring keeps the order.
  for (int round = 0; round < 5; ++round) {
    auto r = ch.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, round);
    EXPECT_TRUE(ch.try_send(int{round + 3}));
  }
  for (int i = 5; i < 8; ++i) EXPECT_EQ(*ch.try_recv(), i);
  EXPECT_EQ(ch.try_recv().status, RecvStatus::empty);
  EXPECT_EQ(Channel<int>(0).capacity(), 1u);
}

TEST(Channel, FailedSendLeavesTheValueWithTheCaller) {
  Channel<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.try_send(std::make_unique<int>(1)));
  auto keep = std::make_unique<int>(2);
  EXPECT_EQ(ch.try_send(std::move(keep)).status, SendStatus::full);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(ch.send(std::move(keep), 1ms).status, SendStatus::timed_out);
  ASSERT_NE(keep, nullptr);
  ch.close();
  EXPECT_EQ(ch.send(std::move(keep)).status, SendStatus::closed);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(*keep, 2);

  // An lvalue is copied, and only when the send succeeds.
  Channel<std::string> texts(1);
  std::string text = "кадр";
  EXPECT_TRUE(texts.send(text));
  EXPECT_EQ(texts.try_send(text).status, SendStatus::full);
  EXPECT_EQ(text, "кадр");
  EXPECT_EQ(*texts.try_recv(), "кадр");
  EXPECT_TRUE(texts.try_send("литерал"));  // anything T is made from
  EXPECT_EQ(*texts.try_recv(), "литерал");
}

TEST(Channel, CloseLetsReceiversDrainThenEnds) {
  Channel<int> ch(4);
  ch.try_send(1);
  ch.try_send(2);
  ch.close();
  ch.close();  // twice is harmless
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.try_send(3).status, SendStatus::closed);
  EXPECT_EQ(*ch.recv(), 1);
  EXPECT_EQ(*ch.try_recv(), 2);
  EXPECT_EQ(ch.recv().status, RecvStatus::closed);
  EXPECT_EQ(ch.try_recv().status, RecvStatus::closed);
}

TEST(Channel, CloseWakesEveryBlockedWaiter) {
  Channel<int> empty(1), full(1);
  full.try_send(0);
  std::atomic<int> tid_recv{0}, tid_send{0};
  RecvResult<int> got;
  SendResult sent;
  std::thread receiver([&] {
    tid_recv = this_tid();
    got = empty.recv();
  });
  std::thread sender([&] {
    tid_send = this_tid();
    sent = full.send(1);
  });
  ASSERT_TRUE(eventually([&] { return tid_recv && tid_send; }));
  ASSERT_TRUE(blocks_soon(tid_recv));
  ASSERT_TRUE(blocks_soon(tid_send));
  empty.close();
  full.close();
  receiver.join();
  sender.join();
  EXPECT_EQ(got.status, RecvStatus::closed);
  EXPECT_EQ(sent.status, SendStatus::closed);
  EXPECT_EQ(*full.try_recv(), 0);  // what was queued stays receivable
}

TEST(Channel, DropOldestEvictsAndCounts) {
  Channel<Tracked> ch(3, Overflow::drop_oldest);
  int evicted_flags = 0;
  for (int i = 0; i < 10; ++i) {
    // Every flavour of send on a drop-oldest channel returns at once.
    auto r = i % 2 ? ch.try_send(Tracked(i)) : ch.send(Tracked(i));
    ASSERT_TRUE(r);
    evicted_flags += r.evicted;
  }
  EXPECT_EQ(evicted_flags, 7);
  EXPECT_EQ(ch.evicted(), 7u);
  EXPECT_EQ(Tracked::live, 3);  // evicted items are released, not kept
  for (int i = 7; i < 10; ++i) EXPECT_EQ(ch.try_recv()->n, i);
}

// The resident size of this process in bytes (Linux, pages of 4 KiB).
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// A channel of large capacity (the log writer's holds 128000 lines) takes memory for the items it
// holds, not for all it could hold; what is left in it when it goes is released once.
TEST(Channel, TakesMemoryForWhatItHolds) {
  using Page = std::array<char, 4096>;
  constexpr std::size_t kSlots = 16384;  // 64 MiB of room
  const std::size_t before = resident_bytes();
  {
    Channel<Page> ch(kSlots);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(ch.try_send(Page{}));
    EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), kSlots * sizeof(Page) / 4);
  }
  const int live = Tracked::live;
  {
    Channel<Tracked> ch(1000, Overflow::drop_oldest);
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(ch.try_send(Tracked(i)));
    ASSERT_EQ(ch.try_recv()->n, 500);
    EXPECT_EQ(Tracked::live, live + 999);
  }
  EXPECT_EQ(Tracked::live, live);
}

// The capture side's rule: it decides under the lock which queued event a new one replaces.
TEST(Channel, SenderChoosesWhatToEvict) {
  struct Event {
    char kind;  // 'F' frame, 'I' idle, 'L' loss
    int n;
  };
  auto kinds = [](Channel<Event>& ch) {
    std::string s;
    while (auto r = ch.try_recv()) s += r->kind + std::to_string(r->n);
    return s;
  };
  auto is_idle = [](const Event& e) { return e.kind == 'I'; };
  // Oldest frame, but only when two are queued (the newest frame stays).
  auto older_frame = [](const QueuedItems<Event>& q) -> std::optional<std::size_t> {
    int frames = 0;
    for (std::size_t i = 0; i < q.size(); ++i) frames += q[i].kind == 'F';
    if (frames < 2) return std::nullopt;
    for (std::size_t i = 0; i < q.size(); ++i)
      if (q[i].kind == 'F') return i;
    return std::nullopt;
  };

  Channel<Event> ch(3);
  ch.try_send({'F', 1});
  ch.try_send({'I', 2});
  ch.try_send({'F', 3});
  auto r = ch.try_send_evicting({'L', 4}, is_idle);
  EXPECT_TRUE(r);
  EXPECT_TRUE(r.evicted);
  ch.try_send_evicting({'F', 5}, older_frame);
  EXPECT_EQ(ch.evicted(), 2u);
  EXPECT_EQ(kinds(ch), "F3L4F5");  // the rest keep their order

  ch.try_send({'L', 6});
  ch.try_send({'F', 7});
  ch.try_send({'L', 8});
  Event keep{'F', 9};
  EXPECT_EQ(ch.try_send_evicting(std::move(keep), is_idle).status, SendStatus::full);
  EXPECT_EQ(ch.try_send_evicting(std::move(keep), older_frame).status, SendStatus::full);
  EXPECT_EQ(kinds(ch), "L6F7L8");
}

TEST(Channel, DeadlinesAndStopTokensEndWaits) {
  Channel<int> ch(1);
  const auto t0 = Clock::now();
  EXPECT_EQ(ch.recv(20ms).status, RecvStatus::timed_out);
  EXPECT_GE(Clock::now() - t0, 20ms);
  EXPECT_EQ(ch.recv(Clock::now() - 1s).status, RecvStatus::timed_out);  // passed: at once

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(ch.recv(stopped.get_token()).status, RecvStatus::stopped);
  ch.try_send(1);
  // A value that is there wins over a stop or a passed deadline.
  EXPECT_EQ(*ch.recv(Clock::now() - 1s, stopped.get_token()), 1);
  ch.try_send(2);
  EXPECT_EQ(ch.send(3, stopped.get_token()).status, SendStatus::stopped);
  EXPECT_EQ(ch.send(3, 10ms).status, SendStatus::timed_out);
}

TEST(Channel, StopEndsABlockedWaitAtOnce) {
  for (bool sending : {false, true}) {
    Channel<int> ch(1);
    if (sending) ch.try_send(0);
    std::stop_source stop;
    std::atomic<int> tid{0};
    std::atomic<int> status{-1};
    std::thread t([&] {
      tid = this_tid();
      // No deadline: only the stop can end this wait.
      status = sending ? static_cast<int>(ch.send(1, stop.get_token()).status)
                       : static_cast<int>(ch.recv(stop.get_token()).status);
    });
    ASSERT_TRUE(eventually([&] { return tid != 0; }));
    ASSERT_TRUE(blocks_soon(tid));
    const auto t0 = Clock::now();
    stop.request_stop();
    t.join();
    EXPECT_LT(Clock::now() - t0, 500ms);
    EXPECT_EQ(status, sending ? static_cast<int>(SendStatus::stopped)
                              : static_cast<int>(RecvStatus::stopped));
    // The waiter left the channel: it still works for others.
    EXPECT_EQ(ch.try_send(5).status, sending ? SendStatus::full : SendStatus::sent);
  }
}

TEST(Channel, BlockedSenderGetsRoomWhenAReceiverTakes) {
  Channel<int> ch(1);
  ch.try_send(1);
  std::atomic<int> tid{0};
  SendResult r;
  std::thread t([&] {
    tid = this_tid();
    r = ch.send(2, 5s);
  });
  ASSERT_TRUE(eventually([&] { return tid != 0; }));
  ASSERT_TRUE(blocks_soon(tid));
  EXPECT_EQ(*ch.recv(), 1);
  t.join();
  EXPECT_TRUE(r);
  EXPECT_EQ(*ch.recv(1s), 2);
}

// Producers and consumers at once on the command channel's capacity: every item arrives
// exactly once, and each consumer sees every producer's items in their order.
TEST(Channel, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 5000;
  Channel<std::pair<int, int>> ch(64);
  std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      while (auto r = ch.recv(10s)) got[c].push_back(*r);
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.send({p, i}, 10s));
    });
  for (auto& t : producers) t.join();
  ch.close();
  for (auto& t : threads) t.join();

  std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kEach, 0));
  for (const auto& list : got) {
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : list) {
      EXPECT_GT(i, last[p]);
      last[p] = i;
      ++seen[p][i];
    }
  }
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], 1) << p << "/" << i;
}

}  // namespace
}  // namespace zv::runtime
