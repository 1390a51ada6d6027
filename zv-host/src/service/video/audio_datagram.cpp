#include "service/video/audio_datagram.hpp"

#include <algorithm>
#include <cstring>

#include "zv/transport/media/datagram.hpp"

namespace zv::host::service {

SharedBytes audio_frame_into_bytes(AudioAssembly& state, std::uint8_t frame_flags,
                                   std::uint32_t stamp_us, std::span<const std::uint8_t> opus) {
  namespace media = transport::media;
  auto& s = state.buffer;
  const std::size_t n = opus.size() + 12;
  if (s.block.empty() || s.used + n > s.block.size()) {
    s.block = SharedBytes::filled(std::max(n, AudioScratch::kBlockBytes), [](std::uint8_t*) {});
    s.used = 0;
    ++s.blocks;
  }
  // Bytes past `used` belong to no slice handed out yet.
  std::uint8_t* b = const_cast<std::uint8_t*>(s.block.data()) + s.used;
  b[0] = media::first_byte(transport::Channel::Audio);
  b[1] = static_cast<std::uint8_t>(frame_flags | state.flags);
  b[2] = b[3] = 0;
  media::store_u32(b + 4, state.seq++);
  media::store_u32(b + 8, stamp_us);
  if (!opus.empty()) std::memcpy(b + 12, opus.data(), opus.size());
  SharedBytes d = s.block.slice(s.used, n);
  s.used += n;
  return d;
}

}  // namespace zv::host::service
