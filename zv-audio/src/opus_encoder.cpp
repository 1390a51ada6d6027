/*
 * Owns a libopus encoder and turns fixed-length stereo float frames at 48 kHz into packets. Each
 * library call goes through an OpusCalls table, which lets a caller substitute its own functions.
 * create checks the settings, configures the handle and passes it to an OpusFrameEncoder, which
 * destroys it through that same table.
 */
#include "zv/audio/opus_encoder.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <algorithm>
#include <utility>

#include "zv/app/log.hpp"

namespace zv::audio {
namespace {

constexpr std::string_view kPipelineTarget = "zv_audio::pipeline";

OpusEncoder* library_create(std::int32_t rate, int channels, int application, int* error) {
  return opus_encoder_create(rate, channels, application, error);
}
// opus_encoder_ctl is variadic; this wrapper gives it a fixed signature that fits a function
// pointer and ensures the argument has the width libopus reads.
int library_ctl(OpusEncoder* encoder, int request, std::int32_t value) {
  // Every request the encoder makes takes one opus_int32.
  return opus_encoder_ctl(encoder, request, static_cast<opus_int32>(value));
}
std::int32_t library_encode(OpusEncoder* encoder, const float* pcm, int frame_size,
                            unsigned char* data, std::int32_t max_data_bytes) {
  return opus_encode_float(encoder, pcm, frame_size, data, max_data_bytes);
}
void library_destroy(OpusEncoder* encoder) {
  opus_encoder_destroy(encoder);
}

}  // namespace

const OpusCalls& OpusCalls::library() {
  static const OpusCalls calls{library_create, library_ctl, library_encode, library_destroy};
  return calls;
}

std::expected<OpusFrameEncoder, AudioError> OpusFrameEncoder::create(const OpusSettings& settings,
                                                                     const OpusCalls& calls) {
  // Both settings are checked before the library is called, so a refusal leaves no handle to
  // release.
  if (settings.frame_ms != 5 && settings.frame_ms != 10)
    return std::unexpected(
        AudioError::settings(fmt::format("кадр {} мс, допустимо 5 или 10", settings.frame_ms)));
  if (settings.bitrate_bps < 64000 || settings.bitrate_bps > 192000)
    return std::unexpected(AudioError::settings(
        fmt::format("битрейт {} бит/с вне 64000..=192000", settings.bitrate_bps)));
  int error = OPUS_OK;
  OpusEncoder* encoder = calls.create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  // A null handle with the error still at OPUS_OK is reported as -1, so a failure never carries
  // the success code.
  if (encoder == nullptr)
    return std::unexpected(AudioError::opus("opus_encoder_create", error == OPUS_OK ? -1 : error));
  struct Request {
    const char* name;
    int request;
    std::int32_t value;
  };
  const Request requests[] = {
      {"OPUS_SET_BITRATE", OPUS_SET_BITRATE_REQUEST,
       static_cast<std::int32_t>(settings.bitrate_bps)},
      {"OPUS_SET_BANDWIDTH", OPUS_SET_BANDWIDTH_REQUEST, OPUS_BANDWIDTH_FULLBAND},
      {"OPUS_SET_INBAND_FEC", OPUS_SET_INBAND_FEC_REQUEST, settings.inband_fec ? 1 : 0},
      {"OPUS_SET_DTX", OPUS_SET_DTX_REQUEST, 0},
      {"OPUS_SET_PACKET_LOSS_PERC", OPUS_SET_PACKET_LOSS_PERC_REQUEST, 0},
  };
  for (const Request& r : requests) {
    if (const int code = calls.ctl(encoder, r.request, r.value); code != OPUS_OK) {
      // No OpusFrameEncoder owns the handle yet, so a refused request must release it here or it
      // would leak.
      calls.destroy(encoder);
      return std::unexpected(AudioError::opus(r.name, code));
    }
  }
  ZV_INFO(kPipelineTarget,
          "audio: Opus-кодер создан (restricted low delay, только CELT: in-band FEC в пакетах "
          "не бывает, флаг FEC кадров остаётся 0)",
          app::log::field("frame_ms", settings.frame_ms),
          app::log::field("bitrate_bps", settings.bitrate_bps),
          app::log::field("inband_fec_requested", settings.inband_fec ? 1 : 0));
  return OpusFrameEncoder(encoder, settings, calls);
}

// The source is left with a null handle, which its destructor skips; otherwise both objects would
// destroy the same encoder.
OpusFrameEncoder::OpusFrameEncoder(OpusFrameEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)),
      settings_(other.settings_),
      calls_(other.calls_) {}

OpusFrameEncoder& OpusFrameEncoder::operator=(OpusFrameEncoder&& other) noexcept {
  if (this != &other) {
    // The old handle goes first, while calls_ is still the table that created it. The self-move
    // check above keeps an object from destroying its own live encoder.
    if (encoder_ != nullptr) calls_.destroy(encoder_);
    encoder_ = std::exchange(other.encoder_, nullptr);
    settings_ = other.settings_;
    calls_ = other.calls_;
  }
  return *this;
}

OpusFrameEncoder::~OpusFrameEncoder() {
  if (encoder_ != nullptr) calls_.destroy(encoder_);
}

std::expected<std::size_t, AudioError> OpusFrameEncoder::encode_frame(
    std::span<const float> frame, std::span<std::uint8_t> packet) {
  // opus_encode_float receives no buffer length and would read past the end of a short frame, so
  // the size must match exactly.
  if (frame.size() != frame_values())
    return std::unexpected(AudioError::settings(
        fmt::format("кадр {} отсчётов, нужно {}", frame.size(), frame_values())));
  const auto max_bytes = static_cast<std::int32_t>(std::min(packet.size(), kMaxOpusPacket));
  // The frame size counts samples per channel: 10 ms gives 480, which is 960 floats for two
  // channels.
  const std::int32_t n = calls_.encode_float(
      encoder_, frame.data(), static_cast<int>(settings_.frame_ms * 48), packet.data(), max_bytes);
  if (n < 0) return std::unexpected(AudioError::opus("opus_encode_float", n));
  return static_cast<std::size_t>(n);
}

bool packet_has_inband_fec(std::span<const std::uint8_t> packet) {
  // The TOC byte's configurations 16 to 31 are CELT-only, which carry no LBRR (in-band FEC)
  // frames, and this encoder makes nothing else. SILK and hybrid packets (0 to 15) could, but
  // libopus 1.3.1 offers no call that tells; they are answered false as well.
  (void)packet;
  return false;
}

}  // namespace zv::audio
