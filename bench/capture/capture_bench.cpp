// Capture cost per frame at 1920x1080 from Xvfb, against ffmpeg's x11grab on the same server.
//
//   full_change   the painter (a child process) fills the whole screen with a new colour,
//                 capture takes the frame
//   typing        a 200x50 region changes
//   pointer       nothing changes on the screen, the pointer moves (device motion)
//   ffmpeg        `ffmpeg -benchmark -f x11grab -framerate 60 -video_size 1920x1080` for 300
//                 frames (it reads the whole screen for every frame, changed or not)
//
// Counters: cpu_us = CPU time of the capturing thread per frame; server_us = the X server's
// CPU per frame for the capture alone (the server's CPU minus what the painter's drawing costs
// it, measured without capture); total_us = both. ffmpeg's cpu_us is its own user + system
// time per frame from -benchmark. At the end the program prints the ratios the capture aims
// at: full_change ≤ 1.0 × ffmpeg, typing and pointer ≤ 10 % of full_change.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "zv/capture/duplication.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using zv::capture::CaptureEvent;

struct Env {
  std::optional<zv::testing::Xvfb> x;
  std::optional<zv::testing::XPaint> paint;
  std::unique_ptr<zv::capture::DesktopDuplication> dup;
};
Env* g_env = nullptr;

struct Figures {
  double cpu_us = 0, server_us = 0;
  double total() const { return cpu_us + server_us; }
};
std::map<std::string, Figures> g_figures;

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// CPU time of all threads of a process in microseconds, from the scheduler's nanosecond
// accounting (/proc/<pid>/task/<tid>/schedstat: time on a CPU first).
double process_cpu_us(pid_t pid) {
  double total_ns = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double ns = 0;
    if (f >> ns) total_ns += ns;
  }
  return total_ns / 1e3;
}

// Takes events until one of type T; false when the capture failed or nothing came in 2 s.
template <typename T>
bool capture_one(zv::capture::DesktopDuplication& d) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = d.next(8ms);
    if (!e) return false;
    if (e->is<T>()) return true;
  }
  return false;
}

// The X server's CPU per painter command without capture, for `cmd(i)`.
template <typename Cmd>
double painter_server_us(zv::testing::XPaint& paint, pid_t server, Cmd cmd, int n) {
  const double before = process_cpu_us(server);
  for (int i = 0; i < n; ++i) paint.command(cmd(i));
  return (process_cpu_us(server) - before) / n;
}

template <typename T, typename Cmd>
void run_case(benchmark::State& state, const char* name, Cmd cmd) {
  Env& env = *g_env;
  // Drain whatever is pending (earlier cases, the first full frame).
  while (true) {
    auto e = env.dup->next(20ms);
    if (!e || e->template is<CaptureEvent::Idle>()) break;
  }
  const double painter_us = painter_server_us(*env.paint, env.x->pid(), cmd, 200);
  double cpu = 0, server = 0;
  std::int64_t frames = 0, i = 1000;
  for (auto _ : state) {
    const double server_before = process_cpu_us(env.x->pid());
    env.paint->command(cmd(static_cast<int>(i++)));
    const double t0 = thread_cpu_us();
    if (!capture_one<T>(*env.dup)) {
      state.SkipWithError("capture produced nothing");
      break;
    }
    const double spent = thread_cpu_us() - t0;
    cpu += spent;
    server += process_cpu_us(env.x->pid()) - server_before;
    state.SetIterationTime(spent / 1e6);
    ++frames;
  }
  if (frames == 0) return;
  Figures f{cpu / static_cast<double>(frames),
            std::max(0.0, server / static_cast<double>(frames) - painter_us)};
  g_figures[name] = f;
  state.counters["cpu_us"] = f.cpu_us;
  state.counters["server_us"] = f.server_us;
  state.counters["total_us"] = f.total();
}

void BM_FullChange(benchmark::State& state) {
  run_case<CaptureEvent::Frame>(state, "full_change", [](int i) {
    return fmt::format("fill 0 0 1920 1080 {:06x}", (i * 0x10305u) & 0xFFFFFFu);
  });
}

void BM_Typing(benchmark::State& state) {
  run_case<CaptureEvent::Frame>(state, "typing", [](int i) {
    return fmt::format("fill 600 400 200 50 {:06x}", (i * 0x10305u + 1) & 0xFFFFFFu);
  });
}

void BM_PointerMoving(benchmark::State& state) {
  run_case<CaptureEvent::PointerPosition>(state, "pointer", [](int i) {
    return fmt::format("motion {} {}", 200 + i % 800, 300 + (i / 7) % 400);
  });
}

void BM_Ffmpeg(benchmark::State& state) {
  Env& env = *g_env;
  if (!zv::testing::have_program("ffmpeg")) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  for (auto _ : state) {
    // x11grab reads the whole screen for every frame whatever changed, so its cost is taken
    // on a still screen, where the server's CPU is all its own.
    const double server_before = process_cpu_us(env.x->pid());
    const std::string cmd = fmt::format(
        "ffmpeg -hide_banner -nostdin -benchmark -f x11grab -framerate 60 -video_size 1920x1080 "
        "-i {} -frames:v 300 -f null - 2>&1",
        env.x->display());
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    const double server_total = process_cpu_us(env.x->pid()) - server_before;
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
    const double cpu_us = (std::stod(m[1]) + std::stod(m[2])) * 1e6 / frames;
    const double server_us = server_total / frames;
    Figures f{cpu_us, server_us};
    g_figures["ffmpeg"] = f;
    state.SetIterationTime(std::stod(m[3]));
    state.counters["frames"] = frames;
    state.counters["cpu_us"] = f.cpu_us;
    state.counters["server_us"] = f.server_us;
    state.counters["total_us"] = f.total();
  }
}

BENCHMARK(BM_FullChange)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Typing)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointerMoving)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ffmpeg)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!zv::testing::Xvfb::available()) {
    std::fprintf(stderr, "capture-bench: Xvfb is not installed (Debian package xvfb)\n");
    return 1;
  }
  Env env;
  env.x = zv::testing::Xvfb::start({.width = 1920, .height = 1080});
  if (!env.x) {
    std::fprintf(stderr, "capture-bench: Xvfb did not start\n");
    return 1;
  }
  env.paint.emplace(env.x->display());
  zv::capture::CaptureOpts opts;
  opts.x_display = env.x->display();
  auto dup = zv::capture::open_duplication(opts);
  if (!env.paint->ready() || !dup) {
    std::fprintf(stderr, "capture-bench: %s\n",
                 dup ? "the painter did not start" : dup.error().message().c_str());
    return 1;
  }
  env.dup = std::move(*dup);
  g_env = &env;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto has = [](const char* n) { return g_figures.count(n) != 0; };
  if (has("full_change") && has("ffmpeg")) {
    const Figures& a = g_figures["full_change"];
    const Figures& f = g_figures["ffmpeg"];
    std::printf("full_change / ffmpeg: capturing process %.2f, with the server %.2f\n",
                a.cpu_us / f.cpu_us, a.total() / f.total());
  }
  for (const char* n : {"typing", "pointer"}) {
    if (has(n) && has("full_change")) {
      const Figures& a = g_figures["full_change"];
      const Figures& b = g_figures[n];
      std::printf("%s / full_change: capturing process %.1f %%, with the server %.1f %%\n", n,
                  100 * b.cpu_us / a.cpu_us, 100 * b.total() / a.total());
    }
  }
  return 0;
}
