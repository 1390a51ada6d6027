#pragma once
// The colour converters of the frame device and the textures made for them. `GpuCsc` turns one
// BGRA8 texture into an NV12 or AYUV texture of the same size; `Nv12PixelCsc` draws a BGRA8
// picture into the two planes of an NV12 target (the Y plane, then the UV plane at half size).
// The arithmetic is the BT.709 conversion of csc.hpp. The callers hold the device lock around
// `run`; the converters take no lock themselves.
//
//   auto out = create_nv12_texture(device, 1920, 1080).value();
//   auto csc = GpuCsc::create(input, out, ChromaMode::Yuv420).value();
//   { DeviceLock l = capture::lock_device(device); csc.run(); }
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zv/capture/frame.hpp"
#include "zv/codec/chroma_mode.hpp"
#include "zv/codec/gpu_error.hpp"

namespace zv::codec {

using capture::FrameDevice;
using capture::FrameTexture;
using capture::TextureRef;

// NV12 converter output (NVENC and Intel VPL): drawn into and written by a compute pass.
std::expected<TextureRef, GpuError> create_nv12_texture(FrameDevice& device, std::uint32_t width,
                                                        std::uint32_t height);
// BGRA8 converter input for a picture from system memory, with optional pixels of
// width × 4 bytes per row.
std::expected<TextureRef, GpuError> create_bgra_texture(
    FrameDevice& device, std::uint32_t width, std::uint32_t height,
    std::optional<std::span<const std::uint8_t>> pixels = std::nullopt);

class GpuCsc {
 public:
  // Input and output of the same size; Yuv420 writes an NV12 output, Yuv444 an AYUV one.
  static std::expected<GpuCsc, CscError> create(const TextureRef& input, const TextureRef& output,
                                                ChromaMode mode);
  // A new input texture of exactly the stored size.
  std::expected<void, CscError> rebind_input(const TextureRef& input);
  void run();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  ChromaMode mode() const { return mode_; }

 private:
  GpuCsc(TextureRef input, TextureRef output, ChromaMode mode);
  TextureRef input_, output_;
  ChromaMode mode_;
  std::uint32_t width_, height_;
};

// The two planes of an NV12 render target.
struct Nv12TargetViews {
  TextureRef texture;
};
// The texture must be an NV12 render target at least `width` × `height`.
std::expected<Nv12TargetViews, CscError> create_nv12_target_views(const TextureRef& texture,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height);

class Nv12PixelCsc {
 public:
  // Width and height at least 2 and even.
  static std::expected<Nv12PixelCsc, CscError> create(std::uint32_t width, std::uint32_t height);
  // Draws the top-left width × height of `input` (at least that large) into the target. The
  // input's binding is kept while the same texture comes again.
  std::expected<void, CscError> run(const TextureRef& input, const Nv12TargetViews& target);

  // How many times an input was bound (a new texture, not the one of the last run).
  std::uint64_t input_bindings() const { return bindings_; }

 private:
  Nv12PixelCsc(std::uint32_t w, std::uint32_t h) : width_(w), height_(h) {}
  std::uint32_t width_, height_;
  TextureRef bound_;
  std::uint64_t bindings_ = 0;
};

}  // namespace zv::codec
