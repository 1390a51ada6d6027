// The NVENC stage against its back end on the same frames and the same emulated runtime: each
// round encodes one frame through `NvencStage::encode` (pool token, planning, long-term
// references, result) and the same picture through `nvenc_encode_frame` on an encoder of its
// own, timed apart and alternated, so that the machine's drift falls on both. The ratio of the
// two is the stage's own share; the target is at most 1.05.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "agent/nvenc_stage.hpp"
#include "zv/capture/texture_pool.hpp"
#include "zv/codec/gpu_csc.hpp"
#include "zv/testing/desktop_picture.hpp"

namespace {

using namespace zv;
using host::agent::SliceList;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPictures = 8;

host::agent::StageParams stage_params(std::uint32_t w, std::uint32_t h) {
  host::agent::StageParams p;
  p.width = w;
  p.height = h;
  p.fps = 60;
  p.bitrate_bps = 8'000'000;
  p.slices = 4;
  p.codec = codec::VideoCodec::Hevc;
  p.ltr_slots = 2;
  p.intra_refresh.reset();
  return p;
}

void BM_NvencStageAgainstBackend(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto device = capture::FrameDevice::create();
  auto pool = std::make_shared<capture::TexturePool>();
  auto made = host::agent::create_nvenc_stage({device, pool}, stage_params(w, h),
                                              host::agent::NvencTuning{});
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  auto& stage = **made;
  auto backend = codec::nvenc_encoder_new(host::agent::encoder_config(stage_params(w, h)),
                                          std::nullopt, codec::NvencTuning{});
  if (!backend) {
    state.SkipWithError(backend.error().message().c_str());
    return;
  }
  backend->set_frame_device(device);
  std::vector<std::vector<std::uint8_t>> pictures;
  std::vector<codec::TextureRef> textures;
  for (std::uint32_t i = 0; i < kPictures; ++i) {
    pictures.push_back(testing::desktop_picture(w, h, i + 1));
    textures.push_back(codec::create_bgra_texture(*device, w, h, pictures.back()).value());
  }
  const capture::TextureDesc desc{w, h, capture::PixelFormat::Bgra8};
  SliceList out;
  std::vector<codec::CodedSlice> direct;
  direct.reserve(64);
  const codec::SliceSink sink = [&](codec::CodedSlice s) { direct.push_back(std::move(s)); };
  double stage_ns = 0, backend_ns = 0;
  std::uint32_t frame = 0;
  for (auto _ : state) {
    const std::uint32_t n = frame % kPictures;
    ++frame;
    // The capture's copy into the pool is not the stage's work: done before the clock starts.
    const std::uint64_t token =
        pool->store(
                desc,
                [&](std::uint32_t, const capture::TextureDesc& d) {
                  return device->create_texture(d.width, d.height, d.format);
                },
                [&](std::uint32_t, capture::FrameTexture& t,
                    bool) -> std::expected<void, capture::CaptureError> {
                  auto lock = capture::lock_device(*device);
                  testing::draw_desktop(t.data(), t.row_pitch(), w, h, n + 1);
                  return {};
                })
            .value();
    capture::FrameEvent f;
    f.backing = capture::TextureBacking::opaque(token);
    f.width = w;
    f.height = h;
    f.sequence = frame;
    f.full_damage = true;
    out.clear();
    auto t0 = Clock::now();
    auto r = stage.encode(f, frame, false, out);
    auto t1 = Clock::now();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    direct.clear();
    const capture::TextureBacking backing = capture::TextureBacking::texture(textures[n]);
    const codec::EncodeRequest request{.frame = {&backing, capture::PixelFormat::Bgra8, frame}};
    auto t2 = Clock::now();
    auto d = codec::nvenc_encode_frame(*backend, request, sink);
    auto t3 = Clock::now();
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    stage_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    backend_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  state.counters["stage_ms"] = benchmark::Counter(stage_ns / 1e6 / frame);
  state.counters["backend_ms"] = benchmark::Counter(backend_ns / 1e6 / frame);
  state.counters["ratio"] = benchmark::Counter(stage_ns / backend_ns);
}
BENCHMARK(BM_NvencStageAgainstBackend)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  // The emulated runtime is found through the real loader, which reads the library path when
  // the program starts: the program starts itself again with the runtime's folder on it.
  const std::string folder = std::string(ZV_EMU_RUNTIMES_DIR) + "/nvenc";
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (path == nullptr || std::string(path).find(folder) == std::string::npos) {
    const std::string value = path != nullptr && *path != '\0' ? folder + ":" + path : folder;
    ::setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
