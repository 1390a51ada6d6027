/*
 * Folds interleaved samples of any channel count down to stereo. The constructor derives one
 * left/right gain row per channel plus a common scale, and mix_to_stereo applies them frame by
 * frame, appending to the caller's buffer. The mix is const and changes no mixer state.
 */
#include "zv/audio/mixer.hpp"

#include <algorithm>
#include <bit>

namespace zv::audio {
namespace {

StereoMixer::Row row_of_bit(int bit) {
  switch (bit) {
    case 0:  // front left
    case 6:  // front left of centre
      return {1.0f, 0.0f};
    case 1:  // front right
    case 7:  // front right of centre
      return {0.0f, 1.0f};
    case 2:  // front centre
    case 8:  // back centre
      return {kMinus3dB, kMinus3dB};
    case 4:  // back left
    case 9:  // side left
      return {kMinus3dB, 0.0f};
    case 5:   // back right
    case 10:  // side right
      return {0.0f, kMinus3dB};
    default:  // low frequency, top speakers and the rest
      return {0.0f, 0.0f};
  }
}

}  // namespace

StereoMixer::StereoMixer(std::uint16_t channels, std::uint32_t mask) {
  const std::uint32_t n = channels == 0 ? 1 : channels;
  rows_.reserve(n);
  if (n == 1) {
    rows_.push_back({1.0f, 1.0f});
  } else if (n == 2) {
    rows_.push_back({1.0f, 0.0f});
    rows_.push_back({0.0f, 1.0f});
  } else if (mask != 0) {
    std::uint32_t left = mask;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (left == 0) {
        rows_.push_back({0.0f, 0.0f});  // more channels than mask bits
        continue;
      }
      // Channels follow the mask's set bits from lowest to highest. Mask 0x33 has bits 0, 1, 4 and
      // 5, so channel 2 takes bit 4, back left.
      const int bit = std::countr_zero(left);
      left &= left - 1;
      rows_.push_back(row_of_bit(bit));
    }
  } else {
    rows_.push_back({1.0f, 0.0f});
    rows_.push_back({0.0f, 1.0f});
    rows_.resize(n, Row{});
  }
  float l = 0.0f, r = 0.0f;
  for (const Row& row : rows_) l += row.to_left, r += row.to_right;
  // Dividing by the larger column sum keeps full-scale input within ±1. The floor of 1 prevents
  // amplification, and division by zero when every row is silent.
  scale_ = 1.0f / std::max({l, r, 1.0f});
}

void StereoMixer::mix_to_stereo(std::span<const float> input, std::vector<float>& output) const {
  if (rows_.size() == 2) {
    // Clearing the lowest bit drops half a frame: 7 values copy as 6.
    output.insert(output.end(), input.begin(), input.begin() + (input.size() & ~std::size_t{1}));
    return;
  }
  const std::size_t width = rows_.size();
  const std::size_t frames = input.size() / width;
  const std::size_t at = output.size();
  output.resize(at + frames * 2);
  float* out = output.data() + at;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* s = input.data() + f * width;
    float l = 0.0f, r = 0.0f;
    for (std::size_t i = 0; i < width; ++i) {
      l += s[i] * rows_[i].to_left;
      r += s[i] * rows_[i].to_right;
    }
    out[2 * f] = l * scale_;
    out[2 * f + 1] = r * scale_;
  }
}

}  // namespace zv::audio
