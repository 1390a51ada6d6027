#include "zv/audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

namespace zv::audio {
namespace {

constexpr int kHalf = StereoResampler::kTaps / 2;
// Ratios with at most this many distinct phases keep every phase's coefficients (44.1 kHz has
// 160); others interpolate the table for each output frame.
constexpr std::uint64_t kMaxMemoisedPhases = 1024;

// The 4-term Blackman-Harris window over the kernel's span, squared; x in [-64, 64].
double window_squared(double x) {
  const double z = (x + kHalf) / StereoResampler::kTaps;
  const double w = 0.35875 - 0.48829 * std::cos(2.0 * std::numbers::pi * z) +
                   0.14128 * std::cos(4.0 * std::numbers::pi * z) -
                   0.01168 * std::cos(6.0 * std::numbers::pi * z);
  return w * w;
}

double kernel(double x, double cutoff) {
  if (std::abs(x) >= kHalf) return 0.0;
  const double a = std::numbers::pi * cutoff * x;
  const double sinc = x == 0.0 ? 1.0 : std::sin(a) / a;
  return cutoff * sinc * window_squared(x);
}

}  // namespace

std::expected<StereoResampler, AudioError> StereoResampler::create(std::uint32_t device_rate) {
  if (device_rate == 0) return std::unexpected(AudioError::resampler("частота устройства 0"));
  StereoResampler r;
  r.input_rate_ = device_rate;
  if (device_rate != kOutputRate) r.build();
  return r;
}

void StereoResampler::build() {
  ratio_ = static_cast<double>(kOutputRate) / static_cast<double>(input_rate_);
  chunk_ = std::max<std::uint32_t>(1, input_rate_ / 1000);
  cutoff_ = ratio_ >= 1.0 ? kCutoff : static_cast<float>(kCutoff * ratio_);
  const std::uint64_t g = std::gcd<std::uint64_t>(input_rate_, kOutputRate);
  step_num_ = input_rate_ / g;
  step_den_ = kOutputRate / g;

  // table_[m + 1] = kernel(m / kOversampling) for m = -1 .. kHalf·kOversampling + 2.
  const int points = kHalf * kOversampling + 4;
  table_.resize(static_cast<std::size_t>(points));
  for (int i = 0; i < points; ++i)
    table_[static_cast<std::size_t>(i)] =
        static_cast<float>(kernel(static_cast<double>(i - 1) / kOversampling, cutoff_));

  scratch_.assign(kTaps, 0.0f);
  phases_.clear();
  if (step_den_ <= kMaxMemoisedPhases) {
    std::vector<float> phases(static_cast<std::size_t>(step_den_) * kTaps);
    for (std::uint64_t p = 0; p < step_den_; ++p) {
      const float* c = coefficients(p);
      std::copy(c, c + kTaps, phases.begin() + static_cast<std::ptrdiff_t>(p * kTaps));
    }
    phases_ = std::move(phases);
  }
  pending_.reserve(2 * static_cast<std::size_t>(chunk_) + 2);
  left_.assign(kTaps + chunk_ + 8, 0.0f);
  right_.assign(kTaps + chunk_ + 8, 0.0f);
  reset();
}

// The coefficients of the taps -63 .. 64 around the centre for a centre `phase / step_den_`
// frames past its tap: the table read with 4-point (cubic) Lagrange interpolation.
const float* StereoResampler::coefficients(std::uint64_t phase) {
  if (!phases_.empty()) return phases_.data() + phase * kTaps;
  const double frac = static_cast<double>(phase) / static_cast<double>(step_den_);
  for (int j = -kHalf + 1; j <= kHalf; ++j) {
    const double u = std::abs(static_cast<double>(j) - frac) * kOversampling;
    const auto m = static_cast<std::size_t>(u);
    const double t = u - static_cast<double>(m);
    // table_[m + 1] holds the point m; the four points are m - 1 .. m + 2.
    const float* y = table_.data() + m;
    const double cm1 = -t * (t - 1.0) * (t - 2.0) / 6.0;
    const double c0 = (t + 1.0) * (t - 1.0) * (t - 2.0) / 2.0;
    const double c1 = -(t + 1.0) * t * (t - 2.0) / 2.0;
    const double c2 = (t + 1.0) * t * (t - 1.0) / 6.0;
    scratch_[static_cast<std::size_t>(j + kHalf - 1)] =
        static_cast<float>(cm1 * y[0] + c0 * y[1] + c1 * y[2] + c2 * y[3]);
  }
  return scratch_.data();
}

void StereoResampler::reset() {
  pending_.clear();
  if (pass_through()) return;
  std::fill(left_.begin(), left_.end(), 0.0f);
  std::fill(right_.begin(), right_.end(), 0.0f);
  // The history holds kTaps frames of silence before the first input; the first output frame
  // is centred kHalf frames before the first input.
  filled_ = kTaps;
  index_ = kTaps - kHalf;
  phase_ = 0;
  skip_ = 0;
}

std::uint32_t StereoResampler::output_delay() const {
  if (pass_through()) return 0;
  return static_cast<std::uint32_t>(static_cast<double>(kTaps) * ratio_ * 0.5);
}

std::expected<void, AudioError> StereoResampler::resample_stereo(std::span<const float> input,
                                                                 std::vector<float>& output) {
  input = input.first(input.size() & ~std::size_t{1});
  if (pass_through()) {
    output.insert(output.end(), input.begin(), input.end());
    return {};
  }
  const std::size_t chunk_values = 2 * static_cast<std::size_t>(chunk_);
  // Finish the chunk begun by an earlier call, then take whole chunks straight from the
  // input, and keep the rest.
  if (!pending_.empty()) {
    const std::size_t take = std::min(chunk_values - pending_.size(), input.size());
    pending_.insert(pending_.end(), input.begin(),
                    input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (pending_.size() < chunk_values) return {};
    process_chunk(pending_.data(), output);
    pending_.clear();
  }
  while (input.size() >= chunk_values) {
    process_chunk(input.data(), output);
    input = input.subspan(chunk_values);
  }
  pending_.insert(pending_.end(), input.begin(), input.end());
  return {};
}

void StereoResampler::process_chunk(const float* in, std::vector<float>& output) {
  // Frames that a ratio far below 1 steps over entirely are never stored.
  const std::uint32_t skipped = static_cast<std::uint32_t>(std::min<std::uint64_t>(skip_, chunk_));
  skip_ -= skipped;
  for (std::uint32_t f = skipped; f < chunk_; ++f) {
    left_[filled_ + f - skipped] = in[2 * f];
    right_[filled_ + f - skipped] = in[2 * f + 1];
  }
  filled_ += chunk_ - skipped;
  while (index_ + kHalf < filled_) {
    const float* c = coefficients(phase_);
    const float* l = left_.data() + index_ - (kHalf - 1);
    const float* r = right_.data() + index_ - (kHalf - 1);
    float al[8] = {}, ar[8] = {};
    for (int k = 0; k < kTaps; k += 8) {
      for (int lane = 0; lane < 8; ++lane) {
        al[lane] += l[k + lane] * c[k + lane];
        ar[lane] += r[k + lane] * c[k + lane];
      }
    }
    const float sl = ((al[0] + al[4]) + (al[1] + al[5])) + ((al[2] + al[6]) + (al[3] + al[7]));
    const float sr = ((ar[0] + ar[4]) + (ar[1] + ar[5])) + ((ar[2] + ar[6]) + (ar[3] + ar[7]));
    output.push_back(sl);
    output.push_back(sr);
    phase_ += step_num_;
    index_ += static_cast<std::size_t>(phase_ / step_den_);
    phase_ %= step_den_;
  }
  // Drop the frames no later output reads (those before its first tap).
  const std::size_t first_tap = index_ - (kHalf - 1);
  const std::size_t drop = std::min(first_tap, filled_);
  skip_ += first_tap - drop;
  std::memmove(left_.data(), left_.data() + drop, (filled_ - drop) * sizeof(float));
  std::memmove(right_.data(), right_.data() + drop, (filled_ - drop) * sizeof(float));
  filled_ -= drop;
  // The first tap now sits at the start of the history.
  index_ = kHalf - 1;
}

}  // namespace zv::audio
