// The AVC444 packing of one desktop frame (portable and AVX2 kernels) at 1080p and at
// 1366 x 767, and in the same run libswscale's BGRA -> yuv444p conversion of the same frame
// (BT.709, limited range, one thread) as the figure the packing is held against: both read
// every pixel once and write three bytes per pixel.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <vector>

#include "zv/codec/avc444.hpp"
#include "zv/testing/desktop_picture.hpp"

using namespace zv::codec;

namespace {

void BM_Avc444Pack(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto path = static_cast<CscPath>(state.range(2));
  if (!csc_path_supported(path)) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const auto px = zv::testing::desktop_picture(w, h, 3);
  const auto [sw, sh] = avc444_surface_size(w, h).value();
  std::vector<std::uint8_t> main(std::size_t{sw} * sh * 3 / 2), aux(main.size());
  const Nv12Planes m{main.data(), sw, main.data() + std::size_t{sw} * sh, sw};
  const Nv12Planes a{aux.data(), sw, aux.data() + std::size_t{sw} * sh, sw};
  const BgraImage src{px.data(), std::size_t{w} * 4, w, h};
  for (auto _ : state) {
    avc444_pack(src, sw, sh, m, a, path);
    benchmark::DoNotOptimize(main.data());
    benchmark::DoNotOptimize(aux.data());
  }
  state.SetLabel(std::string(name_of(path)));
}

void BM_SwscaleBgraTo444(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  const auto px = zv::testing::desktop_picture(w, h, 3);
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV444P, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext refused");
    return;
  }
  // BT.709 limited range on the output, as the packing converts.
  const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
  std::vector<std::uint8_t> out(std::size_t(w) * h * 3);
  const std::uint8_t* src[] = {px.data(), nullptr, nullptr, nullptr};
  const int src_stride[] = {w * 4, 0, 0, 0};
  std::uint8_t* dst[] = {out.data(), out.data() + std::size_t(w) * h,
                         out.data() + 2 * std::size_t(w) * h, nullptr};
  const int dst_stride[] = {w, w, w, 0};
  for (auto _ : state) {
    sws_scale(ctx, src, src_stride, 0, h, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(ctx);
}

}  // namespace

BENCHMARK(BM_Avc444Pack)
    ->Args({1920, 1080, static_cast<int>(CscPath::Portable)})
    ->Args({1920, 1080, static_cast<int>(CscPath::Avx2)})
    ->Args({1366, 767, static_cast<int>(CscPath::Portable)})
    ->Args({1366, 767, static_cast<int>(CscPath::Avx2)})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwscaleBgraTo444)->Args({1920, 1080})->Args({1366, 767})->Unit(benchmark::kMillisecond);
