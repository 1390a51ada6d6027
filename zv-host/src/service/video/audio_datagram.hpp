#pragma once
// The audio datagram of channel 4: 0x14, the flag byte, two zero bytes, the audio sequence
// number and the time stamp (u32 little-endian each), then the Opus bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "zv/base/shared_bytes.hpp"

namespace zv::host::service {

// Consecutive datagrams are written into one shared block and handed out as slices of it; a
// new block (64 KiB, or the datagram's size when larger) only when the current one is used up.
struct AudioScratch {
  static constexpr std::size_t kBlockBytes = 65536;
  SharedBytes block;
  std::size_t used = 0;
  std::uint64_t blocks = 0;  // blocks made so far
};

// The pacing loop's assembly state: its scratch, the next audio sequence number and a flag
// byte ORed into every datagram's flags.
struct AudioAssembly {
  AudioScratch& buffer;
  std::uint32_t& seq;
  std::uint8_t flags = 0;
};

// Builds one audio datagram (time stamp in µs since the session clock base) and advances the
// sequence number.
SharedBytes audio_frame_into_bytes(AudioAssembly& state, std::uint8_t frame_flags,
                                   std::uint32_t stamp_us, std::span<const std::uint8_t> opus);

}  // namespace zv::host::service
