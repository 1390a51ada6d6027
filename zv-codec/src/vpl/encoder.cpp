#include "zv/codec/vpl/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zv/app/log.hpp"
#include "zv/codec_sys/vendor_status.hpp"

namespace zv::codec {

namespace cs = codec_sys;

namespace {

constexpr std::string_view kVplEncoderTarget = "zv_codec::vpl";

std::uint32_t frame_size_of(double bytes) {
  if (!(bytes > 0)) return 0;
  return bytes >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(std::round(bytes));
}

}  // namespace

VplEncoder::~VplEncoder() {
  if (initialised && session.api != nullptr && session.session != nullptr) {
    session.api->MFXVideoENCODE_Close(session.session);
  }
}

std::expected<VplEncoder, VplError> vpl_session_init(const EncoderConfig& config,
                                                     const AdapterDesc& adapter) {
  auto derived = vpl_derive(config);
  if (!derived) return std::unexpected(std::move(derived.error()));
  const VplDerived& d = *derived;

  VplRuntimeOpen open = vpl_open_runtime_session(adapter);
  if (!open.session) return std::unexpected(vpl_unavailable(open));

  VplEncoder enc;
  enc.session = std::move(*open.session);
  const mfxSession s = enc.session.session;
  const cs::VplApi& api = *enc.session.api;
  const std::uint16_t io = MFX_IOPATTERN_IN_SYSTEM_MEMORY;

  enc.ext = std::make_unique<VplExtBuffers>();
  vpl_init_ext_buffers(*enc.ext, d.num_ref_frame, d.max_frame_size_first);

  const VplRequest first{d.width,           d.height, d.fps,           d.kbps,
                         d.buffer_kb_first, d.slices, d.num_ref_frame, io};
  const VplQueryAnswer q = vpl_query_params(s, api, first, enc.ext.get());
  if (q.verdict == VplQueryVerdict::Partial) {
    VplError e{VplError::Kind::PartialAcceleration};
    e.width = d.width;
    e.height = d.height;
    return std::unexpected(std::move(e));
  }
  if (q.verdict == VplQueryVerdict::Refused) {
    VplError e{VplError::Kind::NotEncodable};
    e.text = fmt::format("H.264 {}×{}@{}: Query {}; {}", d.width, d.height, d.fps,
                         cs::mfx_status_text(q.status), vpl_diagnose_query(s, api, first));
    return std::unexpected(std::move(e));
  }

  auto vbv = vpl_negotiate_vbv(s, api, d, io, enc.ext.get());
  if (!vbv) return std::unexpected(std::move(vbv.error()));
  enc.ext->option2.MaxFrameSize = frame_size_of(d.frame_bytes * vbv->factor);

  VplRequest final_request{d.width,        d.height, d.fps,           d.kbps,
                           vbv->buffer_kb, d.slices, d.num_ref_frame, io};
  final_request.slices = vpl_negotiate_slices(s, api, final_request, enc.ext.get());
  mfxVideoParam param = vpl_build_video_param(final_request, enc.ext.get());

  mfxFrameAllocRequest request{};
  if (const mfxStatus st = api.MFXVideoENCODE_QueryIOSurf(s, &param, &request); st < 0) {
    return std::unexpected(vpl_status_error("QueryIOSurf", st));
  }
  enc.pool_size = std::max<std::uint16_t>(request.NumFrameSuggested, 2);

  enc.init_status = api.MFXVideoENCODE_Init(s, &param);
  enc.initialised = enc.init_status >= MFX_ERR_NONE;
  if (enc.init_status == MFX_WRN_PARTIAL_ACCELERATION) {
    VplError e{VplError::Kind::PartialAcceleration};
    e.width = d.width;
    e.height = d.height;
    return std::unexpected(std::move(e));  // the encoder is closed with `enc`
  }
  if (enc.init_status < 0) return std::unexpected(vpl_status_error("Init", enc.init_status));

  // Read-back with fresh extension buffers.
  VplExtBuffers back_ext;
  vpl_init_ext_buffers(back_ext, 0, 0);
  back_ext.option.MaxDecFrameBuffering = 0;
  mfxVideoParam back{};
  back.ExtParam = back_ext.list;
  back.NumExtParam = 2;
  enc.get_video_param_status = api.MFXVideoENCODE_GetVideoParam(s, &back);
  if (enc.get_video_param_status >= MFX_ERR_NONE) {
    enc.param = back;
    enc.param.ExtParam = enc.ext->list;  // the read-back buffers live only here
    enc.max_frame_size_in_force = back_ext.option2.MaxFrameSize != 0;
  } else {
    enc.param = param;
    back = mfxVideoParam{};
    back_ext = VplExtBuffers{};
  }
  const std::uint32_t m = std::max<std::uint16_t>(back.mfx.BRCParamMultiplier, 1);
  enc.width = d.width;
  enc.height = d.height;
  enc.fps = d.fps;
  enc.kbps = d.kbps;
  enc.buffer_kb = vbv->buffer_kb;
  enc.slices = final_request.slices;
  enc.vbv_factor = vbv->factor;
  enc.vbv_factor_requested = d.vbv_requested;
  enc.adapter = adapter;
  enc.info_line = fmt::format(
      "vpl: энкодер H.264 {}×{}@{} поднят на «{}» (DXGI #{}, LUID {:#x}:{:#010x}), рантайм {} "
      "({}), Init {}; GetVideoParam {}: VBV {:.2f} кадра от {} кбит/с ({} КБ, просили {:.2f}), "
      "MaxFrameSize {} (просили {}), слайсов {} (просили {}), опорных {}, GOP {} / IDR {}, {} "
      "кбит/с, HRD {}, AUD {}, поверхностей {}",
      d.width, d.height, d.fps, adapter.name,
      adapter.dxgi_index ? fmt::format("{}", *adapter.dxgi_index) : std::string("?"),
      static_cast<std::uint32_t>(adapter.luid_high), adapter.luid_low, enc.session.path,
      cs::vpl_init_method_text(enc.session.method), cs::mfx_status_text(enc.init_status),
      cs::mfx_status_text(enc.get_video_param_status), vbv->factor, 2ull * d.kbps,
      static_cast<std::uint64_t>(back.mfx.BufferSizeInKB) * m, d.vbv_requested,
      back_ext.option2.MaxFrameSize, enc.ext->option2.MaxFrameSize, back.mfx.NumSlice, d.slices,
      back.mfx.NumRefFrame, back.mfx.GopPicSize, back.mfx.IdrInterval,
      static_cast<std::uint64_t>(back.mfx.TargetKbps) * m, back_ext.option.NalHrdConformance,
      back_ext.option.AUDelimiter, request.NumFrameSuggested);
  ZV_INFO(kVplEncoderTarget, enc.info_line);

  // System-memory surfaces: black NV12 pictures of the rounded-up size.
  const std::uint32_t w16 = param.mfx.FrameInfo.Width;
  const std::uint32_t h16 = param.mfx.FrameInfo.Height;
  const std::size_t bytes = std::size_t{w16} * h16 * 3 / 2;
  for (std::uint16_t i = 0; i < enc.pool_size; ++i) {
    auto memory = std::make_unique<std::uint8_t[]>(bytes);
    std::memset(memory.get() + std::size_t{w16} * h16, 128, bytes - std::size_t{w16} * h16);
    auto surface = std::make_unique<mfxFrameSurface1>();
    surface->Info = param.mfx.FrameInfo;
    surface->Data.Pitch = static_cast<mfxU16>(w16);
    surface->Data.Y = memory.get();
    surface->Data.UV = memory.get() + std::size_t{w16} * h16;
    enc.surfaces.push_back(std::move(surface));
    enc.surface_memory.push_back(std::move(memory));
  }
  const std::uint32_t back_mult = back.mfx.BRCParamMultiplier;
  const std::size_t max_length = std::max<std::size_t>(
      bytes, std::size_t{std::max<std::uint32_t>(1, back_mult)} * back.mfx.BufferSizeInKB * 4000);
  enc.bitstream_memory = std::make_unique<std::uint8_t[]>(max_length);
  enc.bitstream = std::make_unique<mfxBitstream>();
  enc.bitstream->Data = enc.bitstream_memory.get();
  enc.bitstream->MaxLength = static_cast<mfxU32>(max_length);
  return enc;
}

}  // namespace zv::codec
