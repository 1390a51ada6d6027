#include "zv/capture/frame.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "zv/proto/enum_names.hpp"

namespace zv::capture {

namespace d = proto::diag;

namespace {

constexpr std::array<std::string_view, 4> kPixelFormatNames{"Bgra8", "R10G10B10A2", "Nv12", "Ayuv"};
constexpr std::uint32_t kMaxTextureSide = 16384;

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::string_view name_of(PixelFormat f) noexcept {
  return proto::enum_name(f, kPixelFormatNames);
}

d::Value to_diag(PixelFormat f) {
  return d::unit(name_of(f));
}

std::shared_ptr<FrameDevice> FrameDevice::create() {
  return std::shared_ptr<FrameDevice>(new FrameDevice());
}

namespace {

std::optional<CaptureError> refuse(std::uint32_t width, std::uint32_t height, PixelFormat format) {
  if (format == PixelFormat::Nv12) {
    return CaptureError::os("CreateTexture2D", 0, "формат Nv12 не хранится в текстурах кадров");
  }
  if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
    return CaptureError::os("CreateTexture2D", 0,
                            fmt::format("недопустимый размер текстуры {}x{}", width, height));
  }
  return std::nullopt;
}

}  // namespace

std::expected<TextureRef, CaptureError> FrameDevice::create_texture(std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    PixelFormat format) {
  if (auto e = refuse(width, height, format)) return std::unexpected(std::move(*e));
  const std::size_t bytes = std::size_t{width} * 4 * height;
  std::shared_ptr<std::uint8_t> memory(new std::uint8_t[bytes](),  // value-initialised: zero
                                       std::default_delete<std::uint8_t[]>());
  return create_texture_over(width, height, format, std::move(memory), width * 4);
}

std::expected<TextureRef, CaptureError> FrameDevice::create_texture_over(
    std::uint32_t width, std::uint32_t height, PixelFormat format,
    std::shared_ptr<std::uint8_t> memory, std::uint32_t row_pitch) {
  if (auto e = refuse(width, height, format)) return std::unexpected(std::move(*e));
  if (!memory || row_pitch < width * 4) {
    return std::unexpected(CaptureError::os(
        "CreateTexture2D", 0,
        fmt::format("строка {} байт короче ширины текстуры {}", row_pitch, width)));
  }
  auto tex = std::shared_ptr<FrameTexture>(new FrameTexture());
  tex->device_ = this;
  tex->width_ = width;
  tex->height_ = height;
  tex->format_ = format;
  tex->row_pitch_ = row_pitch;
  tex->pixels_ = memory.get();
  tex->storage_ = std::move(memory);
  return tex;
}

bool device_lock_disabled() {
  static const bool disabled = [] {
    const char* v = std::getenv("ZV_D3D_NO_SECTION");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return disabled;
}

DeviceLock lock_device(FrameDevice& device) {
  if (device_lock_disabled()) return DeviceLock{};
  const std::uint64_t before = steady_ns();
  std::unique_lock<std::mutex> lock(device.multithread());
  const std::uint64_t after = steady_ns();
  return DeviceLock(std::move(lock), after >= before ? after - before : 0);
}

MappedTexture map_for_read(const FrameTexture& texture) {
  return MappedTexture{texture.data(), texture.row_pitch(), texture.width(), texture.height(),
                       texture.format()};
}

d::Value TextureBacking::diag() const {
  if (std::holds_alternative<System>(v)) return d::unit("System");
  if (std::holds_alternative<Opaque>(v)) return d::unit("Opaque");
  const auto& t = std::get<D3d11>(v);
  return d::Value::record(
      "D3d11",
      {{"texture", d::Value::raw(fmt::format("{}", static_cast<const void*>(t.texture.get())))},
       {"subresource", d::integer(t.subresource)}});
}

}  // namespace zv::capture
