/*
 * Encodes BGRA textures as H.264 on the CPU through the OpenH264 library and hands the result to a
 * sink slice by slice. create checks the config, opens the library handle and initialises it.
 * Input then arrives in picture_, either converted by encode_texture or taken from the follower by
 * encode_followed, and both go on to encode. There a model of the output queue may skip the
 * picture before the library sees it. encode and parameter_sets share bs_info_, so one call
 * overwrites the layer data of the other.
 */
#include "zv/codec/openh264.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "zv/app/log.hpp"
#include "zv/capture/clock.hpp"
#include "zv/codec/bitstream.hpp"

namespace zv::codec {

namespace lg = app::log;
using capture::mono_now_ns;

namespace {

constexpr std::string_view kTarget = "zv_codec::openh264";
constexpr std::uint32_t kMaxPictureSide = 2'147'483'647u;

// The library takes signed sides, so a value such as 3,000,000,000 is capped at 2,147,483,647
// instead of turning negative in the cast.
int capped_side(std::uint32_t v) {
  return static_cast<int>(std::min(v, kMaxPictureSide));
}

// Counters stop at their maximum instead of wrapping to 0, so a long session cannot look like a
// fresh one.
std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Whole microseconds, rounded down: 1,999 ns gives 1. A clock reading at or before start_ns gives
// 0, since the unsigned difference would otherwise wrap to a huge time.
std::uint64_t micros_since(std::uint64_t start_ns) {
  const std::uint64_t now = mono_now_ns();
  return now > start_ns ? (now - start_ns) / 1000 : 0;
}

// The library's messages go into our log at their own level instead of to standard error.
void openh264_trace(void*, int level, const char* message) {
  if (message == nullptr) return;
  const std::string_view text = openh264_trace_text(message);
  if (text.empty()) return;
  // Smaller level numbers are more severe in OpenH264, hence the <= comparisons.
  if (level <= WELS_LOG_ERROR) {
    ZV_ERROR(kTarget, fmt::format("OpenH264: {}", text));
  } else if (level <= WELS_LOG_WARNING) {
    ZV_WARN(kTarget, fmt::format("OpenH264: {}", text));
  } else {
    ZV_DEBUG(kTarget, fmt::format("OpenH264: {}", text));
  }
}

}  // namespace

// Cuts the instance prefix and level word, since the log has its own level: "[OpenH264] this =
// 0x1, Warning: slow\n" becomes "slow". The result is a view into the caller's text and is valid
// only as long as that text is. It is empty when nothing but blanks remains.
std::string_view openh264_trace_text(std::string_view message) {
  constexpr std::string_view kPrefix = "[OpenH264] this = ";
  if (message.starts_with(kPrefix)) {
    if (const auto comma = message.find(", "); comma != std::string_view::npos)
      message.remove_prefix(comma + 2);
    // Level words are stripped only behind the library's prefix, so a plain message that happens
    // to begin with "Error:" keeps it. At most one is removed.
    for (const std::string_view level : {"Error:", "Warning:", "Info:", "Debug:", "Detail:"}) {
      if (message.starts_with(level)) {
        message.remove_prefix(level.size());
        break;
      }
    }
  }
  while (!message.empty() && (message.front() == ' ' || message.front() == '\t'))
    message.remove_prefix(1);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.remove_suffix(1);
  return message;
}

// A slice is the unit of parallel work, so threads beyond the slice count would have nothing to
// do: 8 processors and 4 slices give 4. Zero processors, which hardware_concurrency returns when
// it cannot tell, counts as 1, and so do zero slices.
std::uint16_t openh264_thread_count(unsigned processors, std::uint8_t slices) {
  const unsigned p = std::clamp(processors, 1u, 65535u);
  const unsigned s = std::max<unsigned>(slices, 1);
  return static_cast<std::uint16_t>(std::min(p, s));
}

// The library is told of at most 60 frames per second, see openh264_fill_params, and shares the
// bitrate out over that rate. Above 60 the target is scaled down so that the real stream keeps its
// rate: 12,000,000 bit/s at 120 fps becomes 6,000,000, or 100,000 bits a picture, and 120 such
// pictures make 12,000,000 again.
int openh264_target_bitrate(std::uint32_t bitrate_bps, std::uint32_t fps) {
  double bps = bitrate_bps;
  if (fps > 60) bps = bps * 60.0 / fps;
  // Keeps the value positive and within int before the cast; a bitrate of 0 becomes 1.
  bps = std::clamp(bps, 1.0, 2'147'483'647.0);
  return static_cast<int>(bps);
}

// Expects p to hold the library's defaults already and overrides what matters here. Sizes in c
// should be the even ones create has computed.
void openh264_fill_params(SEncParamExt& p, const EncoderConfig& c, std::uint16_t threads) {
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = capped_side(c.width);
  p.iPicHeight = capped_side(c.height);
  p.iTargetBitrate = openh264_target_bitrate(c.bitrate_bps, c.fps);
  p.iRCMode = RC_BITRATE_MODE;
  // Must keep the same ceiling of 60 as openh264_target_bitrate, or the scaled bitrate no longer
  // fits the frame rate.
  p.fMaxFrameRate = std::clamp(static_cast<float>(c.fps), 1.0f, 60.0f);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  // The single spatial layer is the whole picture, so its size, rate and bitrate repeat the
  // top-level values and have to change along with them.
  l.iVideoWidth = p.iPicWidth;
  l.iVideoHeight = p.iPicHeight;
  l.fFrameRate = p.fMaxFrameRate;
  l.iSpatialBitrate = p.iTargetBitrate;
  l.iMaxSpatialBitrate = 0;
  l.uiProfileIdc = PRO_HIGH;
  // Leaves the choice of level to the library, which derives it from size and rate.
  l.uiLevelIdc = LEVEL_UNKNOWN;
  // encode passes on what split_slices finds, so this setting decides how finely a picture is cut
  // for the sink. It also bounds the useful threads.
  if (c.slices >= 2) {
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = c.slices;
  } else {
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = 1;
  }
  // The colour description written into the stream tells the decoder how to turn YUV back into
  // RGB. It has to agree with what bgra_to_i420 produces, or colours shift at the viewer.
  l.bVideoSignalTypePresent = true;
  l.uiVideoFormat = 5;  // unspecified
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = 1;  // BT.709
  l.uiTransferCharacteristics = 1;
  l.uiColorMatrix = 1;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = 0;  // IDRs only on request
  // With one reference picture each P-frame builds on the one before it, so a loss is repaired by
  // an IDR.
  p.iNumRefFrame = 1;
  // SPS and PPS ids stay the same from one IDR to the next.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.bEnableSSEI = false;
  p.bSimulcastAVC = false;
  p.iPaddingFlag = 0;
  p.iEntropyCodingModeFlag = 1;  // CABAC
  p.bEnableFrameSkip = false;    // skipping is the queue rule's
  p.iMaxBitrate = 0;
  p.uiMaxNalSize = 0;
  p.bEnableLongTermReference = false;
  p.iLTRRefNum = 0;
  p.iMultipleThreadIdc = threads;
  p.bUseLoadBalancing = false;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  // H.264 codes whole 16×16 macroblocks, so a height of 1080 is coded as 1088 and the crop tells
  // the decoder to hide the extra 8 rows.
  p.bEnableFrameCroppingFlag = true;
  p.bEnableSceneChangeDetect = true;
  p.bIsLosslessLink = false;
}

std::expected<std::unique_ptr<OpenH264Encoder>, OpenH264Error> OpenH264Encoder::create(
    const EncoderConfig& config, std::shared_ptr<capture::FrameDevice> device, Options options) {
  return create(config, std::move(device), options, codec_sys::openh264_api());
}

// The encoder keeps a pointer into api, so the caller must keep that object alive longer than the
// encoder. From the moment handle_ is set, an early return is enough for cleanup, because the
// destructor releases the handle.
std::expected<std::unique_ptr<OpenH264Encoder>, OpenH264Error> OpenH264Encoder::create(
    const EncoderConfig& config, std::shared_ptr<capture::FrameDevice> device, Options options,
    const codec_sys::OpenH264Result& api) {
  if (config.codec != VideoCodec::H264) {
    return std::unexpected(OpenH264Error::unsupported_codec(config.codec));
  }
  // I420 has one chroma sample per 2×2 pixels, so odd sides are rounded down: 1921 becomes 1920,
  // and 1 becomes 0 and is refused below.
  const std::uint32_t width = config.width & ~1u;
  const std::uint32_t height = config.height & ~1u;
  if (width == 0 || height == 0) {
    return std::unexpected(OpenH264Error::bad_config(
        fmt::format("размер {}x{}: меньше 2×2", config.width, config.height)));
  }
  // Checked after the config, so a bad config is reported as such even where the library is
  // absent.
  if (!api) return std::unexpected(OpenH264Error::unavailable(api.error()));

  std::unique_ptr<OpenH264Encoder> e(new OpenH264Encoder());
  e->config_ = config;
  e->config_.width = width;
  e->config_.height = height;
  // config_ records what is really produced: 4:2:0 and no long-term references, whatever the
  // caller asked for.
  e->config_.chroma = ChromaMode::Yuv420;
  e->config_.codec = VideoCodec::H264;
  e->config_.ltr_slots = 0;
  e->api_ = &*api;
  e->device_ = std::move(device);
  // Zero means "not given" and leaves the member's own default in place.
  if (options.queue_limit_ms != 0) e->queue_limit_ms = options.queue_limit_ms;
  e->queue_clock_ns_ = options.queue_clock_ns != nullptr ? options.queue_clock_ns : &mono_now_ns;
  const unsigned processors =
      options.processors != 0 ? options.processors : std::thread::hardware_concurrency();
  e->threads_ = openh264_thread_count(processors, config.slices);

  ISVCEncoder* handle = nullptr;
  const int rc = api->create(&handle);
  // A call that reports success but gives no handle is a failure too, and is reported with code
  // -1.
  if (rc != 0 || handle == nullptr) {
    return std::unexpected(OpenH264Error::call_failed("WelsCreateSVCEncoder", rc != 0 ? rc : -1));
  }
  e->handle_ = handle;
  // Starts black, so the held picture is valid before the first input arrives.
  e->picture_ = I420Buffer::black(width, height);
  e->follower_ = std::make_shared<I420Follower>(width, height, e->csc_path_);
  e->bs_info_ = std::make_unique<SFrameBSInfo>();
  std::memset(e->bs_info_.get(), 0, sizeof(SFrameBSInfo));

  // SetOption wants the address of the function pointer. The callback is installed before
  // InitializeExt so that messages about rejected parameters reach the log; its result is ignored
  // because encoding does not depend on it.
  WelsTraceCallback trace_to_log = &openh264_trace;
  (void)handle->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &trace_to_log);
  int trace = WELS_LOG_WARNING;
  (void)handle->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  SEncParamExt params;
  // Zeroed first, then filled with defaults, then overridden. Fields that openh264_fill_params
  // leaves alone thus keep the library's defaults.
  std::memset(&params, 0, sizeof params);
  if (const int r = handle->GetDefaultParams(&params); r != 0) {
    return std::unexpected(OpenH264Error::call_failed("GetDefaultParams", r));
  }
  openh264_fill_params(params, e->config_, e->threads_);
  if (const int r = handle->InitializeExt(&params); r != 0) {
    return std::unexpected(OpenH264Error::call_failed("InitializeExt", r));
  }
  // Tells the destructor that Uninitialize is due; on the failures above only destroy is called.
  e->initialized_ = true;

  const OpenH264Version& v = api->version;
  ZV_INFO(kTarget, "OpenH264 поднят (программный H.264 4:2:0)", lg::text("dll", api->path.string()),
          lg::text("version", fmt::format("{}.{}.{}", v.uMajor, v.uMinor, v.uRevision)),
          lg::field("width", width), lg::field("height", height), lg::field("fps", config.fps),
          lg::field("slices", unsigned{config.slices}), lg::field("threads", unsigned{e->threads_}),
          lg::field("bitrate_bps", config.bitrate_bps));
  return e;
}

OpenH264Encoder::~OpenH264Encoder() {
  if (handle_ != nullptr) {
    if (initialized_) handle_->Uninitialize();
    api_->destroy(handle_);
  }
}

// csc spans the last input step, including the wait for the device lock, while encode spans the
// EncodeFrame call alone. A picture skipped by the queue rule leaves the older encode time in
// place.
EncodeTimings OpenH264Encoder::timings() const {
  EncodeTimings t;
  t.csc = csc_us_;
  t.encode = encode_us_;
  return t;
}

// Returns true when a picture was encoded, false when it was skipped, and an error otherwise. The
// checks all come before the conversion, so a refused frame leaves picture_, its tag and the
// counters untouched.
std::expected<bool, OpenH264Error> OpenH264Encoder::encode_texture(const EncodeRequest& request,
                                                                   const SliceSink& sink,
                                                                   std::uint32_t sequence) {
  const TextureBacking* backing = request.frame.backing;
  if (backing == nullptr)
    return std::unexpected(OpenH264Error::gpu(GpuError::null_handle("текстуры устройства кадров")));
  if (std::holds_alternative<TextureBacking::System>(backing->v)) {
    return std::unexpected(OpenH264Error::bad_config(
        "кадр из системной памяти: вход — GPU-текстура BGRA8 или encode_i420"));
  }
  if (request.frame.format != PixelFormat::Bgra8) {
    return std::unexpected(OpenH264Error::input_format(request.frame.format));
  }
  if (const auto* opaque = std::get_if<TextureBacking::Opaque>(&backing->v)) {
    if (opaque->value == 0) {
      return std::unexpected(
          OpenH264Error::gpu(GpuError::null_handle("текстуры устройства кадров")));
    }
    // A pool token is the stage's to exchange for its texture before encoding.
    return std::unexpected(OpenH264Error::bad_config(fmt::format(
        "кадр с токеном пула {:#x}: стадия энкодера передаёт текстуру пула", opaque->value)));
  }
  // Held for the whole call.
  const capture::TextureRef texture = std::get<TextureBacking::D3d11>(backing->v).texture;
  if (!texture)
    return std::unexpected(OpenH264Error::gpu(GpuError::null_handle("текстуры устройства кадров")));
  const std::uint64_t start_ns = mono_now_ns();
  if (!device_) return std::unexpected(OpenH264Error::bad_config("энкодер без устройства кадров"));
  // The lock below is taken on device_, so it protects the texture only if the texture belongs to
  // that same device.
  if (texture->device() != device_.get()) {
    return std::unexpected(
        OpenH264Error::gpu(GpuError::foreign_device(texture->device(), device_.get())));
  }
  // The request's format is only the caller's word; the texture's own format decides how the bytes
  // are read.
  if (texture->format() != PixelFormat::Bgra8) {
    return std::unexpected(OpenH264Error::input_format(texture->format()));
  }
  const std::uint32_t w = config_.width, h = config_.height;
  // A smaller picture would leave part of the held one from an earlier frame: refused, and the
  // held picture stays as it was.
  if (texture->width() < w || texture->height() < h) {
    return std::unexpected(OpenH264Error::gpu(
        GpuError::frame_size(texture->width(), texture->height(),
                             fmt::format("кадр меньше размера энкодера {}x{}", w, h))));
  }
  {
    // The lock ends with this block, before encoding, so other users of the device do not wait for
    // the encoder. The mapping is declared after the lock and is therefore released first, still
    // under it.
    const capture::DeviceLock lock = capture::lock_device(*device_);
    const capture::MappedTexture m = capture::map_for_read(*texture);
    // A larger picture is cropped to its top-left rectangle of the encoder's size.
    bgra_to_i420(BgraImage{m.data, m.row_pitch, w, h}, picture_.planes(), csc_path_);
  }
  // The tag goes with the contents of picture_, and encode_followed passes both to the follower.
  // Sequence 0 means the picture has no number to follow on from, so the tag is reset.
  picture_tag_ = sequence != 0 ? follower_->tag_of(sequence) : FollowTag{};
  has_input_ = true;
  submit_ns_ = mono_now_ns();
  csc_us_ = micros_since(start_ns);
  return encode(request.frame.frame_id, request.force_idr, sink);
}

// An empty optional means the follower had no picture to give for this token and nothing was
// encoded, which lets the caller choose another route. It differs from an inner false, where the
// picture was taken but skipped.
std::optional<std::expected<bool, OpenH264Error>> OpenH264Encoder::encode_followed(
    std::uint64_t token, std::uint32_t frame_id, bool force_idr, const SliceSink& sink) {
  const std::uint64_t start_ns = mono_now_ns();
  if (!follower_->take(token, picture_, picture_tag_)) return std::nullopt;
  has_input_ = true;
  submit_ns_ = mono_now_ns();
  csc_us_ = micros_since(start_ns);
  return encode(frame_id, force_idr, sink);
}

// Joins the NAL units of all layers into out, replacing its contents. The copy is needed because
// the library owns these buffers and reuses them on its next call.
void OpenH264Encoder::collect_layer_nals(std::vector<std::uint8_t>& out) const {
  const SFrameBSInfo& bs = *bs_info_;
  // Keeps a bad layer count from indexing outside sLayerInfo.
  const int layers = std::clamp(bs.iLayerNum, 0, 128);
  std::size_t total = 0;
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& l = bs.sLayerInfo[i];
    if (l.iNalCount <= 0 || l.pNalLengthInByte == nullptr || l.pBsBuf == nullptr) continue;
    // The first pass only adds up sizes, so out is allocated once. Negative lengths count as 0.
    for (int n = 0; n < l.iNalCount; ++n) total += std::max(l.pNalLengthInByte[n], 0);
  }
  out.clear();
  out.reserve(total);
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& l = bs.sLayerInfo[i];
    if (l.iNalCount <= 0 || l.pNalLengthInByte == nullptr || l.pBsBuf == nullptr) continue;
    // The NAL units of a layer lie back to back in pBsBuf, so one copy of their summed length
    // takes them all: lengths 20, 8 and 500 copy 528 bytes.
    std::size_t bytes = 0;
    for (int n = 0; n < l.iNalCount; ++n) bytes += std::max(l.pNalLengthInByte[n], 0);
    out.insert(out.end(), l.pBsBuf, l.pBsBuf + bytes);
  }
}

std::expected<bool, OpenH264Error> OpenH264Encoder::encode(std::uint32_t frame_id, bool force_idr,
                                                           const SliceSink& sink) {
  // The queue is brought up to date first, so the limit is judged by what still waits now.
  queue_.drain(queue_clock_ns_(), config_.bitrate_bps);
  // Forced pictures bypass the queue limit, because the viewer cannot go on without a key frame.
  // The very first picture is always forced, having nothing to refer to.
  const bool forced = force_idr || pending_idr || frames_encoded_ == 0;
  // Skipping before EncodeFrame costs the stream nothing: the library's reference stays the last
  // picture sent, and the next one encodes all changes since then.
  if (!forced && queue_.over_limit(queue_limit_ms, config_.bitrate_bps)) {
    frames_skipped_ = saturating_inc(frames_skipped_);
    ZV_TRACE(kTarget, "OpenH264: P-кадр пропущен — очередь выдачи выше порога",
             lg::field("frame", frame_id), lg::field("queue_bits", queue_.queue_bits),
             lg::field("bitrate_bps", config_.bitrate_bps));
    return false;
  }
  if (forced) handle_->ForceIntraFrame(true);

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(picture_.width);
  // Sides are even, so the halving is exact.
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(picture_.width / 2);
  pic.pData[0] = picture_.y.data();
  pic.pData[1] = picture_.u.data();
  pic.pData[2] = picture_.v.data();
  pic.iPicWidth = capped_side(picture_.width);
  pic.iPicHeight = capped_side(picture_.height);
  pic.uiTimeStamp = picture_timestamp_ms(frame_id, config_.fps);

  encode_start_ns_ = mono_now_ns();
  const int rc = handle_->EncodeFrame(&pic, bs_info_.get());
  const std::uint64_t out_ns = mono_now_ns();
  encode_us_ = out_ns > encode_start_ns_ ? (out_ns - encode_start_ns_) / 1000 : 0;
  if (rc != 0) return std::unexpected(OpenH264Error::call_failed("EncodeFrame", rc));
  // The library may report success without producing a picture; no slices go out and a pending IDR
  // stays pending.
  const int type = bs_info_->eFrameType;
  if (type == videoFrameTypeInvalid || type == videoFrameTypeSkip) {
    ZV_DEBUG(kTarget, "OpenH264 не выдал кадр", lg::field("frame", frame_id),
             lg::field("kind", type));
    return false;
  }

  std::vector<std::uint8_t> bytes;
  collect_layer_nals(bytes);
  // Time spent encoding drains only the older pictures. Without this second drain the next one
  // would count that time against the bits added here.
  queue_.drain(queue_clock_ns_(), config_.bitrate_bps);
  queue_.add_frame(bytes.size());
  const SharedBytes frame(std::move(bytes));
  const auto spans = split_slices(frame.span(), VideoCodec::H264);
  bool key = false;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    CodedSlice s;
    s.data = frame.slice(spans[i].start, spans[i].end - spans[i].start);
    // The library returns the picture whole, so its slices all carry the same time.
    s.produced_ns = out_ns;
    s.frame_id = frame_id;
    s.slice_index = slice_index_of(i);
    s.keyframe = spans[i].keyframe;
    key = key || s.keyframe;
    sink(std::move(s));
  }
  if (key) {
    // Cleared only once a key slice has come out, so a failed or skipped attempt leaves the
    // request standing for the next picture.
    pending_idr = false;
    if (forced) {
      requested_key_frames_ = saturating_inc(requested_key_frames_);
    } else {
      // Nobody asked for it: the library's own decision (its scene-change detection takes a
      // picture unlike the one before as a new scene and starts it with a key frame).
      own_key_frames_ = saturating_inc(own_key_frames_);
      ZV_DEBUG(kTarget, "OpenH264: ключевой кадр по решению энкодера, без запроса",
               lg::field("frame", frame_id), lg::field("kind", type),
               lg::field("bytes", frame.size()), lg::field("own_total", own_key_frames_));
    }
  }
  last_key_forced_ = key && forced;
  frames_encoded_ = saturating_inc(frames_encoded_);
  return true;
}

// Produces SPS and PPS without a picture. It overwrites bs_info_, so it must not run while encode
// is still reading it.
std::expected<SharedBytes, OpenH264Error> OpenH264Encoder::parameter_sets() {
  if (const int rc = handle_->EncodeParameterSets(bs_info_.get()); rc != 0) {
    return std::unexpected(OpenH264Error::call_failed("EncodeParameterSets", rc));
  }
  std::vector<std::uint8_t> bytes;
  collect_layer_nals(bytes);
  return SharedBytes(std::move(bytes));
}

// config_ keeps the full rate for the queue model, while the library gets the one scaled for more
// than 60 fps.
std::expected<void, OpenH264Error> OpenH264Encoder::set_bitrate(std::uint32_t bitrate_bps) {
  config_.bitrate_bps = bitrate_bps;
  SBitrateInfo info;
  std::memset(&info, 0, sizeof info);
  info.iLayer = SPATIAL_LAYER_ALL;
  info.iBitrate = openh264_target_bitrate(bitrate_bps, config_.fps);
  if (const int rc = handle_->SetOption(ENCODER_OPTION_BITRATE, &info); rc != 0) {
    return std::unexpected(OpenH264Error::call_failed("SetOption(ENCODER_OPTION_BITRATE)", rc));
  }
  return {};
}

// The answer is in the library's terms, so above 60 fps it compares with openh264_target_bitrate
// and not with the configured rate.
std::expected<int, OpenH264Error> OpenH264Encoder::library_bitrate() const {
  SBitrateInfo info;
  std::memset(&info, 0, sizeof info);
  info.iLayer = SPATIAL_LAYER_ALL;
  if (const int rc = handle_->GetOption(ENCODER_OPTION_BITRATE, &info); rc != 0) {
    return std::unexpected(OpenH264Error::call_failed("GetOption(ENCODER_OPTION_BITRATE)", rc));
  }
  return info.iBitrate;
}

}  // namespace zv::codec
