/*
 * Keeps frame textures in ordinary process memory behind calls that carry Direct3D names. A
 * FrameDevice makes a texture over fresh zeroed memory or over memory the caller supplies, and
 * both paths validate first and meet in wrap(). Copies and reads then walk the texture row by row
 * within each plane, using the layout from planes_of. They take a DeviceLock argument, so callers
 * go through lock_device before touching pixels.
 */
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

// Returns the reason a texture cannot be made, or nullopt when it can. Both creation paths call it
// before any size arithmetic, so sides are known to be 1 to 16384 and a four-byte row is at most
// 65536 bytes.
std::optional<CaptureError> refuse(std::uint32_t width, std::uint32_t height, PixelFormat format) {
  if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
    return CaptureError::os("CreateTexture2D", 0,
                            fmt::format("недопустимый размер текстуры {}x{}", width, height));
  }
  // The chroma plane has half the rows, so an odd side such as 1921 would not divide evenly.
  if (format == PixelFormat::Nv12 && (width % 2 != 0 || height % 2 != 0)) {
    return CaptureError::os("CreateTexture2D", 0,
                            fmt::format("Nv12 требует чётного размера, а не {}x{}", width, height));
  }
  return std::nullopt;
}

// For Nv12 this is bytes per picture pixel within one plane. A chroma row holds width / 2 pairs of
// two bytes, so it is as long as a luma row and the same figure serves both planes.
std::uint32_t bytes_per_pixel(PixelFormat f) {
  return f == PixelFormat::Nv12 ? 1 : 4;
}

// Rows of a texture as (offset of the first row, rows) per plane.
struct PlaneRows {
  std::size_t offset;
  std::uint32_t rows;
  std::uint32_t row_scale;  // picture rows per plane row
};

// Nv12 chroma starts right after the luma rows and shares their pitch. At 1920x1080 with pitch
// 1920, luma is 1080 rows at offset 0 and chroma is 540 rows at offset 2073600.
std::vector<PlaneRows> planes_of(const FrameTexture& t) {
  const std::size_t y_bytes = std::size_t{t.row_pitch()} * t.height();
  if (t.format() == PixelFormat::Nv12) return {{0, t.height(), 1}, {y_bytes, t.height() / 2, 2}};
  return {{0, t.height(), 1}};
}

}  // namespace

std::expected<TextureRef, CaptureError> FrameDevice::create_texture(std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    PixelFormat format,
                                                                    std::uint8_t binds) {
  if (auto e = refuse(width, height, format)) return std::unexpected(std::move(*e));
  // The refused uses form a bit mask: one shared bit is enough to fail, and a zero mask refuses
  // nothing.
  if (const std::uint8_t refused = refused_bind_.load(); refused != 0 && (binds & refused) != 0) {
    return std::unexpected(CaptureError::os(
        "CreateTexture2D", 0, fmt::format("использование {:#x} отклонено устройством", refused)));
  }
  const std::uint32_t pitch = width * bytes_per_pixel(format);
  const std::size_t plane = std::size_t{pitch} * height;
  // Half a plane more for chroma: 1920x1080 Nv12 takes 2073600 + 1036800 = 3110400 bytes.
  const std::size_t bytes = format == PixelFormat::Nv12 ? plane + plane / 2 : plane;
  // The pointer type is a single byte, so the array deleter must be given explicitly to match
  // new[].
  std::shared_ptr<std::uint8_t> memory(new std::uint8_t[bytes](),  // value-initialised: zero
                                       std::default_delete<std::uint8_t[]>());
  return wrap(width, height, format, binds, std::move(memory), pitch);
}

// Fills in a texture without checks; callers have already validated size, format and pitch. The
// texture shares ownership of its memory but holds only a plain pointer to the device, so it does
// not keep the device alive.
TextureRef FrameDevice::wrap(std::uint32_t width, std::uint32_t height, PixelFormat format,
                             std::uint8_t binds, std::shared_ptr<std::uint8_t> memory,
                             std::uint32_t row_pitch) {
  auto tex = std::shared_ptr<FrameTexture>(new FrameTexture());
  tex->device_ = this;
  tex->width_ = width;
  tex->height_ = height;
  tex->format_ = format;
  tex->row_pitch_ = row_pitch;
  tex->binds_ = binds;
  // Must come before the move below, which leaves memory empty.
  tex->pixels_ = memory.get();
  tex->storage_ = std::move(memory);
  return tex;
}

std::expected<TextureRef, CaptureError> FrameDevice::create_texture_over(
    std::uint32_t width, std::uint32_t height, PixelFormat format,
    std::shared_ptr<std::uint8_t> memory, std::uint32_t row_pitch) {
  if (auto e = refuse(width, height, format)) return std::unexpected(std::move(*e));
  // Memory from outside is described by a single pitch and four-byte pixels, which is why the
  // two-plane format is turned away.
  if (format == PixelFormat::Nv12) {
    return std::unexpected(
        CaptureError::os("CreateTexture2D", 0, "Nv12 не кладётся в чужую память"));
  }
  // A pitch longer than the row is fine and becomes padding. The size of the block is not known
  // here, so the caller must supply at least row_pitch * height bytes.
  if (!memory || row_pitch < width * 4) {
    return std::unexpected(CaptureError::os(
        "CreateTexture2D", 0,
        fmt::format("строка {} байт короче ширины текстуры {}", row_pitch, width)));
  }
  return wrap(width, height, format, kBindShaderResource, std::move(memory), row_pitch);
}

bool device_lock_disabled() {
  // The environment is read once, on the first call; later changes to the variable have no effect.
  // Only the exact value 1 disables the lock.
  static const bool disabled = [] {
    const char* v = std::getenv("ZV_D3D_NO_SECTION");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return disabled;
}

// Takes the device mutex and records in the result how many nanoseconds the wait for it lasted.
// With locking disabled the result is an empty DeviceLock that holds no mutex.
DeviceLock lock_device(FrameDevice& device) {
  if (device_lock_disabled()) return DeviceLock{};
  const std::uint64_t before = steady_ns();
  std::unique_lock<std::mutex> lock(device.multithread());
  const std::uint64_t after = steady_ns();
  return DeviceLock(std::move(lock), after >= before ? after - before : 0);
}

// Nothing is copied: the mapping points at the texture's own pixels, so later writes to the
// texture show through it.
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

namespace {

CaptureError copy_refused(std::string text) {
  return CaptureError::os("CopySubresourceRegion", 0, std::move(text));
}

}  // namespace

std::expected<void, CaptureError> copy_texture(const DeviceLock& lock, FrameTexture& dst,
                                               const FrameTexture& src) {
  // copy_region only requires the box to fit, so equal sizes have to be checked here; otherwise a
  // smaller source would fill just a corner of the target.
  if (dst.width() != src.width() || dst.height() != src.height() || dst.format() != src.format()) {
    return std::unexpected(copy_refused(
        fmt::format("текстуры различаются: {}x{} {} и {}x{} {}", dst.width(), dst.height(),
                    name_of(dst.format()), src.width(), src.height(), name_of(src.format()))));
  }
  return copy_region(lock, dst, 0, 0, src, {0, 0, src.width(), src.height()});
}

// Copies a box between textures of one device and format. All checks come before the first write,
// so a refused copy leaves the target untouched.
std::expected<void, CaptureError> copy_region(const DeviceLock&, FrameTexture& dst,
                                              std::uint32_t dst_x, std::uint32_t dst_y,
                                              const FrameTexture& src, const TextureBox& box) {
  if (dst.device() != src.device() || dst.format() != src.format()) {
    return std::unexpected(copy_refused("текстуры разных устройств или форматов"));
  }
  // Testing at first keeps limit - at from wrapping. With at = 1900, len = 100 and limit = 1920
  // the remainder is 20, so the box is rejected.
  const auto inside = [](std::uint64_t at, std::uint64_t len, std::uint64_t limit) {
    return at <= limit && len <= limit - at;
  };
  if (!inside(box.x, box.width, src.width()) || !inside(box.y, box.height, src.height()) ||
      !inside(dst_x, box.width, dst.width()) || !inside(dst_y, box.height, dst.height())) {
    return std::unexpected(copy_refused("область за пределами текстуры"));
  }
  const bool nv12 = src.format() == PixelFormat::Nv12;
  // OR-ing the values leaves the lowest bit set if at least one of them is odd.
  if (nv12 && ((box.x | box.y | box.width | box.height | dst_x | dst_y) & 1u) != 0) {
    return std::unexpected(copy_refused("область Nv12 должна быть чётной"));
  }
  const std::uint32_t bpp = bytes_per_pixel(src.format());
  const auto sp = planes_of(src);
  const auto dp = planes_of(dst);
  for (std::size_t p = 0; p < sp.size(); ++p) {
    const std::uint32_t scale = sp[p].row_scale;
    const std::size_t row_bytes = std::size_t{box.width} * bpp;
    // Vertical positions are divided by the plane's scale while horizontal ones are not, because
    // chroma rows are as many bytes long as luma rows. A box with y = 100 and height = 50 copies
    // chroma rows 50 to 74.
    for (std::uint32_t r = 0; r < box.height / scale; ++r) {
      const std::uint8_t* from = src.data() + sp[p].offset +
                                 std::size_t{box.y / scale + r} * src.row_pitch() +
                                 std::size_t{box.x} * bpp;
      std::uint8_t* to = dst.data() + dp[p].offset +
                         std::size_t{dst_y / scale + r} * dst.row_pitch() +
                         std::size_t{dst_x} * bpp;
      std::memmove(to, from, row_bytes);
    }
  }
  return {};
}

// Returns the pixels tightly packed, without the padding that row_pitch may add. Nv12 comes out as
// all luma rows followed by all chroma rows.
std::vector<std::uint8_t> read_staging(const DeviceLock&, const FrameTexture& src) {
  const std::size_t row_bytes = std::size_t{src.width()} * bytes_per_pixel(src.format());
  std::vector<std::uint8_t> out;
  for (const PlaneRows& p : planes_of(src)) {
    for (std::uint32_t r = 0; r < p.rows; ++r) {
      const std::uint8_t* row = src.data() + p.offset + std::size_t{r} * src.row_pitch();
      out.insert(out.end(), row, row + row_bytes);
    }
  }
  return out;
}

}  // namespace zv::capture
