// The session pump and the end of a session with small viewers of the test's own (a shell
// script that prints what it is given and answers "quit") and with the stand-in's knobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "corvane/session/ending.hpp"
#include "session_rig.hpp"
#include "zv/testing/service_table.hpp"

namespace corvane::session::testing {
namespace {

// Prints $ZV_FAKE_OUTPUT, then reads its standard input: on "quit" it prints $ZV_FAKE_AFTER
// and ends as $ZV_FAKE_END says ("exit N", or "kill" for a signal).
constexpr std::string_view kFakeViewer = R"(#!/bin/sh
cat "$ZV_FAKE_OUTPUT"
while IFS= read -r line; do
  if [ "$line" = quit ]; then
    [ -n "$ZV_FAKE_AFTER" ] && cat "$ZV_FAKE_AFTER"
    case "$ZV_FAKE_END" in
      kill) kill -9 $$ ;;
      *) exit "${ZV_FAKE_END:-0}" ;;
    esac
  fi
done
)";

class PumpTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    zv::testing::write_file(dir_ / "fake-viewer", kFakeViewer);
    ::chmod((dir_ / "fake-viewer").c_str(), 0755);
    options_.foreground = {[this] { return foreground_ours_.load(); },
                           [this](std::uint64_t w) {
                             brought_.push_back(w);
                             return true;
                           }};
  }
  // The fake viewer prints `output` at once, `after` once asked to quit.
  std::expected<SessionStatus, i18n::UiMessage> launch_fake(const std::string& output,
                                                            const std::string& after = {},
                                                            const std::string& end = "0") {
    zv::testing::write_file(dir_ / "output.txt", output);
    zv::testing::write_file(dir_ / "after.txt", after);
    env_.set("ZV_FAKE_OUTPUT", (dir_ / "output.txt").string());
    env_.set("ZV_FAKE_AFTER", after.empty() ? "" : (dir_ / "after.txt").string());
    env_.set("ZV_FAKE_END", end);
    ViewerLocation fake = where();
    fake.program = dir_ / "fake-viewer";
    const ConnectRequest r = to("127.0.0.1:9", "123456");
    auto plan = viewer_args(r, {});
    return launch_viewer(session_, fake, std::move(*plan), r, r, log_.sink(), options_);
  }

  std::atomic<bool> foreground_ours_{true};
  std::vector<std::uint64_t> brought_;  // read once the pump is done
};

constexpr std::string_view kTaggedLines =
    "STATUS=connected\n"
    "WINDOW hwnd=0x1A2B rect=0,0,640,360 monitor=0,0,1920,1080 state=shown focused=0\n"
    "WINDOW hwnd=0x1A2B rect=0,0,640,360 monitor=0,0,1920,1080 state=shown focused=0\n"
    "UI edge\nUI activity\nUI panel_toggle\n"
    "TELEMETRY client_quic_rtt_ms=5.5 present_fps=60\n"
    "FILES job=1 state=sending name=a.txt total=10\n"
    "PANEL 7 panel_ready {}\n";

TEST_F(PumpTest, AContractTwoViewersTaggedLinesBecomeEvents) {
  ASSERT_TRUE(launch_fake("CONTRACT=2\n" + std::string(kTaggedLines)));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected));
  ASSERT_TRUE(zv::testing::eventually([&] { return log_.files().size() == 1; }));
  EXPECT_EQ(log_.windows(), 2);
  ASSERT_EQ(log_.telemetry().size(), 1u);
  EXPECT_EQ(log_.telemetry()[0].rtt_ms, 5.5);
  EXPECT_EQ(log_.files()[0].at(0).name, "a.txt");
  // The launch, the contract, the connection and the monitor of the first WINDOW line: the
  // second WINDOW, the UI words, the panel request, telemetry and files add no status.
  EXPECT_EQ(log_.states(),
            (std::vector<std::string>{"connecting", "connecting", "connected", "connected"}));
  EXPECT_EQ(session_->lock()->client_monitor, (MonitorSize{1920, 1080}));
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  EXPECT_EQ(brought_, (std::vector<std::uint64_t>{0x1A2B}))
      << "the first window shown without the focus, once";
}

TEST_F(PumpTest, AContractOneViewerGetsNoEventsButItsStatus) {
  ASSERT_TRUE(launch_fake("CONTRACT=1\n" + std::string(kTaggedLines)));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected));
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  EXPECT_EQ(log_.windows(), 0);
  EXPECT_TRUE(log_.telemetry().empty());
  EXPECT_TRUE(log_.files().empty());
  EXPECT_TRUE(brought_.empty());
  EXPECT_EQ(log_.statuses().back().contract, 1u);
}

TEST_F(PumpTest, TheForegroundChanceIsUsedUpByTheFirstWindow) {
  ASSERT_TRUE(
      launch_fake("CONTRACT=2\nSTATUS=connected\n"
                  "WINDOW hwnd=0x10 rect=0,0,640,360 state=shown focused=1\n"
                  "WINDOW hwnd=0x10 rect=0,0,640,360 state=shown focused=0\n"));
  ASSERT_TRUE(zv::testing::eventually([&] { return log_.windows() == 2; }));
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  EXPECT_TRUE(brought_.empty()) << "a first window with the focus uses the chance up";

  // Another application holds the foreground: it is never taken from it.
  foreground_ours_ = false;
  ASSERT_TRUE(
      launch_fake("CONTRACT=2\nSTATUS=connected\nWINDOW hwnd=0x10 rect=0,0,640,360 focused=0\n"));
  ASSERT_TRUE(zv::testing::eventually([&] { return log_.windows() == 3; }));
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  EXPECT_TRUE(brought_.empty());
}

TEST_F(PumpTest, WhatAViewerPrintsWhileClosingIsNoEvent) {
  ASSERT_TRUE(launch_fake("CONTRACT=2\nSTATUS=connected\n",
                          "UI edge\nWINDOW hwnd=0x5 rect=0,0,1,1 focused=0\nSTATUS=stalled\n",
                          "3"));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected));
  EXPECT_TRUE(send_quit(*session_, log_.sink()));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  EXPECT_EQ(log_.windows(), 0);
  const auto states = log_.states();
  EXPECT_EQ(std::vector<std::string>(states.end() - 2, states.end()),
            (std::vector<std::string>{"closing", "closed"}));
  EXPECT_EQ(std::count(states.begin(), states.end(), "stalled"), 0) << "no stall while closing";
  const auto closed = log_.statuses().back();
  EXPECT_EQ(closed.exit, ExitKind::clean) << "the user ended it, whatever the code";
  EXPECT_EQ(closed.exit_code, 3);
  EXPECT_TRUE(closed.user);
  EXPECT_EQ(closed.text, "Отключено");
}

TEST_F(PumpTest, AViewerEndedByASignalHasNoCode) {
  // It is not the user's disconnect: the line "quit" comes from elsewhere here.
  ASSERT_TRUE(launch_fake("CONTRACT=2\nSTATUS=connected\n", "", "kill"));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected));
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  const auto closed = log_.statuses().back();
  EXPECT_EQ(closed.exit, ExitKind::other);
  EXPECT_FALSE(closed.exit_code);
  EXPECT_FALSE(closed.user);
  EXPECT_EQ(closed.message_key, "session.msg.client_failed_no_code_bare");
  EXPECT_EQ(closed.text, "Клиент завершился с ошибкой (без кода)");
}

TEST_F(PumpTest, AViewerThatClosedItsOutputIsSeenEndingByTheTick) {
  // Both streams end at once; the exit 0.5 s later is found by the pump's own 250 ms tick.
  zv::testing::write_file(dir_ / "quiet-viewer", "#!/bin/sh\nexec >&- 2>&-\nsleep 0.5\nexit 4\n");
  ::chmod((dir_ / "quiet-viewer").c_str(), 0755);
  ViewerLocation quiet = where();
  quiet.program = dir_ / "quiet-viewer";
  options_.timings = ViewerTimings{};  // the real times
  const ConnectRequest r = to("127.0.0.1:9", "123456");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      launch_viewer(session_, quiet, std::move(*viewer_args(r, {})), r, r, log_.sink(), options_));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed, 10s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(log_.statuses().back().exit_code, 4);
  EXPECT_EQ(log_.statuses().back().exit, ExitKind::other);
}

TEST_F(PumpTest, AnExitIsReportedThoughAChildOfTheViewerHoldsItsOutput) {
  // An old viewer refuses its command line at once, and a child of it keeps its output open.
  env_.set("ZV_TEST_CLIENT_OLD", "1");
  env_.set("ZV_TEST_CLIENT_HOLD_PIPES", "30000");
  options_.timings = ViewerTimings{};  // the real linger of 1 s
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(launch(to("127.0.0.1:9")));
  ASSERT_TRUE(zv::testing::eventually([&] { return recorded("exit 2"); }));
  // At most one look (20 ms) after the viewer's exit; the start of the viewer before it may take
  // long on a busy machine and is no part of the linger.
  const auto exited = std::chrono::steady_clock::now();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed, 10s));
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_GE(closed - start, 1s) << "both streams stay open: the exit waits its linger";
  EXPECT_LT(closed - exited, 1250ms + 150ms) << "and no longer than the linger and one tick";
  EXPECT_EQ(log_.statuses().back().exit_code, 2);
  // The readers still on the held pipes are stopped, not waited for.
  ASSERT_TRUE(
      zv::testing::eventually([&] { return live_threads("zv-client-shell-reader") == 0; }, 5s));
}

TEST_F(PumpTest, AViewerThatIgnoresQuitIsKilledAfterTheGrace) {
  env_.set("ZV_TEST_CLIENT_IGNORE_QUIT", "1");
  options_.timings.grace = 1s;
  ASSERT_TRUE(launch(to("127.0.0.1:9")));
  ASSERT_TRUE(zv::testing::eventually([&] { return recorded("pin absent"); }));
  const auto quit_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(send_quit(*session_, log_.sink()));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed, 10s));
  const auto took = std::chrono::steady_clock::now() - quit_at;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
  const auto closed = log_.statuses().back();
  EXPECT_EQ(closed.exit, ExitKind::clean) << "the user asked; the kill has no code";
  EXPECT_FALSE(closed.exit_code);
  EXPECT_TRUE(closed.user);
}

TEST_F(PumpTest, TheRealGraceOfTenSeconds) {
  env_.set("ZV_TEST_CLIENT_IGNORE_QUIT", "1");
  options_.timings = ViewerTimings{};
  ASSERT_TRUE(launch(to("127.0.0.1:9")));
  ASSERT_TRUE(zv::testing::eventually([&] { return recorded("pin absent"); }));
  const auto quit_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(send_quit(*session_, log_.sink()));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed, 20s));
  const auto took = std::chrono::steady_clock::now() - quit_at;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 10s + 750ms) << "killed at the first tick after the grace";
  EXPECT_TRUE(recorded("stdin quit"));
}

TEST_F(PumpTest, TheApplicationsExitEndsItsViewer) {
  // One that leaves on "quit" ends within moments; one that ignores it after the grace.
  options_.timings = ViewerTimings{};
  ASSERT_TRUE(launch(to("127.0.0.1:9")));
  ASSERT_TRUE(zv::testing::eventually([&] { return recorded("pin absent"); }));
  auto start = std::chrono::steady_clock::now();
  end_viewer_at_exit(*session_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  stop_session_pumps();
  EXPECT_TRUE(zv::testing::eventually([&] { return recorded("exit 0"); }, 5s));

  env_.set("ZV_TEST_CLIENT_IGNORE_QUIT", "1");
  ::unlink(record_path().c_str());
  ASSERT_TRUE(launch(to("127.0.0.1:9")));
  ASSERT_TRUE(zv::testing::eventually([&] { return recorded("pin absent"); }));
  start = std::chrono::steady_clock::now();
  end_viewer_at_exit(*session_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12s);
  EXPECT_FALSE(session_->lock()->viewer);
}

}  // namespace
}  // namespace corvane::session::testing
