#pragma once
// H.264 or HEVC decoding of whole frames with libavcodec: one frame's Annex-B bytes in, its
// picture (planar 4:2:0) out. The library's types stay behind the interface.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zv::probe {

// A decoded picture, planes without padding: Y is width × height, U and V are
// (width + 1) / 2 × (height + 1) / 2 (4:2:0).
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;
};

struct DecodeError {
  std::string text;
};

enum class DecodedCodec : std::uint8_t { H264, Hevc };

class VideoDecoder {
 public:
  static std::expected<VideoDecoder, DecodeError> create(DecodedCodec codec = DecodedCodec::H264);
  VideoDecoder(VideoDecoder&&) noexcept;
  VideoDecoder& operator=(VideoDecoder&&) noexcept;
  ~VideoDecoder();

  // Decodes one whole frame; its picture, or the library's refusal. A frame the decoder
  // takes without giving a picture back is an error too (the stream is decoded with no
  // delay, one picture per frame).
  std::expected<Picture, DecodeError> decode(std::span<const std::uint8_t> frame);
  // The same into `out`, whose planes keep their memory from frame to frame: a stream
  // decoded into one picture allocates (and clears) nothing after its first frame.
  std::expected<void, DecodeError> decode_into(std::span<const std::uint8_t> frame, Picture& out);
  // Forgets the reference pictures and the output order, keeping the parameter sets.
  void restart();

 private:
  struct State;
  explicit VideoDecoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// PSNR in dB of the luma and chroma planes of `a` against `b` (same size); +infinity
// when they are equal, NaN for different sizes.
double picture_psnr(const Picture& a, const Picture& b);

// The picture as packed RGB, 3 bytes per pixel: the inverse of the host's conversion (BT.709,
// limited range).
std::vector<std::uint8_t> picture_rgb(const Picture& p);

}  // namespace zv::probe
