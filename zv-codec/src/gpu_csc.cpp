/*
 * Creates NV12 and BGRA textures on a frame device and converts between them by running the
 * csc.hpp routines on the textures' mapped memory. GpuCsc checks its textures in create() and
 * rebind_input(), so its run() has no error to return. Nv12PixelCsc fixes a size first and checks
 * an input in run() when it differs from the last one accepted. Bind flags are checked as part of
 * the contract, although the pixels are written through data() and row_pitch().
 */
#include "zv/codec/gpu_csc.hpp"

#include <cstring>

#include "texture_views.hpp"
#include "zv/codec/csc.hpp"

namespace zv::codec {

using capture::PixelFormat;

using detail::check_bgra_input;
using detail::nv12_planes_of;
using detail::view_refused;

namespace {

// The size comes from the caller, not from the texture, so a larger texture can be read by its
// top-left w x h part.
BgraImage image_of(const capture::FrameTexture& t, std::uint32_t w, std::uint32_t h) {
  return BgraImage{t.data(), t.row_pitch(), w, h};
}

}  // namespace

std::expected<TextureRef, GpuError> create_nv12_texture(FrameDevice& device, std::uint32_t width,
                                                        std::uint32_t height) {
  // NV12 chroma has half the resolution both ways, so an odd edge such as 1921 is refused before
  // the device is asked.
  if (width % 2 != 0 || height % 2 != 0) {
    return std::unexpected(
        GpuError::frame_size(width, height, "NV12 требует чётных ширины и высоты"));
  }
  auto t = device.create_texture(width, height, PixelFormat::Nv12,
                                 capture::kBindRenderTarget | capture::kBindUnorderedAccess);
  if (!t) {
    return std::unexpected(GpuError::texture_create("NV12-выход CSC", width, height, kFormatNv12,
                                                    t.error().message()));
  }
  return std::move(*t);
}

std::expected<TextureRef, GpuError> create_bgra_texture(
    FrameDevice& device, std::uint32_t width, std::uint32_t height,
    std::optional<std::span<const std::uint8_t>> pixels) {
  // Gives both failures below the same texture description, with the reason as the part that
  // differs.
  auto refused = [&](std::string why) {
    return std::unexpected(
        GpuError::texture_create("BGRA8-вход CSC", width, height, kFormatB8G8R8A8, std::move(why)));
  };
  // Multiplying in size_t keeps large sizes from wrapping at 32 bits. A 4 x 2 texture needs 32
  // bytes; extra bytes are accepted and ignored.
  if (pixels && pixels->size() < std::size_t{width} * 4 * height) {
    return refused("начальных пикселей меньше ширины × высоты × 4");
  }
  auto t = device.create_texture(width, height, PixelFormat::Bgra8, capture::kBindShaderResource);
  if (!t) return refused(t.error().message());
  if (pixels) {
    for (std::uint32_t y = 0; y < height; ++y) {
      // Source rows are tightly packed while texture rows lie row_pitch() apart, so one big copy
      // would skew the picture whenever the pitch exceeds width * 4.
      std::memcpy((*t)->data() + std::size_t{y} * (*t)->row_pitch(),
                  pixels->data() + std::size_t{y} * width * 4, std::size_t{width} * 4);
    }
  }
  return std::move(*t);
}

// The size is read from output_, as the parameter has been moved from by then. Members initialise
// in declaration order, so output_ must stay declared before width_ and height_.
GpuCsc::GpuCsc(TextureRef input, TextureRef output, ChromaMode mode)
    : input_(std::move(input)),
      output_(std::move(output)),
      mode_(mode),
      width_(output_->width()),
      height_(output_->height()) {}

std::expected<GpuCsc, CscError> GpuCsc::create(const TextureRef& input, const TextureRef& output,
                                               ChromaMode mode) {
  if (input->width() != output->width() || input->height() != output->height()) {
    return std::unexpected(CscError::size_mismatch(input->width(), input->height(), output->width(),
                                                   output->height()));
  }
  // Once this passes, the mode is Yuv420 or Yuv444, so exactly one of the two output checks below
  // applies.
  if (auto ok = check_csc_chroma(mode); !ok) return std::unexpected(ok.error());
  if (auto e = check_bgra_input(*input)) return std::unexpected(std::move(*e));
  const bool writable = (output->binds() & capture::kBindUnorderedAccess) != 0;
  if (mode == ChromaMode::Yuv420 && (output->format() != PixelFormat::Nv12 || !writable)) {
    return std::unexpected(view_refused("UAV плоскости Y", "R8_UNORM", *output));
  }
  if (mode == ChromaMode::Yuv444 && (output->format() != PixelFormat::Ayuv || !writable)) {
    return std::unexpected(view_refused("UAV AYUV", "R8G8B8A8_UNORM", *output));
  }
  return GpuCsc(input, output, mode);
}

// Swaps the input without checking the output again. The new texture is stored after both checks,
// so a failed call leaves the former input in use.
std::expected<void, CscError> GpuCsc::rebind_input(const TextureRef& input) {
  if (input->width() != width_ || input->height() != height_) {
    return std::unexpected(
        CscError::size_mismatch(input->width(), input->height(), width_, height_));
  }
  if (auto e = check_bgra_input(*input)) return std::unexpected(std::move(*e));
  input_ = input;
  return {};
}

void GpuCsc::run() {
  const BgraImage src = image_of(*input_, width_, height_);
  // The else branch means Yuv420, since create() lets no other mode through.
  if (mode_ == ChromaMode::Yuv444) {
    bgra_to_ayuv(src, output_->data(), output_->row_pitch());
  } else {
    bgra_to_nv12(src, nv12_planes_of(*output_));
  }
}

std::expected<Nv12TargetViews, CscError> create_nv12_target_views(const TextureRef& texture,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height) {
  // The texture may be larger than the requested size. In the error the requested size takes the
  // input's place and the texture's size the output's.
  if (texture->width() < width || texture->height() < height) {
    return std::unexpected(
        CscError::size_mismatch(width, height, texture->width(), texture->height()));
  }
  if (texture->format() != PixelFormat::Nv12 ||
      (texture->binds() & capture::kBindRenderTarget) == 0) {
    return std::unexpected(view_refused("RTV плоскости Y", "R8_UNORM", *texture));
  }
  return Nv12TargetViews{texture};
}

std::expected<Nv12PixelCsc, CscError> Nv12PixelCsc::create(std::uint32_t width,
                                                           std::uint32_t height) {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) {
    // The size reported as output is the request rounded down to even: 1281 x 720 is answered with
    // 1280 x 720.
    return std::unexpected(CscError::size_mismatch(width, height, width & ~1u, height & ~1u));
  }
  return Nv12PixelCsc(width, height);
}

std::expected<void, CscError> Nv12PixelCsc::run(const TextureRef& input,
                                                const Nv12TargetViews& target) {
  // Checks are skipped while the same input keeps coming. A refused input leaves bound_ and the
  // count unchanged, so it is checked again next time.
  if (input != bound_) {
    if (input->width() < width_ || input->height() < height_) {
      return std::unexpected(
          CscError::size_mismatch(input->width(), input->height(), width_, height_));
    }
    if (auto e = check_bgra_input(*input)) return std::unexpected(std::move(*e));
    bound_ = input;
    ++bindings_;
  }
  // The target must be at least width_ x height_, which create_nv12_target_views checks when it is
  // asked for that size.
  bgra_to_nv12(image_of(*input, width_, height_), nv12_planes_of(*target.texture));
  return {};
}

}  // namespace zv::codec
