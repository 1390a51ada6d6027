#pragma once
// The output device's sample format as the capture reads it, and the conversion of its
// samples to interleaved 32-bit float.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zv/audio/error.hpp"
#include "zv/platform/audio_loopback.hpp"

namespace zv::audio {

enum class SampleFormat : std::uint8_t { F32 = 0, I16 = 1, I24 = 2, I32 = 3 };

// "F32", "I16", "I24", "I32".
std::string_view sample_format_name(SampleFormat f);

struct MixFormat {
  std::uint32_t block_align = 0;  // bytes per frame (all channels of one instant)
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_mask = 0;  // speaker-position bits; 0 when not extensible
  std::uint16_t channels = 0;
  SampleFormat sample = SampleFormat::F32;
  bool operator==(const MixFormat&) const = default;
};

// Reads the device's format record. Refused formats give FormatUnsupported with
// "тег {}, подтег {}, {} бит" (unknown tag or sample width) or "{} Гц, {} каналов, блок {}"
// (no channels, no rate, or a block that is not channels × bytes per sample).
std::expected<MixFormat, AudioError> parse_mix_format(const platform::MixFormatRecord& record);

// Appends the samples of `bytes` (interleaved frames in `format`) as f32 in -1.0..1.0; a
// trailing part of a sample is ignored.
void append_converted(SampleFormat format, std::span<const std::byte> bytes,
                      std::vector<float>& out);

}  // namespace zv::audio
