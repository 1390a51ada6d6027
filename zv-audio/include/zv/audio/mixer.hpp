#pragma once
// Mixing of N interleaved channels down to stereo.
#include <cstdint>
#include <span>
#include <vector>

namespace zv::audio {

// sqrt(1/2) in single precision (bits 0x3F3504F3).
inline constexpr float kMinus3dB = 0.70710677f;

class StereoMixer {
 public:
  struct Row {
    float to_left = 0.0f;
    float to_right = 0.0f;
    bool operator==(const Row&) const = default;
  };

  // Rows from the speaker positions of `mask` (ascending bits, one per channel), or channels 0
  // and 1 to left and right when the mask is 0; 0 channels count as mono. The output is
  // scaled so that the louder side's gains add up to at most 1.
  StereoMixer(std::uint16_t channels, std::uint32_t channel_mask);

  // Appends interleaved stereo for every whole input frame; a trailing partial frame is
  // dropped.
  void mix_to_stereo(std::span<const float> input, std::vector<float>& output) const;

  const std::vector<Row>& rows() const { return rows_; }
  float scale() const { return scale_; }

 private:
  std::vector<Row> rows_;
  float scale_ = 1.0f;
};

inline StereoMixer new_stereo_mixer(std::uint16_t channels, std::uint32_t channel_mask) {
  return StereoMixer(channels, channel_mask);
}

}  // namespace zv::audio
