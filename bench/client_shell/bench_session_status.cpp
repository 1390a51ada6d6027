// The session pump builds the status once per viewer output line, under the session lock, and
// compares it with the last one published. Measured here on a busy session: 64 file jobs and a
// DISPLAYS report of 8 monitors and 20 modes. The goal is 100 such lines in under 2.5 ms (1 %
// of the pump's 250 ms tick).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "corvane/session/session.hpp"
#include "zv/client_shell/model.hpp"

namespace {

namespace cs = zv::client_shell;
using corvane::session::SessionRecord;

void fill_busy_session(SessionRecord& r, cs::MonoTime now) {
  r.model = cs::start_connecting(cs::reset_idle(), false);
  const auto apply = [&](const std::string& line) {
    cs::apply(r.model, cs::decode_viewer_line(line), now);
  };
  apply("CONTRACT=2");
  apply("STATUS=direct");
  apply("STATUS=connected");
  apply(
      "SESSION width=2560 height=1440 fps=60 codec=hevc chroma=yuv444 local_cursor=0 "
      "relative_pointer=1 resolution_switch=1 display_switch=1 audio=1 scale=fit volume=80 "
      "ctrl_as_cmd=off clipboard_sync=on bitrate_cap=50000000 client_cap=applied files=both "
      "encoder=nvenc");
  std::string modes, monitors;
  for (int i = 0; i < 20; ++i) {
    if (i) modes += ',';
    modes += std::to_string(3840 - i * 128) + "x" + std::to_string(2160 - i * 72) +
             "@143.912/120/59.951";
  }
  for (int i = 1; i <= 8; ++i) {
    if (i > 1) monitors += ',';
    monitors += std::to_string(i) + ":2560x1440:" + (i == 1 ? "p" : "-") + ":Dell%20U27" +
                std::to_string(i);
  }
  apply("DISPLAYS generation=9 count=8 captured=1 native=3840x2160@60 modes=" + modes +
        " monitors=" + monitors);
  for (int job = 1; job <= 64; ++job) {
    apply("FILES job=" + std::to_string(job) +
          " state=sending source=picker name=Q3%20report%20%E2%80%94%20part%20" +
          std::to_string(job) +
          ".pdf items=12 files_done=3 files_total=12 sent=104857600 acked=100663296 "
          "total=524288000 rate_bps=88080384 skipped=0");
  }
  apply(
      "TELEMETRY window_ms=1000 client_quic_rtt_ms=12.375 client_video_rx_bps=23854112 "
      "present_fps=59.94 client_video_loss_ratio=0.0012 host_audio=ok");
  r.key = "id:123456789";
  r.target = "123 456 789";
  r.log_path = "/home/user/.local/share/zv/client-logs/zv-client-20250309-070503.log";
}

// One line's work: build the status and decide whether it is new (it is not: only the timers
// moved), as publish_session_status does. 100 lines per iteration.
void BM_StatusPer100Lines(benchmark::State& state) {
  SessionRecord r;
  const auto t0 = std::chrono::steady_clock::now();
  fill_busy_session(r, t0);
  r.last_status = corvane::session::build_session_status(r, t0);
  std::int64_t lines = 0;
  auto now = t0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      now += std::chrono::milliseconds(10);
      benchmark::DoNotOptimize(corvane::session::publish_session_status(r, {}, now));
    }
    lines += 100;
  }
  state.SetItemsProcessed(lines);
}

BENCHMARK(BM_StatusPer100Lines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
