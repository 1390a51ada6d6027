#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "manual_clock.hpp"
#include "service/hub/control_hub.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;

using testing::ManualClock;

std::vector<HubEvent> drain(EventSubscription& q) {
  std::vector<HubEvent> out;
  while (auto r = q.try_recv()) out.push_back(std::move(*r));
  return out;
}

SessionRegistry::Registration add(SessionRegistry& r, std::function<void()> hook = {}) {
  return r.register_session(std::nullopt, false, std::nullopt, std::move(hook));
}

TEST(SessionRegistry, IdsGrowFromOneAndEventsFollowTheActiveSetInOrder) {
  ControlHub hub;
  auto events = hub.events().subscribe();
  auto& reg = hub.registry();

  auto a = add(reg);
  auto b = add(reg);
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(b.id, 2u);
  reg.mark_session_active(b.id);
  reg.mark_session_active(a.id);
  reg.mark_session_active(99);  // unknown: nothing
  reg.unregister_session(a.id, 0);
  reg.unregister_session(b.id, 2);
  reg.unregister_session(b.id, 2);  // already gone: nothing

  // Ends before activation: removed without an event and never listed.
  auto c = add(reg);
  EXPECT_EQ(c.id, 3u);
  EXPECT_TRUE(reg.active_sessions().empty());
  reg.unregister_session(c.id, 3);
  EXPECT_EQ(add(reg).id, 4u) << "ids are never reused";

  const auto got = drain(*events);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<zv::control::ClientConnected>(got[0]).client.session, 2u);
  EXPECT_EQ(std::get<zv::control::ClientConnected>(got[1]).client.session, 1u);
  EXPECT_EQ(zv::control::reply_text(got[2]),
            R"({"type":"ClientDisconnected","session":1,"reason":"client"})");
  EXPECT_EQ(zv::control::reply_text(got[3]),
            R"({"type":"ClientDisconnected","session":2,"reason":"timeout"})");
}

TEST(SessionRegistry, EndKindsAreTheProtocolsWords) {
  const std::pair<std::uint8_t, std::string_view> rows[] = {
      {0, "client"}, {1, "host"}, {2, "timeout"}, {3, "error"}, {4, "shutdown"}, {9, "error"}};
  for (const auto& [kind, word] : rows)
    EXPECT_EQ(zv::control::wire_name(end_kind_reason(kind)), word) << int(kind);
}

TEST(SessionRegistry, ClientRecordsCountFromActivation) {
  ManualClock clock;
  ControlHub hub(clock.clock());
  auto events = hub.events().subscribe();
  auto& reg = hub.registry();

  auto direct = reg.register_session("ZV1-AAAA", false, session::IpAddress::parse("192.0.2.7"), {});
  auto relayed =
      reg.register_session(std::nullopt, true, session::IpAddress::parse("2001:db8::1"), {});
  auto silent = reg.register_session(std::nullopt, false, std::nullopt, {});
  clock.advance(30s);  // connected 30 s before it became active
  reg.mark_session_active(relayed.id);
  reg.mark_session_active(direct.id);
  reg.mark_session_active(silent.id);
  clock.advance(7s);

  const auto list = reg.active_sessions();
  ASSERT_EQ(list.size(), 3u);
  const auto text = [](const Client& c) {
    return zv::control::reply_text(zv::control::ClientConnected{c});
  };
  EXPECT_EQ(text(list[0]),
            text({1, "ZV1-AAAA", zv::control::ClientPath::Direct, "192.0.2.7", 1'700'000'030, 7}));
  EXPECT_EQ(text(list[1]),
            text({2, "", zv::control::ClientPath::Relay, "2001:db8::1", 1'700'000'030, 7}));
  EXPECT_EQ(text(list[2]),
            text({3, "", zv::control::ClientPath::Direct, std::nullopt, 1'700'000'030, 7}));

  const auto got = drain(*events);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(
      zv::control::reply_text(got[0]),
      R"({"type":"ClientConnected","client":{"session":2,"client_fingerprint":"","path":"relay","peer_ip":"2001:db8::1","since_unix":1700000030,"duration_s":0}})");
}

TEST(SessionRegistry, StopRequestsWaitForRemoval) {
  ControlHub hub;
  auto& reg = hub.registry();
  auto s = add(reg);

  EXPECT_FALSE(reg.request_session_stop(s.id)) << "not active yet";
  EXPECT_FALSE(reg.request_session_stop(42));
  EXPECT_FALSE(s.handle.stop_requested());

  reg.mark_session_active(s.id);
  auto first = reg.request_session_stop(s.id);
  auto second = reg.request_session_stop(s.id);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(s.handle.stop_requested());
  EXPECT_FALSE((*first)->try_recv()) << "completes only when the entry goes";

  reg.unregister_session(s.id, 1);
  EXPECT_TRUE((*first)->try_recv());
  EXPECT_TRUE((*second)->try_recv());
  EXPECT_TRUE((*first)->closed());
  // The registry's end is gone: after the pending request the handle's channel ends.
  EXPECT_TRUE(s.handle.channel().try_recv());
  EXPECT_EQ(s.handle.channel().try_recv().status, runtime::RecvStatus::closed);
}

TEST(SessionRegistry, DisconnectCallsTheHookOfAKnownEntryOnly) {
  ControlHub hub;
  auto& reg = hub.registry();
  int calls = 0;
  auto s = add(reg, [&] { ++calls; });
  reg.disconnect_session(s.id + 1);
  EXPECT_EQ(calls, 0);
  reg.disconnect_session(s.id);  // inactive sessions can be disconnected too
  EXPECT_EQ(calls, 1);
  reg.unregister_session(s.id, 1);
  reg.disconnect_session(s.id);
  EXPECT_EQ(calls, 1);
}

TEST(SessionHandle, WaitEndsOnTheRequestOrOnTheEntrysRemoval) {
  auto rt = runtime::Runtime::start({.name = "zv-reg-test", .workers = 1});
  ASSERT_TRUE(rt);
  ControlHub hub;
  auto& reg = hub.registry();

  auto asked = add(reg);
  auto left = add(reg);
  reg.mark_session_active(asked.id);
  reg.mark_session_active(left.id);

  auto wait = [](SessionHandle& h) -> runtime::Task<std::optional<bool>> {
    co_return co_await runtime::wait_at_most(5s, h.wait_stop());
  };
  ASSERT_TRUE(reg.request_session_stop(asked.id));
  EXPECT_EQ(runtime::block_on(*rt, wait(asked.handle)), std::optional<bool>(true));

  std::atomic<bool> started{false};
  auto pending = std::async(std::launch::async, [&] {
    started = true;
    return runtime::block_on(*rt, wait(left.handle));
  });
  while (!started) std::this_thread::yield();
  reg.unregister_session(left.id, 4);
  EXPECT_EQ(pending.get(), std::optional<bool>(false)) << "removed without a request";
}

}  // namespace
}  // namespace zv::host::service
