// The host as the machine's service: zv-service-manager starts `zv-host --service`, which finds
// the console session in the session records of its run folder, runs `zv-host --agent` on that
// session's Xvfb desktop and serves the probe viewer with the agent's picture and input.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_viewer.hpp"
#include "xorg_dummy.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/session_records.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::ProbeExit;

using zv::testing::eventually;

// A UDP port of the loopback nobody holds right now.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The service's own log in its data folder.
std::string service_log(const fs::path& data) {
  return zv::testing::logs_named(data / "logs", "zv-service");
}

class ServiceStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (table_.root().empty()) GTEST_SKIP() << "the service table is root's: run the tests as root";
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    data_ = table_.root() / "data";
    port_ = free_udp_port();
    mgr_ = zv::platform::file_service_manager(table_.run());
  }
  void TearDown() override {
    if (mgr_) (void)mgr_->stop("ZV-Host");
  }

  void start_manager(bool with_pin) {
    std::vector<std::string> env{
        "ZV_RUN_DIR=" + table_.run().string(), "ZV_DATA_DIR=" + data_.string(),
        "ZV_VIDEO_FPS=" + std::to_string(kE2eFps), "ZV_NAT_PORT_MAPPING=false"};
    if (with_pin) env.push_back(std::string("ZV_AUTH_PIN=") + kE2ePin);
    ASSERT_TRUE(table_.start_manager(ZV_SERVICE_MANAGER_BIN, env)) << table_.manager_text();
  }
  // Registers the host as a service on the test's table, started by hand.
  void install() {
    zv::testing::ChildProcess::Options opt;
    opt.env = {"ZV_RUN_DIR=" + table_.run().string(), "ZV_DATA_DIR=" + data_.string()};
    auto c = zv::testing::ChildProcess::spawn(
        {ZV_HOST_BIN, "--install", "--port", std::to_string(port_), "--start-type", "demand"}, opt);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->wait(30s), 0);
  }
  // Session `id` on the console, its desktop the Xvfb display; its root process is the X
  // server, so neither the service nor the test belongs to it.
  // The session record folder, which the service reads its sessions from.
  fs::path session_dir() const {
    const fs::path dir = table_.run() / "sessions";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    return dir;
  }
  void add_session(std::uint32_t id, const zv::testing::Xvfb& x) {
    add_session(id, x.display(), x.pid());
  }
  void add_session(std::uint32_t id, const std::string& display, pid_t server) {
    const fs::path dir = session_dir();
    zv::platform::SessionRecord r;
    r.info = {.id = id, .uid = 0, .display = display, .xauthority = {}, .runtime_dir = {}};
    r.console = true;
    r.root_pid = static_cast<std::uint32_t>(server);
    r.start_time = zv::platform::process_start_time(r.root_pid).value_or(0);
    const fs::path file = dir / (std::to_string(id) + ".json");
    zv::testing::write_file(file, zv::platform::encode_session_record(r));
    ::chmod(file.c_str(), 0644);
  }
  bool state_is(std::uint32_t state, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          auto s = mgr_->query("ZV-Host");
          return s && s->state == state;
        },
        limit);
  }
  bool logged(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return service_log(data_).find(text) != std::string::npos; }, limit);
  }
  // The agent's own log, in the same folder.
  std::string agent_log() const { return zv::testing::logs_named(data_ / "logs", "zv-agent"); }
  bool agent_logged(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return agent_log().find(text) != std::string::npos; }, limit);
  }
  std::vector<std::string> viewer_args(std::vector<std::string> more) const {
    std::vector<std::string> a{"--connect", "127.0.0.1:" + std::to_string(port_)};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string story() const {
    return "manager:\n" + table_.manager_text() + "service:\n" + service_log(data_) + "agent:\n" +
           agent_log();
  }

  zv::testing::ServiceTableRoot table_;
  fs::path data_;
  std::uint16_t port_ = 0;
  std::unique_ptr<zv::platform::ServiceManager> mgr_;
};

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

// The viewer's display requests reach the agent's display-mode thread through the service:
// capture moves to the second monitor, and the session's end takes it back.
TEST_F(ServiceStream, TheViewerMovesTheAgentsCaptureToTheSecondMonitorAndItGoesBackAtTheEnd) {
  ZV_REQUIRE_VIEWER();
  auto x = zv::testing::Xvfb::start({.width = 3840, .height = 1080});
  ASSERT_TRUE(x);
  ASSERT_EQ(x->run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(x->run({"xrandr", "--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
  add_session(2, *x);
  start_manager(true);
  install();
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(state_is(ss::kRunning, 40s)) << story();

  zv::testing::ProbeChild viewer(kE2eViewer,
                                 viewer_args({"--seconds", "4", "--switch-display", "2"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output() << story();
  EXPECT_NE(run.output().find("дисплей: request_id=1 display_id=2 result=0 "), std::string::npos)
      << run.output() << story();
  EXPECT_TRUE(agent_logged("from=\"L\" to=\"R\"", 30s)) << story();
  EXPECT_TRUE(logged("display: сессия закончилась — захват возвращается на стартовый дисплей", 30s))
      << story();
  EXPECT_TRUE(logged("display: итог агента вне сессии", 30s)) << story();
  EXPECT_TRUE(agent_logged("from=\"R\" to=\"L\"", 30s)) << story();
}

// A resolution request goes to the agent's display: the display takes the viewer's size while
// the session runs and its own mode back when it ends.
TEST_F(ServiceStream, TheAgentsDisplayTakesTheViewersSizeAndItsOwnModeAtTheEnd) {
  ZV_REQUIRE_VIEWER();
  ZV_REQUIRE_XORG_DUMMY(x);
  using zv::host::display::testing::screen_becomes;
  ASSERT_EQ(zv::host::display::testing::screen_size(x.display()), "1920 x 1080");
  add_session(2, x.display(), x.pid());
  start_manager(true);
  install();
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(state_is(ss::kRunning, 40s)) << story();

  zv::testing::ProbeChild viewer(kE2eViewer,
                                 viewer_args({"--seconds", "5", "--resolution", "1280x720"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  EXPECT_TRUE(screen_becomes(x.display(), "1280 x 720", 30s)) << story();
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output() << story();
  EXPECT_NE(run.output().find("разрешение: request_id=2 mode=1 width=1280 height=720 "),
            std::string::npos)
      << run.output() << story();
  EXPECT_TRUE(logged("resolution: сессия закончилась — возвращаю исходный режим вывода", 30s))
      << story();
  EXPECT_TRUE(screen_becomes(x.display(), "1920 x 1080", 30s)) << story();
}

}  // namespace
