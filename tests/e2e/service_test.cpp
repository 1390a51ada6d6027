// The host as the machine's service: zv-service-manager starts `zv-host --service`, which finds
// the console session in the session records of its run folder, runs `zv-host --agent` on that
// session's Xvfb desktop and serves the probe viewer with the agent's picture and input.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e_viewer.hpp"
#include "service_rig.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::e2e {
namespace {

using zv::testing::ProbeExit;
using ServiceStream = ServiceRig;

namespace ss = zv::platform::service_state;

TEST_F(ServiceStream, TheViewerGetsTheSessionsPictureAndInputThroughTheAgent) {
  ZV_REQUIRE_VIEWER();
  auto x = zv::testing::Xvfb::start({.width = 640, .height = 480});
  ASSERT_TRUE(x);
  zv::testing::XPaint paint(x->display());
  ASSERT_TRUE(paint.ready());
  ASSERT_EQ(paint.command("fill 0 0 640 480 3080c0"), "ok");
  add_session(2, *x);
  start_manager(true);
  install();
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(state_is(ss::kRunning, 40s)) << story();
  EXPECT_NE(service_log(data_).find("геометрия от агента"), std::string::npos) << story();
  EXPECT_NE(service_log(data_).find("width=640"), std::string::npos) << story();

  zv::testing::ProbeChild viewer(
      kE2eViewer, viewer_args({"--seconds", "3", "--script", "move 100 200; click 1"}),
      {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output() << story();
  EXPECT_GE(run.figure("декодировано"), 10) << run.output();
  EXPECT_EQ(paint.command("pointer"), "ok 100 200") << run.output() << story();

  std::uint32_t agent_pid = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string cmd = zv::testing::read_or_empty(e.path() / "cmdline");
    if (cmd.find("--agent") != std::string::npos && cmd.find(ZV_HOST_BIN) != std::string::npos)
      agent_pid = static_cast<std::uint32_t>(std::stoul(e.path().filename().string()));
  }
  EXPECT_NE(agent_pid, 0u) << "the agent runs while the service does";
  ASSERT_TRUE(mgr_->stop("ZV-Host"));
  ASSERT_TRUE(state_is(ss::kStopped, 30s)) << story();
  ASSERT_TRUE(logged("служба ZV остановлена", 5s)) << story();
  EXPECT_NE(service_log(data_).find("sessions=1"), std::string::npos) << story();
  if (agent_pid != 0) {
    EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(agent_pid), 0) != 0; }, 10s))
        << "no agent is left";
  }
}

TEST_F(ServiceStream, WithoutAPinTheViewerIsRefused) {
  ZV_REQUIRE_VIEWER();
  auto x = zv::testing::Xvfb::start({.width = 320, .height = 240});
  ASSERT_TRUE(x);
  add_session(2, *x);
  start_manager(false);
  install();
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(state_is(ss::kRunning, 40s)) << story();
  zv::testing::ProbeChild viewer(kE2eViewer, viewer_args({"--seconds", "2"}), {"ZV_CLIENT_PIN=1"});
  const auto run = viewer.finish(60s);
  EXPECT_EQ(run.exit, 5) << run.output() << story();
  EXPECT_NE(run.output().find("37"), std::string::npos) << run.output();
}

// No session at the start: RUNNING only after the 20 s wait, announcing 1920×1080; a session
// that comes later gets an agent, and the viewer learns the desktop's real size.
TEST_F(ServiceStream, ASessionThatComesLaterGetsAnAgentAndTheRealSize) {
  ZV_REQUIRE_VIEWER();
  (void)session_dir();
  start_manager(true);
  install();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(state_is(ss::kRunning, 45s)) << story();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 19s);
  EXPECT_NE(service_log(data_).find("объявляю 1920×1080"), std::string::npos) << story();

  auto x = zv::testing::Xvfb::start({.width = 320, .height = 240});
  ASSERT_TRUE(x);
  add_session(3, *x);
  ASSERT_TRUE(logged("событие сессии из записей event=\"ConsoleConnect(3)\"", 10s)) << story();
  zv::testing::ProbeChild viewer(kE2eViewer, viewer_args({"--seconds", "3"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output() << story();
  EXPECT_NE(run.output().find("кодек: width=320 height=240"), std::string::npos)
      << run.output() << story();
}

}  // namespace
}  // namespace zv::e2e
