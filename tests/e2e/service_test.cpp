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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_rig.hpp"
#include "e2e_viewer.hpp"
#include "service_rig.hpp"
#include "throwaway_user.hpp"
#include "xorg_dummy.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/session_records.hpp"
#include "zv/testing/picture_check.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/pulse_daemon.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/x_pattern.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::e2e {
namespace {

using zv::testing::ProbeExit;

// The last line of `log` that holds `what`.
std::string last_line_of(const std::string& log, std::string_view what) {
  std::string found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) found = line;
  return found;
}

using ServiceStream = ServiceRig;

namespace ss = zv::platform::service_state;

// The host as the machine's service, as an administrator sets it up: installed to start on
// demand and started by the manager, it streams the console session's picture and sound to a
// viewer and injects its input there, runs the GPU clock floor's worker for the session,
// answers root and the session's user on its control pipe at their levels, stops with its
// totals and leaves no agent behind, and is removed again.
TEST_F(ServiceStream, AsTheMachinesHostItServesTheSessionsPictureSoundAndInput) {
  ZV_REQUIRE_VIEWER();
  ZV_REQUIRE_PULSE(daemon, "rate=48000 format=float32le channels=2");
  if (!zv::testing::have_program("sox") || !zv::testing::have_program("setpriv"))
    GTEST_SKIP() << "sox or setpriv missing (scripts/packages.d)";
  zv::e2e::ThrowawayUser user(table_.root());
  if (!user.made) GTEST_SKIP() << "useradd (Debian package passwd) could not make a user";
  // The session's desktop shows a known picture, and its sound plays a 1 kHz tone.
  const fs::path dump = table_.root() / "screen.ppm";
  zv::e2e::Desktop desk;
  ASSERT_EQ(desk.start(640, 480, {"--scene", "picture", "--fps", "10", "--dump", dump.string()}),
            "");
  zv::testing::XPaint paint(desk.display());
  ASSERT_TRUE(paint.ready());
  const fs::path raw = daemon.dir() / "tone.raw";
  ASSERT_EQ(zv::testing::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e",
                                      "floating-point", "-t", "raw", raw.string(), "synth", "60",
                                      "sine", "1000", "vol", "0.25118864"}),
            0);
  auto player =
      daemon.play(raw, {"--format=float32le", "--rate=48000", "--channels=2", "--device=zvt"});
  ASSERT_TRUE(player);

  // Session 2 is the user's, on the console; its root is the user's control probe, waiting.
  const fs::path pipe = table_.run() / "ZV-control";
  SessionProbe user_probe(user.uid, user.gid, pipe);
  ASSERT_GT(user_probe.pid(), 0);
  add_session(2, desk.display(), user_probe.pid(), user.uid, daemon.runtime_dir());
  ASSERT_NO_FATAL_FAILURE(serve({"ZV_VIDEO_WARM=nvml"}));
  {
    const std::string log = service_log(data_);
    const auto geometry = log.find("геометрия от агента");
    EXPECT_NE(geometry, std::string::npos) << story();
    EXPECT_NE(log.find("width=640", geometry), std::string::npos) << story();
  }

  // The floor's worker runs while the service serves.
  EXPECT_TRUE(logged("прогрев GPU: режим warm=nvml — пол частоты", 10s)) << story();

  const fs::path ogg = table_.root() / "a.opus", y4m = table_.root() / "stream.y4m";
  zv::testing::ProbeChild viewer(
      kE2eViewer,
      viewer_args({"--seconds", "5", "--audio-ogg", ogg.string(), "--y4m", y4m.string(), "--script",
                   "move 100 200; click 1"}),
      {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  // While the viewer watches: root is the administrator, the session's user is "t1", and
  // both see the viewer in the status.
  ASSERT_TRUE(logged("сессия активна: поток кадров разрешён", 30s)) << story();
  const std::string as_root = root_probe(pipe);
  EXPECT_NE(as_root.find(R"("level":"t2")"), std::string::npos) << as_root;
  EXPECT_NE(as_root.find(R"("mode":"service")"), std::string::npos) << as_root;
  EXPECT_NE(as_root.find(R"("clients":[{)"), std::string::npos) << as_root;
  // What the service says of itself is true: the identity of the data folder's own key, the
  // PIN it has, the direct paths it looks for, the agent it runs in session 2 and that
  // agent's encoder.
  {
    auto key = zv::identity::load_or_create_identity(data_ / "identity.key");
    ASSERT_TRUE(key);
    std::string id = zv::identity::format_device_id(zv::identity::derive_device_id(**key));
    std::erase(id, ' ');
    EXPECT_NE(as_root.find(R"("identity":{"device_id":")" + id + R"(","fingerprint":")" +
                           zv::identity::format_spki_fingerprint((*key)->fingerprint()) + '"'),
              std::string::npos)
        << as_root;
    EXPECT_NE(as_root.find(R"("pin_set":true)"), std::string::npos) << as_root;
    EXPECT_NE(as_root.find(R"("direct":true)"), std::string::npos) << as_root;
    EXPECT_NE(as_root.find(R"("agent":{"session":2,"state":"running"})"), std::string::npos)
        << as_root;
    EXPECT_NE(as_root.find(R"("encoder":{"backend":"openh264","codec":"h264")"), std::string::npos)
        << as_root;
  }
  const std::string as_user = user_probe.run();
  EXPECT_NE(as_user.find(R"("level":"t1")"), std::string::npos) << as_user << story();
  EXPECT_NE(as_user.find(R"("caller_session":2)"), std::string::npos) << as_user;
  EXPECT_NE(as_user.find(R"("console_session":2)"), std::string::npos) << as_user;
  EXPECT_NE(as_user.find(R"("clients":[{)"), std::string::npos) << as_user;

  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output() << story();
  EXPECT_GE(run.figure("декодировано"), 10) << run.output();
  // The picture is the desktop's (the ticker, new in every frame, left out).
  const auto screen = zv::testing::read_ppm(dump);
  ASSERT_TRUE(screen);
  const auto last = zv::testing::read_y4m_last(y4m);
  ASSERT_TRUE(last) << run.output() << story();
  ASSERT_EQ(last->frame.width, 640u);
  ASSERT_EQ(last->frame.height, 480u);
  const std::uint32_t t = zv::testing::kTickerSize + 16;
  const auto q =
      zv::testing::psnr(zv::testing::i420_from_rgb(*screen), last->frame, {640 - t, 480 - t, t, t});
  EXPECT_GE(q.all, 38.0) << "PSNR Y " << q.y << " U " << q.u << " V " << q.v << " dB";
  // The tone, at its pitch, and in the Ogg Opus file.
  static const std::regex hz(R"(^звук: .*freq_hz=([0-9.]+))");
  std::optional<double> freq;
  std::smatch m;
  for (const auto& l : run.lines)
    if (std::regex_search(l, m, hz)) freq = std::stod(m[1].str());
  ASSERT_TRUE(freq) << run.output();
  EXPECT_NEAR(*freq, 1000.0, 2.0) << run.output() << story();
  EXPECT_GT(fs::file_size(ogg), 1000u);
  // The pointer went where the viewer put it, and the click was injected there.
  EXPECT_EQ(paint.command("pointer"), "ok 100 200") << run.output() << story();
  // The session's floor worker saw an encoder it does not raise the clocks for.
  EXPECT_TRUE(logged("прогрев GPU (NVML): итог сеанса", 30s)) << story();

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
  const std::string injected = last_line_of(agent_log(), "поток инъекции ввода остановлен");
  EXPECT_NE(injected.find("buttons=2"), std::string::npos) << injected;
  EXPECT_NE(injected.find("не принято ОС 0 "), std::string::npos) << injected;

  // Removed: the manager knows the service no more.
  zv::testing::ChildProcess::Options opt;
  opt.env = {"ZV_RUN_DIR=" + table_.run().string(), "ZV_DATA_DIR=" + data_.string()};
  auto removal = zv::testing::ChildProcess::spawn({ZV_HOST_BIN, "--uninstall"}, opt);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->wait(30s), 0);
  EXPECT_FALSE(fs::exists(table_.table() / "ZV-Host.json"));
  EXPECT_FALSE(mgr_->query("ZV-Host")) << "no entry is left";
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
  ASSERT_NO_FATAL_FAILURE(serve());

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
  ASSERT_NO_FATAL_FAILURE(serve());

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
}  // namespace zv::e2e
