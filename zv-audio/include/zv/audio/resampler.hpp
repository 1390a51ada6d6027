#pragma once
// Conversion of interleaved stereo from the device's rate to 48 000 Hz.
//
// At 48 kHz the samples pass through unchanged. At any other rate an asynchronous windowed-sinc
// resampler with a fixed ratio runs on input chunks of max(1, rate / 1000) frames: 128 taps (the
// input points behind one output point), a table of the kernel oversampled 128 times and read
// with cubic interpolation, a squared 4-term Blackman-Harris window, and a cutoff of 0.8947277
// of the input's Nyquist frequency (times the ratio when the rate falls).
//
// An output frame is centred 64 input frames behind the newest input it reads, so the output
// lags the input by `output_delay()` = ⌊128 × ratio × 0.5⌋ output frames (exactly 64 × ratio,
// truncated): the pipeline stamps its frames with that delay.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zv/audio/error.hpp"

namespace zv::audio {

inline constexpr std::uint32_t kOutputRate = 48000;

class StereoResampler {
 public:
  static constexpr int kTaps = 128;
  static constexpr int kOversampling = 128;
  static constexpr float kCutoff = 0.8947277f;

  // Rate 0 gives Resampler "частота устройства 0".
  static std::expected<StereoResampler, AudioError> create(std::uint32_t device_rate);

  // Appends the input (interleaved stereo at the device rate; a trailing half frame is dropped)
  // converted to 48 kHz. Input short of a chunk waits for the next call.
  std::expected<void, AudioError> resample_stereo(std::span<const float> input,
                                                  std::vector<float>& output);

  // Back to the state after construction: no pending input, zero history.
  void reset();

  bool pass_through() const { return input_rate_ == kOutputRate; }
  std::uint32_t input_rate() const { return input_rate_; }
  double ratio() const { return ratio_; }
  std::uint32_t chunk_frames() const { return chunk_; }
  float cutoff() const { return cutoff_; }
  // f32 values (two per frame) waiting for a whole chunk; 0 for the pass-through.
  std::size_t pending_samples() const { return pending_.size(); }
  // The output's lag behind the input in output frames; 0 for the pass-through.
  std::uint32_t output_delay() const;

 private:
  StereoResampler() = default;
  void build();
  void process_chunk(const float* interleaved, std::vector<float>& output);
  const float* coefficients(std::uint64_t phase);

  std::uint32_t input_rate_ = kOutputRate;
  double ratio_ = 1.0;
  std::uint32_t chunk_ = 0;
  float cutoff_ = kCutoff;
  // One output frame advances the input position by step_num / step_den frames.
  std::uint64_t step_num_ = 1, step_den_ = 1;

  std::vector<float> pending_;  // interleaved input short of a chunk
  std::vector<float> table_;    // the windowed kernel at x = m / kOversampling, m ≥ -1
  // Coefficient sets per phase when the ratio has few phases (memoised), else one scratch set.
  std::vector<float> phases_;
  std::vector<float> scratch_;
  // Per channel: history and the current chunk; `index_` is the position of the current output
  // frame's centre tap, `phase_` its fraction in units of 1 / step_den_.
  std::vector<float> left_, right_;
  std::size_t filled_ = 0;
  std::size_t index_ = 0;
  std::uint64_t phase_ = 0;
  std::uint64_t skip_ = 0;  // input frames to pass over before the next stored one
};

inline std::expected<StereoResampler, AudioError> new_stereo_resampler(std::uint32_t device_rate) {
  return StereoResampler::create(device_rate);
}

}  // namespace zv::audio
