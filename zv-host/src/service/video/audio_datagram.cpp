#include "service/video/audio_datagram.hpp"

#include "zv/transport/media/datagram.hpp"

namespace zv::host::service {

SharedBytes audio_frame_into_bytes(AudioAssembly& state, std::uint8_t frame_flags,
                                   std::uint32_t stamp_us, std::span<const std::uint8_t> opus) {
  namespace media = transport::media;
  auto& b = state.buffer;
  b.assign(12, 0);
  b[0] = media::first_byte(transport::Channel::Audio);
  b[1] = static_cast<std::uint8_t>(frame_flags | state.flags);
  media::store_u32(&b[4], state.seq++);
  media::store_u32(&b[8], stamp_us);
  b.insert(b.end(), opus.begin(), opus.end());
  return SharedBytes(std::vector<std::uint8_t>(b.begin(), b.end()));
}

}  // namespace zv::host::service
