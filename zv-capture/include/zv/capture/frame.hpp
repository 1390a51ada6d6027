#pragma once
// Where a captured picture lives and how the encoders read it.
//
// Capture and the encoders share one frame device. Its textures are images in memory that
// belong to that device; capture copies the desktop into pooled textures and hands the encoder
// a pool token, which the encoder stage exchanges for the texture. Work that writes or reads a
// texture the other side may touch is bracketed by the device lock.
//
//   auto device = FrameDevice::create();
//   TextureRef tex = device->create_texture(1920, 1080, PixelFormat::Bgra8).value();
//   {
//     DeviceLock lock = lock_device(*device);
//     MappedTexture m = map_for_read(*tex);  // m.data, m.row_pitch
//   }
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/base/shared_bytes.hpp"
#include "zv/capture/capture_error.hpp"

namespace zv::capture {

// Pixel format of a captured or converted picture. Capture produces the first two.
enum class PixelFormat : std::uint8_t { Bgra8 = 0, R10G10B10A2 = 1, Nv12 = 2, Ayuv = 3 };

std::string_view name_of(PixelFormat f) noexcept;
proto::diag::Value to_diag(PixelFormat f);

class FrameDevice;

// How a texture may be used by the converters and encoders, as a bit mask: read by a shader,
// drawn into, written by a compute pass.
inline constexpr std::uint8_t kBindShaderResource = 1;
inline constexpr std::uint8_t kBindRenderTarget = 2;
inline constexpr std::uint8_t kBindUnorderedAccess = 4;

// An image that belongs to one frame device: `height` rows of `row_pitch` bytes each, the
// pixels of a row packed from its start. The 4-byte packed formats (Bgra8, R10G10B10A2, Ayuv)
// have one plane; Nv12 has its Y plane (one byte per pixel) followed by the interleaved UV
// plane of height / 2 rows, both of `row_pitch` bytes.
class FrameTexture {
 public:
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  PixelFormat format() const { return format_; }
  std::uint32_t row_pitch() const { return row_pitch_; }
  std::uint8_t binds() const { return binds_; }
  // The device the texture was created on (compared, never dereferenced, by the encoders).
  const FrameDevice* device() const { return device_; }

  // Pixel access. Writers and readers that can run on different threads hold the device lock.
  std::uint8_t* data() { return pixels_; }
  const std::uint8_t* data() const { return pixels_; }
  // Nv12: the UV plane after the Y plane; null for the other formats.
  std::uint8_t* uv_plane() {
    return format_ == PixelFormat::Nv12 ? pixels_ + plane_bytes() : nullptr;
  }
  const std::uint8_t* uv_plane() const {
    return format_ == PixelFormat::Nv12 ? pixels_ + plane_bytes() : nullptr;
  }
  std::size_t size_bytes() const {
    return format_ == PixelFormat::Nv12 ? plane_bytes() + plane_bytes() / 2 : plane_bytes();
  }

 private:
  friend class FrameDevice;
  FrameTexture() = default;
  const FrameDevice* device_ = nullptr;
  std::size_t plane_bytes() const { return std::size_t{row_pitch_} * height_; }
  std::uint32_t width_ = 0, height_ = 0, row_pitch_ = 0;
  PixelFormat format_ = PixelFormat::Bgra8;
  std::uint8_t binds_ = kBindShaderResource;
  std::shared_ptr<std::uint8_t> storage_;  // owns (or keeps alive) the pixels
  std::uint8_t* pixels_ = nullptr;
};

using TextureRef = std::shared_ptr<FrameTexture>;

// The device that capture and the encoders share, with its multithread protection.
class FrameDevice {
 public:
  static std::shared_ptr<FrameDevice> create();

  // A zero-filled texture of the given size, width and height 1..16384 (Nv12: even), with the
  // uses `binds`. A refused size, format or use is `Os` with op "CreateTexture2D".
  std::expected<TextureRef, CaptureError> create_texture(std::uint32_t width, std::uint32_t height,
                                                         PixelFormat format,
                                                         std::uint8_t binds = kBindShaderResource);
  // A texture over memory that the caller provides: `memory` holds at least `row_pitch` ×
  // `height` bytes (a pitch of at least width × 4) and stays alive with the texture. Capture
  // puts its pooled textures in memory that the X server writes the desktop into.
  std::expected<TextureRef, CaptureError> create_texture_over(std::uint32_t width,
                                                              std::uint32_t height,
                                                              PixelFormat format,
                                                              std::shared_ptr<std::uint8_t> memory,
                                                              std::uint32_t row_pitch);

  std::mutex& multithread() { return mutex_; }

  // Tests: from now on, textures with this use (one kBind… value, 0 for none) are refused.
  void refuse_bind_for_test(std::uint8_t bind) { refused_bind_.store(bind); }

 private:
  FrameDevice() = default;
  TextureRef wrap(std::uint32_t width, std::uint32_t height, PixelFormat format, std::uint8_t binds,
                  std::shared_ptr<std::uint8_t> memory, std::uint32_t row_pitch);
  std::mutex mutex_;
  std::atomic<std::uint8_t> refused_bind_{0};
};

// Holds the device's lock (unless ZV_D3D_NO_SECTION is exactly "1", read once per process) and
// remembers how long taking it waited.
class DeviceLock {
 public:
  DeviceLock() = default;
  explicit DeviceLock(std::unique_lock<std::mutex> lock, std::uint64_t wait_ns)
      : lock_(std::move(lock)), wait_ns_(wait_ns) {}
  std::uint64_t wait_ns() const { return wait_ns_; }
  bool held() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  std::uint64_t wait_ns_ = 0;
};

DeviceLock lock_device(FrameDevice& device);

// Whether ZV_D3D_NO_SECTION switches the device lock off for this process.
bool device_lock_disabled();

// A texture's pixels, ready to read.
struct MappedTexture {
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Bgra8;
};

MappedTexture map_for_read(const FrameTexture& texture);

// Copies between textures of one device, made while the caller holds the device lock (the
// lock is the proof). A region is x, y, width, height in pixels (Nv12: even values).
struct TextureBox {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
// The whole texture: same size and format.
std::expected<void, CaptureError> copy_texture(const DeviceLock& lock, FrameTexture& dst,
                                               const FrameTexture& src);
// `box` of `src` to (`dst_x`, `dst_y`) of `dst`, same format, both inside their textures.
std::expected<void, CaptureError> copy_region(const DeviceLock& lock, FrameTexture& dst,
                                              std::uint32_t dst_x, std::uint32_t dst_y,
                                              const FrameTexture& src, const TextureBox& box);
// The texture's pixels read back packed (rows of width × bytes per pixel; Nv12 Y then UV).
std::vector<std::uint8_t> read_staging(const DeviceLock& lock, const FrameTexture& src);

// Where a frame's pixels live: in system memory, in a texture of the frame device with its
// subresource, or behind a 64-bit value of the producer (capture puts its pool token there; 0
// is an empty frame).
struct TextureBacking {
  struct System {
    SharedBytes bytes;
  };
  struct Opaque {
    std::uint64_t value = 0;
  };
  struct D3d11 {
    TextureRef texture;
    std::uint32_t subresource = 0;
  };
  std::variant<System, Opaque, D3d11> v;

  static TextureBacking system(SharedBytes b) { return {System{std::move(b)}}; }
  static TextureBacking opaque(std::uint64_t value) { return {Opaque{value}}; }
  static TextureBacking texture(TextureRef t, std::uint32_t subresource = 0) {
    return {D3d11{std::move(t), subresource}};
  }
  // Debug text: the variant name, for D3d11 with its `texture` and `subresource`.
  proto::diag::Value diag() const;
};

}  // namespace zv::capture
