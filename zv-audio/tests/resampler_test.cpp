/*
 * Checks the conversion of interleaved stereo floats from a device's rate to 48 kHz. Tests build a
 * resampler for one rate, push samples through it and compare what comes out with its own reported
 * chunk size, ratio and delay. The resampler carries unfinished input from one call to the next,
 * so a test that starts a new signal on a used one must call reset first. Frame counts are half of
 * the sample counts throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "zv/audio/resampler.hpp"
#include "zv/testing/tone.hpp"

namespace zv::audio {
namespace {

using testing::channel;
using testing::tone;

StereoResampler make(std::uint32_t rate) {
  auto r = StereoResampler::create(rate);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Returns only what this call produced; input short of a chunk stays in `r` for the next call.
std::vector<float> run(StereoResampler& r, const std::vector<float>& in) {
  std::vector<float> out;
  EXPECT_TRUE(r.resample_stereo(in, out).has_value());
  return out;
}

TEST(StereoResampler, ParametersFollowTheDeviceRate) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t chunk;
    double ratio;
    float cutoff;
    std::uint32_t delay;
  };
  // Chunks are a thousandth of the rate, but at least 1 frame (500 Hz). The delay is 64 times the
  // ratio, cut to a whole frame: 69.66 gives 69 at 44100. Below a ratio of 1 the cutoff shrinks
  // with it, so 96000 has half the usual value.
  const Case cases[] = {
      {44100, 44, 48000.0 / 44100.0, 0.8947277f, 69},
      {96000, 96, 0.5, 0.44736385f, 32},
      {500, 1, 96.0, 0.8947277f, 6144},
      {32000, 32, 1.5, 0.8947277f, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto r = make(c.rate);
    EXPECT_FALSE(r.pass_through());
    EXPECT_EQ(r.chunk_frames(), c.chunk);
    EXPECT_DOUBLE_EQ(r.ratio(), c.ratio);
    EXPECT_EQ(r.cutoff(), c.cutoff);
    EXPECT_EQ(r.output_delay(), c.delay);
  }
  auto zero = StereoResampler::create(0);
  // ASSERT ends the test here, since error() may only be read when there is no value.
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "ресемплер: частота устройства 0");
}

TEST(StereoResampler, PassesThrough48kBitForBitAndDropsAHalfFrame) {
  auto r = make(48000);
  EXPECT_TRUE(r.pass_through());
  EXPECT_EQ(r.output_delay(), 0u);
  std::vector<float> in = tone(1234.5, 48000, 480, {0.3, -0.7});
  in.push_back(0.125f);
  std::vector<float> out = run(r, in);
  in.pop_back();
  EXPECT_EQ(out, in);
  EXPECT_EQ(r.pending_samples(), 0u);
}

TEST(StereoResampler, WaitsForWholeChunksAndGivesRateTimesInput) {
  for (std::uint32_t rate : {44100u, 96000u, 22050u, 8000u}) {
    SCOPED_TRACE(rate);
    auto r = make(rate);
    const std::size_t chunk = r.chunk_frames();
    // Short of a chunk: nothing yet.
    EXPECT_TRUE(run(r, std::vector<float>(2 * (chunk - 1), 0.1f)).empty());
    EXPECT_EQ(r.pending_samples(), 2 * (chunk - 1));
    r.reset();
    EXPECT_EQ(r.pending_samples(), 0u);
    // One second of input in uneven pieces.
    std::size_t produced = 0;
    std::size_t fed = 0;
    // Pieces run 1, 8, 57, 400, 807 and so on, staying within 1 to 997, so the loop always
    // advances.
    for (std::size_t piece = 1; fed < rate; piece = piece * 7 % 997 + 1) {
      const std::size_t n = std::min<std::size_t>(piece, rate - fed);
      produced += run(r, std::vector<float>(2 * n, 0.0f)).size() / 2;
      fed += n;
    }
    // Only consumed frames count: at 44100, chunks of 44 take 44088 frames and leave 12, so about
    // 47987 are expected.
    const double expected = static_cast<double>(fed - r.pending_samples() / 2) * r.ratio();
    EXPECT_NEAR(static_cast<double>(produced), expected, 2.0);
  }
}

TEST(StereoResampler, ImpulsePeaksAtTheOutputDelay) {
  for (std::uint32_t rate : {44100u, 96000u, 32000u, 16000u, 88200u}) {
    SCOPED_TRACE(rate);
    auto r = make(rate);
    std::vector<float> in(2 * static_cast<std::size_t>(rate) / 10, 0.0f);
    in[0] = 1.0f;   // left
    // The opposite sign makes swapped or mixed channels show up.
    in[1] = -1.0f;  // right
    const auto out = run(r, in);
    const auto left = channel(out, 2, 0);
    const auto right = channel(out, 2, 1);
    const auto peak = std::max_element(left.begin(), left.end()) - left.begin();
    const auto trough = std::min_element(right.begin(), right.end()) - right.begin();
    EXPECT_NEAR(static_cast<double>(peak), r.output_delay(), 1.0);
    EXPECT_EQ(peak, trough);
  }
}

TEST(StereoResampler, KeepsInBandTonesAtUnitGainAndStopsAboveTheCutoff) {
  struct Case {
    std::uint32_t rate;
    double freq;
    double min_gain_db, max_gain_db;
  };
  // 0.086 dB is about 1 % of amplitude. The last two tones lie above 24 kHz, half the output rate,
  // and would fold back to 18 and 8 kHz if not filtered out.
  const Case cases[] = {
      {44100, 100, -0.086, 0.086},   {44100, 1000, -0.086, 0.086}, {44100, 10000, -0.086, 0.086},
      {44100, 16000, -0.086, 0.086}, {96000, 1000, -0.086, 0.086}, {96000, 15000, -0.086, 0.086},
      {32000, 12000, -0.086, 0.086}, {96000, 30000, -400, -60},    {192000, 40000, -400, -60},
  };
  for (const Case& c : cases) {
    // The leading :: picks GoogleTest's namespace over the nearer `testing`.
    SCOPED_TRACE(::testing::PrintToString(c.rate) + " Hz input, tone " +
                 ::testing::PrintToString(c.freq));
    auto r = make(c.rate);
    const auto in = tone(c.freq, c.rate, c.rate / 2, {0.5, 0.5});
    const auto out = run(r, in);
    // Past the start-up of the filter, before its end.
    const std::size_t from = 4 * r.output_delay() + 480, to = out.size() / 2 - 2 * r.output_delay();
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const double gain_db =
          testing::sine_level_db(channel(out, 2, ch, from, to)) - 20 * std::log10(0.5);
      EXPECT_GE(gain_db, c.min_gain_db) << "channel " << ch;
      EXPECT_LE(gain_db, c.max_gain_db) << "channel " << ch;
    }
  }
}

TEST(StereoResampler, SameOutputHoweverTheInputIsCutAndAfterReset) {
  for (std::uint32_t rate : {44100u, 96000u, 11025u}) {
    SCOPED_TRACE(rate);
    auto r = make(rate);
    const auto in = tone(997, rate, rate / 5, {0.4, -0.6});
    const auto whole = run(r, in);
    r.reset();
    std::vector<float> pieces;
    std::size_t at = 0;
    // `piece` counts frames and `n` samples, so no cut splits a left and right pair. Each call
    // must append to `pieces` for the exact comparison to hold.
    for (std::size_t piece = 3; at < in.size(); piece = piece * 5 % 301 + 1) {
      const std::size_t n = std::min(2 * piece, in.size() - at);
      ASSERT_TRUE(r.resample_stereo(std::span(in).subspan(at, n), pieces).has_value());
      at += n;
    }
    EXPECT_EQ(pieces, whole);
    r.reset();
    EXPECT_EQ(run(r, in), whole);
  }
}

}  // namespace
}  // namespace zv::audio
