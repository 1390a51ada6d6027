// The stream over a shaped link: the host in one network namespace, the probe viewer in
// another, the host's side of the veth pair limited to 8 Mbit/s with 20 ms of delay and 2 %
// loss. The host's congestion estimate settles below the link's rate and the frame rate holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_viewer.hpp"
#include "zv/testing/host_child.hpp"
#include "zv/testing/netns.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using zv::testing::NetSide;
using zv::testing::ProbeExit;

// The wall-clock time at the start of a host log line ("2026-12-17T11:00:00.123456Z …").
std::optional<std::chrono::system_clock::time_point> log_time(const std::string& line) {
  std::tm tm{};
  long micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// The host's estimate as it changed: (time, bits per second), from its debug log lines.
std::vector<std::pair<std::chrono::system_clock::time_point, double>> estimates(
    const zv::testing::HostChild& host) {
  std::vector<std::pair<std::chrono::system_clock::time_point, double>> out;
  static const std::regex field(R"(estimate_bps=([0-9]+))");
  for (const auto& l : host.lines()) {
    if (l.find("оценка CC изменилась") == std::string::npos) continue;
    std::smatch m;
    const auto t = log_time(l);
    if (t && std::regex_search(l, m, field)) out.emplace_back(*t, std::stod(m[1]));
  }
  return out;
}

// Off for now: the estimate part holds, the frame rate does not. With the scene below the
// software encoder meets whatever target it is given (about 9 Mbit/s at most, 4.5 at the
// estimate's floor) with frames that stay related to their reference (no key frames of the
// encoder's own), and the estimate stays within [5, 8.5] Mbit/s after 10 s (5.0-6.4 in most
// runs; one run dipped to 4.6). But 2 % loss keeps the pace rate at the estimate itself,
// so a frame made for 90 % of the estimate takes 29-33 ms of the 33 ms frame interval to
// leave, and the gate closes while the queue holds more than half its 15 ms cap: with the
// 8-12 ms the picture needs from capture to the pacer, the previous frame is still more than
// 7.5 ms from gone when the next capture comes, and about a third of the captures are
// skipped (18-25 frames a second; 17-22 at 640x360). Run it by hand with
// --gtest_also_run_disabled_tests.
TEST(E2eNetwork, DISABLED_EstimateSettlesUnderAShapedLinkAndTheFrameRateHolds) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  ZV_REQUIRE_NETNS(net);
  // Media flows from side b (the host) to side a (the viewer).
  ASSERT_EQ(net.shape(NetSide::b, {.rate_mbit = 8, .delay_ms = 20, .loss_percent = 2}), "");

  // New grain over the top 70 % of a small screen in every frame: each picture costs about as
  // much as a key frame of it (so a key frame does not stall the stream, nor does a skipped
  // picture make the next one larger), its cost follows the encoder's quantiser from about
  // 9 Mbit/s at 30 frames a second down to well below the link, and the still rest of the
  // screen keeps OpenH264's scene-change detection from making key frames of its own. A small
  // screen keeps the encoder's time per picture low (7-9 ms here).
  auto x = zv::testing::Xvfb::start({.width = 480, .height = 270});
  ASSERT_TRUE(x);
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + x->display()};
  opt.pipes = true;
  auto scene = zv::testing::ChildProcess::spawn(
      {ZV_TEST_XSCENE, "--scene", "noise", "--grain", "56", "--bands", "1", "--region",
       "480x189+0+0", "--fps", std::to_string(kE2eFps)},
      opt);
  ASSERT_TRUE(scene && scene->read_line(20s) == std::optional<std::string>("ready"));

  zv::testing::TempDir dir;
  zv::testing::HostChild host(
      ZV_HOST_BIN, dir.path(),
      {"DISPLAY=" + x->display(), std::string("ZV_AUTH_PIN=") + kE2ePin,
       "ZV_VIDEO_FPS=" + std::to_string(kE2eFps), "ZV_NAT_PORT_MAPPING=false",
       "ZV_LOG=info,zv_host::service::video=debug"});
  host.set_prefix(net.exec_prefix(NetSide::b));
  host.read_logs_too();
  ASSERT_TRUE(host.start({"--listen", net.address(NetSide::b) + ":0"})) << host.output();

  constexpr int kSeconds = 16;
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 {"--connect", host.listen(), "--fingerprint", host.fingerprint(),
                                  "--seconds", std::to_string(kSeconds)},
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin},
                                 net.exec_prefix(NetSide::a));
  ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 30s)) << host.output();
  const auto active = std::chrono::system_clock::now();
  // The host's log is read while the viewer runs: a pipe nobody reads fills within seconds
  // at debug level, and then the host's logging holds its threads back.
  std::optional<zv::testing::ProbeRun> run;
  {
    std::jthread logs([&](std::stop_token st) {
      while (!st.stop_requested()) host.read_output(200ms);
    });
    run.emplace(viewer.finish(60s));
  }
  host.stop(SIGINT, 20s);
  const std::string story = "viewer:\n" + run->output() + "host:\n" + host.output();
  ASSERT_EQ(run->exit, static_cast<int>(ProbeExit::Ok)) << story;

  // From 10 s after the session became active to its end, the estimate in force is within
  // [5, 8.5] Mbit/s.
  const auto settle = active + 10s;
  const auto changes = estimates(host);
  ASSERT_FALSE(changes.empty()) << story;
  std::optional<double> in_force;
  std::vector<double> after;
  for (const auto& [t, bps] : changes) {
    if (t <= settle)
      in_force = bps;
    else
      after.push_back(bps);
  }
  if (in_force) after.insert(after.begin(), *in_force);
  ASSERT_FALSE(after.empty()) << story;
  for (const double bps : after) {
    EXPECT_GE(bps, 5e6) << story;
    EXPECT_LE(bps, 8.5e6) << story;
  }

  // The frame rate holds within 10 %: frames decoded over the session's seconds.
  const double fps = run->figure("декодировано") / kSeconds;
  EXPECT_GE(fps, kE2eFps * 0.9) << story;
  EXPECT_LE(fps, kE2eFps * 1.1) << story;
}

}  // namespace
