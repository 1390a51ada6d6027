// The clipboard helper supervisor's decisions as tables on explicit run lengths and events,
// and the session-user checks: a session whose user changed is refused, paths compare in
// their normalised form.
#include <gtest/gtest.h>

#include "service/clip/clip_hub.hpp"
#include "service/clip/helper_core.hpp"
#include "service/clip/host_files.hpp"
#include "service/clip/session_user.hpp"

namespace zv::host::service::clip {
namespace helper_core_tests {

using namespace std::chrono_literals;
using Core = HelperSupervisorCore;
using E = HelperEventKind;

TEST(HelperSupervisor, RestartPausesGrowAndResetAfterALongRun) {
  Core core;
  ASSERT_EQ(core.start(2), std::optional<std::uint32_t>(2));
  struct Step {
    HelperExit exit;
    std::chrono::nanoseconds lasted;
    std::optional<std::chrono::nanoseconds> pause;
    bool restarting;
    std::optional<std::uint32_t> target;
    std::string reason;
  } steps[] = {
      {HelperFailed{"x"}, 1s, 5s, true, 2, "x"},
      {HelperFailed{"x"}, 1s, 10s, true, 2, "x"},
      {HelperFailed{"x"}, 59s, 20s, true, 2, "x"},
      {HelperFailed{"x"}, 1s, 30s, true, 2, "x"},
      {HelperFailed{"x"}, 1s, 30s, true, 2, "x"},
      // A run of a minute or more: back to 5 s, then growing again.
      {HelperFailed{"y"}, 61s, 5s, true, 2, "y"},
      {HelperFailed{"y"}, 60s, 5s, true, 2, "y"},
      {HelperFailed{"y"}, 60s - 1ns, 10s, true, 2, "y"},
      // No user: 30 s, the restart delay untouched.
      {HelperNoUser{"нет пользователя в сеансе 2: нет"}, 1s, 30s, false, 2,
       "нет пользователя в сеансе 2: нет"},
      {HelperFailed{"z"}, 1s, 20s, true, 2, "z"},
      // Session ended and console moved: no pause.
      {HelperSessionEnded{"Logoff"}, 1s, std::nullopt, false, std::nullopt,
       "сеанс 2 отключён: Logoff"},
      {HelperConsoleMoved{3}, 1s, std::nullopt, false, 3, "консоль перешла в сеанс 3"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    const auto a = core.run_ended(2, s.exit, s.lasted);
    EXPECT_EQ(a.pause, s.pause);
    EXPECT_EQ(a.restarting, s.restarting);
    EXPECT_EQ(a.target, s.target);
    EXPECT_EQ(a.reason, std::optional<std::string>(s.reason));
    EXPECT_FALSE(a.end);
  }
  EXPECT_TRUE(core.run_ended(2, HelperStopped{}, 1s).end);
}

TEST(HelperSupervisor, TargetsAfterPausesEventsAndTheConsole) {
  EXPECT_EQ(Core{}.start(0), std::nullopt);
  EXPECT_EQ(Core{}.start(0xFFFFFFFF), std::nullopt);
  struct Case {
    std::optional<HelperSessionEvent> event;
    std::uint32_t console;
    bool closed;
    std::optional<std::uint32_t> target;
  } cases[] = {
      {std::nullopt, 4, false, 4},           // time passed: the console's session
      {std::nullopt, 0xFFFFFFFF, false, 2},  // no console: the previous session
      {std::nullopt, 0, false, 2},
      {HelperSessionEvent{E::Logon, 5}, 4, false, 5},
      {HelperSessionEvent{E::ConsoleConnect, 6}, 4, false, 6},
      {HelperSessionEvent{E::Logoff, 2}, 4, false, std::nullopt},
      {HelperSessionEvent{E::ConsoleDisconnect, 2}, 4, false, std::nullopt},
      {HelperSessionEvent{E::Logoff, 3}, 4, false, 2},
      {HelperSessionEvent{E::Lock, 3}, 4, false, 2},
      {HelperSessionEvent{E::Unlock, 2}, 4, false, 2},
      {HelperSessionEvent{E::Other, 2}, 4, false, 2},
      {std::nullopt, 4, true, std::nullopt},  // the event source closed
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EXPECT_EQ(Core::pause_ended(2, c.event, c.console, c.closed), c.target);
  }
  EXPECT_EQ(Core::event_while_waiting({E::Logon, 7}), std::optional<std::uint32_t>(7));
  EXPECT_EQ(Core::event_while_waiting({E::ConsoleConnect, 8}), std::optional<std::uint32_t>(8));
  EXPECT_EQ(Core::event_while_waiting({E::Unlock, 8}), std::nullopt);
}

TEST(HelperSupervisor, EventsWhileAHelperRuns) {
  using L = Core::LoopStep;
  struct Case {
    HelperSessionEvent e;
    L step;
  } cases[] = {
      {{E::Logon, 3}, L::ConsoleMoved},
      {{E::ConsoleConnect, 3}, L::ConsoleMoved},
      {{E::Logon, 2}, L::Ignore},
      {{E::Logoff, 2}, L::SessionEnded},
      {{E::ConsoleDisconnect, 2}, L::SessionEnded},
      {{E::Logoff, 3}, L::Ignore},
      {{E::Lock, 2}, L::LockChanged},
      {{E::Unlock, 2}, L::LockChanged},
      {{E::Lock, 3}, L::Ignore},
      {{E::Other, 2}, L::Ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(helper_event_name(c.e.kind)) + " " + std::to_string(c.e.session_id));
    EXPECT_EQ(Core::event_while_running(2, c.e), c.step);
  }
}

TEST(HelperSupervisor, EachReasonIsWarnedOnceUntilAHelperConnects) {
  Core core;
  EXPECT_TRUE(core.warn_reason("нет консольного сеанса с пользователем"));
  EXPECT_FALSE(core.warn_reason("нет консольного сеанса с пользователем"));
  EXPECT_TRUE(core.warn_reason("помощник не подключился к пайпу"));
  EXPECT_FALSE(core.warn_reason("помощник не подключился к пайпу"));
  core.helper_connected();
  EXPECT_TRUE(core.warn_reason("помощник не подключился к пайпу"));
  EXPECT_EQ(helper_exit_status(HelperFailed{"пайп закрыт помощником"}),
            "помощник перезапускается: пайп закрыт помощником");
  EXPECT_EQ(helper_exit_status(HelperSessionEnded{"Logoff"}),
            "сеанс пользователя отключён: Logoff");
  EXPECT_EQ(helper_exit_status(HelperConsoleMoved{2}), "консоль перешла в сеанс 2");
  EXPECT_EQ(helper_exit_status(HelperStopped{}), "служба останавливается");
}

TEST(SessionUser, ASessionWhoseUserChangedIsRefused) {
  std::uint32_t uid = 1000;
  ::zv::files::SessionUserSource users =
      [&](platform::SessionId) -> std::expected<platform::UserAccount, std::string> {
    platform::UserAccount a;
    a.uid = uid;
    a.gid = uid;
    return a;
  };
  EXPECT_EQ(user_sid_text(1000), "S-1-22-1-1000");
  auto account = new_session_user_account(3, "S-1-22-1-1000", users);
  ASSERT_TRUE(account->session_source);
  EXPECT_EQ(account->session_source(), std::optional<platform::SessionId>(3));
  auto same = account->user_source(3);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->uid, 1000u);
  uid = 1001;
  auto other = account->user_source(3);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "в сеансе 3 другой пользователь");
  // Case matters; without an expected SID any user is taken.
  EXPECT_FALSE(token_user_matches(users, "s-1-22-1-1001", 3));
  EXPECT_TRUE(token_user_matches(users, std::nullopt, 3));
  // The token of a changed session is not given out for reading either.
  auto fs = session_user_token(*new_session_user_account(3, "S-1-22-1-1000", users));
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().find("в сеансе 3 другой пользователь"), std::string::npos) << fs.error();
}

TEST(SessionUser, PathsCompareInTheirNormalisedForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:/Program Files/ZV/ZV-Host.EXE", "c:\\program files\\zv\\zv-host.exe"},
      {"c:\\program files\\zv\\zv-host.exe", "c:\\program files\\zv\\zv-host.exe"},
      {"/Пути/ÄÖ", "\\пути\\äö"},
      {"İ", "i\xcc\x87"},               // one character lower-cases to two
      {"a\xff/b", "a\xef\xbf\xbd\\b"},  // ill-formed input becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(slashes_to_backslashes(c.in), c.out);
  }
  EXPECT_EQ(slashes_to_backslashes("C:/Program Files/ZV/ZV-Host.EXE"),
            slashes_to_backslashes("c:\\program files\\zv\\zv-host.exe"));
}

// The hub follows the helper's user: a new user drops what the former one copied and the host
// files are read as the new one; a helper without a user leaves nothing to read with.
TEST(SessionUser, TheHubReadsHostFilesAsThePeersUser) {
  auto link = new_in_process_link();
  link->supervised = true;
  ClipSession s(link, 3);
  std::uint32_t logged_on = 1000;
  s.host_files.session_users =
      [&](platform::SessionId) -> std::expected<platform::UserAccount, std::string> {
    platform::UserAccount a;
    a.uid = logged_on;
    return a;
  };
  auto publish = [&](std::optional<std::string> sid) {
    std::lock_guard lock(link->status_mu);
    link->status.connected = true;
    link->status.user_sid = std::move(sid);
    link->status.session_id = 2;
    link->version.store(++link->status.version);
  };
  std::lock_guard lock(s.mu);
  {
    std::lock_guard g(s.host_files.groups->mu);
    s.host_files.groups->groups[1] = std::make_shared<HostFileGroup>();
  }
  publish("S-1-22-1-1000");
  EXPECT_TRUE(check_clip_peer(s));
  ASSERT_EQ(s.host_files.peer_account.kind, PeerAccount::Kind::User);
  const auto account = chosen_account(s.host_files);
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->user_source(2));
  EXPECT_TRUE(s.host_files.groups->groups.empty());
  EXPECT_EQ(s.host_files.groups->generation, 1u);
  // The same user again changes nothing; another one is refused by the old account.
  publish("S-1-22-1-1000");
  EXPECT_TRUE(check_clip_peer(s));
  EXPECT_EQ(s.host_files.groups->generation, 1u);
  logged_on = 1001;
  publish("S-1-22-1-1001");
  EXPECT_TRUE(check_clip_peer(s));
  EXPECT_EQ(s.host_files.groups->generation, 2u);
  EXPECT_FALSE(account->user_source(2));
  publish(std::nullopt);
  EXPECT_TRUE(check_clip_peer(s));
  EXPECT_EQ(s.host_files.peer_account.kind, PeerAccount::Kind::NoUser);
  EXPECT_FALSE(chosen_account(s.host_files));
}

}  // namespace helper_core_tests
}  // namespace zv::host::service::clip
