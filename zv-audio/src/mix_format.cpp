/*
 * Checks the device's format record and turns raw little-endian sample bytes into floats.
 * `parse_mix_format` accepts only the layouts that `append_converted` can read, so the converter
 * does no checks of its own and just drops a trailing partial sample.
 */
#include "zv/audio/mix_format.hpp"

#include <fmt/format.h>

#include <cstring>

namespace zv::audio {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
  }
  return "?";
}

std::expected<MixFormat, AudioError> parse_mix_format(const platform::MixFormatRecord& r) {
  std::uint32_t subtag = r.format_tag;
  std::uint32_t mask = 0;
  bool refused = false;
  if (r.format_tag == platform::kWaveFormatExtensible &&
      r.cb_size >= platform::kWaveFormatExtensibleSize) {
    // A subformat below 0x10000 is a plain format tag and replaces the outer one. A larger value
    // is refused, with `subtag` set to 0 for the error text. The channel mask is taken only from
    // an accepted extensible record and is otherwise 0.
    if (r.subformat < 0x10000) {
      subtag = r.subformat;
      mask = r.channel_mask;
    } else {
      subtag = 0;
      refused = true;
    }
  }
  SampleFormat sample = SampleFormat::F32;
  // Stays 0 unless a supported pair of tag and bit depth is found; the check below reads it as
  // "unsupported".
  std::uint32_t bytes = 0;
  if (!refused && subtag == platform::kWaveFormatPcm) {
    switch (r.bits_per_sample) {
      case 16:
        sample = SampleFormat::I16, bytes = 2;
        break;
      case 24:
        sample = SampleFormat::I24, bytes = 3;
        break;
      case 32:
        sample = SampleFormat::I32, bytes = 4;
        break;
      default:
        break;
    }
  } else if (!refused && subtag == platform::kWaveFormatIeeeFloat && r.bits_per_sample == 32) {
    sample = SampleFormat::F32, bytes = 4;
  }
  if (bytes == 0)
    return std::unexpected(AudioError::format(
        fmt::format("тег {:#x}, подтег {:#x}, {} бит", r.format_tag, subtag, r.bits_per_sample)));
  // Frames must be tightly packed: 24-bit stereo needs a block of 2 × 3 = 6 bytes, so the same
  // samples in 4-byte containers (block 8) are refused.
  if (r.channels == 0 || r.samples_per_sec == 0 ||
      r.block_align != static_cast<std::uint32_t>(r.channels) * bytes)
    return std::unexpected(AudioError::format(
        fmt::format("{} Гц, {} каналов, блок {}", r.samples_per_sec, r.channels, r.block_align)));
  return MixFormat{r.block_align, r.samples_per_sec, mask, r.channels, sample};
}

void append_converted(SampleFormat format, std::span<const std::byte> bytes,
                      std::vector<float>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  switch (format) {
    case SampleFormat::F32: {
      const std::size_t n = bytes.size() / 4;
      const std::size_t at = out.size();
      out.resize(at + n);
      // Copying bytes puts no alignment demand on the input.
      std::memcpy(out.data() + at, p, n * 4);
      return;
    }
    case SampleFormat::I16:
      for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        // The bytes 00 80 form 0x8000, which the cast reads as −32768, giving exactly −1.0.
        const auto v = static_cast<std::int16_t>(p[i] | (p[i + 1] << 8));
        out.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
      }
      return;
    case SampleFormat::I24:
      for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
        // FF FF FF gives 0x00FFFFFF; shifted up and back down with its sign it becomes −1.
        const std::uint32_t u =
            p[i] | (p[i + 1] << 8) | (static_cast<std::uint32_t>(p[i + 2]) << 16);
        // Sign-extended from 24 bits.
        const std::int32_t v = static_cast<std::int32_t>(u << 8) >> 8;
        out.push_back(static_cast<float>(v) * (1.0f / 8388608.0f));
      }
      return;
    case SampleFormat::I32:
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        // The top byte is widened to unsigned first, since 0x80 or more shifted by 24 does not fit
        // an int.
        const std::uint32_t u = p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) |
                                (static_cast<std::uint32_t>(p[i + 3]) << 24);
        // A float has 24 significant bits, so large values are rounded: 2147483647 becomes exactly
        // 1.0.
        out.push_back(static_cast<float>(static_cast<std::int32_t>(u)) * (1.0f / 2147483648.0f));
      }
      return;
  }
}

}  // namespace zv::audio
