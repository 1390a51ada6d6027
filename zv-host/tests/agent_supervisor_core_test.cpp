/*
 * Drives SupervisorCore through its decisions with no agent, timer or session behind it: lifetimes
 * and console session ids go in as plain arguments, and the returned Step is compared. A core
 * remembers its last session and its next pause between calls, so call order matters. start comes
 * first, run_ended reports how a lifetime finished, and then pause_elapsed or a notice handler
 * picks the next step. Table tests build a new core per case, except the pause test, whose rows
 * depend on the ones before.
 */
#include "agent_proc/supervisor_core.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zv::host::agent_proc {
namespace {

using namespace std::chrono_literals;
using Core = SupervisorCore;
constexpr std::uint32_t kNoConsole = platform::kNoConsoleSession;

SessionNotice notice(SessionNoticeKind k, std::uint32_t s) {
  return {k, s};
}

TEST(SupervisorCore, StartsInTheConsoleSessionOrWaitsForOne) {
  struct Case {
    std::uint32_t console;
    Core::Step step;
  };
  // Session 0 counts as no usable session, just like kNoConsole, so both wait.
  const std::vector<Case> cases{
      {1, Core::Launch{1}}, {0, Core::WaitForSession{}}, {kNoConsole, Core::WaitForSession{}}};
  for (const auto& c : cases) {
    Core core;
    EXPECT_EQ(core.start(c.console), c.step) << c.console;
  }
}

TEST(SupervisorCore, QuickFailuresBackOffAndALongLifetimeResetsThePause) {
  Core core;
  ASSERT_EQ(core.start(1), Core::Step{Core::Launch{1}});
  // Each row: how long the lifetime lasted, the pause that follows it.
  struct Row {
    std::chrono::nanoseconds lasted;
    std::int64_t pause_ms;
  };
  // One core runs through all rows in order, so reordering them changes the expected pauses. Short
  // lifetimes double the pause from 5 s to 10 s and 20 s, then the cap holds it at 30 s instead of
  // 40 s. A lifetime of exactly 60 s starts again at 5 s, while 59.9 s still counts as quick and
  // moves 10 s on to 20 s.
  const std::vector<Row> rows{{1s, 5000},        {1s, 10000}, {1s, 20000}, {1s, 30000},
                              {1s, 30000},       {60s, 5000}, {1s, 10000}, {59'900ms, 20000},
                              {59'999ms, 30000}, {2min, 5000}};
  for (const auto& r : rows) {
    const auto after = core.run_ended(AgentRunOutcome::restart("пайп закрыт агентом"), r.lasted);
    EXPECT_TRUE(after.restarting);
    EXPECT_EQ(after.pause_ms, r.pause_ms) << "after a lifetime of " << r.lasted.count() << " ns";
    EXPECT_EQ(after.next, Core::Step{Core::Pause{std::chrono::milliseconds(r.pause_ms)}});
    EXPECT_EQ(after.detached_reason, "пайп закрыт агентом");
    // This also takes the core out of its pause, so the next row again ends a launched lifetime.
    EXPECT_EQ(core.pause_elapsed(kNoConsole), Core::Step{Core::Launch{1}})
        << "without a console the agent restarts where it last ran";
  }
}

TEST(SupervisorCore, OutcomesOtherThanRestart) {
  Core core;
  core.start(1);
  auto moved = core.run_ended(AgentRunOutcome::move(3), 1s);
  EXPECT_EQ(moved.next, Core::Step{Core::Launch{3}});
  EXPECT_FALSE(moved.detached_reason) << "a move posts no AgentDetached";
  EXPECT_EQ(core.last_session(), 3u);
  EXPECT_EQ(core.next_pause(), 5s) << "and costs no pause";

  // The core is now in session 3 because of the move above; session_id comes from that state, as
  // the outcome carries only a reason text.
  auto detached = core.run_ended(AgentRunOutcome::detached("Logoff(3)"), 1s);
  EXPECT_TRUE(detached.detached);
  EXPECT_EQ(detached.session_id, 3u);
  EXPECT_EQ(detached.detached_reason, "Logoff(3)");
  EXPECT_EQ(detached.next, Core::Step{Core::WaitForSession{}});

  EXPECT_EQ(core.run_ended(AgentRunOutcome::stop(), 1s).next, Core::Step{Core::End{}});
}

TEST(SupervisorCore, NoticesWhileWaitingForASession) {
  struct Case {
    SessionNotice n;
    std::uint32_t console;
    Core::Step step;
  };
  // A console connect is enough by itself, even when no console id is known; a log-on must match
  // the console id.
  const std::vector<Case> cases{
      {notice(SessionNoticeKind::Logon, 2), 2, Core::Launch{2}},
      {notice(SessionNoticeKind::ConsoleConnect, 4), kNoConsole, Core::Launch{4}},
      // A log-on that is not the console's (a remote session) does not take the agent.
      {notice(SessionNoticeKind::Logon, 5), 2, Core::WaitForSession{}},
      {notice(SessionNoticeKind::Unlock, 2), 2, Core::WaitForSession{}},
      {notice(SessionNoticeKind::Other, kNoConsole), kNoConsole, Core::WaitForSession{}},
  };
  for (const auto& c : cases) {
    Core core;
    core.start(kNoConsole);
    EXPECT_EQ(core.notice_while_waiting(c.n, c.console), c.step) << to_string(c.n);
  }
}

TEST(SupervisorCore, NoticesDuringARestartPause) {
  struct Case {
    SessionNotice n;
    std::uint32_t console;
    // An empty value differs from WaitForSession, which drops the pending restart.
    std::optional<Core::Step> step;  // none: the pause goes on
  };
  const std::vector<Case> cases{
      {notice(SessionNoticeKind::Logon, 3), 3, Core::Step{Core::Launch{3}}},
      {notice(SessionNoticeKind::ConsoleConnect, 3), 3, Core::Step{Core::Launch{3}}},
      {notice(SessionNoticeKind::Logon, 3), 1, std::nullopt},
      // The pending restart survives a lock screen and other sessions' changes.
      {notice(SessionNoticeKind::Lock, 1), 1, std::nullopt},
      {notice(SessionNoticeKind::Unlock, 1), 1, std::nullopt},
      {notice(SessionNoticeKind::Other, kNoConsole), 1, std::nullopt},
      {notice(SessionNoticeKind::Logoff, 2), 1, std::nullopt},
      {notice(SessionNoticeKind::ConsoleDisconnect, 2), 1, std::nullopt},
      // Only the end of the agent's own session gives the restart up.
      {notice(SessionNoticeKind::Logoff, 1), 1, Core::Step{Core::WaitForSession{}}},
      {notice(SessionNoticeKind::ConsoleDisconnect, 1), kNoConsole,
       Core::Step{Core::WaitForSession{}}},
  };
  for (const auto& c : cases) {
    Core core;
    // Session 1 becomes the agent's own, which the log-off and disconnect cases are measured
    // against.
    core.start(1);
    core.run_ended(AgentRunOutcome::restart("x"), 1s);
    EXPECT_EQ(core.notice_while_pausing(c.n, c.console), c.step) << to_string(c.n);
  }
}

}  // namespace
}  // namespace zv::host::agent_proc
