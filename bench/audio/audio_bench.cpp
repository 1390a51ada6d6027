// Resampling one second of 44.1 kHz stereo to 48 kHz, fed as the capture delivers it (10 ms
// blocks), by our resampler, libspeexdsp at quality 7 and libsoxr at its default quality; and
// encoding one 10 ms Opus frame at 128 kbit/s. Each reports the allocations it made per block
// or frame once warmed up (`allocs`), which must stay 0 for ours.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "zv/audio/opus_encoder.hpp"
#include "zv/audio/resampler.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kBlockFrames = 441;  // 10 ms

std::vector<float> second_of_music() {
  std::vector<float> v(2 * kRate);
  for (std::size_t i = 0; i < kRate; ++i) {
    const double t = static_cast<double>(i) / kRate;
    v[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * 3520 * t));
    v[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t) +
                                      0.1 * std::sin(2 * std::numbers::pi * 9000 * t));
  }
  return v;
}

// Counts the allocations of `body` on this thread.
template <class F>
std::size_t counted(F&& body) {
  zv::testing::g_allocations = 0;
  zv::testing::g_counting = true;
  body();
  zv::testing::g_counting = false;
  return zv::testing::g_allocations;
}

// Runs `one_second` (which resamples the second of input in 10 ms blocks and answers the frames
// it produced) once to warm up, then once per iteration, and reports its allocations per block.
template <class F>
void measure_second(benchmark::State& state, F&& one_second) {
  std::size_t frames = one_second();
  std::size_t allocs = 0;
  for (auto _ : state) {
    allocs += counted([&] { frames = one_second(); });
    benchmark::DoNotOptimize(frames);
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * 100);
  state.counters["out_frames"] = static_cast<double>(frames);
}

void BM_Resample44kTo48k_Ours(benchmark::State& state) {
  const auto input = second_of_music();
  auto r = zv::audio::StereoResampler::create(kRate);
  std::vector<float> out;
  out.reserve(2 * 48000 + 4096);
  measure_second(state, [&] {
    out.clear();
    for (std::size_t at = 0; at < input.size(); at += 2 * kBlockFrames)
      (void)r->resample_stereo(std::span(input).subspan(at, 2 * kBlockFrames), out);
    return out.size() / 2;
  });
}
BENCHMARK(BM_Resample44kTo48k_Ours)->Unit(benchmark::kMicrosecond);

void BM_Resample44kTo48k_SpeexQ7(benchmark::State& state) {
  const auto input = second_of_music();
  int err = 0;
  SpeexResamplerState* s = speex_resampler_init(2, kRate, 48000, 7, &err);
  speex_resampler_skip_zeros(s);
  std::vector<float> out(2 * 48000 + 4096);
  measure_second(state, [&] {
    std::size_t produced = 0;
    for (std::size_t at = 0; at < input.size(); at += 2 * kBlockFrames) {
      spx_uint32_t in_len = kBlockFrames;
      spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size() / 2 - produced);
      speex_resampler_process_interleaved_float(s, input.data() + at, &in_len,
                                                out.data() + 2 * produced, &out_len);
      produced += out_len;
    }
    return produced;
  });
  speex_resampler_destroy(s);
}
BENCHMARK(BM_Resample44kTo48k_SpeexQ7)->Unit(benchmark::kMicrosecond);

void BM_Resample44kTo48k_Soxr(benchmark::State& state) {
  const auto input = second_of_music();
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(kRate, 48000, 2, &err, &io, nullptr, nullptr);
  std::vector<float> out(2 * 48000 + 4096);
  measure_second(state, [&] {
    std::size_t produced = 0;
    for (std::size_t at = 0; at < input.size(); at += 2 * kBlockFrames) {
      std::size_t used = 0, done = 0;
      soxr_process(s, input.data() + at, kBlockFrames, &used, out.data() + 2 * produced,
                   out.size() / 2 - produced, &done);
      produced += done;
    }
    return produced;
  });
  soxr_delete(s);
}
BENCHMARK(BM_Resample44kTo48k_Soxr)->Unit(benchmark::kMicrosecond);

void BM_OpusEncode10ms128k(benchmark::State& state) {
  auto encoder = zv::audio::OpusFrameEncoder::create({10, 128000, true});
  std::vector<float> music(2 * 48000);
  for (std::size_t i = 0; i < 48000; ++i) {
    const double t = static_cast<double>(i) / 48000;
    music[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
    music[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 1760 * t));
  }
  std::vector<std::uint8_t> packet(zv::audio::kMaxOpusPacket);
  std::size_t at = 0, bytes = 0, frames = 0, allocs = 0;
  for (auto _ : state) {
    allocs += counted([&] {
      auto n = encoder->encode_frame(std::span(music).subspan(at, 960), packet);
      bytes += n.value_or(0);
    });
    at = (at + 960) % music.size();
    ++frames;
  }
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / static_cast<double>(frames);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_OpusEncode10ms128k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
