// Colour conversion and software H.264 encoding on a desktop-like picture that changes a
// little each frame (typing, a sliding window), at 720p and 1080p; and, on the same raw frames,
// ffmpeg's libx264 (ultrafast, zerolatency, one thread) as the reference a user would pick.
// Also the cost of the shaped-link test's grain scene at a few targets.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zv/codec/csc.hpp"
#include "zv/codec/openh264.hpp"
#include "zv/testing/desktop_picture.hpp"

namespace fs = std::filesystem;
using namespace zv::codec;

namespace {

constexpr std::uint32_t kDistinct = 30;  // frames played forth and back: small changes only
constexpr std::uint32_t kFps = 30;
constexpr std::uint32_t kBitrate = 20'000'000;

struct Frames {
  std::uint32_t w, h;
  std::shared_ptr<zv::capture::FrameDevice> device = zv::capture::FrameDevice::create();
  std::vector<zv::capture::TextureRef> textures;
  // Frame n of the played sequence: 0, 1, ... 29, 28, ... 1, 0, 1, ...
  const zv::capture::TextureRef& at(std::uint64_t n) const {
    const std::uint64_t period = 2 * (kDistinct - 1);
    const std::uint64_t k = n % period;
    return textures[k < kDistinct ? k : period - k];
  }
};

const Frames& frames(std::uint32_t w, std::uint32_t h) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, Frames> cache;
  auto [it, fresh] = cache.try_emplace({w, h}, Frames{w, h});
  if (fresh) {
    for (std::uint32_t f = 0; f < kDistinct; ++f) {
      auto t = it->second.device->create_texture(w, h, PixelFormat::Bgra8).value();
      zv::testing::draw_desktop(t->data(), t->row_pitch(), w, h, f);
      it->second.textures.push_back(std::move(t));
    }
  }
  return it->second;
}

void BM_Convert(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto path = static_cast<CscPath>(state.range(2));
  const bool nv12 = state.range(3) != 0;
  if (!csc_path_supported(path)) {
    state.SkipWithError("path not supported on this processor");
    return;
  }
  const Frames& fr = frames(w, h);
  I420Buffer out = I420Buffer::black(w, h);
  std::vector<std::uint8_t> uv(std::size_t{w} * h / 2);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto& t = fr.at(n++);
    const BgraImage src{t->data(), t->row_pitch(), w, h};
    if (nv12) {
      bgra_to_nv12(src, Nv12Planes{out.y.data(), w, uv.data(), w}, path);
    } else {
      bgra_to_i420(src, out.planes(), path);
    }
    benchmark::DoNotOptimize(out.y.data());
  }
  state.SetLabel(std::string(name_of(path)) + (nv12 ? " nv12 " : " i420 ") + std::to_string(w) +
                 "x" + std::to_string(h));
}
BENCHMARK(BM_Convert)
    ->ArgsProduct({{1280}, {720}, {0, 1}, {0, 1}})
    ->ArgsProduct({{1920}, {1080}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Encodes one picture as frame `n`, adding the coded bytes to `bytes`; false (and the
// benchmark skipped with the encoder's error) when the encoder fails.
template <typename Encoder>
bool encode_one(benchmark::State& state, Encoder& enc, const zv::capture::TextureRef& picture,
                std::uint64_t n, std::uint64_t& bytes) {
  const TextureBacking b = TextureBacking::texture(picture);
  auto r = enc.encode_texture({FrameView{&b, PixelFormat::Bgra8, static_cast<std::uint32_t>(n)}},
                              [&](CodedSlice s) { bytes += s.data.size(); });
  if (!r) state.SkipWithError(r.error().message().c_str());
  return r.has_value();
}

std::map<std::string, double> g_ms_per_frame;

// The encoder the encode cases measure, at the bench's rate and bitrate (none: the case is
// skipped with the reason).
auto bench_encoder(benchmark::State& state, const Frames& fr, std::uint32_t w, std::uint32_t h,
                   std::uint8_t slices) {
  EncoderConfig c;
  c.width = w;
  c.height = h;
  c.fps = kFps;
  c.bitrate_bps = kBitrate;
  c.slices = slices;
  auto enc = OpenH264Encoder::create(c, fr.device);
  if (!enc) state.SkipWithError(enc.error().message().c_str());
  return enc;
}

void BM_Encode(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto slices = static_cast<std::uint8_t>(state.range(2));
  const Frames& fr = frames(w, h);
  auto enc = bench_encoder(state, fr, w, h, slices);
  if (!enc) return;
  std::uint64_t n = 0, bytes = 0, csc_us = 0;
  for (auto _ : state) {
    // The queue rule would skip frames that come faster than real time: measured here is the
    // cost of a frame, so the queue starts empty each time.
    (*enc)->queue_for_test().queue_bits = 0;
    if (!encode_one(state, **enc, fr.at(n), n, bytes)) return;
    csc_us += (*enc)->timings().csc;
    ++n;
  }
  const std::string label = std::to_string(w) + "x" + std::to_string(h) + " slices " +
                            std::to_string(slices) + " threads " +
                            std::to_string((*enc)->threads());
  state.SetLabel(label);
  state.counters["kbit_per_frame"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 / n);
  state.counters["csc_ms"] = benchmark::Counter(static_cast<double>(csc_us) / 1000 / n);
}
BENCHMARK(BM_Encode)
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 4})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 4})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// A keep-alive: the held picture encoded again, unchanged, after it was encoded once.
void BM_EncodeRepeat(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const Frames& fr = frames(w, h);
  auto enc = bench_encoder(state, fr, w, h, 4);
  if (!enc) return;
  std::uint64_t n = 0, bytes = 0;
  if (!encode_one(state, **enc, fr.at(0), n++, bytes)) return;
  bytes = 0;
  for (auto _ : state) {
    (*enc)->queue_for_test().queue_bits = 0;
    auto r = (*enc)->encode(static_cast<std::uint32_t>(n++), false,
                            [&](CodedSlice s) { bytes += s.data.size(); });
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " threads " +
                 std::to_string((*enc)->threads()));
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(n - 1));
}
BENCHMARK(BM_EncodeRepeat)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// The shaped-link test's scene: new grain (each channel within ±grain of mid-grey) over the
// top 70 % of the picture in every frame, the rest still. Encoded at 30 frames a second on a
// frame clock of its own (the queue rule drains by it), at a target; the counters say what the
// stream costs (Mbit/s), how many key frames the encoder made of its own accord and how many
// frames the queue rule skipped, per 30 frames. A target above what the scene can use gives
// its cost at the encoder's lowest quantiser.
std::uint64_t g_grain_clock_ns = 1'000'000'000;
std::uint64_t grain_clock() {
  return g_grain_clock_ns;
}

void BM_GrainCost(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto grain = static_cast<int>(state.range(2));
  const auto target = static_cast<std::uint32_t>(state.range(3)) * 1'000'000u;
  auto device = zv::capture::FrameDevice::create();
  // A few pictures of fresh grain, played in turn: consecutive ones share nothing.
  std::vector<zv::capture::TextureRef> pictures;
  std::uint32_t rng = 777;
  for (int k = 0; k < 8; ++k) {
    auto t = device->create_texture(w, h, PixelFormat::Bgra8).value();
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint8_t* row = t->data() + y * t->row_pitch();
      for (std::uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          rng = rng * 1664525u + 1013904223u;
          const int v = 128 - grain + static_cast<int>((rng >> 8) % (2u * grain + 1));
          row[x * 4 + c] = static_cast<std::uint8_t>(y < h * 7 / 10 ? v : 128);
        }
        row[x * 4 + 3] = 255;
      }
    }
    pictures.push_back(std::move(t));
  }
  EncoderConfig c;
  c.width = w;
  c.height = h;
  c.fps = kFps;
  c.bitrate_bps = target;
  c.slices = 4;
  auto enc = OpenH264Encoder::create(c, device, {.queue_clock_ns = &grain_clock});
  if (!enc) {
    state.SkipWithError(enc.error().message().c_str());
    return;
  }
  std::uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    g_grain_clock_ns += 1'000'000'000ull / kFps;
    if (!encode_one(state, **enc, pictures[n % pictures.size()], n, bytes)) return;
    ++n;
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " grain " + std::to_string(grain) +
                 " target " + std::to_string(target / 1'000'000) + " Mbit/s");
  const double per30 = 30.0 / static_cast<double>(n);
  state.counters["mbit_s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1e6 * per30);
  state.counters["own_keys_per_30"] =
      benchmark::Counter(static_cast<double>((*enc)->own_key_frames()) * per30);
  state.counters["skipped_per_30"] =
      benchmark::Counter(static_cast<double>((*enc)->frames_skipped()) * per30);
}
BENCHMARK(BM_GrainCost)
    ->ArgsProduct({{480}, {270}, {48, 56}, {5, 20}})
    ->Args({640, 360, 40, 20})
    ->Args({1280, 720, 16, 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(150);

double run_seconds(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ms per frame of ffmpeg's libx264 on `count` frames of the same played sequence (raw BGRA
// from a page-cached file); its start-up and first frame, measured with one frame, are taken
// off. Best of three.
double x264_ms_per_frame(std::uint32_t w, std::uint32_t h, std::uint32_t count) {
  if (std::system("ffmpeg -hide_banner -v error -h encoder=libx264 >/dev/null 2>&1") != 0)
    return -1;
  const fs::path dir = fs::temp_directory_path() / ("zv-bench-codec-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Frames& fr = frames(w, h);
  {
    std::ofstream os(dir / "frames.bgra", std::ios::binary);
    for (std::uint32_t n = 0; n < count; ++n) {
      const auto& t = fr.at(n);
      os.write(reinterpret_cast<const char*>(t->data()),
               static_cast<std::streamsize>(t->size_bytes()));
    }
  }
  auto cmd = [&](std::uint32_t frames) {
    return "ffmpeg -hide_banner -v error -nostdin -f rawvideo -pix_fmt bgra -s " +
           std::to_string(w) + "x" + std::to_string(h) + " -r " + std::to_string(kFps) + " -i '" +
           (dir / "frames.bgra").string() + "' -frames:v " + std::to_string(frames) +
           " -c:v libx264 -preset ultrafast -tune zerolatency -threads 1 -b:v " +
           std::to_string(kBitrate) + " -f null - >/dev/null 2>&1";
  };
  double best_all = 1e9, best_one = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double one = run_seconds(cmd(1));
    const double all = run_seconds(cmd(count));
    if (one < 0 || all < 0) break;
    best_one = std::min(best_one, one);
    best_all = std::min(best_all, all);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (best_all >= 1e9) return -1;
  return std::max(best_all - best_one, 1e-6) * 1000 / (count - 1);
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const double ms = r.GetAdjustedRealTime();  // in the benchmark's unit, milliseconds
      auto [it, fresh] = ms_per_frame.try_emplace(r.benchmark_name() + " " + r.report_label, ms);
      if (!fresh) it->second = std::min(it->second, ms);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms_per_frame;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n");
  for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{1920u, 1080u}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const double x264 = x264_ms_per_frame(w, h, 120);
    if (x264 <= 0) {
      std::printf("ffmpeg libx264: не найден, сравнение %s пропущено\n", size.c_str());
      continue;
    }
    std::printf("ffmpeg libx264 ultrafast zerolatency, 1 поток, %s: %.2f мс/кадр\n", size.c_str(),
                x264);
    for (const auto& [name, ms] : reporter.ms_per_frame) {
      if (name.find("BM_Encode") != 0 || name.find(" " + size + " ") == std::string::npos) continue;
      std::printf("  zv %s: %.2f мс/кадр (преобразование и кодирование), %.2fx времени libx264\n",
                  name.substr(name.find(size)).c_str(), ms, ms / x264);
    }
  }
  return 0;
}
