#include "zv/codec/nvenc.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "zv/app/log.hpp"
#include "zv/capture/clock.hpp"
#include "zv/text/utf8.hpp"

namespace zv::codec {

namespace lg = app::log;

namespace {

constexpr std::string_view kNvencTarget = "zv_codec::nvenc";
constexpr std::string_view kNvencSessionTarget = "zv_codec::nvenc::session";
constexpr std::uint32_t kNvencU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kNvencSlots = 2;
constexpr std::size_t kRegisteredRoom = 8;
constexpr std::size_t kOutputBytes = 1 << 20;

NvencError nvenc_missing(std::string_view name) {
  NvencError e{NvencError::Kind::MissingFunction};
  e.text = std::string(name);
  return e;
}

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

NvencError nvenc_gpu(GpuError g) {
  NvencError e{NvencError::Kind::Gpu};
  e.csc.gpu = std::move(g);
  return e;
}

std::string cuda_status(const codec_sys::CudaApi& api, const char* call, CUresult r) {
  const char* text = nullptr;
  if (api.error_string != nullptr && api.error_string(r, &text) != CUDA_SUCCESS) text = nullptr;
  return text != nullptr ? fmt::format("{} вернул {} ({})", call, static_cast<int>(r), text)
                         : fmt::format("{} вернул {}", call, static_cast<int>(r));
}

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
      break;
  }
  return NV_ENC_PRESET_P5_GUID;
}

// round(x) to u32 with the bounds [lo, u32 max], x already finite and non-negative.
std::uint32_t rounded_u32(double x, std::uint32_t lo) {
  const double r = std::round(x);
  if (!(r >= lo)) return lo;
  if (r >= static_cast<double>(kNvencU32Max)) return kNvencU32Max;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

const GUID kNvencCodecAv1Guid = {
    0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};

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

CudaDevice& CudaDevice::operator=(CudaDevice&& o) noexcept {
  if (this != &o) {
    release();
    api_ = o.api_;
    context_ = std::exchange(o.context_, nullptr);
    created_here_ = std::exchange(o.created_here_, false);
  }
  return *this;
}

void CudaDevice::release() noexcept {
  CUcontext ctx = std::exchange(context_, nullptr);
  if (ctx != nullptr && created_here_ && api_ != nullptr) {
    if (const CUresult r = api_->ctx_destroy(ctx); r != CUDA_SUCCESS) {
      ZV_WARN(kNvencTarget, "cuCtxDestroy вернул ошибку", lg::field("status", static_cast<int>(r)));
    }
  }
  created_here_ = false;
}

std::expected<CudaDevice, GpuError> create_private_device() {
  const codec_sys::CudaResult& loaded = codec_sys::cuda_api();
  if (!loaded) return std::unexpected(GpuError::device_create(loaded.error()));
  const codec_sys::CudaApi& api = *loaded;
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

NvencSession& NvencSession::operator=(NvencSession&& o) noexcept {
  if (this != &o) {
    release();
    api_ = o.api_;
    encoder_ = std::exchange(o.encoder_, nullptr);
  }
  return *this;
}

void NvencSession::release() noexcept {
  void* enc = std::exchange(encoder_, nullptr);
  if (enc == nullptr || api_->functions.nvEncDestroyEncoder == nullptr) return;
  if (const NVENCSTATUS st = api_->functions.nvEncDestroyEncoder(enc); st != NV_ENC_SUCCESS) {
    ZV_WARN(kNvencSessionTarget, "NvEncDestroyEncoder вернул ошибку",
            lg::text("status", codec_sys::nvenc_status_text(st)));
  }
}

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
  params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  params.device = device;
  params.apiVersion = NVENCAPI_VERSION;
  void* handle = nullptr;
  if (const NVENCSTATUS st = open(&params, &handle); st != NV_ENC_SUCCESS) {
    return std::unexpected(nvenc_call_failed("NvEncOpenEncodeSessionEx", st, std::nullopt));
  }
  if (handle == nullptr) {
    return std::unexpected(nvenc_call_failed("NvEncOpenEncodeSessionEx", NV_ENC_ERR_GENERIC,
                                             "драйвер вернул успех и нулевой дескриптор"));
  }
  return NvencSession(*api, handle);
}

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
    if (text::decode_utf8(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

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
  if (c.width % 2 != 0 || c.height % 2 != 0) {
    return std::unexpected(nvenc_bad_config(
        fmt::format("размер кадра {} нечётный: NV12 требует чётных сторон", size)));
  }
  if (c.slices == 0) {
    return std::unexpected(
        nvenc_bad_config("slices = 0: слайсы по готовности требуют минимум одного слайса"));
  }
  if (c.fps == 0) return std::unexpected(nvenc_bad_config("fps = 0"));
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

  // VBV in frames, clamped to [1, 4] in single precision (a value that is not a number counts
  // as 1), times the bits of one frame in double precision.
  float frames = c.const_qp ? 1.35f : c.vbv_frames;
  if (!(frames >= 1.0f)) frames = 1.0f;
  if (frames > 4.0f) frames = 4.0f;
  const std::uint32_t vbv =
      rounded_u32(static_cast<double>(frames) * (static_cast<double>(c.bitrate_bps) / c.fps), 1);
  const std::uint64_t peak = std::uint64_t{c.bitrate_bps} * t.max_bitrate_percent;
  const std::uint32_t max_bitrate =
      peak >= 429'496'729'600ull ? kNvencU32Max : static_cast<std::uint32_t>(peak / 100);
  std::uint32_t ir_period = 0;
  if (ir) {
    const double secs = static_cast<double>(c.intra_refresh->secs) +
                        static_cast<double>(c.intra_refresh->nanos) / 1e9;
    ir_period = rounded_u32(secs * c.fps, 2);
  }

  NvencInit out;
  NV_ENC_CONFIG& cfg = out.config;
  cfg = preset;
  cfg.version = NV_ENC_CONFIG_VER;
  cfg.profileGUID =
      hevc ? (yuv444 ? NV_ENC_HEVC_PROFILE_FREXT_GUID : NV_ENC_HEVC_PROFILE_MAIN_GUID)
           : (yuv444 ? NV_ENC_H264_PROFILE_HIGH_444_GUID : NV_ENC_H264_PROFILE_HIGH_GUID);
  cfg.gopLength = NVENC_INFINITE_GOPLENGTH;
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
  rc.averageBitRate = c.bitrate_bps;
  rc.maxBitRate = max_bitrate;
  rc.vbvBufferSize = vbv;
  rc.vbvInitialDelay = vbv;
  rc.enableMinQP = 1;
  rc.enableMaxQP = 1;
  rc.enableInitialRCQP = 0;
  rc.enableAQ = t.enable_aq ? 1 : 0;
  rc.enableLookahead = 0;
  rc.enableTemporalAQ = 0;
  rc.zeroReorderDelay = 1;
  rc.enableNonRefP = 0;
  rc.strictGOPTarget = 0;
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
    h.useConstrainedIntraPred = ir ? 1 : 0;
    h.enableFillerDataInsertion = 0;
    h.singleSliceIntraRefresh = 0;
    h.level = NV_ENC_LEVEL_AUTOSELECT;
    h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    h.intraRefreshPeriod = ir_period;
    h.intraRefreshCnt = ir ? ir_period - 1 : 0;
    h.sliceMode = 3;
    h.sliceModeData = S;
    h.ltrNumFrames = L;
    h.ltrTrustMode = 0;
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
  init.encodeWidth = init.darWidth = init.maxEncodeWidth = c.width;
  init.encodeHeight = init.darHeight = init.maxEncodeHeight = c.height;
  init.frameRateNum = c.fps;
  init.frameRateDen = 1;
  init.enableEncodeAsync = slice_output ? 0 : 1;
  init.enablePTD = 1;
  init.reportSliceOffsets = slice_output ? 1 : 0;
  init.enableSubFrameWrite = slice_output ? 1 : 0;
  init.encodeConfig = nullptr;
  init.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  init.bufferFormat = yuv444 ? NV_ENC_BUFFER_FORMAT_AYUV : NV_ENC_BUFFER_FORMAT_NV12;
  return out;
}

// ---- slots ----

namespace {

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
  registered_.reserve(kRegisteredRoom);
  output_.reserve(kOutputBytes);
  input_ready_ns_ = submitted_ns_ = capture::mono_now_ns();
}

NvencEncoder::~NvencEncoder() {
  if (session_) {
    for (const RegisteredInput& r : registered_) nvenc_unregister_resource(*session_, r.registered);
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

std::expected<NvencEncoder, NvencError> nvenc_encoder_new(const EncoderConfig& config,
                                                          std::optional<CUcontext> given,
                                                          const NvencTuning& tuning) {
  CudaDevice device;
  if (given) {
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
  init->init.encodeConfig = &init->config;

  auto* initialise = session->fns().nvEncInitializeEncoder;
  if (initialise == nullptr) return std::unexpected(nvenc_missing("nvEncInitializeEncoder"));
  if (const NVENCSTATUS st = initialise(session->encoder(), &init->init); st != NV_ENC_SUCCESS) {
    return std::unexpected(
        nvenc_call_failed("NvEncInitializeEncoder", st, nvenc_last_error(*session)));
  }
  auto slots = nvenc_create_slots(*session, tuning.slice_output == SliceOutput::Frame);
  if (!slots) return std::unexpected(std::move(slots.error()));
  return NvencEncoder(config, tuning, std::move(device), std::move(*session), std::move(init),
                      std::move(*slots));
}

}  // namespace zv::codec
