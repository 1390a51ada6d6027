/*
 * Drives NVENC through CUDA to code H.264 and HEVC. The factory takes or creates a CUDA context,
 * opens a session on it, builds the driver configuration and allocates bitstream slots. Each frame
 * then takes two halves: begin converts the input if needed, copies it into a registered CUDA
 * buffer, maps and submits it; finish polls for coded bytes, passes slices to the sink and unmaps
 * the input. PendingEncode carries the slot, mapping and device lock between the halves, and
 * in_flight_ admits one frame at a time. Teardown releases inputs, slots, session and context, in
 * that order.
 */
#include "zv/codec/nvenc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include "zv/app/log.hpp"
#include "zv/capture/clock.hpp"
#include "zv/codec/bitstream.hpp"
#include "zv/text/utf8.hpp"

namespace zv::codec {

namespace lg = app::log;

namespace {

constexpr std::string_view kNvencTarget = "zv_codec::nvenc";
constexpr std::string_view kNvencSessionTarget = "zv_codec::nvenc::session";
constexpr std::uint32_t kNvencU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kNvencSlots = 2;
// Used twice: the constructor reserves this many entries, and registration evicts the oldest entry
// once this many exist. Keep the two uses equal, because registration returns a pointer into the
// vector.
constexpr std::size_t kRegisteredRoom = 8;
constexpr std::size_t kOutputBytes = 1 << 20;

NvencError nvenc_missing(std::string_view name) {
  NvencError e{NvencError::Kind::MissingFunction};
  e.text = std::string(name);
  return e;
}

// detail carries the driver's own words, normally from nvenc_last_error. It is nullopt where no
// open session exists yet that could be asked for them.
NvencError nvenc_call_failed(std::string_view call, std::uint32_t status,
                             std::optional<std::string> detail) {
  NvencError e{NvencError::Kind::CallFailed};
  e.text = std::string(call);
  e.status = status;
  e.detail = std::move(detail);
  return e;
}

NvencError nvenc_bad_config(std::string text) {
  NvencError e{NvencError::Kind::BadConfig};
  e.text = std::move(text);
  return e;
}

NvencError nvenc_unsupported(VideoCodec c) {
  NvencError e{NvencError::Kind::UnsupportedCodec};
  e.codec = c;
  return e;
}

// A GPU error travels in the gpu member of the csc field, so code that handles Kind::Gpu has to
// read e.csc.gpu.
NvencError nvenc_gpu(GpuError g) {
  NvencError e{NvencError::Kind::Gpu};
  e.csc.gpu = std::move(g);
  return e;
}

std::string cuda_status(const codec_sys::CudaApi& api, const char* call, CUresult r) {
  const char* text = nullptr;
  // The text is optional: when the lookup function is absent or fails, text is forced back to null
  // and the message carries the numeric status alone.
  if (api.error_string != nullptr && api.error_string(r, &text) != CUDA_SUCCESS) text = nullptr;
  return text != nullptr ? fmt::format("{} вернул {} ({})", call, static_cast<int>(r), text)
                         : fmt::format("{} вернул {}", call, static_cast<int>(r));
}

// nullopt means this encoder cannot produce the codec. nvenc_build_config and nvenc_encoder_new
// both turn it into an UnsupportedCodec error.
std::optional<GUID> codec_guid(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264:
      return NV_ENC_CODEC_H264_GUID;
    case VideoCodec::Hevc:
      return NV_ENC_CODEC_HEVC_GUID;
    default:
      return std::nullopt;
  }
}

GUID preset_guid(EncoderPreset p) {
  switch (p) {
    case EncoderPreset::P4:
      return NV_ENC_PRESET_P4_GUID;
    case EncoderPreset::P6:
      return NV_ENC_PRESET_P6_GUID;
    case EncoderPreset::P5:
      // P5 leaves the switch and shares the final return, which also gives a defined result for a
      // value outside the enumerators.
      break;
  }
  return NV_ENC_PRESET_P5_GUID;
}

// round(x) to u32 with the bounds [lo, u32 max], x already finite and non-negative.
std::uint32_t rounded_u32(double x, std::uint32_t lo) {
  const double r = std::round(x);
  // Written as a negated comparison so that a NaN would also land on lo. With lo = 2, an x of 1.4
  // rounds to 1 and comes back as 2.
  if (!(r >= lo)) return lo;
  // The upper bound has to be tested before the cast, because converting a double that does not
  // fit the integer type is undefined behaviour in C++.
  if (r >= static_cast<double>(kNvencU32Max)) return kNvencU32Max;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

const GUID kNvencCodecAv1Guid = {
    0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};

// Doubled braces print as literal ones. The first two bytes of Data4 form the fourth group and the
// other six the last, which gives the usual 8-4-4-4-12 layout: the constant above prints as
// {0A352289-0AA7-4759-862D-5D15CD16D254}.
std::string guid_text(const GUID& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// ---- device ----

CudaDevice::CudaDevice(CudaDevice&& o) noexcept
    : api_(o.api_),
      context_(std::exchange(o.context_, nullptr)),
      created_here_(std::exchange(o.created_here_, false)) {}

// The context held so far is released before the new one is taken over. The self-check matters:
// without it, release would destroy the context and the exchange would then pick up a null. The
// source loses both its context and its ownership flag, so one object at most destroys a context.
CudaDevice& CudaDevice::operator=(CudaDevice&& o) noexcept {
  if (this != &o) {
    release();
    api_ = o.api_;
    context_ = std::exchange(o.context_, nullptr);
    created_here_ = std::exchange(o.created_here_, false);
  }
  return *this;
}

// Emptying context_ first makes a second call harmless, which the explicit release in the
// encoder's destructor followed by this object's own destruction relies on. A context that the
// caller supplied has created_here_ false and is merely forgotten. A failed destroy can only be
// logged, since the function is noexcept and returns nothing.
void CudaDevice::release() noexcept {
  CUcontext ctx = std::exchange(context_, nullptr);
  if (ctx != nullptr && created_here_ && api_ != nullptr) {
    if (const CUresult r = api_->ctx_destroy(ctx); r != CUDA_SUCCESS) {
      ZV_WARN(kNvencTarget, "cuCtxDestroy вернул ошибку", lg::field("status", static_cast<int>(r)));
    }
  }
  created_here_ = false;
}

// Opens CUDA device 0 and creates a context that the returned object owns. Until cuCtxCreate
// succeeds there is nothing to clean up, so the earlier steps can return straight away. Each
// failure becomes a device_create error that names the call.
std::expected<CudaDevice, GpuError> create_private_device() {
  const codec_sys::CudaResult& loaded = codec_sys::cuda_api();
  if (!loaded) return std::unexpected(GpuError::device_create(loaded.error()));
  const codec_sys::CudaApi& api = *loaded;
  // cuInit has to succeed before other CUDA driver calls work, so it comes ahead of the device
  // query. It can be repeated, which lets several encoders come through here.
  if (const CUresult r = api.init(0); r != CUDA_SUCCESS) {
    return std::unexpected(GpuError::device_create(cuda_status(api, "cuInit", r)));
  }
  CUdevice dev = 0;
  if (const CUresult r = api.device_get(&dev, 0); r != CUDA_SUCCESS) {
    return std::unexpected(GpuError::device_create(cuda_status(api, "cuDeviceGet", r)));
  }
  CUcontext ctx = nullptr;
  if (const CUresult r = api.ctx_create(&ctx, 0, dev); r != CUDA_SUCCESS) {
    return std::unexpected(GpuError::device_create(cuda_status(api, "cuCtxCreate", r)));
  }
  if (ctx == nullptr) {
    return std::unexpected(GpuError::device_create("cuCtxCreate вернул успех и нулевой контекст"));
  }
  // The new context is current on this thread only until the caller takes it elsewhere: the
  // encoder is used by another thread, which makes it current around its own calls.
  CUcontext popped = nullptr;
  api.ctx_pop(&popped);
  return CudaDevice(&api, ctx, true);
}

// ---- session ----

NvencSession::NvencSession(NvencSession&& o) noexcept
    : api_(o.api_), encoder_(std::exchange(o.encoder_, nullptr)) {}

// As with the device, the old session is closed before the new handle is taken, and the source is
// left with a null handle that release ignores.
NvencSession& NvencSession::operator=(NvencSession&& o) noexcept {
  if (this != &o) {
    release();
    api_ = o.api_;
    encoder_ = std::exchange(o.encoder_, nullptr);
  }
  return *this;
}

// Safe to repeat, because the handle is swapped for null before anything else happens. api_ is
// read only after the handle proved non-null, so an object without a session never dereferences
// it. The CUDA context the session was opened on must still exist here.
void NvencSession::release() noexcept {
  void* enc = std::exchange(encoder_, nullptr);
  if (enc == nullptr || api_->functions.nvEncDestroyEncoder == nullptr) return;
  if (const NVENCSTATUS st = api_->functions.nvEncDestroyEncoder(enc); st != NV_ENC_SUCCESS) {
    ZV_WARN(kNvencSessionTarget, "NvEncDestroyEncoder вернул ошибку",
            lg::text("status", codec_sys::nvenc_status_text(st)));
  }
}

// Opens an encode session on the given CUDA context. No encoder is configured yet: that takes
// nvEncInitializeEncoder, which nvenc_encoder_new calls later with the finished configuration.
std::expected<NvencSession, NvencError> nvenc_open_session(CUcontext device) {
  const codec_sys::NvencResult& api = codec_sys::nvenc_api();
  if (!api) {
    NvencError e{NvencError::Kind::Unavailable};
    e.load = api.error();
    return std::unexpected(std::move(e));
  }
  auto* open = api->functions.nvEncOpenEncodeSessionEx;
  if (open == nullptr) return std::unexpected(nvenc_missing("nvEncOpenEncodeSessionEx"));
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
  // NVENC reads the version field to learn which struct layout it was given and refuses a struct
  // where it is wrong. That is why the parameter structs here are zeroed first and then stamped
  // before they reach the driver. A new call has to do the same.
  params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  params.device = device;
  params.apiVersion = NVENCAPI_VERSION;
  void* handle = nullptr;
  if (const NVENCSTATUS st = open(&params, &handle); st != NV_ENC_SUCCESS) {
    // There is no session to ask for an error text at this point, so the status alone is reported.
    return std::unexpected(nvenc_call_failed("NvEncOpenEncodeSessionEx", st, std::nullopt));
  }
  if (handle == nullptr) {
    return std::unexpected(nvenc_call_failed("NvEncOpenEncodeSessionEx", NV_ENC_ERR_GENERIC,
                                             "драйвер вернул успех и нулевой дескриптор"));
  }
  return NvencSession(*api, handle);
}

// Copies the driver's latest error text for this session. Call it right after the failing call,
// since a later call on the same session may replace the text. nullopt means that the function,
// the session or the text is absent.
std::optional<std::string> nvenc_last_error(const NvencSession& session) {
  auto* fn = session.fns().nvEncGetLastErrorString;
  if (fn == nullptr || session.encoder() == nullptr) return std::nullopt;
  const char* raw = fn(session.encoder());
  if (raw == nullptr) return std::nullopt;
  const std::string_view bytes(raw);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // i moves only inside decode_utf8, so the loop ends only if that function also advances over a
    // malformed sequence. Such a sequence is replaced by U+FFFD, and well-formed bytes are copied
    // unchanged, so the resulting message is valid UTF-8.
    if (text::decode_utf8(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Used on cleanup paths, so a null resource is ignored and a driver failure is logged instead of
// returned. The caller still has to free the CUDA buffer behind the resource, and must do so after
// this call.
void nvenc_unregister_resource(const NvencSession& session, NV_ENC_REGISTERED_PTR resource) {
  auto* fn = session.fns().nvEncUnregisterResource;
  if (resource == nullptr || fn == nullptr) return;
  if (const NVENCSTATUS st = fn(session.encoder(), resource); st != NV_ENC_SUCCESS) {
    ZV_WARN(kNvencTarget, "NvEncUnregisterResource вернул ошибку",
            lg::text("status", codec_sys::nvenc_status_text(st)));
  }
}

// ---- configuration ----

std::expected<NvencInit, NvencError> nvenc_build_config(const EncoderConfig& c,
                                                        const NvencTuning& t,
                                                        const NV_ENC_CONFIG& preset) {
  const std::string size = fmt::format("({}, {})", c.width, c.height);
  if (c.width == 0 || c.height == 0) {
    return std::unexpected(nvenc_bad_config(fmt::format("размер кадра {} содержит ноль", size)));
  }
  // NV12 stores chroma at half width and half height, so an odd side would leave a chroma sample
  // without its full 2x2 block. The check also applies when the chroma mode is 4:4:4.
  if (c.width % 2 != 0 || c.height % 2 != 0) {
    return std::unexpected(nvenc_bad_config(
        fmt::format("размер кадра {} нечётный: NV12 требует чётных сторон", size)));
  }
  if (c.slices == 0) {
    return std::unexpected(
        nvenc_bad_config("slices = 0: слайсы по готовности требуют минимум одного слайса"));
  }
  if (c.fps == 0) return std::unexpected(nvenc_bad_config("fps = 0"));
  // The encode path expects one coded picture for each submitted one. Reordering would make the
  // driver hold frames back, and finish would then have nothing to lock for them.
  if (!c.zero_reorder) {
    return std::unexpected(nvenc_bad_config(
        "zero_reorder = false: ZV не допускает переупорядочивания (B-кадров нет)"));
  }
  const std::optional<GUID> codec = codec_guid(c.codec);
  if (!codec) return std::unexpected(nvenc_unsupported(c.codec));

  const bool hevc = c.codec == VideoCodec::Hevc;
  const bool yuv444 = c.chroma == ChromaMode::Yuv444;
  const bool ir = c.intra_refresh.has_value();
  const std::uint32_t L = c.ltr_slots;
  const std::uint32_t S = c.slices;

  std::uint32_t ir_period = 0;
  if (ir) {
    const double secs = static_cast<double>(c.intra_refresh->secs) +
                        static_cast<double>(c.intra_refresh->nanos) / 1e9;
    // The period in frames, at least 2. Half a second at 60 fps gives 30, and the count set below
    // is then 29. The lower bound matters for tiny durations: a duration of 0 still gives period 2
    // and count 1, so the count is neither zero nor wrapped around and stays below the period.
    ir_period = rounded_u32(secs * c.fps, 2);
  }

  NvencInit out;
  NV_ENC_CONFIG& cfg = out.config;
  // The driver's preset is the base, and the assignments that follow override it. A field that is
  // not assigned here keeps the preset's value, so a change of preset can change behaviour that is
  // not visible in this function.
  cfg = preset;
  cfg.version = NV_ENC_CONFIG_VER;
  cfg.profileGUID =
      hevc ? (yuv444 ? NV_ENC_HEVC_PROFILE_FREXT_GUID : NV_ENC_HEVC_PROFILE_MAIN_GUID)
           : (yuv444 ? NV_ENC_H264_PROFILE_HIGH_444_GUID : NV_ENC_H264_PROFILE_HIGH_GUID);
  // An infinite GOP, together with the infinite idrPeriod below, means that no key picture comes
  // from a timer. They come from the force flag that begin sets, for the first frame or on
  // request.
  cfg.gopLength = NVENC_INFINITE_GOPLENGTH;
  // A distance of 1 between P pictures means no B pictures. begin relies on it and logs an error
  // if the driver still asks for more input.
  cfg.frameIntervalP = 1;
  cfg.monoChromeEncoding = 0;
  cfg.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  cfg.mvPrecision = NV_ENC_MV_PRECISION_DEFAULT;

  NV_ENC_RC_PARAMS& rc = cfg.rcParams;
  rc.version = NV_ENC_RC_PARAMS_VER;
  if (c.const_qp) {
    rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
    rc.constQP = {*c.const_qp, *c.const_qp, *c.const_qp};
  } else {
    rc.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  }
  // Runs in constant-QP mode too, so the rate and VBV fields are filled in either way. set_bitrate
  // goes through the same helper, which keeps the initial setup and later changes on one formula.
  nvenc_apply_bitrate(cfg, c, t, c.bitrate_bps);
  // The minQP and maxQP values below take effect only with these two flags set.
  rc.enableMinQP = 1;
  rc.enableMaxQP = 1;
  rc.enableInitialRCQP = 0;
  rc.enableAQ = t.enable_aq ? 1 : 0;
  rc.enableLookahead = 0;
  rc.enableTemporalAQ = 0;
  rc.zeroReorderDelay = 1;
  rc.enableNonRefP = 0;
  rc.strictGOPTarget = 0;
  // Keeps the low four bits, the width of the field: 8 stays 8, while 17 becomes 1. Range checks
  // on the setting have to happen before it gets here.
  rc.aqStrength = t.aq_strength & 15u;
  rc.minQP = {t.min_qp, t.min_qp, t.min_qp};
  rc.maxQP = {t.max_qp, t.max_qp, t.max_qp};
  rc.lookaheadDepth = 0;
  rc.lowDelayKeyFrameScale = t.low_delay_key_frame_scale;
  rc.qpMapMode = NV_ENC_QP_MAP_DISABLED;
  rc.multiPass = t.two_pass ? NV_ENC_TWO_PASS_QUARTER_RESOLUTION : NV_ENC_MULTI_PASS_DISABLED;

  if (!hevc) {
    NV_ENC_CONFIG_H264& h = cfg.encodeCodecConfig.h264Config;
    h.enableTemporalSVC = 0;
    h.enableStereoMVC = 0;
    h.disableSPSPPS = 0;
    h.outputRecoveryPointSEI = t.recovery_point_sei ? 1 : 0;
    h.enableIntraRefresh = ir ? 1 : 0;
    h.repeatSPSPPS = t.repeat_sps_pps ? 1 : 0;
    h.enableLTR = L > 0 ? 1 : 0;
    // With constrained intra prediction, intra blocks do not predict from inter-coded neighbours.
    // Intra refresh needs this, as a damaged inter block could otherwise spread its error into the
    // part that was just refreshed.
    h.useConstrainedIntraPred = ir ? 1 : 0;
    h.enableFillerDataInsertion = 0;
    h.singleSliceIntraRefresh = 0;
    h.level = NV_ENC_LEVEL_AUTOSELECT;
    h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    h.intraRefreshPeriod = ir_period;
    h.intraRefreshCnt = ir ? ir_period - 1 : 0;
    // In this mode sliceModeData is the number of slices per picture. slice_mode later counts
    // delivered slices against the same config_.slices, so the two must not drift apart.
    h.sliceMode = 3;
    h.sliceModeData = S;
    h.ltrNumFrames = L;
    h.ltrTrustMode = 0;
    // 3 is 4:4:4 and 1 is 4:2:0. This has to agree with the profile chosen above, the buffer
    // format in init and the format given at registration, which all derive from c.chroma.
    h.chromaFormatIDC = yuv444 ? 3 : 1;
  } else {
    NV_ENC_CONFIG_HEVC& h = cfg.encodeCodecConfig.hevcConfig;
    h.level = NV_ENC_LEVEL_AUTOSELECT;
    h.tier = NV_ENC_TIER_HEVC_MAIN;
    h.minCUSize = NV_ENC_HEVC_CUSIZE_AUTOSELECT;
    h.maxCUSize = NV_ENC_HEVC_CUSIZE_AUTOSELECT;
    h.useConstrainedIntraPred = ir ? 1 : 0;
    h.enableLTR = L > 0 ? 1 : 0;
    h.disableSPSPPS = 0;
    h.repeatSPSPPS = t.repeat_sps_pps ? 1 : 0;
    h.enableIntraRefresh = ir ? 1 : 0;
    h.chromaFormatIDC = yuv444 ? 3 : 1;
    h.pixelBitDepthMinus8 = 0;  // 8-bit input and output
    h.enableFillerDataInsertion = 0;
    h.enableAlphaLayerEncoding = 0;
    h.singleSliceIntraRefresh = 0;
    h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    h.intraRefreshPeriod = ir_period;
    h.intraRefreshCnt = ir ? ir_period - 1 : 0;
    // Leaves room for the long-term references plus one short-term reference: 2 LTR slots give a
    // DPB of 3 frames. Without LTR the preset's own value stays in place.
    if (L > 0) h.maxNumRefFramesInDPB = L + 1;
    h.ltrNumFrames = L;
    h.sliceMode = 3;
    h.sliceModeData = S;
    h.ltrTrustMode = 0;
    if (L > 0) h.numRefL0 = NV_ENC_NUM_REF_FRAMES_1;
  }

  NV_ENC_INITIALIZE_PARAMS& init = out.init;
  const bool slice_output = t.slice_output == SliceOutput::Slice;
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  init.encodeGUID = *codec;
  init.presetGUID = preset_guid(c.preset);
  // The maximum size equals the current size, so a later reconfiguration cannot enlarge the
  // picture. set_bitrate leaves the size as it is.
  init.encodeWidth = init.darWidth = init.maxEncodeWidth = c.width;
  init.encodeHeight = init.darHeight = init.maxEncodeHeight = c.height;
  init.frameRateNum = c.fps;
  init.frameRateDen = 1;
  // This platform's runtime has no asynchronous mode: both outputs lock the bitstream
  // synchronously (Frame output polls for the picture's completion).
  init.enableEncodeAsync = 0;
  // The driver picks the picture types itself, so begin leaves pictureType at 0 and steers only
  // through encodePicFlags.
  init.enablePTD = 1;
  // slice_mode depends on both flags: sub-frame writing lets a lock succeed while later slices are
  // still being coded, and the offsets say where each slice starts.
  init.reportSliceOffsets = slice_output ? 1 : 0;
  init.enableSubFrameWrite = slice_output ? 1 : 0;
  // Stays null on purpose. The result is returned by value, and a pointer to its own config member
  // would dangle after a move. nvenc_encoder_new sets it once the struct has its final place on
  // the heap.
  init.encodeConfig = nullptr;
  // Must be the tuning that nvenc_encoder_new passes to the preset query, otherwise the base
  // configuration would belong to another tuning.
  init.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  init.bufferFormat = yuv444 ? NV_ENC_BUFFER_FORMAT_AYUV : NV_ENC_BUFFER_FORMAT_NV12;
  return out;
}

// ---- slots ----

namespace {

// has_event is true only for an event that the driver accepted, so an unregistered one is never
// handed back. The event must still be open here because its native handle identifies it, so
// callers reset it afterwards.
void unregister_event(const NvencSession& session, BitstreamSlot& slot) {
  auto* fn = session.fns().nvEncUnregisterAsyncEvent;
  if (!slot.has_event || fn == nullptr) return;
  NV_ENC_EVENT_PARAMS ev{};
  ev.version = NV_ENC_EVENT_PARAMS_VER;
  ev.completionEvent = slot.event->native();
  if (const NVENCSTATUS st = fn(session.encoder(), &ev); st != NV_ENC_SUCCESS) {
    ZV_WARN(kNvencTarget, "NvEncUnregisterAsyncEvent вернул ошибку",
            lg::text("status", codec_sys::nvenc_status_text(st)));
  }
}

}  // namespace

// Creates the output buffers and, in asynchronous mode, one registered completion event for each.
// On failure the events registered so far are withdrawn and the caller gets just the error. Both
// driver functions must exist even in synchronous mode, where the event function goes unused.
std::expected<std::vector<BitstreamSlot>, NvencError> nvenc_create_slots(
    const NvencSession& session, bool asynchronous) {
  auto* create = session.fns().nvEncCreateBitstreamBuffer;
  auto* reg = session.fns().nvEncRegisterAsyncEvent;
  if (create == nullptr) return std::unexpected(nvenc_missing("nvEncCreateBitstreamBuffer"));
  if (reg == nullptr) return std::unexpected(nvenc_missing("nvEncRegisterAsyncEvent"));
  std::vector<BitstreamSlot> slots;
  slots.reserve(kNvencSlots);
  auto fail = [&](NvencError e) {
    // Events go here; the buffers go with the session, which the caller destroys next.
    for (BitstreamSlot& s : slots) unregister_event(session, s);
    slots.clear();
    return std::unexpected(std::move(e));
  };
  for (std::size_t i = 0; i < kNvencSlots; ++i) {
    NV_ENC_CREATE_BITSTREAM_BUFFER buf{};
    buf.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    if (const NVENCSTATUS st = create(session.encoder(), &buf); st != NV_ENC_SUCCESS) {
      // The error text is fetched while the argument is built, so before fail makes further driver
      // calls that might replace it.
      return fail(nvenc_call_failed("NvEncCreateBitstreamBuffer", st, nvenc_last_error(session)));
    }
    BitstreamSlot slot;
    slot.bitstream = buf.bitstreamBuffer;
    if (asynchronous) {
      auto event = platform::CompletionEvent::create();
      if (!event) {
        return fail(
            nvenc_call_failed("eventfd", NV_ENC_ERR_OUT_OF_MEMORY, event.error().message()));
      }
      NV_ENC_EVENT_PARAMS ev{};
      ev.version = NV_ENC_EVENT_PARAMS_VER;
      ev.completionEvent = event->native();
      if (const NVENCSTATUS st = reg(session.encoder(), &ev); st != NV_ENC_SUCCESS) {
        return fail(nvenc_call_failed("NvEncRegisterAsyncEvent", st, nvenc_last_error(session)));
      }
      // The event moves into the slot only after the driver accepted it. If registration fails,
      // the local object closes it, and the slot is not yet in the vector that fail walks through.
      slot.event = std::move(*event);
      slot.has_event = true;
    }
    slots.push_back(std::move(slot));
  }
  return slots;
}

// ---- encoder ----

NvencEncoder::NvencEncoder(EncoderConfig config, NvencTuning tuning, CudaDevice device,
                           NvencSession session, std::unique_ptr<NvencInit> init,
                           std::vector<BitstreamSlot> slots)
    : slots_(std::move(slots)),
      config_(config),
      tuning_(tuning),
      device_(std::move(device)),
      session_(std::move(session)),
      init_(std::move(init)) {
  // With the room reserved and eviction at the same limit, push_back never reallocates, so a
  // pointer returned by registration stays valid until a later call evicts an entry.
  registered_.reserve(kRegisteredRoom);
  output_.reserve(kOutputBytes);
  // Both timestamps start at the current time, so a reader that subtracts them before the first
  // frame gets no huge interval since zero.
  input_ready_ns_ = submitted_ns_ = capture::mono_now_ns();
}

// Undoes the setup while the session still exists, because the unregister and destroy calls need
// its handle. The CUDA context goes last, as the session and the input buffers live in it. init_
// is dropped after the session, so the configuration outlives the encoder that was set up from it.
NvencEncoder::~NvencEncoder() {
  if (session_) {
    const codec_sys::CudaResult& cuda = codec_sys::cuda_api();
    CUcontext popped = nullptr;
    // cuMemFree needs the context current on the calling thread, which may not be the thread that
    // encoded. The context is pushed only when there are buffers to free, and popped only if the
    // push succeeded.
    const bool pushed =
        cuda && !registered_.empty() && cuda->ctx_push(device_.context()) == CUDA_SUCCESS;
    for (const RegisteredInput& r : registered_) {
      // The encoder has to let go of the registration before the memory behind it is freed.
      nvenc_unregister_resource(*session_, r.registered);
      if (pushed && r.buffer != 0) cuda->mem_free(r.buffer);
    }
    if (pushed) cuda->ctx_pop(&popped);
    registered_.clear();
    auto* destroy = session_->fns().nvEncDestroyBitstreamBuffer;
    for (BitstreamSlot& slot : slots_) {
      unregister_event(*session_, slot);
      if (slot.bitstream != nullptr && destroy != nullptr) {
        if (const NVENCSTATUS st = destroy(session_->encoder(), slot.bitstream);
            st != NV_ENC_SUCCESS) {
          ZV_WARN(kNvencTarget, "NvEncDestroyBitstreamBuffer вернул ошибку",
                  lg::text("status", codec_sys::nvenc_status_text(st)));
        }
      }
      slot.event.reset();
    }
    slots_.clear();
    session_->release();
  }
  device_.release();
  init_.reset();
}

// Builds a ready encoder or returns the first error. device is declared before session, so on an
// early return the session is destroyed first and the context after it. The order of steps is
// fixed by the driver: open the session, query the preset, initialise, then create the output
// buffers.
std::expected<NvencEncoder, NvencError> nvenc_encoder_new(const EncoderConfig& config,
                                                          std::optional<CUcontext> given,
                                                          const NvencTuning& tuning) {
  CudaDevice device;
  if (given) {
    // A caller's context is borrowed: with created_here_ false it is never destroyed here, so it
    // has to outlive the encoder.
    device = CudaDevice(nullptr, *given, false);
  } else {
    auto made = create_private_device();
    if (!made) return std::unexpected(nvenc_gpu(std::move(made.error())));
    device = std::move(*made);
  }
  auto session = nvenc_open_session(device.context());
  if (!session) return std::unexpected(std::move(session.error()));

  auto* preset_query = session->fns().nvEncGetEncodePresetConfigEx;
  if (preset_query == nullptr) {
    return std::unexpected(nvenc_missing("nvEncGetEncodePresetConfigEx"));
  }
  const std::optional<GUID> codec = codec_guid(config.codec);
  if (!codec) return std::unexpected(nvenc_unsupported(config.codec));
  auto preset = std::make_unique<NV_ENC_PRESET_CONFIG>();
  preset->version = NV_ENC_PRESET_CONFIG_VER;
  preset->presetCfg.version = NV_ENC_CONFIG_VER;
  if (const NVENCSTATUS st = preset_query(session->encoder(), *codec, preset_guid(config.preset),
                                          NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, preset.get());
      st != NV_ENC_SUCCESS) {
    return std::unexpected(
        nvenc_call_failed("NvEncGetEncodePresetConfigEx", st, nvenc_last_error(*session)));
  }
  auto built = nvenc_build_config(config, tuning, preset->presetCfg);
  if (!built) return std::unexpected(std::move(built.error()));
  auto init = std::make_unique<NvencInit>(std::move(*built));
  // The struct now sits on the heap, so this pointer into it stays valid when the unique_ptr, and
  // later the encoder, is moved.
  init->init.encodeConfig = &init->config;

  auto* initialise = session->fns().nvEncInitializeEncoder;
  if (initialise == nullptr) return std::unexpected(nvenc_missing("nvEncInitializeEncoder"));
  if (const NVENCSTATUS st = initialise(session->encoder(), &init->init); st != NV_ENC_SUCCESS) {
    return std::unexpected(
        nvenc_call_failed("NvEncInitializeEncoder", st, nvenc_last_error(*session)));
  }
  // nvenc_build_config sets enableEncodeAsync to 0, so the slots come without events and the
  // encode path polls instead.
  auto slots = nvenc_create_slots(*session, init->init.enableEncodeAsync != 0);
  if (!slots) return std::unexpected(std::move(slots.error()));
  return NvencEncoder(config, tuning, std::move(device), std::move(*session), std::move(init),
                      std::move(*slots));
}

}  // namespace zv::codec

// ---- the encode path ----

namespace zv::codec {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Returns 0 when the start lies in the future, so an unsigned subtraction cannot wrap into an
// enormous duration.
std::uint64_t since(std::uint64_t start_ns) {
  const std::uint64_t now = capture::mono_now_ns();
  return now >= start_ns ? now - start_ns : 0;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, so the sum itself never wraps: anything beyond the maximum stays at
  // the maximum.
  return a > kU64Max - b ? kU64Max : a + b;
}

PixelFormat native_format(const EncoderConfig& c) {
  return c.chroma == ChromaMode::Yuv444 ? PixelFormat::Ayuv : PixelFormat::Nv12;
}

NvencError nvenc_timeout(std::uint32_t frame, std::uint32_t waited_ms, std::uint32_t emitted,
                         std::uint32_t expected) {
  NvencError e{NvencError::Kind::Timeout};
  e.frame_id = frame;
  e.waited_ms = waited_ms;
  e.emitted = emitted;
  e.expected = expected;
  return e;
}

// The CUDA driver the encoder's context belongs to (loaded once per process).
std::expected<const codec_sys::CudaApi*, NvencError> cuda_driver() {
  const codec_sys::CudaResult& loaded = codec_sys::cuda_api();
  if (!loaded) return std::unexpected(nvenc_gpu(GpuError::call_failed("cuInit", loaded.error())));
  return &*loaded;
}

// Makes the encoder's context current on this thread for the CUDA calls of one step.
class CurrentContext {
 public:
  CurrentContext(const codec_sys::CudaApi& api, CUcontext ctx) : api_(api) {
    // A failed push is only remembered. The CUDA calls that follow report their own errors, and
    // the destructor then skips the pop, which would otherwise remove a context that belongs to
    // someone else from this thread's stack.
    pushed_ = api_.ctx_push(ctx) == CUDA_SUCCESS;
  }
  ~CurrentContext() {
    CUcontext popped = nullptr;
    if (pushed_) api_.ctx_pop(&popped);
  }
  CurrentContext(const CurrentContext&) = delete;
  CurrentContext& operator=(const CurrentContext&) = delete;

 private:
  const codec_sys::CudaApi& api_;
  bool pushed_ = false;
};

std::uint32_t bytes_per_pixel(PixelFormat f) {
  // For NV12 this also fits the chroma rows: each U and V pair takes two bytes and covers two
  // pixels, so a chroma row is as wide in bytes as a luma row.
  return f == PixelFormat::Nv12 ? 1 : 4;
}

std::uint32_t buffer_rows(const FrameTexture& t) {
  // The NV12 chroma plane adds half the height again: 1080 lines need 1620 rows. A packed format
  // has one row per line.
  return t.format() == PixelFormat::Nv12 ? t.height() + t.height() / 2 : t.height();
}

}  // namespace

// Four frame intervals in whole milliseconds, but at least 100. At 30 fps this is 4 * 33 = 132 ms;
// at 60 fps 4 * 16 = 64 is raised to 100. An fps of 0 counts as 1 and gives 4000.
std::uint32_t nvenc_timeout_ms(std::uint32_t fps) {
  const std::uint32_t f = fps == 0 ? 1 : fps;
  return std::max<std::uint32_t>(100, 4 * (1000 / f));
}

// Turns slice start offsets into [start, end) pairs, where the last slice runs to size. Offsets
// {0, 900} with size 1500 give (0, 900) and (900, 1500). Offsets that go backwards or past the end
// give an empty result, which makes slice_mode search the bytes for slices instead.
std::vector<std::pair<std::size_t, std::size_t>> slice_ranges_from_offsets(
    std::span<const std::uint32_t> offsets, std::size_t size) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (offsets.empty()) return out;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] > size || (i > 0 && offsets[i] < offsets[i - 1])) return out;
  }
  // The first range starts at 0 whatever offsets[0] says, so bytes ahead of the first slice are
  // sent along with it: {40, 900} also begins with (0, 900).
  std::size_t start = 0;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    out.emplace_back(start, offsets[i]);
    start = offsets[i];
  }
  out.emplace_back(start, size);
  return out;
}

void nvenc_apply_bitrate(NV_ENC_CONFIG& cfg, const EncoderConfig& c, const NvencTuning& t,
                         std::uint32_t bitrate) {
  // VBV in frames, clamped to [1, 4] in single precision (a value that is not a number counts
  // as 1), times the bits of one frame in double precision.
  NV_ENC_RC_PARAMS& rc = cfg.rcParams;
  rc.averageBitRate = bitrate;
  // The product is formed in 64 bits, as bitrate times percent soon exceeds 32: 20,000,000 at 150
  // percent is 3,000,000,000, which divides down to 30,000,000. The limit below is 100 times 2^32,
  // the point from which the quotient no longer fits the field.
  const std::uint64_t peak = std::uint64_t{bitrate} * t.max_bitrate_percent;
  rc.maxBitRate =
      peak >= 429'496'729'600ull ? kNvencU32Max : static_cast<std::uint32_t>(peak / 100);
  if (c.fps == 0) {
    // Without a frame rate there are no bits per frame to compute, so one second of bitrate is
    // used, which also avoids the division by zero.
    rc.vbvBufferSize = rc.vbvInitialDelay = bitrate;
    return;
  }
  float frames = c.const_qp ? 1.35f : c.vbv_frames;
  if (!(frames >= 1.0f)) frames = 1.0f;
  if (frames > 4.0f) frames = 4.0f;
  // At 20,000,000 bit/s, 60 fps and 1.5 frames this is about 333,333 * 1.5 = 500,000 bits. The
  // lower bound of 1 keeps a tiny bitrate from rounding to 0.
  rc.vbvBufferSize = rc.vbvInitialDelay =
      rounded_u32(static_cast<double>(frames) * (static_cast<double>(bitrate) / c.fps), 1);
}

std::expected<TextureRef, GpuError> create_render_texture(FrameDevice& device, std::uint32_t width,
                                                          std::uint32_t height, PixelFormat format,
                                                          std::string_view name) {
  auto t = device.create_texture(width, height, format,
                                 capture::kBindRenderTarget | capture::kBindUnorderedAccess);
  // The number goes only into the error report below. The texture itself is created from format.
  const std::uint32_t number = format == PixelFormat::Ayuv   ? 100
                               : format == PixelFormat::Nv12 ? kFormatNv12
                                                             : kFormatB8G8R8A8;
  if (!t) {
    return std::unexpected(
        GpuError::texture_create(std::string(name), width, height, number, t.error().message()));
  }
  return std::move(*t);
}

// The halves of an encode, with the encoder's private state.
struct NvencPath {
  using Result = std::expected<void, NvencError>;

  struct Prepared {
    TextureRef texture;
    std::uint32_t subresource = 0;
  };

  static NvencError last_error_call(NvencEncoder& e, std::string_view call, NVENCSTATUS st) {
    return nvenc_call_failed(call, st, nvenc_last_error(*e.session_));
  }

  // The encoder's native format as it is, or BGRA8 through the converter of the encoder.
  static std::expected<Prepared, NvencError> prepare_input(NvencEncoder& e, const TextureRef& tex,
                                                           PixelFormat format,
                                                           std::uint32_t subresource) {
    const PixelFormat wanted = native_format(e.config_);
    // A native texture is used directly and the converter is not touched, so csc_output_ keeps
    // whatever was converted last.
    if (format == wanted) {
      e.input_ready_ns_ = capture::mono_now_ns();
      return Prepared{tex, subresource};
    }
    if (format != PixelFormat::Bgra8) {
      NvencError err{NvencError::Kind::InputFormat};
      err.given = format;
      err.native = wanted;
      return std::unexpected(std::move(err));
    }
    if (subresource != 0) {
      return std::unexpected(nvenc_bad_config(fmt::format(
          "BGRA8-вход с подресурсом {}: CSC работает только с подресурсом 0", subresource)));
    }
    // The converter and its output texture are made on the first BGRA8 frame, so a stream of
    // native input never pays for them. Nothing is stored in the encoder until both exist, so
    // after a failure the next frame simply tries again.
    if (!e.csc_) {
      const bool yuv444 = e.config_.chroma == ChromaMode::Yuv444;
      auto out = yuv444 ? create_render_texture(*e.frames_, e.config_.width, e.config_.height,
                                                PixelFormat::Ayuv, "AYUV-выход CSC")
                        : create_nv12_texture(*e.frames_, e.config_.width, e.config_.height);
      if (!out) return std::unexpected(nvenc_gpu(std::move(out.error())));
      auto csc = GpuCsc::create(tex, *out, e.config_.chroma);
      if (!csc) {
        NvencError err{NvencError::Kind::Csc};
        err.csc = std::move(csc.error());
        return std::unexpected(std::move(err));
      }
      e.csc_.emplace(std::move(*csc));
      e.csc_output_ = std::move(*out);
      e.csc_input_ = tex.get();
    } else if (e.csc_input_ != tex.get()) {
      // The converter stays bound to one input, and csc_input_ remembers which. It is updated only
      // after a successful rebind, so a failed one is attempted again with the next frame.
      if (auto r = e.csc_->rebind_input(tex); !r) {
        NvencError err{NvencError::Kind::Csc};
        err.csc = std::move(r.error());
        return std::unexpected(std::move(err));
      }
      e.csc_input_ = tex.get();
    }
    e.csc_->run();
    e.input_ready_ns_ = capture::mono_now_ns();
    return Prepared{e.csc_output_, 0};
  }

  // The registration of a texture: from the queue, or a new CUDA buffer registered with the
  // encoder (the oldest of eight evicted).
  static std::expected<RegisteredInput*, NvencError> registration(NvencEncoder& e,
                                                                  const FrameTexture& tex,
                                                                  std::uint32_t subresource,
                                                                  const codec_sys::CudaApi& cuda) {
    // A hit saves the allocation and the registration, not the copy: begin writes the pixels into
    // the buffer for every frame.
    const auto key = reinterpret_cast<std::uintptr_t>(&tex);
    for (RegisteredInput& r : e.registered_) {
      if (r.texture == key && r.subresource == subresource) return &r;
    }
    auto* reg = e.session_->fns().nvEncRegisterResource;
    if (reg == nullptr) return std::unexpected(nvenc_missing("nvEncRegisterResource"));
    RegisteredInput entry{key, subresource};
    entry.pitch = tex.row_pitch();
    entry.rows = buffer_rows(tex);
    // Sized from the texture's own pitch and rows. An NV12 texture with a pitch of 2048 and 1080
    // lines takes 2048 * 1620 bytes.
    if (const CUresult r = cuda.mem_alloc(&entry.buffer, std::size_t{entry.pitch} * entry.rows);
        r != CUDA_SUCCESS) {
      return std::unexpected(
          nvenc_gpu(GpuError::call_failed("cuMemAlloc", cuda_status(cuda, "cuMemAlloc", r))));
    }
    NV_ENC_REGISTER_RESOURCE p{};
    p.version = NV_ENC_REGISTER_RESOURCE_VER;
    p.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    p.width = e.config_.width;
    p.height = e.config_.height;
    p.pitch = entry.pitch;
    p.subResourceIndex = 0;
    p.resourceToRegister = reinterpret_cast<void*>(entry.buffer);
    p.bufferFormat = e.config_.chroma == ChromaMode::Yuv444 ? NV_ENC_BUFFER_FORMAT_AYUV
                                                            : NV_ENC_BUFFER_FORMAT_NV12;
    p.bufferUsage = NV_ENC_INPUT_IMAGE;
    if (const NVENCSTATUS st = reg(e.session_->encoder(), &p); st != NV_ENC_SUCCESS) {
      // The entry is not in the list yet, so nobody else would free this buffer.
      cuda.mem_free(entry.buffer);
      return std::unexpected(last_error_call(e, "NvEncRegisterResource", st));
    }
    entry.registered = p.registeredResource;
    // Evicts in order of arrival; a hit does not move an entry back. A cycle of nine textures
    // would therefore miss on every frame, while eight always hit after the first round. The
    // evicted resource cannot still be mapped, because begin refuses to run while a frame is in
    // flight.
    if (e.registered_.size() >= kRegisteredRoom) {
      release_registration(e, e.registered_.front(), cuda);
      e.registered_.erase(e.registered_.begin());
    }
    e.registered_.push_back(entry);
    return &e.registered_.back();
  }

  static void release_registration(NvencEncoder& e, const RegisteredInput& r,
                                   const codec_sys::CudaApi& cuda) {
    nvenc_unregister_resource(*e.session_, r.registered);
    if (r.buffer != 0) cuda.mem_free(r.buffer);
  }

  // Tolerates a null mapping, so cleanup can call it without knowing how far a frame got. Errors
  // are logged, leaving the caller's own result intact.
  static void unmap(NvencEncoder& e, NV_ENC_INPUT_PTR mapped) {
    auto* fn = e.session_->fns().nvEncUnmapInputResource;
    if (mapped == nullptr || fn == nullptr) return;
    if (const NVENCSTATUS st = fn(e.session_->encoder(), mapped); st != NV_ENC_SUCCESS) {
      ZV_WARN(kNvencTarget, "NvEncUnmapInputResource вернул ошибку",
              lg::text("status", codec_sys::nvenc_status_text(st)));
    }
  }

  // First half of an encode. On success the PendingEncode must go to finish, which alone clears
  // in_flight_; on an error there is nothing to finish and the next begin may follow at once. The
  // device lock travels inside the result, so the frame device stays locked between the halves.
  static std::expected<PendingEncode, NvencError> begin(NvencEncoder& e, EncodeInput input,
                                                        std::uint32_t frame_index, bool force_idr,
                                                        const LtrDecision& ltr) {
    if (e.in_flight_)
      return std::unexpected(nvenc_bad_config("кадр уже в работе: begin без finish"));
    PendingEncode pending;
    pending.started_ns = capture::mono_now_ns();
    pending.frame_index = frame_index;
    // Slots alternate with frame_count_: with two slots, count 5 uses slot 1. The count advances
    // only on a successful finish, so after a failed frame the same slot is used again.
    pending.slot = static_cast<std::size_t>(e.frame_count_ % e.slots_.size());
    if (!e.frames_) {
      return std::unexpected(nvenc_gpu(
          GpuError::foreign_device(input.texture ? input.texture->device() : nullptr, nullptr)));
    }
    auto cuda = cuda_driver();
    if (!cuda) return std::unexpected(std::move(cuda.error()));
    pending.device_lock.emplace(capture::lock_device(*e.frames_));
    pending.timings.device_wait = pending.device_lock->wait_ns();
    const std::uint64_t locked_ns = capture::mono_now_ns();

    Prepared prepared;
    if (input.stored) {
      // A stored input is the picture the converter last wrote, either for an earlier frame or
      // through nvenc_encode_again. Without a converter there has never been such a picture.
      if (!e.csc_) {
        return std::unexpected(nvenc_bad_config("нет готового входа для повторного кодирования"));
      }
      prepared = {e.csc_output_, 0};
      e.input_ready_ns_ = capture::mono_now_ns();
    } else {
      auto p = prepare_input(e, input.texture, input.format, input.subresource);
      // Drops the request's reference early. For native input, prepared holds its own reference,
      // which keeps the pixels alive through the copy below.
      input.texture.reset();
      if (!p) return std::unexpected(std::move(p.error()));
      prepared = std::move(*p);
    }
    pending.timings.csc = since(locked_ns);
    const FrameTexture& tex = *prepared.texture;
    // Registration and picture parameters are filled from the configured size, so a texture of
    // another size must be refused before anything is registered or copied.
    if (tex.width() != e.config_.width || tex.height() != e.config_.height) {
      return std::unexpected(nvenc_gpu(
          GpuError::frame_size(tex.width(), tex.height(),
                               fmt::format("размер входа отличается от размера энкодера {}x{}",
                                           e.config_.width, e.config_.height))));
    }

    const std::uint64_t map_start = capture::mono_now_ns();
    // Stays current until the function returns, since the allocation, a possible eviction and the
    // copy all need it. On an error path it is popped before pending gives up the device lock.
    CurrentContext current(**cuda, e.device_.context());
    auto reg = registration(e, tex, prepared.subresource, **cuda);
    if (!reg) return std::unexpected(std::move(reg.error()));
    // The texture's pixels into the registered buffer, the one copy of a frame on this
    // platform.
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_HOST;
    copy.srcHost = tex.data();
    copy.srcPitch = tex.row_pitch();
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = (*reg)->buffer;
    copy.dstPitch = (*reg)->pitch;
    // Copies the visible bytes of a row and leaves the padding out: 1920 for an NV12 row of 1920
    // pixels, 7680 for AYUV.
    copy.WidthInBytes = std::size_t{tex.width()} * bytes_per_pixel(tex.format());
    copy.Height = (*reg)->rows;
    if (const CUresult r = (*cuda)->memcpy_2d(&copy); r != CUDA_SUCCESS) {
      return std::unexpected(
          nvenc_gpu(GpuError::call_failed("cuMemcpy2D", cuda_status(**cuda, "cuMemcpy2D", r))));
    }
    auto* map = e.session_->fns().nvEncMapInputResource;
    if (map == nullptr) return std::unexpected(nvenc_missing("nvEncMapInputResource"));
    NV_ENC_MAP_INPUT_RESOURCE m{};
    m.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    m.subResourceIndex = 0;
    m.registeredResource = (*reg)->registered;
    if (const NVENCSTATUS st = map(e.session_->encoder(), &m); st != NV_ENC_SUCCESS) {
      return std::unexpected(last_error_call(e, "NvEncMapInputResource", st));
    }
    pending.mapped = m.mappedResource;
    pending.timings.map = since(map_start);

    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = e.config_.width;
    pic.inputHeight = e.config_.height;
    pic.inputPitch = e.config_.width;
    // The first frame must be a key picture, as nothing precedes it to refer to. If that frame
    // fails in finish, the count stays 0 and the next one is forced as well. pending_idr_ keeps a
    // request alive until a key slice has really been delivered.
    const bool idr = e.frame_count_ == 0 || force_idr || e.pending_idr_;
    pic.encodePicFlags = idr ? NV_ENC_PIC_FLAG_FORCEIDR : 0;
    pic.frameIdx = frame_index;
    pic.inputTimeStamp = frame_index;
    pic.inputDuration = 0;
    pic.inputBuffer = m.mappedResource;
    pic.outputBitstream = e.slots_[pending.slot].bitstream;
    pic.completionEvent =
        e.slots_[pending.slot].has_event ? e.slots_[pending.slot].event->native() : nullptr;
    pic.bufferFmt = m.mappedBufferFmt;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    pic.pictureType = static_cast<NV_ENC_PIC_TYPE>(0);
    // Without LTR slots the decision is ignored, because enableLTR was left off at setup.
    if (e.config_.ltr_slots > 0) {
      // A generic lambda, because the HEVC and H.264 parameters are different types in one union
      // that share these field names. Only the member for the configured codec may be written.
      auto fill = [&](auto& p) {
        if (ltr.mark) {
          p.ltrMarkFrame = 1;
          p.ltrMarkFrameIdx = ltr.mark_slot;
        }
        if (ltr.use) {
          p.ltrUseFrames = 1;
          // A bitmap with one bit per slot: slot 3 gives 8. The modulo keeps the shift below 32,
          // beyond which it would be undefined.
          p.ltrUseFrameBitmap = 1u << (ltr.use_slot % 32);
        }
      };
      if (e.config_.codec == VideoCodec::Hevc) {
        fill(pic.codecPicParams.hevcPicParams);
      } else {
        fill(pic.codecPicParams.h264PicParams);
      }
    }

    auto* encode = e.session_->fns().nvEncEncodePicture;
    const std::uint64_t encode_start = capture::mono_now_ns();
    e.submitted_ns_ = encode_start;
    NVENCSTATUS st = NV_ENC_ERR_INVALID_CALL;
    if (encode != nullptr) st = encode(e.session_->encoder(), &pic);
    pending.timings.encode = encode != nullptr ? since(encode_start) : 0;
    // Not returned as an error: the driver took the frame but will produce no output for it yet.
    // The flag makes finish skip the lock, which would have nothing to read, while the mapping is
    // still released and the frame still counted.
    if (st == NV_ENC_ERR_NEED_MORE_INPUT) {
      ZV_ERROR(kNvencTarget, "NVENC требует больше входных кадров при frameIntervalP=1",
               lg::field("frame", frame_index));
      pending.need_more_input = true;
    } else if (encode == nullptr || st != NV_ENC_SUCCESS) {
      // No finish will follow, so the mapping and the lock are given up here. in_flight_ has not
      // been set yet, which leaves the encoder ready for the next begin.
      unmap(e, pending.mapped);
      pending.device_lock.reset();
      e.last_timings_ = pending.timings;
      e.last_total_ns_ = since(pending.started_ns);
      if (encode == nullptr) return std::unexpected(nvenc_missing("nvEncEncodePicture"));
      return std::unexpected(last_error_call(e, "NvEncEncodePicture", st));
    }
    e.in_flight_ = true;
    return pending;
  }

  // The bytes of one lock (empty for a null pointer or a size of 0).
  static std::span<const std::uint8_t> locked_bytes(const NV_ENC_LOCK_BITSTREAM& lock) {
    // Returning an empty span here spares the callers from building one over a null pointer.
    if (lock.bitstreamBufferPtr == nullptr || lock.bitstreamSizeInBytes == 0) return {};
    return {static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr), lock.bitstreamSizeInBytes};
  }

  // One copy of the bytes that go out; slices are views of it.
  static SharedBytes freeze(std::span<const std::uint8_t> bytes) {
    // The copy is needed because the driver's memory is valid only until the unlock, while the
    // sink may keep its slices longer.
    if (bytes.empty()) return {};
    return SharedBytes::filled(
        bytes.size(), [&](std::uint8_t* to) { std::memcpy(to, bytes.data(), bytes.size()); });
  }

  // Must run while the lock result is fresh. finish reads these fields for its trace, and a later
  // poll of the same picture overwrites them.
  static void note_ltr(NvencEncoder& e, const NV_ENC_LOCK_BITSTREAM& lock) {
    e.ltr_frame_idx_ = lock.ltrFrameIdx;
    e.ltr_frame_bitmap_ = lock.ltrFrameBitmap;
    e.ltr_marked_ = lock.ltrFrame != 0;
  }

  static bool key_picture(NV_ENC_PIC_TYPE t) {
    return t == NV_ENC_PIC_TYPE_I || t == NV_ENC_PIC_TYPE_IDR;
  }

  // Calls the sink directly on this thread, with the bitstream locked and the device lock held. A
  // slow sink therefore delays other users of the device, and its time counts into the bitstream
  // timing. delivered_key collects whether any slice so far was a key slice.
  static void deliver(const SliceSink& sink, SharedBytes data, std::uint64_t produced,
                      const PendingEncode& p, std::size_t index, bool keyframe,
                      NV_ENC_PIC_TYPE type, bool& delivered_key) {
    CodedSlice c;
    c.data = std::move(data);
    c.produced_ns = produced;
    c.frame_id = p.frame_index;
    c.slice_index = slice_index_of(index);
    c.keyframe = keyframe;
    c.non_reference = type == NV_ENC_PIC_TYPE_NONREF_P;
    delivered_key = delivered_key || keyframe;
    sink(std::move(c));
  }

  // Waits for the whole picture, copies it once and then splits it into slices. Polling happens
  // without the device lock so that others can use the device meanwhile; the lock is taken again
  // for reading and delivery.
  static Result frame_mode(NvencEncoder& e, PendingEncode& p, const SliceSink& sink,
                           bool& delivered_key) {
    const NvencSession& s = *e.session_;
    auto* lock_fn = s.fns().nvEncLockBitstream;
    auto* unlock_fn = s.fns().nvEncUnlockBitstream;
    const std::uint32_t timeout = nvenc_timeout_ms(e.config_.fps);
    void* buffer = e.slots_[p.slot].bitstream;
    // The completion wait, without the device lock: this platform's runtime has no completion
    // events, so the picture's lock is polled (doNotWait) until it is ready or the time is up.
    p.device_lock.reset();
    const std::uint64_t wait_start = capture::mono_now_ns();
    NV_ENC_LOCK_BITSTREAM lock{};
    for (;;) {
      // Reset on every try, so nothing that a busy attempt left in the struct reaches the next
      // call.
      lock = {};
      lock.version = NV_ENC_LOCK_BITSTREAM_VER;
      lock.doNotWait = 1;
      lock.outputBitstream = buffer;
      const NVENCSTATUS st = lock_fn(s.encoder(), &lock);
      if (st == NV_ENC_SUCCESS) break;
      if (st != NV_ENC_ERR_LOCK_BUSY) {
        p.timings.event_wait = since(wait_start);
        return std::unexpected(last_error_call(e, "NvEncLockBitstream", st));
      }
      // Compares whole milliseconds, so with a limit of 100 the wait gives up once 101 have
      // passed. It reports 0 delivered slices, because this mode hands out nothing before the
      // picture is complete.
      if (since(wait_start) / 1'000'000 > timeout) {
        p.timings.event_wait = since(wait_start);
        return std::unexpected(nvenc_timeout(p.frame_index, timeout, 0, e.config_.slices));
      }
      std::this_thread::yield();
    }
    p.timings.event_wait = since(wait_start);
    p.device_lock.emplace(capture::lock_device(*e.frames_));
    // Adds the second wait for the device to the one measured in begin, so the figure covers both.
    p.timings.device_wait = add_sat(p.timings.device_wait, p.device_lock->wait_ns());
    const std::uint64_t bitstream_start = capture::mono_now_ns();
    note_ltr(e, lock);
    const SharedBytes frame = freeze(locked_bytes(lock));
    const std::uint64_t produced = capture::mono_now_ns();
    const std::vector<SliceSpan> spans = split_slices(frame.span(), e.config_.codec);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // A slice counts as key if either the driver's picture type or the slice's own data says so.
      deliver(sink, frame.slice(spans[i].start, spans[i].end - spans[i].start), produced, p, i,
              key_picture(lock.pictureType) || spans[i].keyframe, lock.pictureType, delivered_key);
    }
    // The unlock comes after delivery, so an error here reaches the caller although the slices
    // have already gone out.
    const NVENCSTATUS st = unlock_fn(s.encoder(), buffer);
    p.timings.bitstream = since(bitstream_start);
    if (st != NV_ENC_SUCCESS)
      return std::unexpected(last_error_call(e, "NvEncUnlockBitstream", st));
    return {};
  }

  // Delivers slices while the picture is still being coded, by locking the same buffer again and
  // again. delivered counts the slices already handed out, and each poll continues from there.
  // Unlike frame mode, it keeps the device lock through all the polling.
  static Result slice_mode(NvencEncoder& e, PendingEncode& p, const SliceSink& sink,
                           bool& delivered_key) {
    const NvencSession& s = *e.session_;
    auto* lock_fn = s.fns().nvEncLockBitstream;
    auto* unlock_fn = s.fns().nvEncUnlockBitstream;
    if (!p.device_lock) {
      p.device_lock.emplace(capture::lock_device(*e.frames_));
      p.timings.device_wait = add_sat(p.timings.device_wait, p.device_lock->wait_ns());
    }
    const std::uint32_t timeout = nvenc_timeout_ms(e.config_.fps);
    const std::uint32_t expected = e.config_.slices;
    std::uint32_t delivered = 0;
    void* buffer = e.slots_[p.slot].bitstream;
    const std::uint64_t start = capture::mono_now_ns();
    auto finish_timing = [&] { p.timings.bitstream = since(start); };
    auto timed_out = [&] { return since(start) / 1'000'000 > timeout; };
    for (;;) {
      std::vector<std::uint32_t> offsets(std::size_t{expected} + 1, 0);
      NV_ENC_LOCK_BITSTREAM lock{};
      lock.version = NV_ENC_LOCK_BITSTREAM_VER;
      lock.doNotWait = 1;
      lock.outputBitstream = buffer;
      lock.sliceOffsets = offsets.data();
      const NVENCSTATUS st = lock_fn(s.encoder(), &lock);
      if (st == NV_ENC_ERR_LOCK_BUSY) {
        if (timed_out()) {
          finish_timing();
          return std::unexpected(nvenc_timeout(p.frame_index, timeout, delivered, expected));
        }
        std::this_thread::yield();
        continue;
      }
      if (st != NV_ENC_SUCCESS) {
        finish_timing();
        return std::unexpected(last_error_call(e, "NvEncLockBitstream(doNotWait)", st));
      }
      note_ltr(e, lock);
      const std::span<const std::uint8_t> bytes = locked_bytes(lock);
      // At most one entry more than expected is read, the size of the array. With 4 expected and 6
      // reported, five ranges result, and the last one covers the rest of the bytes.
      const std::size_t n = std::min<std::size_t>(std::size_t{expected} + 1, lock.numSlices);
      auto ranges = slice_ranges_from_offsets(std::span(offsets.data(), n), bytes.size());
      if (ranges.empty()) {
        for (const SliceSpan& sp : split_slices(bytes, e.config_.codec)) {
          ranges.emplace_back(sp.start, sp.end);
        }
      }
      const std::uint64_t produced = capture::mono_now_ns();
      const bool held_back = lock.numSlices < expected && !ranges.empty();
      // While slices are missing, the last one reported may still be growing, so it waits for a
      // later poll. With 4 expected and 2 reported at (0, 900) and (900, 1500), only the first
      // goes out now; once 4 are reported, the second is sent with its final end.
      if (held_back) ranges.pop_back();
      // The slices new in this poll, copied once together.
      const std::size_t first = delivered < ranges.size() ? ranges[delivered].first : 0;
      const SharedBytes fresh = delivered < ranges.size()
                                    ? freeze(bytes.subspan(first, ranges.back().second - first))
                                    : SharedBytes();
      for (std::size_t i = delivered; i < ranges.size(); ++i) {
        deliver(sink, fresh.slice(ranges[i].first - first, ranges[i].second - ranges[i].first),
                produced, p, i, key_picture(lock.pictureType), lock.pictureType, delivered_key);
        ++delivered;
      }
      if (const NVENCSTATUS ust = unlock_fn(s.encoder(), buffer); ust != NV_ENC_SUCCESS) {
        finish_timing();
        return std::unexpected(last_error_call(e, "NvEncUnlockBitstream", ust));
      }
      // The second condition ends the loop when the driver reports all slices but the search found
      // fewer ranges. Waiting on delivered alone would then run into the timeout.
      if (delivered >= expected || (lock.numSlices >= expected && !held_back)) break;
      if (timed_out()) {
        finish_timing();
        return std::unexpected(nvenc_timeout(p.frame_index, timeout, delivered, expected));
      }
      std::this_thread::yield();
    }
    finish_timing();
    return {};
  }

  // Second half of an encode. Whatever the outcome, it unmaps the input, clears in_flight_, drops
  // the device lock and records the timings, so a timeout does not block the next begin. The
  // counters below change only on success.
  static Result finish(NvencEncoder& e, PendingEncode p, const SliceSink& sink) {
    bool delivered_key = false;
    Result r;
    if (e.session_->fns().nvEncLockBitstream == nullptr) {
      r = std::unexpected(nvenc_missing("nvEncLockBitstream"));
    } else if (e.session_->fns().nvEncUnlockBitstream == nullptr) {
      r = std::unexpected(nvenc_missing("nvEncUnlockBitstream"));
    } else if (!p.need_more_input) {
      r = e.tuning_.slice_output == SliceOutput::Slice ? slice_mode(e, p, sink, delivered_key)
                                                       : frame_mode(e, p, sink, delivered_key);
    }
    // Comes after the output was read, as the input has to stay mapped while the encoder may still
    // be using it.
    unmap(e, p.mapped);
    e.in_flight_ = false;
    p.device_lock.reset();
    p.total_ns = since(p.started_ns);
    e.last_timings_ = p.timings;
    e.last_total_ns_ = p.total_ns;
    if (r && !p.need_more_input && e.ltr_marked_) {
      ZV_TRACE(kNvencTarget, "кадр помечен как LTR", lg::field("frame", p.frame_index),
               lg::field("slot", e.ltr_frame_idx_));
    }
    // Leaving early keeps frame_count_ and pending_idr_ as they were, so a key picture that was
    // asked for but failed is requested again with the next frame.
    if (!r) return r;
    if (delivered_key) e.pending_idr_ = false;
    if (e.frame_count_ != kU64Max) ++e.frame_count_;
    return {};
  }

  // Refreshes the stored picture without encoding: a BGRA8 texture is converted into csc_output_,
  // and a later begin with input.stored set submits it. A native texture only renews the
  // timestamp. The device lock covers just the conversion and is gone before results are handled.
  static Result again(NvencEncoder& e, const TextureRef& texture, PixelFormat format) {
    const std::uint64_t start = capture::mono_now_ns();
    if (!e.frames_) {
      return std::unexpected(
          nvenc_gpu(GpuError::foreign_device(texture ? texture->device() : nullptr, nullptr)));
    }
    EncodeTimings t;
    std::expected<Prepared, NvencError> p;
    {
      capture::DeviceLock lock = capture::lock_device(*e.frames_);
      t.device_wait = lock.wait_ns();
      const std::uint64_t csc_start = capture::mono_now_ns();
      p = prepare_input(e, texture, format, 0);
      t.csc = since(csc_start);
    }
    if (!p) return std::unexpected(std::move(p.error()));
    e.last_timings_ = t;
    e.last_total_ns_ = since(start);
    return {};
  }

  // Leaves frame_count_ alone, so a skipped frame neither switches the slot nor uses up the forced
  // first key picture. The counter stops at its maximum instead of wrapping.
  static void skip(NvencEncoder& e) {
    if (e.skipped_ != kU64Max) ++e.skipped_;
    ZV_TRACE(kNvencTarget, "кадр пропущен по back-pressure", lg::field("skipped", e.skipped_));
  }

  // Asks the driver for the SPS and PPS that match the stored init parameters, without encoding a
  // frame.
  static std::expected<SharedBytes, NvencError> parameter_sets(NvencEncoder& e) {
    auto* fn = e.session_->fns().nvEncGetSequenceParamEx;
    if (fn == nullptr) return std::unexpected(nvenc_missing("nvEncGetSequenceParamEx"));
    constexpr std::uint32_t kRoom = 512;
    std::vector<std::uint8_t> buf(kRoom, 0);
    std::uint32_t size = 0;
    NV_ENC_SEQUENCE_PARAM_PAYLOAD p{};
    p.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
    p.inBufferSize = kRoom;
    p.spsId = 0;
    p.ppsId = 0;
    p.spsppsBuffer = buf.data();
    p.outSPSPPSPayloadSize = &size;
    e.init_->init.encodeConfig = &e.init_->config;
    if (const NVENCSTATUS st = fn(e.session_->encoder(), &e.init_->init, &p);
        st != NV_ENC_SUCCESS) {
      return std::unexpected(last_error_call(e, "NvEncGetSequenceParamEx", st));
    }
    // Trims the buffer to the bytes written. The min keeps a reported size above the room from
    // growing the buffer with zeros.
    buf.resize(std::min(size, kRoom));
    return SharedBytes(std::move(buf));
  }

  // Changes the rate of a running encoder. The peak rate and VBV are recomputed with it: at 60 fps
  // and 1 frame of VBV, going from 20,000,000 to 10,000,000 shrinks the buffer from 333,333 to
  // 166,667 bits.
  static Result set_bitrate(NvencEncoder& e, std::uint32_t bitrate) {
    if (bitrate == 0) return std::unexpected(nvenc_bad_config("битрейт 0"));
    auto* fn = e.session_->fns().nvEncReconfigureEncoder;
    e.config_.bitrate_bps = bitrate;
    nvenc_apply_bitrate(e.init_->config, e.config_, e.tuning_, bitrate);
    if (fn == nullptr) return std::unexpected(nvenc_missing("nvEncReconfigureEncoder"));
    e.init_->init.encodeConfig = &e.init_->config;
    auto p = std::make_unique<NV_ENC_RECONFIGURE_PARAMS>();
    p->version = NV_ENC_RECONFIGURE_PARAMS_VER;
    // A copy of init whose encodeConfig still points at the shared config on the heap, so the
    // pointer must be set before this line.
    p->reInitEncodeParams = e.init_->init;
    // Neither a reset nor a key picture: the stream continues with its references, and the new
    // rate applies to the pictures that follow.
    p->resetEncoder = 0;
    p->forceIDR = 0;
    if (const NVENCSTATUS st = fn(e.session_->encoder(), p.get()); st != NV_ENC_SUCCESS) {
      return std::unexpected(last_error_call(e, "NvEncReconfigureEncoder", st));
    }
    return {};
  }
};

// For callers that want to do other work between submission and output. The device lock is held
// inside the result during that time, so the gap should be short.
std::expected<PendingEncode, NvencError> nvenc_encode_begin(NvencEncoder& encoder,
                                                            EncodeInput input,
                                                            std::uint32_t frame_index,
                                                            bool force_idr,
                                                            const LtrDecision& ltr) {
  return NvencPath::begin(encoder, std::move(input), frame_index, force_idr, ltr);
}

// Takes the pending frame by value, which consumes it. The sink is called before this returns,
// zero or more times, and may have received some slices even if the result is an error.
std::expected<void, NvencError> nvenc_encode_finish(NvencEncoder& encoder, PendingEncode pending,
                                                    const SliceSink& sink) {
  return NvencPath::finish(encoder, std::move(pending), sink);
}

// Runs both halves in one call. The checks ahead of begin reject frames without a usable texture
// before any lock is taken or any encoder state changes.
std::expected<void, NvencError> nvenc_encode_frame(NvencEncoder& encoder,
                                                   const EncodeRequest& request,
                                                   const SliceSink& sink) {
  if (request.frame.backing == nullptr) {
    return std::unexpected(nvenc_gpu(GpuError::null_handle("текстуры устройства кадров")));
  }
  const TextureBacking& b = *request.frame.backing;
  if (std::holds_alternative<TextureBacking::System>(b.v)) {
    return std::unexpected(nvenc_bad_config(
        "NVENC не принимает кадры из системной памяти: горячий путь требует GPU-текстуры"));
  }
  // An opaque backing carries no texture of the frame device on this platform.
  const auto* d3d = std::get_if<TextureBacking::D3d11>(&b.v);
  if (d3d == nullptr || !d3d->texture) {
    return std::unexpected(nvenc_gpu(GpuError::null_handle("текстуры устройства кадров")));
  }
  const FrameDevice* own = encoder.frame_device();
  // begin locks only the encoder's own frame device, so that lock would not cover a texture of
  // another device. The test also fails when the encoder has no frame device yet.
  if (d3d->texture->device() != own) {
    return std::unexpected(nvenc_gpu(GpuError::foreign_device(d3d->texture->device(), own)));
  }
  LtrDecision ltr{request.ltr_mark, request.ltr_mark_slot, request.ltr_use, request.ltr_use_slot};
  auto pending = nvenc_encode_begin(
      encoder, EncodeInput{d3d->texture, request.frame.format, d3d->subresource, false},
      request.frame.frame_id, request.force_idr, ltr);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return nvenc_encode_finish(encoder, std::move(*pending), sink);
}

std::expected<void, NvencError> nvenc_encode_again(NvencEncoder& encoder, const TextureRef& texture,
                                                   PixelFormat format) {
  return NvencPath::again(encoder, texture, format);
}

std::expected<SharedBytes, NvencError> nvenc_parameter_sets(NvencEncoder& encoder) {
  return NvencPath::parameter_sets(encoder);
}

std::expected<void, NvencError> nvenc_set_bitrate(NvencEncoder& encoder,
                                                  std::uint32_t bitrate_bps) {
  return NvencPath::set_bitrate(encoder, bitrate_bps);
}

void nvenc_count_backpressure_skip(NvencEncoder& encoder) {
  NvencPath::skip(encoder);
}

}  // namespace zv::codec
