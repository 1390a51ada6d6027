/*
 * Brings up an H.264 encoder on a VPL runtime session and returns it ready to take frames. The
 * work runs from config to derived numbers, then opens the session, settles buffer size and slice
 * count by asking the runtime, and only then calls Init and reads back what was granted. Input
 * comes either from system memory or from a pool of NV12 textures that the runtime reaches through
 * a frame allocator. The encoder object holds the memory behind the raw pointers given to the
 * runtime, so an early error return only has to drop it.
 */
#include "zv/codec/vpl/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zv/app/log.hpp"
#include "zv/codec_sys/vendor_status.hpp"
#include "zv/platform/graphics_adapters.hpp"
#include "zv/platform/va_display.hpp"

namespace zv::codec {

namespace cs = codec_sys;

namespace {

constexpr std::string_view kVplEncoderTarget = "zv_codec::vpl";

// The negated comparison sends NaN to 0 along with zero and negative sizes. The upper clamp comes
// before the cast because converting a double beyond the 32-bit range is undefined behaviour.
std::uint32_t frame_size_of(double bytes) {
  if (!(bytes > 0)) return 0;
  return bytes >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(std::round(bytes));
}

VplError vpl_bad_config(std::string text) {
  VplError e{VplError::Kind::BadConfig};
  e.text = std::move(text);
  return e;
}

// handle is a raw pointer, so owner keeps the VA display behind it alive. owner stays null when
// the handle is the frame device itself; the encoder's own device reference covers that case.
struct DeviceHandle {
  mfxHandleType type = MFX_HANDLE_D3D11_DEVICE;
  mfxHDL handle = nullptr;
  std::shared_ptr<void> owner;
};

// A VA display of the adapter's render node where the table gives it one; else the frame
// device itself (the adapters of a simulated table have no node).
DeviceHandle vpl_device_handle(const AdapterDesc& adapter, FrameDevice& device) {
  for (const platform::GraphicsAdapter& g : platform::graphics_adapters().adapters) {
    // Both halves of the LUID must match, since either half alone can repeat between adapters.
    if (g.luid_low != adapter.luid_low || g.luid_high != adapter.luid_high ||
        g.render_node.empty()) {
      continue;
    }
    auto va = platform::VaDisplay::open(g.render_node);
    if (va) return {MFX_HANDLE_VA_DISPLAY, (*va)->handle(), *va};
    // A display that does not open is not an error: it is logged at debug level, the search stops,
    // and the frame device is used as the handle.
    ZV_DEBUG(kVplEncoderTarget,
             fmt::format("vpl: VA-дисплей {} не открыт: {}", g.render_node, va.error()));
    break;
  }
  return {MFX_HANDLE_D3D11_DEVICE, &device, nullptr};
}

// The runtime's device call as this build makes it: a VA display, or the frame device itself.
std::string_view set_handle_label(mfxHandleType type) {
  return type == MFX_HANDLE_VA_DISPLAY ? "SetHandle(VA_DISPLAY)" : "SetHandle(устройство кадров)";
}

}  // namespace

// Prepares direct colour conversion into the pool textures, for mode 0 only. Failure is not fatal
// to the session: the reason goes to csc_text and pixel_csc stays empty. Old state is cleared
// first and the new state is stored only after views exist for the whole pool, so a set pixel_csc
// means pool_views has one entry per texture, in pool order.
void vpl_pixel_csc_targets(VplEncoder& enc) {
  enc.pixel_csc.reset();
  enc.pool_views.clear();
  enc.csc_text.clear();
  if (enc.mode != 0 || !enc.pool) return;
  if (enc.pool->mem_type != kVplMemRenderTarget) {
    enc.csc_text = "текстуры render target не созданы";
    return;
  }
  auto csc = Nv12PixelCsc::create(enc.width, enc.height);
  if (!csc) {
    enc.csc_text =
        fmt::format("прямое преобразование цвета не подготовлено: {}", csc.error().message());
    return;
  }
  std::vector<Nv12TargetViews> views;
  for (const TextureRef& t : enc.pool->textures) {
    auto v = create_nv12_target_views(t, enc.width, enc.height);
    if (!v) {
      enc.csc_text =
          fmt::format("прямое преобразование цвета не подготовлено: {}", v.error().message());
      return;
    }
    views.push_back(std::move(*v));
  }
  enc.pixel_csc = std::move(*csc);
  enc.pool_views = std::move(views);
}

// Close runs only if Init left an encoder open, warnings included. Moving the session into a local
// destroys it at the end of this body, before any member is destroyed, whatever order the members
// are declared in.
VplEncoder::~VplEncoder() {
  if (initialised && session.api != nullptr && session.session != nullptr) {
    session.api->MFXVideoENCODE_Close(session.session);
  }
  // The session goes before the pool, allocator, surfaces and buffers whose addresses it kept.
  VplRuntimeSession closing = std::move(session);
}

EncodeTimings VplEncoder::timings() const {
  EncodeTimings t;
  t.csc = csc_us;
  t.encode = encode_us;
  return t;
}

// Bit 0 of the mode selects the texture binding (0 and 2 prefer render targets, 1 and 3 decoder
// targets) and bit 1 selects AVC444 packing over plain colour conversion. Other values give "?".
std::string_view vpl_input_mode_name(VplInputMode mode) {
  switch (mode) {
    case 0:
      return "render target и преобразование цвета прямо в кадр";
    case 1:
      return "decoder target и преобразование цвета с копией";
    case 2:
      return "render target и упаковка AVC444 прямо в кадр";
    case 3:
      return "decoder target и упаковка AVC444";
  }
  return "?";
}

namespace {

// All or nothing: if one texture fails, the error is returned and the ones already made are
// released with the vector.
std::expected<std::vector<TextureRef>, GpuError> make_pool_textures(FrameDevice& device,
                                                                    std::uint32_t w,
                                                                    std::uint32_t h,
                                                                    std::uint16_t count,
                                                                    std::uint8_t binds) {
  std::vector<TextureRef> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    auto t = device.create_texture(w, h, PixelFormat::Nv12, binds);
    if (!t) {
      return std::unexpected(
          GpuError::texture_create("NV12-вход vpl", w, h, 103, t.error().message()));
    }
    // The initial picture is black: luma 0, chroma 128.
    FrameTexture& tex = **t;
    std::memset(tex.data(), 0, std::size_t{tex.row_pitch()} * h);
    // NV12 keeps interleaved chroma in half as many rows at the same pitch, so a height of 1088
    // gives 544 chroma rows. The pitch is used instead of the width so that row padding is covered
    // too.
    std::memset(tex.uv_plane(), 128, std::size_t{tex.row_pitch()} * h / 2);
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

// Tries the preferred binding for the whole pool, then the other one for the whole pool. Bindings
// are never mixed, so a single mem_type describes all textures. If both attempts fail, the caller
// sees the error of the second.
std::expected<VplFramePool, GpuError> vpl_create_frame_pool(FrameDevice& device,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint16_t count,
                                                            bool render_target_first) {
  // Decoder targets are written by copies only; render targets are drawn into.
  const std::uint8_t rt = capture::kBindRenderTarget;
  const std::uint8_t dec = capture::kBindShaderResource;
  const std::uint8_t first = render_target_first ? rt : dec;
  const std::uint8_t second = render_target_first ? dec : rt;
  auto made = make_pool_textures(device, width, height, count, first);
  std::uint8_t kind = first;
  if (!made) {
    made = make_pool_textures(device, width, height, count, second);
    kind = second;
  }
  if (!made) return std::unexpected(std::move(made.error()));
  VplFramePool pool;
  pool.textures = std::move(*made);
  // Records the binding that was really obtained, which may differ from the one asked for. The
  // surfaces copy it into their MemType, and direct colour conversion is refused unless it says
  // render target.
  pool.mem_type = kind == rt ? kVplMemRenderTarget : kVplMemDecoderTarget;
  return pool;
}

// Shorthand for system memory input: with system_input true the null device is never dereferenced,
// and the mode is stored without choosing a pool.
std::expected<VplEncoder, VplError> vpl_session_init(const EncoderConfig& config,
                                                     const AdapterDesc& adapter) {
  return vpl_session_init(config, adapter, nullptr, true, 1);
}

std::expected<VplEncoder, VplError> vpl_session_init(const EncoderConfig& config,
                                                     const AdapterDesc& adapter,
                                                     std::shared_ptr<FrameDevice> device,
                                                     bool system_input, VplInputMode mode) {
  auto derived = vpl_derive(config);
  if (!derived) return std::unexpected(std::move(derived.error()));
  const VplDerived& d = *derived;

  // The config is checked before this point, so a bad one is rejected without loading a runtime.
  VplRuntimeOpen open = vpl_open_runtime_session(adapter);
  if (!open.session) return std::unexpected(vpl_unavailable(open));

  VplEncoder enc;
  enc.session = std::move(*open.session);
  const mfxSession s = enc.session.session;
  const cs::VplApi& api = *enc.session.api;

  // Device binding: the runtime gets the device's handle for video-memory input.
  enc.device = device;
  enc.system_input = system_input;
  enc.mode = mode;
  enc.width = d.width;
  enc.height = d.height;
  if (!system_input) {
    if (!device) return std::unexpected(vpl_bad_config("вход из видеопамяти без устройства"));
    auto bound = vpl_device_handle(adapter, *device);
    enc.handle_type = bound.type;
    enc.handle = bound.handle;
    enc.handle_owner = std::move(bound.owner);
    // The entry point can be absent from the loaded runtime; that is reported like a call that
    // returned MFX_ERR_UNSUPPORTED.
    if (api.MFXVideoCORE_SetHandle == nullptr) {
      return std::unexpected(
          vpl_status_error(set_handle_label(enc.handle_type), MFX_ERR_UNSUPPORTED));
    }
    // Negative statuses are errors and positive ones are warnings, so a warning here lets the
    // setup go on.
    if (const mfxStatus st = api.MFXVideoCORE_SetHandle(s, enc.handle_type, enc.handle); st < 0) {
      return std::unexpected(vpl_status_error(set_handle_label(enc.handle_type), st));
    }
  }
  const std::uint16_t io =
      system_input ? MFX_IOPATTERN_IN_SYSTEM_MEMORY : MFX_IOPATTERN_IN_VIDEO_MEMORY;

  // Allocated on the heap because parameter structures keep raw pointers to these buffers, and enc
  // itself is moved when it is returned.
  enc.ext = std::make_unique<VplExtBuffers>();
  vpl_init_ext_buffers(*enc.ext, d.num_ref_frame, d.max_frame_size_first);

  const VplRequest first{d.width,           d.height, d.fps,           d.kbps,
                         d.buffer_kb_first, d.slices, d.num_ref_frame, io};
  const VplQueryAnswer q = vpl_query_params(s, api, first, enc.ext.get());
  // Partial acceleration means some of the work would leave the GPU, so it ends the setup with its
  // own error kind instead of continuing slowly.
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
  // The first Query used a frame limit for the initial buffer; now the limit follows the factor
  // that was agreed. With 16000 bytes per frame and a factor of 1.5 it becomes 24000. It has to be
  // set before the slice negotiation and the final parameters, which take the same extension
  // buffers.
  enc.ext->option2.MaxFrameSize = frame_size_of(d.frame_bytes * vbv->factor);

  VplRequest final_request{d.width,        d.height, d.fps,           d.kbps,
                           vbv->buffer_kb, d.slices, d.num_ref_frame, io};
  // Slices are negotiated with the agreed buffer size already in the request, so the answer holds
  // for the combination that goes to Init.
  final_request.slices = vpl_negotiate_slices(s, api, final_request, enc.ext.get());
  mfxVideoParam param = vpl_build_video_param(final_request, enc.ext.get());

  mfxFrameAllocRequest request{};
  if (const mfxStatus st = api.MFXVideoENCODE_QueryIOSurf(s, &param, &request); st < 0) {
    return std::unexpected(vpl_status_error("QueryIOSurf", st));
  }
  // At least two surfaces are kept, even when the runtime suggests one or none.
  enc.pool_size = std::max<std::uint16_t>(request.NumFrameSuggested, 2);

  if (!system_input) {
    const std::uint32_t pw = param.mfx.FrameInfo.Width, ph = param.mfx.FrameInfo.Height;
    auto pool = vpl_create_frame_pool(*device, pw, ph, enc.pool_size, (mode & 1) == 0);
    if (!pool) {
      VplError e{VplError::Kind::Gpu};
      e.csc.gpu = std::move(pool.error());
      return std::unexpected(std::move(e));
    }
    enc.pool = std::move(*pool);
    // The allocator is built over this state, so it lives on the heap and keeps its address when
    // enc is moved to the caller.
    enc.pool_state = std::make_unique<VplPoolState>();
    std::vector<mfxHDL> handles;
    // These are borrowed pointers; enc.pool remains the owner of the textures.
    for (const TextureRef& t : enc.pool->textures) handles.push_back(t.get());
    vpl_init_pool_state(*enc.pool_state, std::move(handles), static_cast<std::uint16_t>(pw),
                        static_cast<std::uint16_t>(ph));
    enc.allocator = std::make_unique<mfxFrameAllocator>(vpl_frame_allocator(*enc.pool_state));
    vpl_pixel_csc_targets(enc);
    const mfxStatus st = api.MFXVideoCORE_SetFrameAllocator == nullptr
                             ? MFX_ERR_UNSUPPORTED
                             : api.MFXVideoCORE_SetFrameAllocator(s, enc.allocator.get());
    if (st < 0) return std::unexpected(vpl_status_error("SetFrameAllocator", st));
  }

  enc.init_status = api.MFXVideoENCODE_Init(s, &param);
  // Set before the status is examined, so the error returns below still close an encoder that
  // opened. Partial acceleration is a positive status: the encoder is open by then, although the
  // setup is given up.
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
  // Cleared so that a value found here after the call comes from the runtime and not from the
  // defaults.
  back_ext.option.MaxDecFrameBuffering = 0;
  mfxVideoParam back{};
  back.ExtParam = back_ext.list;
  back.NumExtParam = 2;
  enc.get_video_param_status = api.MFXVideoENCODE_GetVideoParam(s, &back);
  // On success the granted parameters replace the requested ones. On failure the request is kept,
  // and the read-back structures are zeroed so that the log line and the bitstream size below do
  // not use half-filled data.
  if (enc.get_video_param_status >= MFX_ERR_NONE) {
    enc.param = back;
    enc.param.ExtParam = enc.ext->list;  // the read-back buffers live only here
    enc.max_frame_size_in_force = back_ext.option2.MaxFrameSize != 0;
  } else {
    enc.param = param;
    back = mfxVideoParam{};
    back_ext = VplExtBuffers{};
  }
  // The runtime's 16-bit rate fields are scaled by this multiplier, and 0 counts as 1. A
  // TargetKbps of 40000 with multiplier 2 is logged as 80000.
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
      "vpl: энкодер H.264 {}×{}@{} поднят на «{}» (#{} в таблице адаптеров, номер узла рендера "
      "{:#x}:{:#010x}), "
      "рантайм {} "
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

  // Surfaces: pool slots for video memory; black NV12 pictures of the rounded-up size in
  // their own buffers for system memory.
  const std::uint32_t w16 = param.mfx.FrameInfo.Width;
  const std::uint32_t h16 = param.mfx.FrameInfo.Height;
  // NV12 takes a full luma plane plus half as much chroma: 1920×1088 gives 3133440 bytes.
  const std::size_t bytes = std::size_t{w16} * h16 * 3 / 2;
  enc.surface_bytes = system_input ? bytes : 0;
  // The system_input test in both loop conditions lets only one of the two loops run. Here a
  // surface carries no plane pointers, only the memory id that leads the runtime to the pool
  // texture with the same index.
  for (std::uint16_t i = 0; i < enc.pool_size && !system_input; ++i) {
    auto surface = std::make_unique<mfxFrameSurface1>();
    surface->Info = param.mfx.FrameInfo;
    surface->Data.MemType = static_cast<mfxU16>(enc.pool->mem_type | MFX_MEMTYPE_EXTERNAL_FRAME |
                                                MFX_MEMTYPE_FROM_ENCODE);
    surface->Data.MemId = enc.pool_state->mids[i];
    enc.surfaces.push_back(std::move(surface));
  }
  for (std::uint16_t i = 0; i < enc.pool_size && system_input; ++i) {
    auto memory = std::make_unique<std::uint8_t[]>(bytes);
    // make_unique has already zeroed the array, which is black luma, so only the chroma part needs
    // 128. For 1920×1088 it starts at byte 2088960.
    std::memset(memory.get() + std::size_t{w16} * h16, 128, bytes - std::size_t{w16} * h16);
    auto surface = std::make_unique<mfxFrameSurface1>();
    surface->Info = param.mfx.FrameInfo;
    surface->Data.Pitch = static_cast<mfxU16>(w16);
    surface->Data.Y = memory.get();
    surface->Data.UV = memory.get() + std::size_t{w16} * h16;
    enc.surfaces.push_back(std::move(surface));
    // Kept at the same index as its surface, whose Y and UV point into it; moving the unique_ptr
    // does not move the bytes.
    enc.surface_memory.push_back(std::move(memory));
  }
  const std::uint32_t back_mult = back.mfx.BRCParamMultiplier;
  // The larger of a raw frame and the scaled coded buffer. For 1920×1088 with multiplier 1, 400 KB
  // yields 1600000 and the raw 3133440 wins, while 1000 KB yields 4000000 and wins itself. After a
  // failed read-back the second term is 0, so the raw size decides.
  const std::size_t max_length = std::max<std::size_t>(
      bytes, std::size_t{std::max<std::uint32_t>(1, back_mult)} * back.mfx.BufferSizeInKB * 4000);
  enc.bitstream_memory = std::make_unique<std::uint8_t[]>(max_length);
  enc.bitstream = std::make_unique<mfxBitstream>();
  enc.bitstream->Data = enc.bitstream_memory.get();
  enc.bitstream->MaxLength = static_cast<mfxU32>(max_length);
  enc.ltr_control = std::make_unique<VplLtrControl>();
  enc.ltr_count = config.ltr_slots;
  // Comes last, when the negotiated values it may read from enc are in place.
  vpl_init_rate_state(enc, config);
  return enc;
}

}  // namespace zv::codec
