// The sink's format as an extensible wave-format record (no PulseAudio types here).
#include <algorithm>
#include <numeric>

#include "zv/platform/audio_loopback.hpp"

namespace zv::platform {
namespace {

// What one sink format contributes to the record. Container bits are the space a sample takes in
// the stream, valid bits the part that carries sound; they differ only for the S24_32 formats, 24
// bits kept in 32.
struct Sample {
  std::uint32_t subformat;
  std::uint16_t container_bits;
  std::uint16_t valid_bits;
};

// Big-endian samples have no sub-format; their first word marks none.
constexpr std::uint32_t kNoSubformat = 0xFFFFFFFF;

Sample sample_of(SinkSampleFormat f) {
  switch (f) {
    case SinkSampleFormat::U8:
      return {kWaveFormatPcm, 8, 8};
    case SinkSampleFormat::Alaw:
      return {kWaveFormatAlaw, 8, 8};
    case SinkSampleFormat::Ulaw:
      return {kWaveFormatMulaw, 8, 8};
    case SinkSampleFormat::S16LE:
      return {kWaveFormatPcm, 16, 16};
    case SinkSampleFormat::S16BE:
      return {kNoSubformat, 16, 16};
    case SinkSampleFormat::F32LE:
      return {kWaveFormatIeeeFloat, 32, 32};
    case SinkSampleFormat::F32BE:
      return {kNoSubformat, 32, 32};
    case SinkSampleFormat::S32LE:
      return {kWaveFormatPcm, 32, 32};
    case SinkSampleFormat::S32BE:
      return {kNoSubformat, 32, 32};
    case SinkSampleFormat::S24LE:
      return {kWaveFormatPcm, 24, 24};
    case SinkSampleFormat::S24BE:
      return {kNoSubformat, 24, 24};
    case SinkSampleFormat::S24_32LE:
      return {kWaveFormatPcm, 32, 24};
    case SinkSampleFormat::S24_32BE:
      return {kNoSubformat, 32, 24};
  }
  // Reached only by a value outside the enumerators; zero widths give a block_align of 0.
  return {kNoSubformat, 0, 0};
}

}  // namespace

SinkLayout describe_sink(SinkSampleFormat format, std::uint32_t rate,
                         std::span<const std::uint32_t> position_bits) {
  const Sample s = sample_of(format);
  SinkLayout out;
  auto& r = out.record;
  r.format_tag = kWaveFormatExtensible;
  r.channels = static_cast<std::uint16_t>(position_bits.size());
  r.samples_per_sec = rate;
  // Sized by the container: six channels of S24_32LE take 6 * (32 / 8) = 24 bytes a frame, and at
  // 48000 Hz avg_bytes_per_sec becomes 1152000.
  r.block_align = static_cast<std::uint16_t>(r.channels * (s.container_bits / 8));
  r.avg_bytes_per_sec = r.block_align * rate;
  r.bits_per_sample = s.container_bits;
  r.cb_size = kWaveFormatExtensibleSize;
  r.valid_bits_per_sample = s.valid_bits;
  r.subformat = s.subformat;

  out.order.resize(position_bits.size());
  // Starts as the identity, which is what callers get when no mask can be built.
  std::iota(out.order.begin(), out.order.end(), std::uint8_t{0});
  std::uint32_t mask = 0;
  bool every_bit = true;
  for (std::uint32_t bit : position_bits) {
    // A position without a bit, or one taken twice, cannot be told by a mask.
    if (bit == 0 || (mask & bit) != 0 || (bit & (bit - 1)) != 0) every_bit = false;
    mask |= bit;
  }
  // The early return leaves channel_mask unset here and the channels in the sink's own order.
  if (!every_bit) return out;
  r.channel_mask = mask;
  // An extensible record lists channels by ascending mask bit. Bits 1, 2, 0x10, 0x20, 4, 8 give
  // the order 0, 1, 4, 5, 2, 3: output channel k is read from source channel order[k].
  std::stable_sort(out.order.begin(), out.order.end(), [&](std::uint8_t a, std::uint8_t b) {
    return position_bits[a] < position_bits[b];
  });
  return out;
}

std::string LoopbackError::message() const {
  return step + ": " + text;
}

}  // namespace zv::platform
