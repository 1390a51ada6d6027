// Hardware encoding through a running zv-host: the emulated vendor runtimes of the tests (test
// tools that encode with libx264/libx265) put where a real machine has its drivers, the frame
// device put on an adapter by a simulated adapter table, and the probe viewer decoding what
// arrives. Each mode of the host reaches one back end: the interactive host NVENC, the
// app-host AMF on an AMD frame device, the service's agent Intel Quick Sync on an Intel one;
// each mode recovers a lost frame from a long-term reference and pauses the aux picture of an
// AVC444 session over a short link; then the ways the choice falls back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_host_rig.hpp"
#include "e2e_rig.hpp"
#include "e2e_viewer.hpp"
#include "service_rig.hpp"
#include "zv/testing/netns.hpp"
#include "zv/testing/picture_check.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/x_pattern.hpp"
#include "zv/testing/xvfb.hpp"

namespace e2e_hw {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::e2e::Desktop;
using zv::e2e::frame_share;
using zv::e2e::Host;
using zv::e2e::story;
using zv::testing::log_time;
using zv::testing::ProbeExit;

constexpr std::uint32_t kW = 640, kH = 480;
const std::string kRuntimes = ZV_EMU_RUNTIMES_DIR;

// The host's lines that hold `text`.
bool host_printed(const zv::testing::HostChild& host, const std::string& text) {
  for (const auto& l : host.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// A simulated adapter table for the host, the frame device on adapter `frame_device`.
std::string adapter_table(const std::string& adapters, int frame_device) {
  return "frame_device = " + std::to_string(frame_device) + "\n" + adapters;
}
const std::string kAmdAdapter =
    "[[adapter]]\nname = \"AMD Radeon RX 7600\"\nvendor_id = 0x1002\ndevice_id = 0x7480\n";
std::string intel_adapter(const fs::path& store) {
  return "[[adapter]]\nname = \"Intel(R) Iris(R) Xe Graphics\"\nvendor_id = 0x8086\n"
         "device_id = 0x46a6\ndriver_store = \"" +
         store.string() + "\"\n";
}

// The emulated Intel runtime in a driver store under a program root of its own.
struct IntelStore {
  fs::path root, store;
  explicit IntelStore(const fs::path& under) : root(under / "programs"), store(root / "intel") {
    fs::create_directories(store);
    // The oneVPL runtime's file name, as the runtime search looks for it.
    fs::copy_file(fs::path(kRuntimes) / "vpl" / "libmfx-gen.so.1.2", store / "libmfx-gen.so.1.2");
    for (const fs::path& p : {under, root, store}) ::chmod(p.c_str(), 0755);
  }
};

// A 10 s run of the probe viewer at 30 frames a second: nearly every one of its 300 frames
// decoded, and the last one the scene's picture.
void expect_the_scene_arrives(const zv::testing::ProbeRun& run, const fs::path& dump,
                              const fs::path& y4m, const std::string& context) {
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output() << context;
  const auto share = frame_share(run);
  EXPECT_GE(share.known, 250) << run.output() << context;
  EXPECT_GE(share.ratio(), 0.95) << run.output() << context;
  const auto screen = zv::testing::read_ppm(dump);
  ASSERT_TRUE(screen);
  const auto last = zv::testing::read_y4m_last(y4m);
  ASSERT_TRUE(last) << run.output() << context;
  ASSERT_EQ(last->frame.width, kW);
  ASSERT_EQ(last->frame.height, kH);
  // The ticker changes in every frame; leave it out with a margin of one macroblock.
  const std::uint32_t t = zv::testing::kTickerSize + 16;
  const auto q =
      zv::testing::psnr(zv::testing::i420_from_rgb(*screen), last->frame, {kW - t, kH - t, t, t});
  EXPECT_GE(q.all, 35.0) << "PSNR Y " << q.y << " U " << q.u << " V " << q.v << " dB";
}

struct Scene {
  zv::testing::TempDir out;
  fs::path dump = out.path() / "screen.ppm", y4m = out.path() / "stream.y4m";
  Desktop desk;
  // The host's environment with the emulated runtimes: libx265 behind them keeps per-encoder
  // buffers its close never frees, which the host's leak check of the sanitizer builds leaves
  // out (they are the test tool's, not the host's).
  std::vector<std::string> env(std::vector<std::string> more) const {
    const fs::path suppressions = out.path() / "lsan.supp";
    zv::testing::write_file(suppressions, "leak:libx265.so\n");
    more.push_back("LSAN_OPTIONS=suppressions=" + suppressions.string());
    return more;
  }
  std::string start(std::uint32_t w = kW, std::uint32_t h = kH) {
    if (!zv::testing::Xvfb::available()) return "Xvfb is not installed (Debian xvfb)";
    return desk.start(
        w, h, {"--scene", "picture", "--fps", std::to_string(kE2eFps), "--dump", dump.string()});
  }
};

// The interactive host with the emulated NVENC runtime on its library path: NVENC, the first
// of "auto", comes up and streams.
TEST(E2eHwEncoder, TheInteractiveHostStreamsWithNvenc) {
  ZV_REQUIRE_VIEWER();
  Scene r;
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  ASSERT_EQ(r.start(), "");
  Host host(r.desk.display(), kE2ePin, r.env({"LD_LIBRARY_PATH=" + kRuntimes + "/nvenc"}));
  ASSERT_TRUE(host.start()) << host.child.output();
  EXPECT_TRUE(host_printed(host.child, "энкодер выбран backend=\"nvenc\" rejected_before=0"))
      << host.child.output();
  EXPECT_TRUE(host_printed(host.child, "NVENC поднят на устройстве захвата"))
      << host.child.output();
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 host.viewer_args({"--seconds", "10", "--y4m", r.y4m.string()}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(90s);
  expect_the_scene_arrives(run, r.dump, r.y4m, story(run, host.child));
  EXPECT_TRUE(host_printed(host.child, "медиа-конвейер поднят backend=\"nvenc\""))
      << host.child.output();
}

// The app-host with the emulated AMF runtime, the frame device on an AMD adapter: NVENC is
// absent, AMF comes up and its name is in the status the desktop application reads.
class HwAppHost : public e2e_app_host::DrivenAppHost {};

TEST_F(HwAppHost, TheAppHostStreamsWithAmfOnAnAmdFrameDevice) {
  Scene r;
  ASSERT_EQ(r.start(), "");
  const fs::path table = dir_.path() / "adapters.toml";
  zv::testing::write_file(table, adapter_table(kAmdAdapter, 0));
  start(r.env({"LD_LIBRARY_PATH=" + kRuntimes + "/amf", "ZV_TEST_ADAPTERS=" + table.string()}),
        r.desk.display());
  ASSERT_TRUE(hello_.starts_with(R"(ZVCTL {"type":"HelloAck")")) << hello_ << logs();
  send(R"({"type":"GetStatus","id":1})");
  const std::string status = until(R"(ZVCTL {"type":"Status","id":1,)");
  const auto fingerprint = e2e_app_host::field(status, "fingerprint");
  ASSERT_TRUE(fingerprint) << story();
  zv::testing::ProbeChild viewer(
      kE2eViewer,
      {"--connect", "127.0.0.1:" + std::to_string(port_), "--fingerprint", *fingerprint,
       "--seconds", "10", "--y4m", r.y4m.string()},
      {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_NE(until(R"(ZVCTL {"type":"ClientConnected")", 30s), "(none)") << story();
  send(R"({"type":"GetStatus","id":2})");
  const std::string streaming = until(R"(ZVCTL {"type":"Status","id":2,)");
  EXPECT_NE(streaming.find(R"("encoder":{"backend":"amf")"), std::string::npos) << streaming;
  const auto run = viewer.finish(90s);
  expect_the_scene_arrives(run, r.dump, r.y4m, run.output() + story());
  EXPECT_NE(logs().find("энкодер выбран backend=\"amf\" rejected_before=1"), std::string::npos)
      << logs();
  EXPECT_NE(logs().find("AMF поднят на устройстве захвата (один поток 4:2:0)"), std::string::npos);
  send(R"({"type":"Quit","id":3})");
  EXPECT_EQ(host_->wait(30s), 0) << story();
}

// The service's agent with the emulated Intel runtime in the driver store of an Intel adapter
// the frame device is on: NVENC and AMF are absent, Quick Sync comes up; the agent has the
// service's library path and program roots, as it has its PATH.
class HwService : public zv::e2e::ServiceRig {};

TEST_F(HwService, TheServicesAgentStreamsWithQuickSyncOnAnIntelFrameDevice) {
  ZV_REQUIRE_VIEWER();
  Scene r;
  ASSERT_EQ(r.start(), "");
  const IntelStore intel(table_.root());
  const fs::path table = table_.root() / "adapters.toml";
  zv::testing::write_file(table, adapter_table(intel_adapter(intel.store), 0));
  ::chmod(table.c_str(), 0644);
  add_session(1, *r.desk.x);
  ASSERT_NO_FATAL_FAILURE(
      serve({"LD_LIBRARY_PATH=" + kRuntimes + "/nvenc-old", "ZV_TEST_ADAPTERS=" + table.string(),
             "ProgramW6432=" + intel.root.string()}));
  ASSERT_TRUE(agent_logged("энкодер выбран backend=\"vpl\" rejected_before=2", 40s)) << story();
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 viewer_args({"--seconds", "10", "--y4m", r.y4m.string()}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_TRUE(logged("сессия активна: поток кадров разрешён", 30s)) << story();
  const std::string status = zv::e2e::root_probe(table_.run() / "ZV-control");
  EXPECT_NE(status.find(R"("encoder":{"backend":"vpl")"), std::string::npos) << status;
  const auto run = viewer.finish(90s);
  expect_the_scene_arrives(run, r.dump, r.y4m, run.output() + story());
  // The runtime that was on the library path is one the driver finds too old: it is the
  // agent's, from the service.
  EXPECT_NE(agent_log().find("энкодер недоступен backend=\"nvenc\""), std::string::npos) << story();
  EXPECT_NE(agent_log().find("обновите драйвер NVIDIA"), std::string::npos) << story();
}

// The service's agent on the emulated NVENC runtime with a viewer: the runtime taken away and
// the agent killed, subscribers hear the agent go, come back in session 2, and its encoder
// change to the software one.
TEST_F(HwService, AnAgentRestartedWithoutItsRuntimeIsHeardToEncodeInSoftware) {
  ZV_REQUIRE_VIEWER();
  Scene r;
  ASSERT_EQ(r.start(), "");
  // A copy of the runtime that this test may remove.
  const fs::path runtime = table_.root() / "nvenc";
  fs::create_directories(runtime);
  for (const auto& e : fs::directory_iterator(kRuntimes + "/nvenc"))
    fs::copy_file(e.path(), runtime / e.path().filename());
  ::chmod(table_.root().c_str(), 0755);
  add_session(2, *r.desk.x);
  ASSERT_NO_FATAL_FAILURE(serve({"LD_LIBRARY_PATH=" + runtime.string()}));
  ASSERT_TRUE(agent_logged("энкодер выбран backend=\"nvenc\"", 40s)) << story();
  const fs::path pipe = table_.run() / "ZV-control";
  auto events = zv::e2e::spawn_root_probe(pipe, {}, true, 90);
  ASSERT_TRUE(events);
  std::string heard;
  ASSERT_TRUE(zv::e2e::read_until(*events, R"("type":"Subscribed")", 10s, heard)) << heard;
  zv::testing::ProbeChild viewer(kE2eViewer, viewer_args({"--seconds", "60"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 30s)) << story();
  const std::string before = zv::e2e::root_probe(pipe);
  EXPECT_NE(before.find(R"("encoder":{"backend":"nvenc")"), std::string::npos) << before;

  fs::remove_all(runtime);
  const auto agent = agent_process();
  ASSERT_TRUE(agent) << story();
  ASSERT_EQ(::kill(*agent, SIGKILL), 0);
  EXPECT_TRUE(zv::e2e::read_until(
      *events, R"({"type":"AgentChanged","agent":{"session":null,"state":"none"}})", 20s, heard))
      << heard << story();
  EXPECT_TRUE(zv::e2e::read_until(
      *events, R"({"type":"AgentChanged","agent":{"session":2,"state":"running"}})", 40s, heard))
      << heard << story();
  EXPECT_TRUE(zv::e2e::read_until(
      *events, R"({"type":"EncoderChanged","encoder":{"backend":"openh264")", 40s, heard))
      << heard << story();
  const std::string after = zv::e2e::root_probe(pipe);
  EXPECT_NE(after.find(R"("encoder":{"backend":"openh264")"), std::string::npos) << after;
}

// ---------------------------------------------------------------------------------------------
// Recovery by long-term reference.

// The viewer acknowledges the frames the host marks as long-term references and, when it
// loses a frame, asks for a recovery frame instead of a key frame: the host answers with a
// frame predicted from an acknowledged reference, from which the viewer decodes on. The
// emulated Intel runtime makes it a P picture predicted from that reference (it keeps the
// last 16 pictures as references); the emulated NVENC runtime, whose HEVC the host asks for
// long-term references, an intra picture that is no IDR (libx265 cannot predict from an older
// reference). Each serving mode runs it once with Intel Quick Sync on an Intel frame device,
// the interactive host with NVENC and HEVC too.
const std::vector<std::string> kLtrViewer = {"--seconds", "6", "--ltr", "--drop-frame", "60"};

// The environment of a host (or a service) whose frame device is on an Intel adapter with
// the emulated runtime in its driver store.
std::vector<std::string> intel_env(const IntelStore& intel, const fs::path& table) {
  zv::testing::write_file(table, adapter_table(intel_adapter(intel.store), 0));
  ::chmod(table.c_str(), 0644);
  return {"ZV_TEST_ADAPTERS=" + table.string(), "ProgramW6432=" + intel.root.string(),
          "ZV_VIDEO_CODEC=h264"};
}

// What the viewer of such a run printed: its acknowledgements, the recovery from the lost
// frame 60 with its picture kind ("P" or "intra"), no key frame asked for, and frames decoded
// on after it.
void expect_the_recovery(const zv::testing::ProbeRun& run, const std::string& picture,
                         const std::string& context) {
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << context;
  EXPECT_TRUE(zv::e2e::printed(run, "ltr: ack slot=")) << context;
  EXPECT_TRUE(zv::e2e::printed(run, "ltr: восстановление lost=60 ")) << context;
  EXPECT_TRUE(zv::e2e::printed(run, " picture=" + picture)) << context;
  EXPECT_EQ(run.figure("запросов_idr"), 0) << context;
  EXPECT_GE(run.figure("декодировано"), 100) << context;
}

TEST(E2eHwEncoder, ALostFrameIsRecoveredFromALongTermReference) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  struct Case {
    const char* what;
    const char* codec;
    bool intel;
    const char* picture;
  } cases[] = {{"NVENC, HEVC", "hevc", false, "intra"}, {"Intel, H.264", "h264", true, "P"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene r;
    ASSERT_EQ(r.start(), "");
    std::vector<std::string> env{std::string("ZV_VIDEO_CODEC=") + c.codec};
    std::optional<IntelStore> intel;
    if (c.intel) {
      intel.emplace(r.out.path());
      env = intel_env(*intel, r.out.path() / "adapters.toml");
    } else {
      env.push_back("LD_LIBRARY_PATH=" + kRuntimes + "/nvenc");
    }
    Host host(r.desk.display(), kE2ePin, r.env(env));
    ASSERT_TRUE(host.start()) << host.child.output();
    EXPECT_TRUE(host_printed(
        host.child, std::string("энкодер выбран backend=\"") + (c.intel ? "vpl" : "nvenc") + "\""))
        << host.child.output();
    auto args = kLtrViewer;
    args.insert(args.end(), {"--codec", c.codec});
    zv::testing::ProbeChild viewer(kE2eViewer, host.viewer_args(args),
                                   {std::string("ZV_CLIENT_PIN=") + kE2ePin});
    const auto run = viewer.finish(90s);
    expect_the_recovery(run, c.picture, story(run, host.child));
    EXPECT_TRUE(host.child.read_output_holding(10s, "recovery_p_frames_total=1"))
        << story(run, host.child);
  }
}

TEST_F(HwService, TheServicesAgentRecoversALostFrameFromALongTermReference) {
  ZV_REQUIRE_VIEWER();
  Scene r;
  ASSERT_EQ(r.start(), "");
  const IntelStore intel(table_.root());
  add_session(1, *r.desk.x);
  ASSERT_NO_FATAL_FAILURE(serve(intel_env(intel, table_.root() / "adapters.toml")));
  ASSERT_TRUE(agent_logged("энкодер выбран backend=\"vpl\"", 40s)) << story();
  auto args = kLtrViewer;
  args.insert(args.end(), {"--codec", "h264"});
  zv::testing::ProbeChild viewer(kE2eViewer, viewer_args(args),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(90s);
  expect_the_recovery(run, "P", run.output() + story());
  EXPECT_TRUE(logged("recovery_p_frames_total=1", 10s)) << story();
}

TEST_F(HwAppHost, TheAppHostRecoversALostFrameFromALongTermReference) {
  Scene r;
  ASSERT_EQ(r.start(), "");
  const IntelStore intel(dir_.path());
  start(r.env(intel_env(intel, dir_.path() / "adapters.toml")), r.desk.display());
  ASSERT_TRUE(hello_.starts_with(R"(ZVCTL {"type":"HelloAck")")) << hello_ << logs();
  send(R"({"type":"GetStatus","id":1})");
  const auto fingerprint =
      e2e_app_host::field(until(R"(ZVCTL {"type":"Status","id":1,)"), "fingerprint");
  ASSERT_TRUE(fingerprint) << story();
  std::vector<std::string> args{"--connect",     "127.0.0.1:" + std::to_string(port_),
                                "--fingerprint", *fingerprint,
                                "--codec",       "h264"};
  args.insert(args.end(), kLtrViewer.begin(), kLtrViewer.end());
  zv::testing::ProbeChild viewer(kE2eViewer, args, {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(90s);
  expect_the_recovery(run, "P", run.output() + story());
  EXPECT_NE(logs().find("энкодер выбран backend=\"vpl\""), std::string::npos) << logs();
  EXPECT_TRUE(zv::testing::eventually(
      [&] { return logs().find("recovery_p_frames_total=1") != std::string::npos; }, 10s))
      << story();
  send(R"({"type":"Quit","id":2})");
  EXPECT_EQ(host_->wait(30s), 0) << story();
}

// ---------------------------------------------------------------------------------------------
// The AVC444 aux pause.

// A host's log as the aux-pause story reads it: the lines so far, and a wait for more (at
// most 200 ms). The interactive host's are its output; the service's and the app-host's their
// log files.
struct HostLog {
  std::function<std::vector<std::string>()> lines;
  std::function<void()> wait;
};
HostLog log_of(zv::testing::HostChild& host) {
  return {[&host] { return host.lines(); }, [&host] { host.read_output(200ms); }};
}
HostLog log_of(std::function<std::string()> text) {
  return {[text] {
            std::vector<std::string> out;
            std::istringstream in(text());
            for (std::string l; std::getline(in, l);) out.push_back(l);
            return out;
          },
          [] { std::this_thread::sleep_for(200ms); }};
}

// The first host line holding `text` from the `from`-th line on, read on for at most
// `timeout`, and its index.
std::optional<std::pair<std::string, std::size_t>> host_line(const HostLog& log,
                                                             const std::string& text,
                                                             std::chrono::milliseconds timeout,
                                                             std::size_t from = 0) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto lines = log.lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return std::pair{lines[i], i};
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    log.wait();
  }
}

// An AVC444 session on NVENC (a 1280×720 screen at 30 frames a second, whose threshold is
// 0.015 bit per pixel: 414 719 bit/s) over a link limited to 300 kbit/s: the session's start
// at 20 Mbit/s brings the estimate down to the link, and once it has stayed below the
// threshold for 3 s the host sends main pictures alone, which the viewer decodes without
// their aux half. With the limit lifted the estimate climbs again, and once it has held twice
// the threshold for the 10 s hold the pair comes back, its first aux picture an aux key frame.
// The pacing's aux-pause record counts the paused share of its windows. Each serving mode runs
// it once.
struct AuxPauseScene {
  // The 1280×720 screen that scrolls in every frame: each picture has something new to send.
  std::optional<zv::testing::Xvfb> x = zv::testing::Xvfb::start({.width = 1280, .height = 720});
  std::optional<zv::testing::ChildProcess> scene;
  Scene r;  // the host's environment
  std::string start() {
    if (!x) return "Xvfb did not start";
    zv::testing::ChildProcess::Options opt;
    opt.env = {"DISPLAY=" + x->display()};
    opt.pipes = true;
    scene =
        zv::testing::ChildProcess::spawn({ZV_TEST_XSCENE, "--scene", "scroll", "--fps", "30"}, opt);
    if (!scene || scene->read_line(20s) != std::optional<std::string>("ready"))
      return "the scrolling scene did not start";
    return "";
  }
  // The host's settings for the session: H.264 4:4:4 on NVENC at 30 frames a second.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.insert(more.end(),
                {"ZV_VIDEO_FPS=30", "ZV_VIDEO_CODEC=h264", "ZV_VIDEO_CHROMA=yuv444",
                 "ZV_NAT_PORT_MAPPING=false", "LD_LIBRARY_PATH=" + kRuntimes + "/nvenc"});
    return r.env(std::move(more));
  }
};

// The viewer of side a, connected to `connect` (with the fingerprint, when given) and asking
// for AVC444.
zv::testing::ProbeChild aux_pause_viewer(zv::testing::NetnsPair& net, const std::string& connect,
                                         const std::optional<std::string>& fingerprint) {
  std::vector<std::string> args{"--connect", connect};
  if (fingerprint) args.insert(args.end(), {"--fingerprint", *fingerprint});
  args.insert(args.end(), {"--avc444", "--no-audio", "--per-frame", "--seconds", "90"});
  return zv::testing::ProbeChild(kE2eViewer, args, {std::string("ZV_CLIENT_PIN=") + kE2ePin},
                                 net.exec_prefix(zv::testing::NetSide::a));
}

// The story from the session's start on: the pause while the link is short, the pair again
// once it is not; `host_story` tells the host's side for the messages.
void expect_the_aux_pause(zv::testing::NetnsPair& net, zv::testing::ProbeChild& viewer,
                          const HostLog& host, const std::function<std::string()>& host_story) {
  ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 30s)) << host_story();
  const auto active_at = std::chrono::system_clock::now();
  auto tell = [&] {
    std::string v;
    for (const auto& l : viewer.lines())
      if (!l.starts_with("кадр:")) v += l + "\n";
    return "viewer (no frame lines):\n" + v + "host:\n" + host_story();
  };

  const auto paused = host_line(host, "AVC444: пауза aux — кадры только main", 40s);
  ASSERT_TRUE(paused) << tell();
  EXPECT_NE(paused->first.find("threshold_bps=414719"), std::string::npos) << paused->first;
  EXPECT_NE(paused->first.find("reason=\"estimate\""), std::string::npos) << paused->first;
  const auto paused_at = log_time(paused->first);
  ASSERT_TRUE(paused_at) << paused->first;
  EXPECT_GE(*paused_at - active_at, 3s) << paused->first;
  // Main pictures alone reach the viewer.
  EXPECT_TRUE(viewer.wait_for_line_with("кадр:", " aux=0", 10s)) << tell();

  ASSERT_EQ(net.shape(zv::testing::NetSide::b, {}), "");
  const auto lifted_at = std::chrono::system_clock::now();
  const auto resumed = host_line(host, "AVC444: пауза aux снята", 90s, paused->second);
  ASSERT_TRUE(resumed) << tell();
  const auto resumed_at = log_time(resumed->first);
  ASSERT_TRUE(resumed_at) << resumed->first;
  EXPECT_GE(*resumed_at - lifted_at, 10s) << resumed->first;
  // The lines before the resume are not looked at again: the pairs before the pause had aux
  // key frames too, and their window records said aux_paused=false.
  const std::size_t resumed_line = resumed->second;
  // The first aux picture after the resume is an aux key frame beside a main P picture, and
  // the viewer takes it as such. (Frames sent before the pause may still be coming in when
  // it began.)
  const auto aux_key_sent =
      host_line(host, "IDR aux отправлен клиенту (main — P)", 10s, resumed_line);
  ASSERT_TRUE(aux_key_sent) << tell();
  std::smatch sent_id;
  ASSERT_TRUE(std::regex_search(aux_key_sent->first, sent_id, std::regex(R"( frame_id=([0-9]+))")))
      << aux_key_sent->first;
  EXPECT_TRUE(
      viewer.wait_for_line_with("кадр: id=" + sent_id[1].str() + " ", " aux=1 aux_key=1", 10s))
      << tell();
  EXPECT_TRUE(host_line(host, "AVC444: пауза aux: окно 2 с aux_paused=false", 5s, resumed_line))
      << tell();
  viewer.command("quit");
  const auto run = viewer.finish(30s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << tell();

  // The frames around the pause: main alone (the longest run of frames without their aux
  // half; one comes without it now and then when its aux half is late), then the pair again
  // from an aux key frame.
  std::vector<std::string> frames;
  for (const auto& l : run.lines)
    if (l.starts_with("кадр:")) frames.push_back(l);
  std::size_t longest = 0, longest_end = 0;
  for (std::size_t i = 0, run_len = 0; i < frames.size(); ++i) {
    run_len = frames[i].find(" aux=0") != std::string::npos ? run_len + 1 : 0;
    if (run_len > longest) longest = run_len, longest_end = i + 1;
  }
  EXPECT_GE(longest, 30u) << tell();
  ASSERT_LT(longest_end, frames.size()) << tell();
  EXPECT_NE(frames[longest_end].find(" aux=1 aux_key=1"), std::string::npos) << frames[longest_end];
  // The pacing's record: windows wholly or partly paused.
  double paused_share = 0;
  static const std::regex ratio(R"re(aux_paused_ratio="([0-9.]+)")re");
  for (const auto& l : host.lines()) {
    std::smatch m;
    if (l.find("AVC444: пауза aux: окно 2 с") != std::string::npos &&
        std::regex_search(l, m, ratio))
      paused_share = std::max(paused_share, std::stod(m[1]));
  }
  EXPECT_GE(paused_share, 0.9) << tell();
}

TEST(E2eHwEncoder, AnAvc444SessionPausesItsAuxPictureWhileTheLinkIsShort) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  ZV_REQUIRE_NETNS(net);
  // Media flows from side b (the host) to side a (the viewer).
  ASSERT_EQ(net.shape(zv::testing::NetSide::b, {.rate_mbit = 0.3}), "");
  AuxPauseScene scene;
  ASSERT_EQ(scene.start(), "");
  zv::testing::HostChild host(
      ZV_HOST_BIN, scene.r.out.path(),
      scene.env({"DISPLAY=" + scene.x->display(), std::string("ZV_AUTH_PIN=") + kE2ePin}));
  host.set_prefix(net.exec_prefix(zv::testing::NetSide::b));
  host.read_logs_too();
  ASSERT_TRUE(host.start({"--listen", net.address(zv::testing::NetSide::b) + ":0"}))
      << host.output();
  auto viewer = aux_pause_viewer(net, host.listen(), host.fingerprint());
  expect_the_aux_pause(net, viewer, log_of(host), [&] { return host.output(); });
}

TEST_F(HwService, TheServicesAvc444SessionPausesItsAuxPictureWhileTheLinkIsShort) {
  ZV_REQUIRE_VIEWER();
  ZV_REQUIRE_NETNS(net);
  ASSERT_EQ(net.shape(zv::testing::NetSide::b, {.rate_mbit = 0.3}), "");
  AuxPauseScene scene;
  ASSERT_EQ(scene.start(), "");
  add_session(1, *scene.x);
  // The service (and its agent) in side b.
  manager_prefix_ = net.exec_prefix(zv::testing::NetSide::b);
  ASSERT_NO_FATAL_FAILURE(serve(scene.env()));
  ASSERT_TRUE(agent_logged("энкодер выбран backend=\"nvenc\"", 40s)) << story();
  auto viewer = aux_pause_viewer(
      net, net.address(zv::testing::NetSide::b) + ":" + std::to_string(port_), std::nullopt);
  expect_the_aux_pause(net, viewer, log_of([this] { return zv::e2e::service_log(data_); }),
                       [this] { return story(); });
}

TEST_F(HwAppHost, TheAppHostsAvc444SessionPausesItsAuxPictureWhileTheLinkIsShort) {
  ZV_REQUIRE_NETNS(net);
  ASSERT_EQ(net.shape(zv::testing::NetSide::b, {.rate_mbit = 0.3}), "");
  AuxPauseScene scene;
  ASSERT_EQ(scene.start(), "");
  // The app-host in side b, listening on its address there.
  listen_ip_ = net.address(zv::testing::NetSide::b);
  write_config(e2e_app_host::pin_record());
  prefix_ = net.exec_prefix(zv::testing::NetSide::b);
  start(scene.env(), scene.x->display());
  ASSERT_TRUE(hello_.starts_with(R"(ZVCTL {"type":"HelloAck")")) << hello_ << logs();
  send(R"({"type":"GetStatus","id":1})");
  const auto fingerprint =
      e2e_app_host::field(until(R"(ZVCTL {"type":"Status","id":1,)"), "fingerprint");
  ASSERT_TRUE(fingerprint) << story();
  auto viewer = aux_pause_viewer(net, listen_ip_ + ":" + std::to_string(port_), fingerprint);
  expect_the_aux_pause(net, viewer, log_of([this] { return logs(); }), [this] { return story(); });
  send(R"({"type":"Quit","id":2})");
  EXPECT_EQ(host_->wait(30s), 0) << story();
}

// ---------------------------------------------------------------------------------------------
// Fall-backs.

// NVENC is there but refuses its session: a failure that may pass, so "auto" does not hide it
// behind the software encoder; the host does not start, naming the three back ends it tried.
TEST(E2eHwEncoder, ARefusedNvencSessionIsNotPaperedOverWithSoftware) {
  Scene r;
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  ASSERT_EQ(r.start(), "");
  const fs::path script = r.out.path() / "nvenc.script";
  zv::testing::write_file(script, "status nvEncOpenEncodeSessionEx * 10\n");
  Host host(
      r.desk.display(), kE2ePin,
      r.env({"LD_LIBRARY_PATH=" + kRuntimes + "/nvenc", "ZV_NVENC_EMU_SCRIPT=" + script.string()}));
  EXPECT_FALSE(host.start());
  const std::string out = host.child.output();
  EXPECT_NE(out.find("энкодер: аппаратный отказал временно — программный не пробую"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("OpenH264 поднят"), std::string::npos) << out;
  EXPECT_NE(out.find("энкодер: nvenc — NvEncOpenEncodeSessionEx вернул NV_ENC_ERR_OUT_OF_MEMORY"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; amf — AMF недоступен"), std::string::npos) << out;
  EXPECT_NE(out.find("; vpl — vpl: адаптер захвата не определён"), std::string::npos) << out;
}

// The Intel stage on an app-host whose frame device is on an Intel adapter, with the emulated
// runtime steered by `script`.
class IntelAppHost : public e2e_app_host::DrivenAppHost {
 protected:
  // The status once a viewer of `seconds` is connected, and the viewer's run.
  std::pair<std::string, zv::testing::ProbeRun> stream(Scene& r, const std::string& script,
                                                       int seconds) {
    const IntelStore intel(dir_.path());
    const fs::path table = dir_.path() / "adapters.toml";
    zv::testing::write_file(table, adapter_table(intel_adapter(intel.store), 0));
    const fs::path steer = dir_.path() / "vpl.script";
    zv::testing::write_file(steer, script);
    start(r.env({"ZV_TEST_ADAPTERS=" + table.string(), "ProgramW6432=" + intel.root.string(),
                 "ZV_VPL_EMU_SCRIPT=" + steer.string()}),
          r.desk.display());
    send(R"({"type":"GetStatus","id":1})");
    const auto fingerprint =
        e2e_app_host::field(until(R"(ZVCTL {"type":"Status","id":1,)"), "fingerprint");
    if (!fingerprint) return {"(no fingerprint)", {}};
    zv::testing::ProbeChild viewer(
        kE2eViewer,
        {"--connect", "127.0.0.1:" + std::to_string(port_), "--fingerprint", *fingerprint,
         "--seconds", std::to_string(seconds), "--y4m", r.y4m.string()},
        {std::string("ZV_CLIENT_PIN=") + kE2ePin});
    until(R"(ZVCTL {"type":"ClientConnected")", 30s);
    // The stage settles within the session's first frames.
    std::this_thread::sleep_for(2s);
    send(R"({"type":"GetStatus","id":2})");
    std::string status = until(R"(ZVCTL {"type":"Status","id":2,)");
    auto run = viewer.finish(90s);
    send(R"({"type":"Quit","id":3})");
    (void)host_->wait(30s);
    return {std::move(status), std::move(run)};
  }
};

// A screen wider than Quick Sync encodes: the Intel stage is absent for it, the software
// encoder streams, and the status says why.
TEST_F(IntelAppHost, AScreenTooWideForQuickSyncStreamsOnOpenH264) {
  Scene r;
  ASSERT_EQ(r.start(1920, 1080), "");
  const auto [status, run] = stream(r, "max_size 1280x720\n", 5);
  EXPECT_NE(status.find(R"("encoder":{"backend":"openh264")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("note":"vpl_too_wide:1920x1080")"), std::string::npos) << status;
  EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output() << story();
  EXPECT_GE(run.figure("декодировано"), kE2eFps) << run.output();
  EXPECT_NE(logs().find("энкодер выбран backend=\"software\" rejected_before=3"), std::string::npos)
      << logs();
}

// Every Intel session loses its first frame: the third loss within a minute moves the stage to
// OpenH264 for good, and the stream goes on.
TEST_F(IntelAppHost, ThreeLostSessionsInAMinuteMoveTheStreamToOpenH264) {
  Scene r;
  ASSERT_EQ(r.start(), "");
  const auto [status, run] = stream(r, "encode_status 1 -17\n", 6);
  EXPECT_NE(status.find(R"("encoder":{"backend":"openh264")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("note":"vpl_lost")"), std::string::npos) << status;
  EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output() << story();
  EXPECT_GE(run.figure("декодировано"), 2 * kE2eFps) << run.output();
  const std::string log = logs();
  EXPECT_NE(log.find("энкодер выбран backend=\"vpl\" rejected_before=2"), std::string::npos) << log;
  EXPECT_NE(log.find("vpl: стадия переходит на OpenH264 до конца работы агента reason=\"3 сбоя "
                     "сессии за минуту\""),
            std::string::npos)
      << log;
}

}  // namespace e2e_hw
