// The whole stream on one machine: zv-host on an Xvfb display where a scene program draws at
// 60 fps, the probe viewer connected over loopback QUIC, against ffmpeg's x11grab + libx264
// (ultrafast, zerolatency) on the same display with the same scene.
//
//   cases      1280x720 and 1920x1080, 60 fps; scene "typing" (a glyph a frame in a page of
//              text) and "scroll" (the whole screen moves up 8 rows a frame); two still
//              1280x720 desktops, the X server's bare root window and the synthetic desktop
//              picture drawn once (the host's CPU per second against its cost at 720p
//              typing); the newcomer's 1920x1080 clock (the scene that scripts/run starts)
//   zv         host latency per frame from its per-frame CSV (capture stamp → the frame's last
//              datagram out of the pacer; the CSV keeps no stamp for the first) with the
//              stages capture, conversion, encode, packetize, pace; viewer latency (capture
//              stamp → decoded) from the probe viewer's per-frame lines; the frames a second
//              that carried a new picture and were decoded; host CPU per frame and per second
//              (all its threads); bitrate — all over the measured window (3 s after the stream
//              starts, 8 s long)
//   shaped     the host and the viewer in two network namespaces, the host's side limited to
//              8 Mbit/s with 20 ms of delay and 2 % loss, on a 480x270 screen of new grain at
//              30 fps: frames per second, decoded share, host latency p50/p95, the estimate
//              from 10 s on and the media share, over the session's last 6 s
//   service    the host as the machine's service (zv-service-manager, `zv-host --service`, the
//              agent on the scene's display) with the same viewer, typing scene: the viewer's
//              capture-to-decode latency p50/p95 beside the interactive run's, and their ratio
//   ffmpeg     `ffmpeg -benchmark -f x11grab -framerate 60 … -c:v libx264 -preset ultrafast
//              -tune zerolatency -f null -` for 300 frames: its user + system time per frame
//
// At the end a table with every figure, our CPU per frame over ffmpeg's, and the media path's
// goals checked against the figures. With ZV_E2E_BASE_HOST=<another zv-host> every loopback
// case also runs with that host ("base/…") right before ours, so that a change is measured
// against its base in one run on the same machine in the same conditions.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zv/platform/service_manager.hpp"
#include "zv/platform/session_records.hpp"
#include "zv/testing/host_child.hpp"
#include "zv/testing/netns.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Size {
  std::uint32_t w, h;
};
constexpr int kFps = 60;

// One loopback case: the screen, the scene drawn on it (none: a still desktop) and the scene's
// own rate (0: its default, the clock's 2 a second), and how many frames it draws before it
// leaves its picture alone (0: to the end).
struct Case {
  const char* name;
  Size size;
  const char* scene;
  int scene_fps;
  bool with_ffmpeg;
  int scene_frames = 0;
};
// A still desktop: nothing changes while the host streams it.
bool still(const Case& c) {
  return c.scene == nullptr || c.scene_frames > 0;
}
constexpr Case kCases[] = {
    {"720p60/typing", {1280, 720}, "typing", kFps, true},
    {"720p60/scroll", {1280, 720}, "scroll", kFps, true},
    {"1080p60/typing", {1920, 1080}, "typing", kFps, true},
    {"1080p60/scroll", {1920, 1080}, "scroll", kFps, true},
    {"720p/still", {1280, 720}, nullptr, 0, false},
    // The synthetic desktop (windows, text, a photo) drawn once before the host starts.
    {"720p/still-desktop", {1280, 720}, "picture", 0, false, 1},
    {"1080p/clock", {1920, 1080}, "clock", 0, false},
};

// The host programs measured: ours, and the base it is compared with when one is given.
struct HostVariant {
  std::string label;  // "" for ours, "base/" for the base
  std::string program;
};
std::vector<HostVariant> host_variants() {
  std::vector<HostVariant> out;
  if (const char* base = std::getenv("ZV_E2E_BASE_HOST"); base != nullptr && *base != '\0')
    out.push_back({"base/", base});
  out.push_back({"", ZV_HOST_BIN});
  return out;
}

// An X server with the scene running on it; `knobs` are the scene program's own.
struct SceneScreen {
  std::optional<zv::testing::Xvfb> x;
  std::optional<zv::testing::ChildProcess> scene;
  bool start(Size s, const char* scene_name, int scene_fps, std::vector<std::string> knobs = {}) {
    x = zv::testing::Xvfb::start({.width = s.w, .height = s.h});
    if (!x) return false;
    if (scene_name == nullptr) return true;  // a still desktop
    zv::testing::ChildProcess::Options opt;
    opt.env = {"DISPLAY=" + x->display()};
    opt.pipes = true;
    std::vector<std::string> argv{ZV_TEST_XSCENE, "--scene", scene_name};
    argv.insert(argv.end(), knobs.begin(), knobs.end());
    if (scene_fps > 0) {
      argv.push_back("--fps");
      argv.push_back(std::to_string(scene_fps));
    }
    scene = zv::testing::ChildProcess::spawn(argv, opt);
    return scene && scene->read_line(10s) == std::optional<std::string>("ready");
  }
  // The screen and the scene of a case; when they do not start, the benchmark says so.
  bool start(benchmark::State& state, const Case& c) {
    std::vector<std::string> knobs;
    if (c.scene_frames > 0) knobs = {"--frames", std::to_string(c.scene_frames)};
    if (start(c.size, c.scene, c.scene_fps, knobs)) return true;
    state.SkipWithError("Xvfb or the scene did not start");
    return false;
  }
};

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(0.50), at(0.95), at(0.99)};
}

struct ZvFigures {
  double frames = 0;
  Percentiles host_ms;    // capture stamp → the frame's last datagram out of the pacer
  Percentiles queued_ms;  // capture stamp → the frame's last packet queued to the pacer
  std::map<std::string, Percentiles> stage_ms;
  Percentiles viewer_ms;  // capture stamp → decoded, frames of the window
  double cpu_us_per_frame = 0;
  double cpu_pct = 0;  // of one core, over the window
  double mbit_s = 0;
  double decoded_pct = 0;
  double fps = 0;          // frames sent over the window
  double picture_fps = 0;  // of them, frames with a new picture that the viewer decoded
  Percentiles probe_ms;    // the viewer's own summary over the whole session
};
struct FfmpegFigures {
  double frames = 0;
  double cpu_us_per_frame = 0;
};
std::map<std::string, ZvFigures> g_zv;
std::map<std::string, FfmpegFigures> g_ffmpeg;

// ffmpeg with libx264 on the scene for 300 frames.
void BM_Ffmpeg(benchmark::State& state, std::size_t which) {
  if (!zv::testing::have_program("ffmpeg")) {
    state.SkipWithError("ffmpeg is not installed (Debian package ffmpeg)");
    return;
  }
  const Case& c = kCases[which];
  const Size s = c.size;
  for (auto _ : state) {
    SceneScreen screen;
    if (!screen.start(state, c)) return;
    const std::string cmd = fmt::format(
        "ffmpeg -hide_banner -nostdin -benchmark -f x11grab -framerate {} -video_size {}x{} "
        "-i {} -frames:v 300 -c:v libx264 -preset ultrafast -tune zerolatency -f null - 2>&1",
        kFps, s.w, s.h, screen.x->display());
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    std::smatch m;
    const std::regex bench(R"(bench: utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s)");
    const std::regex frames_re(R"(frame=\s*([0-9]+))");
    double frames = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), frames_re);
         it != std::sregex_iterator(); ++it)
      frames = std::stod((*it)[1]);
    if (!std::regex_search(out, m, bench) || frames == 0) {
      state.SkipWithError("no -benchmark figures in ffmpeg's output");
      return;
    }
    FfmpegFigures f{frames, (std::stod(m[1]) + std::stod(m[2])) * 1e6 / frames};
    g_ffmpeg[c.name] = f;
    state.SetIterationTime(std::stod(m[3]));
    state.counters["frames"] = f.frames;
    state.counters["cpu_us"] = f.cpu_us_per_frame;
  }
}

double mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

constexpr const char* kPin = "482913";
constexpr auto kZvRun = 14s;  // the viewer's session (the window ends 11 s after the stream starts)
constexpr auto kZvWarmUp = 3s;  // not measured: the first key frame, the rate's ramp
constexpr auto kZvWindow = 8s;  // measured: CPU, frames, bytes

// The host on the scene, the probe viewer connected to it for kZvRun; the host's CPU over
// the window, its per-frame CSV for the latencies and the bytes, the viewer's figures.
void BM_Zv(benchmark::State& state, std::size_t which, const HostVariant& variant) {
#ifndef ZV_PROBE_VIEWER_BIN
  state.SkipWithError("the probe viewer is not built (tools/probe-viewer)");
  (void)which;
  (void)variant;
  return;
#else
  const Case& c = kCases[which];
  for (auto _ : state) {
    SceneScreen screen;
    if (!screen.start(state, c)) return;
    zv::testing::TempDir dir;
    const fs::path csv = dir.path() / "csv";
    fs::create_directories(csv);
    zv::testing::HostChild host(
        variant.program, dir.path(),
        {"DISPLAY=" + screen.x->display(), std::string("ZV_AUTH_PIN=") + kPin,
         fmt::format("ZV_VIDEO_FPS={}", kFps), "ZV_NAT_PORT_MAPPING=false", "ZV_LOG=warn"});
    if (!host.start({"--listen", "127.0.0.1:0", "--csv", csv.string()})) {
      state.SkipWithError(("the host did not listen: " + host.output()).c_str());
      return;
    }
    zv::testing::ProbeChild viewer(
        ZV_PROBE_VIEWER_BIN,
        {"--connect", host.listen(), "--fingerprint", host.fingerprint(), "--per-frame",
         "--seconds",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kZvRun).count())},
        {std::string("ZV_CLIENT_PIN=") + kPin});
    // The host stamps its frames on its own clock (nanoseconds since its process's clock
    // origin), not on this program's: the measured window is placed on each clock from where
    // the stream starts on it. Here: when the viewer says the stream has begun; in the CSV: the
    // first frame's capture. The two differ by a frame's trip (milliseconds); at a steady
    // 60 fps that moves the window's frame count by a frame or so.
    if (!viewer.wait_for_line("кодек:", 30s)) {
      const auto run = viewer.finish(5s);
      host.stop();
      state.SkipWithError(("the stream did not start: " + run.output()).c_str());
      return;
    }
    const auto t_stream = std::chrono::steady_clock::now();
    const double stream_ns = mono_ns();
    // The viewer prints a line a frame: read them while waiting, or its output pipe fills and
    // stalls it.
    const auto read_viewer_until = [&viewer](std::chrono::steady_clock::time_point t) {
      for (auto now = std::chrono::steady_clock::now(); now < t;
           now = std::chrono::steady_clock::now()) {
        if (viewer.wait_for_line("итог:",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(t - now)))
          break;
      }
      std::this_thread::sleep_until(t);
    };
    read_viewer_until(t_stream + kZvWarmUp);
    const double a_ns = mono_ns(), a_cpu = zv::testing::process_cpu_ns(host.pid());
    read_viewer_until(t_stream + kZvWarmUp + kZvWindow);
    const double b_ns = mono_ns(), b_cpu = zv::testing::process_cpu_ns(host.pid());
    const auto run = viewer.finish(60s);
    host.stop();
    if (run.exit != 0) {
      state.SkipWithError(
          ("the viewer ended with " + std::to_string(run.exit.value_or(-1)) + ": " + run.output())
              .c_str());
      return;
    }

    ZvFigures z;
    std::vector<double> host_ms, queued_ms;
    std::map<std::string, std::vector<double>> stages;
    double bytes = 0;
    const std::pair<const char*, std::pair<const char*, const char*>> stage_fields[] = {
        {"capture", {"t_capture", "t_ingest"}},
        {"conversion", {"t_ingest", "t_csc_done"}},
        {"encode", {"t_enc_submit", "t_enc_slice_done_last"}},
        {"packetize", {"t_enc_slice_done_last", "t_packetize_last"}},
        {"pace", {"t_packetize_last", "t_pacer_exit_last"}},
    };
    const auto rows = zv::testing::read_csv_rows(csv / "zv-host.csv");
    double first_capture = 0;
    for (const auto& row : rows) {
      const double cap = static_cast<double>(zv::testing::csv_u64(row, "t_capture"));
      if (cap > 0 && (first_capture == 0 || cap < first_capture)) first_capture = cap;
    }
    const double from_ns = first_capture + static_cast<double>((a_ns - stream_ns));
    const double to_ns = from_ns + (b_ns - a_ns);
    std::set<std::string> window_ids;
    // Frames that carried a new picture: a repeat of the last input (a keep-alive, or a frame
    // whose pool slot was taken before it was encoded) is stamped when it is encoded, so its
    // capture and ingest stamps are one.
    std::set<std::string> picture_ids;
    for (const auto& row : rows) {
      const double cap = static_cast<double>(zv::testing::csv_u64(row, "t_capture"));
      if (row.at("sent") != "1" || cap < from_ns || cap >= to_ns) continue;
      window_ids.insert(row.at("frame_id"));
      if (static_cast<double>(zv::testing::csv_u64(row, "t_ingest")) > cap)
        picture_ids.insert(row.at("frame_id"));
      z.frames += 1;
      bytes += static_cast<double>(zv::testing::csv_u64(row, "bytes_total"));
      const double out = static_cast<double>(zv::testing::csv_u64(row, "t_pacer_exit_last"));
      if (out > cap) host_ms.push_back((out - cap) / 1e6);
      const double queued = static_cast<double>(zv::testing::csv_u64(row, "t_packetize_last"));
      if (queued > cap) queued_ms.push_back((queued - cap) / 1e6);
      for (const auto& [name, f] : stage_fields) {
        const double from = static_cast<double>(zv::testing::csv_u64(row, f.first));
        const double to = static_cast<double>(zv::testing::csv_u64(row, f.second));
        if (from > 0 && to >= from) stages[name].push_back((to - from) / 1e6);
      }
    }
    if (z.frames == 0) {
      state.SkipWithError("no frame of the window in the host's CSV");
      return;
    }
    const double window_s = (b_ns - a_ns) / 1e9;
    z.host_ms = percentiles(host_ms);
    z.queued_ms = percentiles(queued_ms);
    for (auto& [name, v] : stages) z.stage_ms[name] = percentiles(std::move(v));
    // The viewer's latency over the frames of the window, from its per-frame lines
    // ("кадр: id=N … latency_ms=X"; -1 when the frame's capture stamp never came).
    std::vector<double> viewer_ms;
    double pictures_decoded = 0;
    const std::regex frame_line(R"(^кадр: id=([0-9]+) .* latency_ms=([-0-9.]+))");
    for (const auto& l : run.lines) {
      std::smatch m;
      if (!std::regex_search(l, m, frame_line) || !window_ids.contains(m[1].str())) continue;
      if (picture_ids.contains(m[1].str())) pictures_decoded += 1;
      if (const double ms = std::stod(m[2].str()); ms >= 0) viewer_ms.push_back(ms);
    }
    z.viewer_ms = percentiles(std::move(viewer_ms));
    z.probe_ms = {run.figure("задержка_p50_мс"), run.figure("задержка_p95_мс"),
                  run.figure("задержка_p99_мс")};
    z.cpu_us_per_frame = (b_cpu - a_cpu) / 1e3 / z.frames;
    z.cpu_pct = (b_cpu - a_cpu) / (b_ns - a_ns) * 100;
    z.mbit_s = bytes * 8 / window_s / 1e6;
    z.fps = z.frames / window_s;
    z.picture_fps = pictures_decoded / window_s;
    const double decoded = run.figure("декодировано");
    const double sent_all = decoded + run.figure("потеряно") + run.figure("пропущено");
    z.decoded_pct = sent_all > 0 ? 100 * decoded / sent_all : 0;
    g_zv[variant.label + c.name] = z;
    state.SetIterationTime(window_s);
    state.counters["frames"] = z.frames;
    state.counters["fps"] = z.frames / window_s;
    state.counters["picture_fps"] = z.picture_fps;
    state.counters["cpu_pct"] = z.cpu_pct;
    state.counters["host_p95_ms"] = z.host_ms.p95;
    state.counters["viewer_p95_ms"] = z.viewer_ms.p95;
    state.counters["cpu_us"] = z.cpu_us_per_frame;
    state.counters["mbit_s"] = z.mbit_s;
  }
#endif
}

// ---- the host as the machine's service ------------------------------------------------------
// The same scene and viewer with the host run as the service: zv-service-manager starts
// `zv-host --service`, which runs `zv-host --agent` on the scene's display (a session record
// of the run folder names it) and sends the slices the agent puts into the ring. Its
// capture-to-decode latency comes from the viewer's per-frame lines over the frames of 8 s
// after 3 s of warm-up (counted in frames at 60 fps from the stream's start), and is set
// against the viewer latency of the interactive host's run of the same case.
struct ServiceFigures {
  double frames = 0;
  Percentiles viewer_ms;
};
std::map<std::string, ServiceFigures> g_service;

void BM_ZvService(benchmark::State& state, std::size_t which) {
#if !defined(ZV_PROBE_VIEWER_BIN) || !defined(ZV_SERVICE_MANAGER_BIN)
  state.SkipWithError("the probe viewer or the service manager is not built");
  (void)which;
  return;
#else
  if (::geteuid() != 0) {
    state.SkipWithError("the service table is root's: run the benchmark as root");
    return;
  }
  const Case& c = kCases[which];
  for (auto _ : state) {
    SceneScreen screen;
    if (!screen.start(state, c)) return;
    zv::testing::ServiceTableRoot table;
    if (table.root().empty()) {
      state.SkipWithError("the service table's folder was not made");
      return;
    }
    const fs::path data = table.root() / "data";
    // Session 2 on the console: the scene's display, its root the X server.
    {
      const fs::path dir = table.run() / "sessions";
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
      zv::platform::SessionRecord r;
      r.info = {
          .id = 2, .uid = 0, .display = screen.x->display(), .xauthority = {}, .runtime_dir = {}};
      r.console = true;
      r.root_pid = static_cast<std::uint32_t>(screen.x->pid());
      r.start_time = zv::platform::process_start_time(r.root_pid).value_or(0);
      std::ofstream(dir / "2.json") << zv::platform::encode_session_record(r);
      ::chmod((dir / "2.json").c_str(), 0644);
    }
    const std::uint16_t port = zv::testing::free_udp_port();
    const std::vector<std::string> env{"ZV_RUN_DIR=" + table.run().string(),
                                       "ZV_DATA_DIR=" + data.string()};
    std::vector<std::string> service_env = env;
    service_env.insert(service_env.end(),
                       {std::string("ZV_AUTH_PIN=") + kPin, fmt::format("ZV_VIDEO_FPS={}", kFps),
                        "ZV_NAT_PORT_MAPPING=false", "ZV_LOG=warn"});
    if (!table.start_manager(ZV_SERVICE_MANAGER_BIN, service_env)) {
      state.SkipWithError(("the service manager did not start: " + table.manager_text()).c_str());
      return;
    }
    zv::testing::ChildProcess::Options opt;
    opt.env = env;
    auto install = zv::testing::ChildProcess::spawn(
        {ZV_HOST_BIN, "--install", "--port", std::to_string(port), "--start-type", "demand"}, opt);
    if (!install || install->wait(30s) != 0) {
      state.SkipWithError("zv-host --install failed");
      return;
    }
    auto mgr = zv::platform::file_service_manager(table.run());
    const auto state_is = [&](std::uint32_t want, std::chrono::seconds limit) {
      return zv::testing::eventually(
          [&] {
            auto q = mgr->query("ZV-Host");
            return q && q->state == want;
          },
          limit);
    };
    if (!mgr->start("ZV-Host") || !state_is(zv::platform::service_state::kRunning, 40s)) {
      state.SkipWithError(("the service did not run: " + table.manager_text()).c_str());
      return;
    }
    zv::testing::ProbeChild viewer(
        ZV_PROBE_VIEWER_BIN,
        {"--connect", "127.0.0.1:" + std::to_string(port), "--per-frame", "--seconds",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kZvRun).count())},
        {std::string("ZV_CLIENT_PIN=") + kPin});
    const bool streaming = viewer.wait_for_line("кодек:", 30s);
    const auto run = viewer.finish(60s);
    (void)mgr->stop("ZV-Host");
    (void)state_is(zv::platform::service_state::kStopped, 30s);
    if (!streaming || run.exit != 0) {
      state.SkipWithError(
          ("the viewer ended with " + std::to_string(run.exit.value_or(-1)) + ": " + run.output())
              .c_str());
      return;
    }

    // The frames of the window, counted from the stream's start.
    const auto skip = static_cast<std::size_t>(
        kFps * std::chrono::duration_cast<std::chrono::seconds>(kZvWarmUp).count());
    const auto take = static_cast<std::size_t>(
        kFps * std::chrono::duration_cast<std::chrono::seconds>(kZvWindow).count());
    const std::regex frame_line(R"(^кадр: id=([0-9]+) .* latency_ms=([-0-9.]+))");
    std::vector<double> viewer_ms;
    std::size_t seen = 0;
    bool started = false;
    for (const auto& l : run.lines) {
      started = started || l.starts_with("кодек:");
      std::smatch m;
      if (!started || !std::regex_search(l, m, frame_line)) continue;
      if (seen++ < skip) continue;
      if (seen > skip + take) break;
      if (const double ms = std::stod(m[2].str()); ms >= 0) viewer_ms.push_back(ms);
    }
    if (viewer_ms.empty()) {
      state.SkipWithError("no frame of the window with a latency in the viewer's lines");
      return;
    }
    ServiceFigures f;
    f.frames = static_cast<double>(viewer_ms.size());
    f.viewer_ms = percentiles(std::move(viewer_ms));
    g_service[c.name] = f;
    state.SetIterationTime(std::chrono::duration<double>(kZvWindow).count());
    state.counters["frames"] = f.frames;
    state.counters["viewer_p50_ms"] = f.viewer_ms.p50;
    state.counters["viewer_p95_ms"] = f.viewer_ms.p95;
  }
#endif
}

// The service's capture-to-decode latency beside the interactive host's.
void print_service() {
  for (const auto& [name, f] : g_service) {
    const auto z = g_zv.find(name);
    if (z == g_zv.end()) {
      std::printf("service %s: viewer p50/p95 %.2f/%.2f ms over %.0f frames\n", name.c_str(),
                  f.viewer_ms.p50, f.viewer_ms.p95, f.frames);
      continue;
    }
    const double ratio =
        z->second.viewer_ms.p95 > 0 ? f.viewer_ms.p95 / z->second.viewer_ms.p95 : 0;
    std::printf(
        "service %s: viewer p50/p95 %.2f/%.2f ms over %.0f frames; interactive %.2f/%.2f ms; "
        "p95 service/interactive %.2f (goal ≤ 1.25)\n",
        name.c_str(), f.viewer_ms.p50, f.viewer_ms.p95, f.frames, z->second.viewer_ms.p50,
        z->second.viewer_ms.p95, ratio);
  }
}

// The shaped link: what a session over it showed.
struct ShapedFigures {
  double fps = 0, decoded_pct = 0;
  Percentiles host_ms;
  double estimate_min = 0, estimate_max = 0;
  double media_share = 0;
};
std::optional<ShapedFigures> g_shaped;

void BM_ZvShaped(benchmark::State& state) {
#ifndef ZV_PROBE_VIEWER_BIN
  state.SkipWithError("the probe viewer is not built (tools/probe-viewer)");
  return;
#else
  if (const auto why = zv::testing::netns_unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  constexpr int kShapedFps = 30, kSeconds = 16;
  for (auto _ : state) {
    std::string error;
    auto net = zv::testing::NetnsPair::create(&error);
    if (!net) {
      state.SkipWithError(("network namespaces not made: " + error).c_str());
      return;
    }
    using zv::testing::NetSide;
    if (const auto e = net->shape(NetSide::b, {.rate_mbit = 8, .delay_ms = 20, .loss_percent = 2});
        !e.empty()) {
      state.SkipWithError(("the link was not shaped: " + e).c_str());
      return;
    }
    SceneScreen screen;
    if (!screen.start({480, 270}, "noise", kShapedFps,
                      {"--grain", "56", "--bands", "1", "--region", "480x162+0+0"})) {
      state.SkipWithError("Xvfb or the scene did not start");
      return;
    }
    const auto& x = screen.x;
    zv::testing::TempDir dir;
    const fs::path csv = dir.path() / "csv";
    fs::create_directories(csv);
    zv::testing::HostChild host(
        ZV_HOST_BIN, dir.path(),
        {"DISPLAY=" + x->display(), std::string("ZV_AUTH_PIN=") + kPin,
         fmt::format("ZV_VIDEO_FPS={}", kShapedFps), "ZV_NAT_PORT_MAPPING=false",
         "ZV_LOG=warn,zv_host::service::video=debug"});
    host.set_prefix(net->exec_prefix(NetSide::b));
    host.read_logs_too();
    if (!host.start({"--listen", net->address(NetSide::b) + ":0", "--csv", csv.string()})) {
      state.SkipWithError(("the host did not listen: " + host.output()).c_str());
      return;
    }
    zv::testing::ProbeChild viewer(ZV_PROBE_VIEWER_BIN,
                                   {"--connect", host.listen(), "--fingerprint", host.fingerprint(),
                                    "--per-frame", "--seconds", std::to_string(kSeconds)},
                                   {std::string("ZV_CLIENT_PIN=") + kPin},
                                   net->exec_prefix(NetSide::a));
    if (!viewer.wait_for_line("сессия: активна", 30s)) {
      host.stop();
      state.SkipWithError("the session did not start");
      return;
    }
    const auto active = std::chrono::system_clock::now();
    std::optional<zv::testing::ProbeRun> run;
    {
      std::jthread logs([&](std::stop_token st) {
        while (!st.stop_requested()) host.read_output(200ms);
      });
      run.emplace(viewer.finish(60s));
    }
    host.stop();
    if (run->exit != 0) {
      state.SkipWithError(
          ("the viewer ended with " + std::to_string(run->exit.value_or(-1))).c_str());
      return;
    }

    ShapedFigures f;
    // The estimate in force from 10 s on, and the last media share.
    const auto settle = active + 10s;
    std::optional<double> in_force;
    std::vector<double> estimates;
    const std::regex est_re(R"(estimate_bps=([0-9]+))"), share_re(R"( media_share=([0-9.]+))");
    for (const auto& l : host.lines()) {
      std::smatch m;
      const auto t = zv::testing::log_time(l);
      if (!t) continue;
      if (l.find("оценка CC изменилась") != std::string::npos && std::regex_search(l, m, est_re)) {
        if (*t <= settle)
          in_force = std::stod(m[1]);
        else
          estimates.push_back(std::stod(m[1]));
      }
      if (l.find("поток пейсинга: окно 2 с") != std::string::npos &&
          std::regex_search(l, m, share_re))
        f.media_share = std::stod(m[1]);
    }
    if (in_force) estimates.push_back(*in_force);
    if (!estimates.empty()) {
      f.estimate_min = *std::ranges::min_element(estimates);
      f.estimate_max = *std::ranges::max_element(estimates);
    }
    // The last 6 s of capture stamps, the last half second left out.
    std::set<std::string> decoded;
    const std::regex frame_line(R"(^кадр: id=([0-9]+) )");
    for (const auto& l : run->lines) {
      std::smatch m;
      if (std::regex_search(l, m, frame_line)) decoded.insert(m[1].str());
    }
    const auto rows = zv::testing::read_csv_rows(csv / "zv-host.csv");
    double last = 0;
    for (const auto& row : rows)
      if (row.contains("sent") && row.at("sent") == "1")
        last = std::max(last, static_cast<double>(zv::testing::csv_u64(row, "t_capture")));
    const double to = last - 0.5e9, from = to - 6e9;
    double sent = 0, got = 0;
    std::vector<double> host_ms;
    for (const auto& row : rows) {
      const double cap = static_cast<double>(zv::testing::csv_u64(row, "t_capture"));
      if (!row.contains("sent") || row.at("sent") != "1" || cap < from || cap >= to) continue;
      sent += 1;
      if (decoded.contains(row.at("frame_id"))) got += 1;
      const double out = static_cast<double>(zv::testing::csv_u64(row, "t_pacer_exit_last"));
      if (out > cap) host_ms.push_back((out - cap) / 1e6);
    }
    f.fps = got / 6.0;
    f.decoded_pct = sent > 0 ? 100 * got / sent : 0;
    f.host_ms = percentiles(std::move(host_ms));
    g_shaped = f;
    state.SetIterationTime(6.0);
    state.counters["fps"] = f.fps;
    state.counters["decoded_pct"] = f.decoded_pct;
    state.counters["host_p95_ms"] = f.host_ms.p95;
    state.counters["estimate_min_mbit"] = f.estimate_min / 1e6;
    state.counters["media_share"] = f.media_share;
  }
#endif
}

void register_all() {
  static const std::vector<HostVariant> variants = host_variants();
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    for (const HostVariant& v : variants)
      benchmark::RegisterBenchmark(("zv/" + v.label + kCases[i].name).c_str(), BM_Zv, i, v)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    if (kCases[i].with_ffmpeg)
      benchmark::RegisterBenchmark((std::string("ffmpeg/") + kCases[i].name).c_str(), BM_Ffmpeg, i)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  }
  // The host as the service beside the interactive runs above, on the typing scene.
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    if (kCases[i].scene != nullptr && std::string_view(kCases[i].scene) == "typing")
      benchmark::RegisterBenchmark((std::string("zv-service/") + kCases[i].name).c_str(),
                                   BM_ZvService, i)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("zv/shaped-8mbit-20ms-2pct", BM_ZvShaped)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

void print_shaped() {
  if (!g_shaped) return;
  const auto& f = *g_shaped;
  std::printf(
      "shaped 8 Mbit/s 20 ms 2 %%, last 6 s: %.1f fps; decoded %.1f %%; host p50/p95 %.2f/%.2f "
      "ms; estimate from 10 s %.2f..%.2f Mbit/s; media share %.3f\n",
      f.fps, f.decoded_pct, f.host_ms.p50, f.host_ms.p95, f.estimate_min / 1e6,
      f.estimate_max / 1e6, f.media_share);
}

// The media path's goals, checked against one host's figures.
void print_goals(const std::string& label) {
  auto find = [&](const char* name) -> const ZvFigures* {
    const auto it = g_zv.find(label + name);
    return it == g_zv.end() ? nullptr : &it->second;
  };
  auto line = [](bool ok, const std::string& text) {
    std::printf("  [%s] %s\n", ok ? "ok" : "no", text.c_str());
  };
  std::printf("%s goals:\n", label.empty() ? "zv" : label.c_str());
  for (const auto& [name, limit] : {std::pair{"720p60/typing", 5.0}, {"1080p60/typing", 12.0}})
    if (const auto* z = find(name))
      line(z->host_ms.p95 <= limit,
           fmt::format("{} host p95 {:.2f} ms (≤ {:.0f})", name, z->host_ms.p95, limit));
  if (const auto* z = find("1080p/clock"))
    line(z->viewer_ms.p95 <= 15,
         fmt::format("1080p/clock viewer p95 {:.2f} ms (≤ 15); the viewer's own p50/p95/p99 "
                     "{:.2f}/{:.2f}/{:.2f}",
                     z->viewer_ms.p95, z->probe_ms.p50, z->probe_ms.p95, z->probe_ms.p99));
  for (const Case& c : kCases) {
    const auto* z = find(c.name);
    if (z == nullptr || still(c)) continue;
    const double host = z->host_ms.p95 > 0 ? z->host_ms.p99 / z->host_ms.p95 : 0;
    const double view = z->viewer_ms.p95 > 0 ? z->viewer_ms.p99 / z->viewer_ms.p95 : 0;
    line(host <= 1.5 && view <= 1.5,
         fmt::format("{} p99/p95 host {:.2f}, viewer {:.2f} (≤ 1.5)", c.name, host, view));
  }
  if (const auto* z = find("1080p60/scroll"))
    line(z->picture_fps >= 58 && z->host_ms.p95 <= 25,
         fmt::format("1080p60/scroll {:.1f} new pictures a second decoded (≥ 58), host p95 "
                     "{:.2f} ms (≤ 25)",
                     z->picture_fps, z->host_ms.p95));
  for (const Case& c : kCases) {
    if (!c.with_ffmpeg) continue;
    const auto* z = find(c.name);
    const auto f = g_ffmpeg.find(c.name);
    if (z == nullptr || f == g_ffmpeg.end()) continue;
    const double limit = std::string_view(c.scene) == "scroll" ? 0.7 : 0.5;
    const double ratio = z->cpu_us_per_frame / f->second.cpu_us_per_frame;
    line(ratio <= limit,
         fmt::format("{} CPU per frame {:.2f}× ffmpeg's (≤ {:.1f})", c.name, ratio, limit));
  }
  for (const char* name : {"720p/still", "720p/still-desktop"})
    if (const auto* z = find(name))
      if (const auto* typing = find("720p60/typing"))
        line(z->cpu_pct <= 0.1 * typing->cpu_pct,
             fmt::format("{} {:.2f} % of a core = {:.1f} % of 720p typing's {:.2f} % (≤ 10)", name,
                         z->cpu_pct, 100 * z->cpu_pct / typing->cpu_pct, typing->cpu_pct));
}

void print_table() {
  std::printf("\n%-22s %8s %8s %8s %8s %8s %8s %7s %7s %8s %8s %10s %8s\n", "case", "host p50",
              "host p95", "host p99", "view p50", "view p95", "view p99", "pic/s", "cpu %",
              "Mbit/s", "zv cpu", "ffmpeg cpu", "ratio");
  for (const HostVariant& v : host_variants()) {
    for (const Case& c : kCases) {
      const std::string name = v.label + c.name;
      const auto z = g_zv.find(name);
      const auto f = g_ffmpeg.find(c.name);
      auto cell = [](bool have, double value) {
        return have ? fmt::format("{:.2f}", value) : std::string("-");
      };
      const bool hz = z != g_zv.end(), hf = f != g_ffmpeg.end();
      const ZvFigures zf = hz ? z->second : ZvFigures{};
      const double ff = hf ? f->second.cpu_us_per_frame : 0;
      std::printf("%-22s %8s %8s %8s %8s %8s %8s %7s %7s %8s %8s %10s %8s\n", name.c_str(),
                  cell(hz, zf.host_ms.p50).c_str(), cell(hz, zf.host_ms.p95).c_str(),
                  cell(hz, zf.host_ms.p99).c_str(), cell(hz, zf.viewer_ms.p50).c_str(),
                  cell(hz, zf.viewer_ms.p95).c_str(), cell(hz, zf.viewer_ms.p99).c_str(),
                  cell(hz, zf.picture_fps).c_str(), cell(hz, zf.cpu_pct).c_str(),
                  cell(hz, zf.mbit_s).c_str(), cell(hz, zf.cpu_us_per_frame).c_str(),
                  cell(hf, ff).c_str(),
                  cell(hz && hf, hz && hf ? zf.cpu_us_per_frame / ff : 0).c_str());
    }
  }
  std::printf(
      "(latencies in ms; host = capture stamp → the frame's last datagram out of the pacer; "
      "pic/s = frames with a new picture decoded a second; cpu %% of one core; zv and ffmpeg "
      "cpu in µs per frame; ratio = zv cpu / ffmpeg cpu)\n");
  for (const auto& [name, z] : g_zv) {
    std::printf("%s stages p50/p95 ms:", name.c_str());
    for (const auto& [stage, p] : z.stage_ms)
      std::printf(" %s %.2f/%.2f", stage.c_str(), p.p50, p.p95);
    std::printf("; capture→queued %.2f/%.2f; %.1f fps; decoded %.1f %%\n", z.queued_ms.p50,
                z.queued_ms.p95, z.fps, z.decoded_pct);
  }
  for (const HostVariant& v : host_variants()) print_goals(v.label);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!zv::testing::Xvfb::available()) {
    std::fprintf(stderr, "e2e-bench: Xvfb is not installed (Debian package xvfb)\n");
    return 1;
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  print_service();
  print_shaped();
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3)
    std::printf("load average at the end: %.2f %.2f %.2f (%u cores)\n", load[0], load[1], load[2],
                std::thread::hardware_concurrency());
  return 0;
}
