#pragma once
// The Intel H.264 encode session set up for one configuration, before the first frame: the
// runtime session of the capture adapter, the parameters negotiated with the runtime, the
// surfaces, the bitstream buffer and the extension buffers. Frames come from system memory; the
// session is opened without a capture device.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zv/codec/errors.hpp"
#include "zv/codec/types.hpp"
#include "zv/codec/vpl/session.hpp"

namespace zv::codec {

class VplEncoder {
 public:
  VplEncoder() = default;
  VplEncoder(VplEncoder&&) noexcept = default;
  VplEncoder& operator=(VplEncoder&&) noexcept = default;
  // The encoder is closed before its session.
  ~VplEncoder();

  VplRuntimeSession session;
  bool initialised = false;  // MFXVideoENCODE_Init succeeded
  std::unique_ptr<VplExtBuffers> ext;
  mfxVideoParam param{};  // read back when GetVideoParam succeeded, else the one of Init
  mfxStatus init_status = MFX_ERR_NONE;
  mfxStatus get_video_param_status = MFX_ERR_NONE;
  std::uint32_t width = 0, height = 0, fps = 1, kbps = 1, buffer_kb = 0;
  std::uint16_t slices = 1;
  float vbv_factor = 0;
  float vbv_factor_requested = 0;
  bool max_frame_size_in_force = false;
  std::uint16_t pool_size = 2;
  std::vector<std::unique_ptr<mfxFrameSurface1>> surfaces;
  std::vector<std::unique_ptr<std::uint8_t[]>> surface_memory;
  std::unique_ptr<mfxBitstream> bitstream;
  std::unique_ptr<std::uint8_t[]> bitstream_memory;
  AdapterDesc adapter;
  std::string info_line;  // the line logged when the encoder came up
};

// Sets up the session for system-memory input without a capture device. On failure nothing is
// left open.
std::expected<VplEncoder, VplError> vpl_session_init(const EncoderConfig& config,
                                                     const AdapterDesc& adapter);

}  // namespace zv::codec
