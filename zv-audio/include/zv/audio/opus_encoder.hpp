#pragma once
// One Opus packet per 5 or 10 ms frame of 48 kHz stereo: libopus in the restricted low-delay
// application (CELT only), fullband, at a fixed bit rate, without DTX.
//
// libopus 1.3.1 cannot tell whether a packet carries in-band FEC, and CELT-only packets never
// do: `packet_has_inband_fec` reads the packet's configuration and answers false.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "zv/audio/error.hpp"

struct OpusEncoder;

namespace zv::audio {

inline constexpr std::size_t kMaxOpusPacket = 1000;

struct OpusSettings {
  std::uint32_t frame_ms = 10;         // 5 or 10
  std::uint32_t bitrate_bps = 128000;  // 64000 ..= 192000
  bool inband_fec = true;              // asked of libopus (which cannot give it in this mode)
};

// The libopus calls the encoder makes; the real library unless a test replaces them.
struct OpusCalls {
  OpusEncoder* (*create)(std::int32_t rate, int channels, int application, int* error);
  int (*ctl)(OpusEncoder* encoder, int request, std::int32_t value);
  std::int32_t (*encode_float)(OpusEncoder* encoder, const float* pcm, int frame_size,
                               unsigned char* data, std::int32_t max_data_bytes);
  void (*destroy)(OpusEncoder* encoder);

  static const OpusCalls& library();
};

class OpusFrameEncoder {
 public:
  // Settings are checked before libopus is called: "кадр {} мс, допустимо 5 или 10",
  // "битрейт {} бит/с вне 64000..=192000". A failing request destroys the encoder and names
  // itself ("OPUS_SET_BITRATE", …).
  static std::expected<OpusFrameEncoder, AudioError> create(
      const OpusSettings& settings, const OpusCalls& calls = OpusCalls::library());

  OpusFrameEncoder(OpusFrameEncoder&& other) noexcept;
  OpusFrameEncoder& operator=(OpusFrameEncoder&& other) noexcept;
  OpusFrameEncoder(const OpusFrameEncoder&) = delete;
  OpusFrameEncoder& operator=(const OpusFrameEncoder&) = delete;
  ~OpusFrameEncoder();

  // The values of one frame: frame_ms × 96 (interleaved left, right).
  std::size_t frame_values() const { return static_cast<std::size_t>(settings_.frame_ms) * 96; }
  const OpusSettings& settings() const { return settings_; }

  // Encodes exactly `frame_values()` values into the start of `packet` (at most 1000 bytes);
  // the packet's length. Another length is refused without calling libopus.
  std::expected<std::size_t, AudioError> encode_frame(std::span<const float> frame,
                                                      std::span<std::uint8_t> packet);

 private:
  OpusFrameEncoder(OpusEncoder* encoder, const OpusSettings& settings, const OpusCalls& calls)
      : encoder_(encoder), settings_(settings), calls_(calls) {}
  OpusEncoder* encoder_ = nullptr;
  OpusSettings settings_;
  OpusCalls calls_;
};

inline std::expected<OpusFrameEncoder, AudioError> create_opus_encoder(
    const OpusSettings& settings) {
  return OpusFrameEncoder::create(settings);
}

// Whether the packet carries in-band FEC data: never for this encoder's CELT-only packets,
// and libopus 1.3.1 has no way to tell for the others.
bool packet_has_inband_fec(std::span<const std::uint8_t> packet);

}  // namespace zv::audio
