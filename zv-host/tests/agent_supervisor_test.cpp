// The supervisor task around its decisions, with lifetimes of the test's own instead of real
// agents: what it does between two lifetimes, on the run time's real timers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "agent_proc/pipe_io.hpp"
#include "agent_proc/supervisor.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::agent_proc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using LaunchResult = std::expected<AgentRunOutcome, ipc::IpcError>;

struct Launched {
  std::uint32_t session = 0;
  Clock::time_point at;
};

struct SupervisorRig {
  std::shared_ptr<platform::SimulatedSessionTable> sessions =
      std::make_shared<platform::SimulatedSessionTable>();
  AgentSupervisorContext ctx;
  std::optional<runtime::Runtime> rt;
  std::shared_ptr<Channel<Launched>> launched = std::make_shared<Channel<Launched>>(16);

  SupervisorRig() {
    sessions->put({.id = 1, .uid = std::nullopt, .display = ":1"});
    sessions->put({.id = 2, .uid = std::nullopt, .display = ":2"});
    sessions->set_console(1);
    ctx.sessions = sessions;
    ctx.session_notices = std::make_shared<SessionNoticeChannel>(64);
    ctx.agent_events = std::make_shared<AgentEventChannel>(64);
    rt.emplace(std::move(*runtime::Runtime::start({.name = "zv-test-rt", .workers = 2})));
  }

  // Each lifetime is recorded; the first ones end as `first` says, the last runs until the
  // supervisor is stopped.
  std::future<void> supervise(std::vector<AgentRunOutcome> first) {
    LaunchFn launch = [launched = launched, first = std::move(first), n = std::size_t{0}](
                          AgentSupervisorContext& c,
                          std::uint32_t session) mutable -> runtime::Task<LaunchResult> {
      (void)launched->try_send(Launched{session, Clock::now()});
      if (n < first.size())
        return [](AgentRunOutcome o) -> runtime::Task<LaunchResult> { co_return o; }(first[n++]);
      return [](std::stop_token stop) -> runtime::Task<LaunchResult> {
        co_await wait_stopped(stop);
        co_return AgentRunOutcome::stop();
      }(c.stop_requested.get_token());
    };
    return asio::co_spawn(runtime::make_strand(*rt), supervise_agent(ctx, std::move(launch)),
                          asio::use_future);
  }
  std::optional<Launched> next_launch(std::chrono::milliseconds limit) {
    auto r = launched->recv(Clock::now() + limit);
    if (!r) return std::nullopt;
    return *r;
  }
  std::optional<std::string> next_detached(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (auto e = ctx.agent_events->recv(until))
      if (auto* d = std::get_if<ipc::agent_event::AgentDetached>(&*e)) return d->reason;
    return std::nullopt;
  }
  void notice(SessionNoticeKind k, std::uint32_t session) {
    ASSERT_TRUE(ctx.session_notices->try_send(SessionNotice{k, session}));
  }
  void stop(std::future<void>& done) {
    ctx.stop_requested.request_stop();
    notice(SessionNoticeKind::Other, platform::kNoConsoleSession);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
  }
};

// A lifetime lost at once is restarted in its session after the first pause of 5 s; a lock
// screen, its unlock and another session's notices during the pause do not give the pending
// restart up, and do not start it early either.
TEST(AgentSupervisor, ALockScreenDuringTheRestartPauseKeepsThePendingRestart) {
  SupervisorRig rig;
  auto done = rig.supervise({AgentRunOutcome::restart("пайп закрыт агентом")});
  auto first = rig.next_launch(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session, 1u);
  EXPECT_EQ(rig.next_detached(5s), "пайп закрыт агентом");
  rig.notice(SessionNoticeKind::Lock, 1);
  rig.notice(SessionNoticeKind::Unlock, 1);
  rig.notice(SessionNoticeKind::Logoff, 2);
  rig.notice(SessionNoticeKind::Logon, 2);  // not the console's session
  auto second = rig.next_launch(12s);
  ASSERT_TRUE(second) << "the pending restart was given up";
  EXPECT_EQ(second->session, 1u);
  EXPECT_GE(second->at - first->at, 5s);
  rig.stop(done);
}

// The log-off of the agent's own session during the pause gives the restart up; the
// supervisor then waits for a session, and a log-on on the console starts the agent there.
TEST(AgentSupervisor, TheLogOffOfItsSessionDuringThePauseGivesTheRestartUp) {
  SupervisorRig rig;
  auto done = rig.supervise({AgentRunOutcome::restart("пайп закрыт агентом")});
  ASSERT_TRUE(rig.next_launch(5s));
  ASSERT_TRUE(rig.next_detached(5s));
  rig.sessions->set_console(platform::kNoConsoleSession);
  rig.notice(SessionNoticeKind::Logoff, 1);
  EXPECT_FALSE(rig.next_launch(7s)) << "no restart into a session that ended";
  rig.sessions->set_console(2);
  rig.notice(SessionNoticeKind::Logon, 2);
  auto next = rig.next_launch(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->session, 2u);
  rig.stop(done);
}

// Session notices reach every consumer, however long one of them is held: the fan-out waits
// for the held consumer's room (holding the other back by one notice) instead of dropping.
TEST(AgentSupervisor, AHeldConsumerLosesNoSessionNotice) {
  constexpr std::uint32_t kNotices = 5000;
  constexpr std::size_t kBound = 256;
  auto rt = std::move(*runtime::Runtime::start({.name = "zv-test-rt", .workers = 2}));
  auto source = std::make_shared<SessionNoticeChannel>(kNotices);
  auto quick = std::make_shared<SessionNoticeChannel>(kBound);
  auto held = std::make_shared<SessionNoticeChannel>(kBound);
  for (std::uint32_t i = 0; i < kNotices; ++i)
    ASSERT_TRUE(source->try_send(SessionNotice{SessionNoticeKind::Other, i}));
  source->close();
  auto done = asio::co_spawn(runtime::make_strand(rt),
                             fan_out_session_notices(source, {quick, held}), asio::use_future);

  // While `held` takes nothing, `quick` gets one notice beyond what `held` holds.
  std::vector<std::uint32_t> got_quick;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until &&
         !(held->size() == kBound && got_quick.size() == kBound + 1 && quick->size() == 0)) {
    if (auto n = quick->recv(20ms)) got_quick.push_back(n->session_id);
  }
  ASSERT_EQ(held->size(), kBound);
  ASSERT_EQ(got_quick.size(), kBound + 1);
  EXPECT_EQ(source->size(), kNotices - kBound - 1) << "the fan-out waits for the held consumer";

  std::vector<std::uint32_t> got_held;
  while (got_quick.size() < kNotices || got_held.size() < kNotices) {
    auto a = quick->try_recv();
    auto b = held->try_recv();
    if (a) got_quick.push_back(a->session_id);
    if (b) got_held.push_back(b->session_id);
    if (a || b) continue;
    if (quick->closed() || Clock::now() > until + 10s) break;
    if (auto n = quick->recv(5ms)) got_quick.push_back(n->session_id);
  }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  for (const auto* got : {&got_quick, &got_held}) {
    ASSERT_EQ(got->size(), kNotices);
    for (std::uint32_t i = 0; i < kNotices; ++i) ASSERT_EQ((*got)[i], i);
  }
  EXPECT_TRUE(quick->closed() && held->closed()) << "the source's end closes both";
}

// An agent event waits for room in a full event channel instead of being lost; a stop of
// the supervisor ends the wait.
TEST(AgentSupervisor, AnAgentEventWaitsForRoomUntilTheStop) {
  SupervisorRig rig;
  rig.ctx.agent_events = std::make_shared<AgentEventChannel>(1);
  ASSERT_TRUE(rig.ctx.agent_events->try_send(ipc::AgentEvent{ipc::agent_event::CaptureLost{"a"}}));
  auto posted =
      asio::co_spawn(runtime::make_strand(*rig.rt),
                     post_agent_event(rig.ctx, ipc::AgentEvent{ipc::agent_event::CaptureLost{"b"}}),
                     asio::use_future);
  EXPECT_EQ(posted.wait_for(50ms), std::future_status::timeout) << "it waits for room";
  auto first = rig.ctx.agent_events->recv(5s);
  ASSERT_TRUE(first);
  ASSERT_EQ(posted.wait_for(5s), std::future_status::ready);
  auto second = rig.ctx.agent_events->recv(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<ipc::agent_event::CaptureLost>(*second).reason, "b");

  ASSERT_TRUE(rig.ctx.agent_events->try_send(ipc::AgentEvent{ipc::agent_event::CaptureLost{"c"}}));
  auto stopped =
      asio::co_spawn(runtime::make_strand(*rig.rt),
                     post_agent_event(rig.ctx, ipc::AgentEvent{ipc::agent_event::CaptureLost{"d"}}),
                     asio::use_future);
  rig.ctx.stop_requested.request_stop();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "a stop ends the wait";
}

}  // namespace
}  // namespace zv::host::agent_proc
