// Races of channel receives and timers (`a || b || …`) over the real run time: the loser's
// cancellation meets branches that end at once, cancellations that cross a send from another
// thread, the channel being the winner, and the same result slots used race after race.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "wait_support.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/task.hpp"

namespace zv::runtime {
namespace {

using namespace testing;
using namespace operators;

// What a branch took from its channel, kept beyond the race: a race keeps only the winner's
// result, so every branch puts what it received here, and a full slot ends its branch at once.
template <class T>
using Kept = std::optional<RecvResult<T>>;

// Counts the steps of the races that ran off the strand they were meant for.
struct StrandCheck {
  const Strand* strand = nullptr;
  std::atomic<int> off{0};
  StrandCheck() = default;
  explicit StrandCheck(const Strand* s) : strand(s) {}
  void here() {
    if (!strand->running_in_this_thread()) off.fetch_add(1, std::memory_order_relaxed);
  }
};

Task<void> receive_into(Channel<int>& ch, Kept<int>& slot, StrandCheck& check) {
  check.here();
  if (slot) co_return;
  auto got = co_await ch.async_receive();
  check.here();
  if (got.status != RecvStatus::stopped) slot = std::move(got);
}

// receive_into when `on`; else a branch that is off: it outlasts every other one.
Task<void> receive_into_if(bool on, Channel<int>& ch, Kept<int>& slot, StrandCheck& check) {
  check.here();
  if (on)
    co_await receive_into(ch, slot, check);
  else
    co_await timer(std::chrono::hours(24));
}

struct RaceRig {
  static constexpr int kItems = 2000;  // per feeding thread
  Channel<int> first{2};
  Channel<int> second{2};
  Channel<int> wake{1};
  StrandCheck check;

  // What the racing loop saw, in order per channel.
  int next_first = 0;
  int next_second = 0;
  int wakes = 0;
  int rounds = 0;
  bool in_order = true;

  // The loop: one slot looked at per race (the others stay full into the next one), a
  // branch that is off now and then, a timer that is short enough to win some races.
  Task<void> loop() {
    Kept<int> a, b, w;
    std::minstd_rand dice(7);
    bool first_open = true, second_open = true;
    while (first_open || second_open || a || b) {
      check.here();
      ++rounds;
      if (a) {
        if (*a) {
          in_order = in_order && **a == next_first;
          ++next_first;
        } else {
          first_open = false;
        }
        a.reset();
        continue;
      }
      if (b) {
        if (*b) {
          in_order = in_order && **b == next_second;
          ++next_second;
        } else {
          second_open = false;
        }
        b.reset();
        continue;
      }
      if (w) {
        if (*w) ++wakes;
        w.reset();
      }
      const bool wake_on = dice() % 4 != 0;
      const auto tick = std::chrono::steady_clock::now() + std::chrono::microseconds(dice() % 50);
      (void)co_await (receive_into_if(first_open, first, a, check) ||
                      receive_into_if(second_open, second, b, check) ||
                      receive_into_if(wake_on, wake, w, check) || timer_until(tick));
      check.here();
    }
  }

  // Feeds both channels and the wake from threads of their own, in bursts and pauses, so that
  // sends land just as branches are being cancelled; then closes them.
  void feed() {
    auto feeder = [](Channel<int>& ch, unsigned seed) {
      std::minstd_rand dice(seed);
      for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(ch.send(int{i}, 30s));
        if (dice() % 8 == 0) std::this_thread::yield();
      }
      ch.close();
    };
    std::stop_source fed;
    std::thread f1(feeder, std::ref(first), 1u), f2(feeder, std::ref(second), 2u);
    std::thread waker([&] {
      while (wake.send(1, fed.get_token())) {
      }
    });
    f1.join();
    f2.join();
    fed.request_stop();
    waker.join();
  }

  void expect_all_seen() {
    EXPECT_EQ(check.off.load(), 0) << "race steps off the strand";
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next_first, kItems);
    EXPECT_EQ(next_second, kItems);
    EXPECT_GT(rounds, 2 * kItems);
  }
};

class Races : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Runtime::start({.name = "zv-race-rt", .workers = 4, .blocking = 1});
    ASSERT_TRUE(r) << r.error().message();
    rt_.emplace(std::move(*r));
  }
  std::optional<Runtime> rt_;
};

// A task spawned on its strand races there.
TEST_F(Races, OnTheStrandEveryItemArrivesOnceInOrder) {
  RaceRig rig;
  auto strand = make_strand(*rt_);
  rig.check.strand = &strand;
  auto done = asio::co_spawn(strand, rig.loop(), asio::use_future);
  rig.feed();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
  rig.expect_all_seen();
}

// An owner's body under with_task_scope, called from a task that is on no strand (the
// process's top-level task), races on the owner's strand too.
TEST_F(Races, AScopesBodyRacesOnItsStrand) {
  RaceRig rig;
  auto strand = make_strand(*rt_);
  rig.check.strand = &strand;
  std::thread feeding([&] { rig.feed(); });
  block_on(*rt_, with_task_scope(strand, [&](TaskScope&) -> Task<void> { co_await rig.loop(); }));
  feeding.join();
  rig.expect_all_seen();
}

Task<void> turns(int n) {
  for (int k = 0; k < n; ++k) co_await asio::post(asio::use_awaitable);
}

// A caller on another strand loses races against a scope's body that ends a turn or two
// earlier or later: its cancellation reaches the body's strand while the body is running,
// as it ends, or after it has ended, and each race still ends once with one winner.
TEST_F(Races, ACallersCancellationCrossesTheEndOfAScopesBody) {
  constexpr int kRounds = 1500;
  auto caller = make_strand(*rt_);
  auto owner = make_strand(*rt_);
  StrandCheck in_body{&owner};
  StrandCheck in_caller{&caller};
  int bodies_won = 0, callers_won = 0;
  auto races = [&]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto body = [&, n = i % 4](TaskScope& scope) -> Task<int> {
        in_body.here();
        (void)scope.spawn(turns(3));
        co_await turns(n);
        in_body.here();
        co_return n;
      };
      auto r = co_await (with_task_scope(owner, std::move(body)) || turns(i % 3));
      in_caller.here();
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r), i % 4);
        ++bodies_won;
      } else {
        ++callers_won;
      }
    }
  };
  auto done = asio::co_spawn(caller, races(), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
  EXPECT_EQ(in_body.off.load(), 0);
  EXPECT_EQ(in_caller.off.load(), 0);
  EXPECT_EQ(bodies_won + callers_won, kRounds);
}

Task<int> value_after(int n, int value) {
  co_await turns(n);
  co_return value;
}
Task<int> throw_after(int n, const char* what) {
  co_await turns(n);
  throw std::runtime_error(what);
}
// Counts its end (however it ends) and waits for a day.
Task<void> day_counted(std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { n.fetch_add(1); }
  } count{ended};
  co_await timer(std::chrono::hours(24));
}

// The first branch to end with a value wins; a branch that throws does not, unless every
// branch did; the losers have ended by the time the race returns.
TEST_F(Races, TheFirstValueWinsAndTheLosersHaveEndedWhenTheRaceReturns) {
  auto strand = make_strand(*rt_);
  std::atomic<int> ended{0};
  auto run = [&]() -> Task<void> {
    auto a = co_await first_of(value_after(1, 7), day_counted(ended));
    EXPECT_EQ(a.index(), 0u);
    EXPECT_EQ(std::get<0>(a), 7);
    EXPECT_EQ(ended.load(), 1) << "the loser still ran";

    auto b = co_await (day_counted(ended) || day_counted(ended) || value_after(0, 5));
    static_assert(std::is_same_v<decltype(b), std::variant<std::monostate, std::monostate, int>>);
    EXPECT_EQ(b.index(), 2u);
    EXPECT_EQ(ended.load(), 3);

    auto c = co_await (throw_after(0, "early") || value_after(3, 9));
    EXPECT_EQ(c.index(), 1u);

    std::string caught;
    try {
      (void)co_await (throw_after(2, "second") || throw_after(0, "first"));
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "first");
  };
  auto done = asio::co_spawn(strand, run(), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
}

// Receives raced straight on their channels, with items already queued in more than one of
// them: the race returns one item and every other stays queued for the next race. (A loop that
// waits for "a message or a frame to write" loses nothing when both are there at once.)
TEST_F(Races, ReceivesThatCouldAllTakeAtOnceLeaveTheLosersItemsQueued) {
  auto strand = make_strand(*rt_);
  auto run = [&]() -> Task<void> {
    Channel<int> a(4), b(4), c(4);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(a.try_send(10 + i));
      EXPECT_TRUE(b.try_send(20 + i));
      EXPECT_TRUE(c.try_send(30 + i));
    }
    std::vector<int> seen;
    for (int round = 0; round < 9; ++round) {
      // The timer only ends a round that finds nothing left.
      auto r = co_await (a.async_receive() || b.async_receive() || c.async_receive() ||
                         timer(std::chrono::seconds(2)));
      EXPECT_LT(r.index(), 3u) << "round " << round;
      std::visit(
          [&](auto& got) {
            if constexpr (std::is_same_v<std::decay_t<decltype(got)>, RecvResult<int>>)
              if (got) seen.push_back(*got);
          },
          r);
    }
    std::ranges::sort(seen);
    EXPECT_EQ(seen, (std::vector<int>{10, 11, 12, 20, 21, 22, 30, 31, 32}));
    EXPECT_EQ(a.size() + b.size() + c.size(), 0u);
  };
  auto done = asio::co_spawn(strand, run(), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
}

// A race whose task is cancelled (its scope closing) hands the cancellation on to every branch
// and ends once all of them have.
TEST_F(Races, TheCallersCancellationEndsEveryBranch) {
  auto strand = make_strand(*rt_);
  std::atomic<int> ended{0};
  Channel<int> never(1);
  std::atomic<bool> waiting{false};
  auto racer = [&]() -> Task<void> {
    waiting = true;
    // The receive ends with `stopped` (a value), the timers with their abort; the task's next
    // wait ends it.
    (void)co_await (day_counted(ended) || never.async_receive() || day_counted(ended));
    co_await turns(1);
    ADD_FAILURE() << "the task went on after its cancellation";
  };
  block_on(*rt_, with_task_scope(strand, [&](TaskScope& scope) -> Task<void> {
    (void)scope.spawn(racer());
    while (!waiting) co_await turns(1);
    co_await turns(3);
  }));
  EXPECT_EQ(ended.load(), 2);
}

// A call on the blocking pool that loses a race is not cut short; its task ends whole once the
// call returns, while the winner's cancellation and the call's end cross each other.
TEST_F(Races, ABlockingCallThatLosesARaceStillEndsWhole) {
  constexpr int kRounds = 1500;
  auto strand = make_strand(*rt_);
  std::atomic<int> calls{0};
  int calls_won = 0;
  auto races = [&]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await (run_blocking([&] { return calls.fetch_add(1) + 1; }) || turns(i % 3));
      if (r.index() == 0) ++calls_won;
    }
  };
  auto done = asio::co_spawn(strand, races(), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
  EXPECT_EQ(calls.load(), kRounds);  // every call ran, whoever won
  EXPECT_LE(calls_won, kRounds);
}

}  // namespace
}  // namespace zv::runtime
