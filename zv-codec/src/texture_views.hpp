#pragma once
// What the converters and the AVC444 packer check of the textures they bind, and the planes of
// an NV12 texture as the conversion kernels write them.
#include <optional>
#include <string>

#include "zv/capture/frame.hpp"
#include "zv/codec/csc.hpp"
#include "zv/codec/gpu_error.hpp"

namespace zv::codec::detail {

// A texture that cannot serve as the view a converter asks for (wrong format or use): the view
// is refused as the device would refuse it.
inline CscError view_refused(const char* what, const char* label, const capture::FrameTexture& t) {
  return CscError::uav_create(what, label,
                              std::string("текстура формата ") +
                                  std::string(capture::name_of(t.format())) +
                                  " без нужного использования");
}

// A source must be a BGRA8 shader resource.
inline std::optional<CscError> check_bgra_input(const capture::FrameTexture& t) {
  if (t.format() != capture::PixelFormat::Bgra8 ||
      (t.binds() & capture::kBindShaderResource) == 0) {
    return view_refused("SRV входа CSC", "B8G8R8A8_UNORM", t);
  }
  return std::nullopt;
}

inline Nv12Planes nv12_planes_of(capture::FrameTexture& t) {
  return Nv12Planes{t.data(), t.row_pitch(), t.uv_plane(), t.row_pitch()};
}

}  // namespace zv::codec::detail
