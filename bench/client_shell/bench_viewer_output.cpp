// The viewer-output decoder on the lines a session prints most (SESSION, TELEMETRY, FILES) and
// on a DISPLAYS line with 8 monitors and 20 modes, each set against nlohmann-json parsing the
// same facts written as one JSON object, in the same run; and the allocations of a TELEMETRY
// line (the goal: its pair list and nothing else).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zv/client_shell/protocol.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace {

using zv::client_shell::decode_viewer_line;

const std::string kSession =
    "SESSION width=2560 height=1440 fps=60 codec=hevc chroma=yuv444 local_cursor=0 "
    "relative_pointer=1 resolution_switch=1 display_switch=1 audio=1 scale=fit volume=80 "
    "ctrl_as_cmd=off clipboard_sync=on bitrate_cap=50000000 client_cap=applied files=both "
    "encoder=nvenc";
// The line's 0/1 flags become JSON booleans here (local_cursor=0 is false, audio=1 is true) and
// numbers stay unquoted, so the parser builds typed values. A field added to one constant must go
// into the other too, or the two timings stop covering the same facts.
const std::string kSessionJson =
    R"({"width":2560,"height":1440,"fps":60,"codec":"hevc","chroma":"yuv444","local_cursor":false,)"
    R"("relative_pointer":true,"resolution_switch":true,"display_switch":true,"audio":true,)"
    R"("scale":"fit","volume":80,"ctrl_as_cmd":"off","clipboard_sync":"on","bitrate_cap":50000000,)"
    R"("client_cap":"applied","files":"both","encoder":"nvenc"})";

const std::string kTelemetry =
    "TELEMETRY window_ms=1000 client_quic_rtt_ms=12.375 client_video_rx_bps=23854112 "
    "present_fps=59.94 client_video_loss_ratio=0.0012 audio_output_error=0x0 host_audio=ok";
// JSON has no hexadecimal numbers, so audio_output_error=0x0 is written as 0, and host_audio=ok as
// true.
const std::string kTelemetryJson =
    R"({"window_ms":1000,"client_quic_rtt_ms":12.375,"client_video_rx_bps":23854112,)"
    R"("present_fps":59.94,"client_video_loss_ratio":0.0012,"audio_output_error":0,"host_audio":true})";

// Spaces separate the pairs, so the name is percent-encoded: %20 is a space and %E2%80%94 the
// three UTF-8 bytes of the dash that kFilesJson holds decoded.
const std::string kFiles =
    "FILES job=7 state=sending source=picker name=Q3%20report%20%E2%80%94%20final.pdf items=12 "
    "files_done=3 files_total=12 sent=104857600 acked=100663296 total=524288000 "
    "rate_bps=88080384 skipped=0";
const std::string kFilesJson =
    R"({"job":7,"state":"sending","source":"picker","name":"Q3 report — final.pdf","items":12,)"
    R"("files_done":3,"files_total":12,"sent":104857600,"acked":100663296,"total":524288000,)"
    R"("rate_bps":88080384,"skipped":0})";

// 8 monitors, 20 modes with their rates.
std::string displays_line() {
  std::string modes, monitors;
  // Each step takes 128x72 off 3840x2160, which keeps the shape at 16:9; the last mode, i = 19, is
  // 1408x792.
  for (int i = 0; i < 20; ++i) {
    if (i) modes += ',';
    modes += std::to_string(3840 - i * 128) + "x" + std::to_string(2160 - i * 72) +
             "@143.912/120/59.951";
  }
  for (int i = 1; i <= 8; ++i) {
    if (i > 1) monitors += ',';
    // The first entry comes out as 1:2560x1440:p:Dell%20U271 and the second as
    // 2:2560x1440:-:Dell%20U272.
    monitors += std::to_string(i) + ":2560x1440:" + (i == 1 ? "p" : "-") + ":Dell%20U27" +
                std::to_string(i);
  }
  return "DISPLAYS generation=9 count=8 captured=1 native=3840x2160@60 modes=" + modes +
         " monitors=" + monitors;
}
// Repeats the loops of displays_line with the same bounds and steps; change both together, or the
// comparison is no longer between equal contents.
std::string displays_json() {
  nlohmann::json j;
  j["generation"] = 9;
  j["count"] = 8;
  j["captured"] = 1;
  j["native"] = {{"width", 3840}, {"height", 2160}, {"rates", {60}}};
  // j["modes"] starts as null and the first push_back makes it an array; a braced list of pairs
  // that each begin with a string becomes one object.
  for (int i = 0; i < 20; ++i)
    j["modes"].push_back(
        {{"width", 3840 - i * 128}, {"height", 2160 - i * 72}, {"rates", {143.912, 120, 59.951}}});
  for (int i = 1; i <= 8; ++i)
    j["monitors"].push_back({{"id", i},
                             {"width", 2560},
                             {"height", 1440},
                             {"primary", i == 1},
                             {"virtual_display", false},
                             {"name", "Dell U27" + std::to_string(i)}});
  return j.dump();
}

void BM_DecodeLine(benchmark::State& state, const std::string* line) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_viewer_line(*line));
  // The byte rate counts each text's own length, and the JSON form differs in length from the
  // line, so compare the two by time per iteration, not by bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line->size()));
}

void BM_ParseJson(benchmark::State& state, const std::string* json) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(*json));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json->size()));
}

// Allocations of decoding one line (the pair list is one), as a counter.
void BM_DecodeAllocations(benchmark::State& state, const std::string* line) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    // Reset in each pass, so the counter shows the count for one line, not a total that grows with
    // the iterations.
    zv::testing::g_allocations = 0;
    // Counting is on only around the decode, which keeps the benchmark library's own allocations
    // out.
    zv::testing::g_counting = true;
    benchmark::DoNotOptimize(decode_viewer_line(*line));
    zv::testing::g_counting = false;
    allocations = zv::testing::g_allocations;
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}

// Both texts are built during static initialisation, before main runs, so assembling them is in no
// timing.
const std::string kDisplays = displays_line();
const std::string kDisplaysJson = displays_json();

// The second argument becomes part of the name (BM_DecodeLine/session beside
// BM_ParseJson/session), so a filter on "session" runs both halves of a pair.
BENCHMARK_CAPTURE(BM_DecodeLine, session, &kSession);
BENCHMARK_CAPTURE(BM_ParseJson, session, &kSessionJson);
BENCHMARK_CAPTURE(BM_DecodeLine, telemetry, &kTelemetry);
BENCHMARK_CAPTURE(BM_ParseJson, telemetry, &kTelemetryJson);
BENCHMARK_CAPTURE(BM_DecodeLine, files, &kFiles);
BENCHMARK_CAPTURE(BM_ParseJson, files, &kFilesJson);
BENCHMARK_CAPTURE(BM_DecodeLine, displays, &kDisplays);
BENCHMARK_CAPTURE(BM_ParseJson, displays, &kDisplaysJson);
BENCHMARK_CAPTURE(BM_DecodeAllocations, telemetry, &kTelemetry);

}  // namespace

BENCHMARK_MAIN();
