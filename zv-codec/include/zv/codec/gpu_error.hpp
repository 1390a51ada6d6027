#pragma once
// The errors shared by every back end that works on the frame device: device and texture
// failures (`GpuError`) and colour-conversion failures (`CscError`). Each renders as one
// Russian line naming what failed.
#include <cstdint>
#include <string>

#include "zv/codec/chroma_mode.hpp"

namespace zv::codec {

// Texture formats by their numbers on the target platform, as errors name them.
inline constexpr std::uint32_t kFormatB8G8R8A8 = 87;
inline constexpr std::uint32_t kFormatNv12 = 103;
// "формат #87".
std::string format_text(std::uint32_t format);

struct GpuError {
  enum class Kind : std::uint8_t {
    DeviceCreate,
    TextureCreate,
    CallFailed,
    FrameSize,
    ForeignDevice,
    NoAdapter,
    NullHandle,
  };
  Kind kind = Kind::CallFailed;
  std::string what;    // TextureCreate: the texture; CallFailed: the call; NullHandle: the
                       // handle; NoAdapter: the vendor name
  std::string detail;  // the failing call's error text; FrameSize: the reason; NoAdapter:
                       // the adapters found
  std::uint32_t width = 0, height = 0, format = 0;  // format: NoAdapter's vendor id
  std::uintptr_t texture_device = 0, encoder_device = 0;

  static GpuError device_create(std::string error) {
    return {Kind::DeviceCreate, {}, std::move(error)};
  }
  static GpuError texture_create(std::string what, std::uint32_t w, std::uint32_t h,
                                 std::uint32_t format, std::string error) {
    return {Kind::TextureCreate, std::move(what), std::move(error), w, h, format};
  }
  static GpuError call_failed(std::string call, std::string error) {
    return {Kind::CallFailed, std::move(call), std::move(error)};
  }
  static GpuError frame_size(std::uint32_t w, std::uint32_t h, std::string reason) {
    return {Kind::FrameSize, {}, std::move(reason), w, h};
  }
  static GpuError foreign_device(const void* texture_device, const void* encoder_device) {
    GpuError e{Kind::ForeignDevice};
    e.texture_device = reinterpret_cast<std::uintptr_t>(texture_device);
    e.encoder_device = reinterpret_cast<std::uintptr_t>(encoder_device);
    return e;
  }
  static GpuError no_adapter(std::string vendor, std::uint32_t vendor_id, std::string found) {
    return {Kind::NoAdapter, std::move(vendor), std::move(found), 0, 0, vendor_id};
  }
  static GpuError null_handle(std::string what) { return {Kind::NullHandle, std::move(what)}; }

  std::string message() const;
};

struct CscError {
  enum class Kind : std::uint8_t { Gpu, ShaderCompile, UavCreate, UnsupportedChroma, SizeMismatch };
  Kind kind = Kind::Gpu;
  GpuError gpu;
  std::string what;    // ShaderCompile: the entry point; UavCreate: the view
  std::string label;   // UavCreate: the format label
  std::string detail;  // ShaderCompile: the compiler's message; UavCreate: the error
  ChromaMode chroma = ChromaMode::Yuv420;
  std::uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;

  static CscError from_gpu(GpuError e) { return {Kind::Gpu, std::move(e)}; }
  static CscError shader_compile(std::string entry, std::string message) {
    return {Kind::ShaderCompile, {}, std::move(entry), {}, std::move(message)};
  }
  static CscError uav_create(std::string what, std::string label, std::string error) {
    return {Kind::UavCreate, {}, std::move(what), std::move(label), std::move(error)};
  }
  static CscError unsupported_chroma(ChromaMode c) {
    CscError e{Kind::UnsupportedChroma};
    e.chroma = c;
    return e;
  }
  static CscError size_mismatch(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                std::uint32_t out_h) {
    CscError e{Kind::SizeMismatch};
    e.in_w = in_w;
    e.in_h = in_h;
    e.out_w = out_w;
    e.out_h = out_h;
    return e;
  }

  std::string message() const;
};

}  // namespace zv::codec
