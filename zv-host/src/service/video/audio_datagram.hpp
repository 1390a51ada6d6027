#pragma once
// The audio datagram of channel 4: 0x14, the flag byte, two zero bytes, the audio sequence
// number and the time stamp (u32 little-endian each), then the Opus bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "zv/base/shared_bytes.hpp"

namespace zv::host::service {

// The pacing loop's assembly state: its work buffer, the next audio sequence number and a
// flag byte ORed into every datagram's flags.
struct AudioAssembly {
  std::vector<std::uint8_t>& buffer;
  std::uint32_t& seq;
  std::uint8_t flags = 0;
};

// Builds one audio datagram (time stamp in µs since the session clock base) and advances the
// sequence number.
SharedBytes audio_frame_into_bytes(AudioAssembly& state, std::uint8_t frame_flags,
                                   std::uint32_t stamp_us, std::span<const std::uint8_t> opus);

}  // namespace zv::host::service
