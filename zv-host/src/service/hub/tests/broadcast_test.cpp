// The hub's event broadcast: per-subscriber queues of 64 slots, lag reports with the exact
// count, the broadcast's end when the hub goes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "service/hub/hub_events.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;

HubEvent numbered(std::uint64_t n) {
  return zv::control::ClientDisconnected{n, {}};
}

// What a subscriber holds, as "lag N" and the numbers of the events, in order.
std::vector<std::string> received(EventSubscription& s) {
  std::vector<std::string> out;
  while (auto r = s.try_recv()) {
    if (auto* lag = std::get_if<zv::control::Lagged>(&*r))
      out.push_back("lag " + std::to_string(lag->dropped));
    else
      out.push_back(std::to_string(std::get<zv::control::ClientDisconnected>(*r).session));
  }
  return out;
}

TEST(HubEvents, ASubscriberThatFallsBehindLearnsHowManyItMissedThenGetsTheOldestHeld) {
  struct Case {
    std::uint64_t published;
    std::vector<std::string> head;  // the first items received
    std::size_t total;              // items received in all (lag report included)
  };
  const Case cases[] = {
      {64, {"1", "2"}, 64},                // exactly full: no loss
      {65, {"lag 1", "2", "3"}, 65},       // one too many
      {70, {"lag 6", "7", "8"}, 65},       // the 7th follows the report of 6
      {10'000, {"lag 9936", "9937"}, 65},  // one report with the exact count
  };
  for (const auto& c : cases) {
    HubEvents events;
    auto slow = events.subscribe();
    for (std::uint64_t i = 1; i <= c.published; ++i) EXPECT_EQ(events.publish(numbered(i)), 1u);
    const auto got = received(*slow);
    ASSERT_EQ(got.size(), c.total) << c.published;
    for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(got[i], c.head[i]) << c.published;
    EXPECT_EQ(got.back(), std::to_string(c.published));
  }
}

TEST(HubEvents, EachSubscriberSeesWhatCameAfterItSubscribedAndKeepingUpNeverLags) {
  HubEvents events;
  EXPECT_EQ(events.publish(numbered(1)), 0u) << "no subscriber: the event is lost";
  auto early = events.subscribe();
  events.publish(numbered(2));
  events.publish(numbered(3));
  events.publish(numbered(4));
  auto late = events.subscribe();
  auto gone = events.subscribe();
  gone.reset();
  EXPECT_EQ(events.publish(numbered(5)), 2u) << "a dropped subscription is not served";
  EXPECT_EQ(received(*early), (std::vector<std::string>{"2", "3", "4", "5"}));
  EXPECT_EQ(received(*late), (std::vector<std::string>{"5"}));

  // One that reads as it goes never gets a report, also across many times the slots.
  for (std::uint64_t i = 6; i < 6 + 3 * HubEvents::kSlots; ++i) {
    events.publish(numbered(i));
    EXPECT_EQ(received(*late), (std::vector<std::string>{std::to_string(i)}));
  }
}

TEST(HubEvents, TheBroadcastEndsForItsSubscribersWhenTheHubGoesAfterWhatTheyHold) {
  auto events = std::make_unique<HubEvents>();
  auto s = events->subscribe();
  events->publish(numbered(1));
  events.reset();
  auto first = s->recv(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<zv::control::ClientDisconnected>(*first).session, 1u);
  EXPECT_EQ(s->recv(1s).status, runtime::RecvStatus::closed);
}

TEST(HubEvents, ATaskWaitsForTheNextEventAndGetsTheLagReportFirst) {
  auto rt = runtime::Runtime::start({.name = "zv-bcast-test", .workers = 1});
  ASSERT_TRUE(rt);
  HubEvents events;
  auto s = events.subscribe();
  for (std::uint64_t i = 1; i <= 70; ++i) events.publish(numbered(i));
  auto take = [&]() -> runtime::Task<std::optional<HubEvent>> {
    auto r = co_await runtime::wait_at_most(5s, s->async_receive());
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  };
  auto lag = runtime::block_on(*rt, take());
  ASSERT_TRUE(lag);
  EXPECT_EQ(std::get<zv::control::Lagged>(*lag).dropped, 6u);
  auto seventh = runtime::block_on(*rt, take());
  ASSERT_TRUE(seventh);
  EXPECT_EQ(std::get<zv::control::ClientDisconnected>(*seventh).session, 7u);

  // Caught up, the task waits until the next publish wakes it.
  while (s->try_recv()) {
  }
  auto waiting = std::async(std::launch::async, [&] { return runtime::block_on(*rt, take()); });
  events.publish(numbered(71));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto next = waiting.get();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<zv::control::ClientDisconnected>(*next).session, 71u);
  EXPECT_EQ(s->recv(20ms).status, runtime::RecvStatus::timed_out);
}

}  // namespace
}  // namespace zv::host::service
