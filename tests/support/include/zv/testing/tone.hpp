#pragma once
// Test tones and their measurement: frequency from interpolated zero crossings, level as the
// peak of a sine with the same RMS, in dB below full scale.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace zv::audio::testing {

// Interleaved `channels` channels; `amplitudes[c]` on channel c (0 for silence).
inline std::vector<float> tone(double freq, double rate, std::size_t frames,
                               std::vector<double> amplitudes, double phase = 0.0) {
  const std::size_t ch = amplitudes.size();
  std::vector<float> out(frames * ch);
  for (std::size_t f = 0; f < frames; ++f) {
    const double s =
        std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(f) / rate + phase);
    for (std::size_t c = 0; c < ch; ++c) out[f * ch + c] = static_cast<float>(amplitudes[c] * s);
  }
  return out;
}

// Channel `c` of interleaved samples, frames [from, to).
inline std::vector<float> channel(const std::vector<float>& in, std::size_t channels, std::size_t c,
                                  std::size_t from = 0, std::size_t to = SIZE_MAX) {
  std::vector<float> out;
  for (std::size_t f = from; f < in.size() / channels && f < to; ++f)
    out.push_back(in[f * channels + c]);
  return out;
}

// Frequency in Hz from the first to the last rising zero crossing.
inline double frequency(const std::vector<float>& x, double rate) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) * rate / (last - first);
}

inline double rms(const std::vector<float>& x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// The level of a sine of that RMS: 20·log10(rms·√2).
inline double sine_level_db(const std::vector<float>& x) {
  return 20.0 * std::log10(rms(x) * std::numbers::sqrt2 + 1e-30);
}

inline double db_to_amplitude(double db) {
  return std::pow(10.0, db / 20.0);
}

}  // namespace zv::audio::testing
