/*
 * Drives an AMD hardware encoder through the AMF runtime, from a checked configuration to coded
 * slices handed to a sink. Creation turns the configuration into a property list, applies it to a
 * component before Init, and then reads the parameter sets to learn how far a long-term reference
 * may reach. A frame is then converted to NV12 if needed, wrapped in an AMF surface, submitted,
 * and its output polled a bounded number of times. The encoder object carries the state between
 * frames: the pending IDR, the frame and drop counters, the converter with its bound input, and
 * the last LTR mark. AMF objects are reference counted by hand, so each path has to release what
 * it obtained.
 */
#include "zv/codec/amf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "zv/app/log.hpp"
#include "zv/capture/clock.hpp"
#include "zv/codec/adapters.hpp"
#include "zv/codec/bitstream.hpp"
#include "zv/codec/nvenc.hpp"
#include "zv/codec_sys/vendor_status.hpp"

namespace zv::codec {

namespace lg = app::log;
using namespace amf;

namespace {

constexpr std::string_view kAmfTarget = "zv_codec::amf";
constexpr std::string_view kAmfObjTarget = "zv_codec::amf::obj";
// The PCI vendor id of AMD; amf_encoder_on refuses a device whose adapter reports another one.
constexpr std::uint32_t kAmdVendor = 0x1002;
constexpr std::size_t kOutputCapacity = 1 << 20;
// Bounds both the wait for a frame's output in `query` and the draining of earlier output in
// `drop_earlier_output`.
constexpr std::uint32_t kQueryAttempts = 4;
// The largest 32-bit signed value: AMF takes the sides as signed numbers, so a larger unsigned
// side is capped before the cast instead of turning negative.
constexpr std::int64_t kMaxSide = 2'147'483'647;

// The builders from here on set the kind and just the fields that go with it, so a new kind of
// error needs its own builder and matching fields.
AmfError bad_config(std::string message) {
  AmfError e{AmfError::Kind::BadConfig};
  e.text = std::move(message);
  return e;
}
AmfError call_failed(std::string call, AMF_RESULT r) {
  AmfError e{AmfError::Kind::CallFailed};
  e.text = std::move(call);
  e.result = r;
  return e;
}
AmfError refused(std::string key, AMF_RESULT r) {
  AmfError e{AmfError::Kind::PropertyRefused};
  e.text = std::move(key);
  e.result = r;
  return e;
}
AmfError null_pointer(std::string call) {
  AmfError e{AmfError::Kind::NullPointer};
  e.text = std::move(call);
  return e;
}
// A GPU error has no slot of its own at the top level: it is kept inside the `csc` member, next to
// the converter errors, and the kind tells the two apart.
AmfError gpu(GpuError g) {
  AmfError e{AmfError::Kind::Gpu};
  e.csc.gpu = std::move(g);
  return e;
}
AmfError from_csc(CscError c) {
  AmfError e{AmfError::Kind::Csc};
  e.csc = std::move(c);
  return e;
}
AmfError unsupported_codec(VideoCodec c) {
  AmfError e{AmfError::Kind::UnsupportedCodec};
  e.codec = c;
  return e;
}

std::string pair_text(std::uint32_t w, std::uint32_t h) {
  return fmt::format("({}, {})", w, h);
}

// The range is checked before the cast, because converting a double outside the target's range is
// undefined in C++. The lower bound is 1, so a tiny bitrate never yields a zero buffer size.
std::uint32_t saturate_u32(double v) {
  if (v < 1.0) return 1;
  if (v > 4'294'967'295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// VBV size in bits: the buffer in frames (1.35 with a constant QP), clamped to 1..4, of the
// bitrate per frame; halves away from zero; 1 .. u32 max.
std::uint32_t vbv_bits(const EncoderConfig& c, std::uint32_t bps) {
  // Without a frame rate there is no size per frame, so the whole bitrate is returned and the
  // division below is never reached with zero. Otherwise, 20,000,000 bps at 60 fps with 1.35
  // frames gives 333,333.3 × 1.35, that is 450,000 bits.
  if (c.fps == 0) return bps;
  double f = c.const_qp ? 1.35 : static_cast<double>(c.vbv_frames);
  f = std::clamp(f, 1.0, 4.0);
  return saturate_u32(std::round(f * (static_cast<double>(bps) / c.fps)));
}

// The product is taken in 64 bits, where two 32-bit factors cannot overflow, and capped
// afterwards. 20,000,000 bps at 150 percent gives 30,000,000, while 4,000,000,000 at 150 percent
// would be 6,000,000,000 and comes out as 4,294,967,295.
std::uint32_t peak_bits(std::uint32_t bps, std::uint32_t percent) {
  const std::uint64_t p = std::uint64_t{bps} * percent / 100;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(p, 0xFFFFFFFFull));
}

// How many blocks of side `s` each frame must refresh so that the whole picture is covered within
// the configured interval; 0 without intra refresh. For 1920x1080 with 16-pixel blocks there are
// 120 × 68 = 8160 blocks, and 2 seconds at 60 fps are 120 frames, so 68 blocks per frame. With
// 64-pixel blocks it is 30 × 17 = 510 blocks and 5 per frame, 4.25 rounded up.
std::int64_t intra_refresh_blocks(const EncoderConfig& c, std::uint32_t s) {
  if (!c.intra_refresh) return 0;
  const std::uint64_t blocks =
      ((std::uint64_t{c.width} + s - 1) / s) * ((std::uint64_t{c.height} + s - 1) / s);
  const double seconds = static_cast<double>(c.intra_refresh->secs) + c.intra_refresh->nanos / 1e9;
  const double frames = std::round(seconds * c.fps);
  // An interval that rounds to no frames at all asks for every block in one frame; it also keeps
  // the division below from seeing zero.
  if (frames < 1.0) return static_cast<std::int64_t>(blocks);
  const auto n = static_cast<std::uint64_t>(frames);
  // Rounding up makes the last block fall inside the interval; rounding down would leave a
  // remainder unrefreshed at its end.
  return static_cast<std::int64_t>(std::max<std::uint64_t>(1, (blocks + n - 1) / n));
}

// The common builder of the list entries. `required` defaults to true, so an entry whose refusal
// should not stop creation has to say so explicitly, as `optional_int` does.
AmfProperty typed(std::string key, std::u16string name, AMFVariantStruct v, std::string text,
                  bool required = true) {
  AmfProperty p;
  p.key = std::move(key);
  p.amf_name = std::move(name);
  p.value = v;
  p.value_text = std::move(text);
  p.required = required;
  return p;
}
AmfProperty int_text(std::string key, std::u16string name, std::int64_t v, std::string text,
                     bool required = true) {
  return typed(std::move(key), std::move(name), amf_int64(v), std::move(text), required);
}
AmfProperty optional_int(std::string key, std::u16string name, std::int64_t v) {
  AmfProperty p = amf_int_property(std::move(key), std::move(name), v);
  p.required = false;
  return p;
}
AmfProperty boolean(std::string key, std::u16string name, bool v, bool required = true) {
  return typed(std::move(key), std::move(name), amf_bool(v), v ? "true" : "false", required);
}

// The version is packed as four 16-bit fields from the top down, and the lowest one is left out of
// the text: 0x0001000400210000 reads "1.4.33".
std::string runtime_text(std::uint64_t v) {
  return fmt::format("{}.{}.{}", v >> 48, (v >> 32) & 0xFFFF, (v >> 16) & 0xFFFF);
}

}  // namespace

AmfProperty amf_int_property(std::string key, std::u16string amf_name, std::int64_t value) {
  return int_text(std::move(key), std::move(amf_name), value, std::to_string(value));
}

// Builds the ordered property list without touching AMF, so a bad configuration is refused before
// any AMF object exists. The entries are applied in list order by amf_apply_properties. A refused
// required entry ends creation unless it has a fallback, and a refused optional one is only
// logged.
std::expected<std::vector<AmfProperty>, AmfError> amf_configure(const EncoderConfig& c,
                                                                const AmfTuning& t) {
  if (c.width == 0 || c.height == 0) {
    return std::unexpected(
        bad_config(fmt::format("размер кадра {} содержит ноль", pair_text(c.width, c.height))));
  }
  // NV12 stores one chroma pair for each 2x2 block of pixels, so an odd side would leave a row or
  // column without a whole block.
  if (c.width % 2 != 0 || c.height % 2 != 0) {
    return std::unexpected(bad_config(fmt::format(
        "размер кадра {} нечётный: NV12 требует чётных сторон", pair_text(c.width, c.height))));
  }
  if (c.fps == 0) return std::unexpected(bad_config("fps = 0"));
  if (c.slices == 0) {
    return std::unexpected(bad_config("slices = 0: слайсов должно быть минимум один"));
  }
  if (!c.zero_reorder) {
    return std::unexpected(
        bad_config("zero_reorder = false: ZV не допускает переупорядочивания (B-кадров нет)"));
  }
  if (c.chroma == ChromaMode::Yuv444) {
    AmfError e{AmfError::Kind::UnsupportedChroma};
    e.chroma = c.chroma;
    return std::unexpected(std::move(e));
  }
  const auto w = static_cast<std::int32_t>(std::min<std::int64_t>(c.width, kMaxSide));
  const auto h = static_cast<std::int32_t>(std::min<std::int64_t>(c.height, kMaxSide));
  const std::string size_text = fmt::format("{}x{}", w, h);
  const std::string rate_text = fmt::format("{}/1", c.fps);
  const std::uint32_t vbv = vbv_bits(c, c.bitrate_bps);
  const std::uint32_t peak = peak_bits(c.bitrate_bps, t.peak_percent);
  const bool cqp = c.const_qp.has_value();
  const bool hevc = c.codec == VideoCodec::Hevc;
  // The choices below treat everything that is not HEVC as H.264, so any other codec has to be
  // turned away before they are made.
  if (c.codec != VideoCodec::H264 && !hevc) return std::unexpected(unsupported_codec(c.codec));
  const std::string rc_text =
      cqp ? "RATE_CONTROL_CONSTANT_QP" : "RATE_CONTROL_LATENCY_CONSTRAINED_VBR";
  // AMF numbers the same rate control mode differently for each codec: the latency-constrained
  // mode is 1 for HEVC and 3 for H.264, and only constant QP is 0 for both. The text stays the
  // same, so logs do not show the difference.
  const std::int64_t rc_value = cqp ? 0 : (hevc ? 1 : 3);
  std::string preset_text;
  std::int64_t preset_value = 0;
  // The preset numbers differ by codec as well and do not run in the same order: "speed" is 10 for
  // HEVC but 1 for H.264, and 0 means "quality" for HEVC but "balanced" for H.264. Value and text
  // have to be changed together.
  switch (c.preset) {
    case EncoderPreset::P4:
      preset_text = "QUALITY_PRESET_SPEED", preset_value = hevc ? 10 : 1;
      break;
    case EncoderPreset::P5:
      preset_text = "QUALITY_PRESET_BALANCED", preset_value = hevc ? 5 : 0;
      break;
    case EncoderPreset::P6:
      preset_text = "QUALITY_PRESET_QUALITY", preset_value = hevc ? 0 : 2;
      break;
  }
  // Two slots at most are requested, which agrees with `read_ltr_mark`, where just the indices 0
  // and 1 count as a mark.
  const std::int64_t ltr = std::min<std::uint8_t>(c.ltr_slots, 2);
  const bool slice_mode = t.slice_output == SliceOutput::Slice;
  const std::string output_text = slice_mode ? "OUTPUT_MODE_SLICE" : "OUTPUT_MODE_FRAME";

  std::vector<AmfProperty> l;
  l.reserve(32);
  // Properties that exist for both codecs under the same name differ by this prefix alone. Names
  // that differ in more than the prefix are written out in the codec branches, and the low latency
  // switch below takes no prefix for either codec.
  const std::u16string p = hevc ? u"Hevc" : u"";
  // The one entry with a fallback: if the runtime refuses ultra low latency, amf_apply_properties
  // tries plain low latency before it gives up.
  AmfProperty usage = int_text("usage", p + u"Usage", 1, "USAGE_ULTRA_LOW_LATENCY");
  usage.fallback = 2;
  usage.fallback_text = "USAGE_LOW_LATENCY";
  l.push_back(std::move(usage));
  l.push_back(typed("framesize", p + u"FrameSize", amf_size(w, h), size_text));
  l.push_back(typed("framerate", p + u"FrameRate", amf_rate(c.fps, 1), rate_text));
  if (hevc) {
    l.push_back(int_text("profile", u"HevcProfile", 1, "PROFILE_MAIN"));
    l.push_back(int_text("tier", u"HevcTier", 0, "TIER_MAIN", false));
  } else {
    l.push_back(int_text("profile", u"Profile", 100, "PROFILE_HIGH"));
  }
  l.push_back(int_text("quality_preset", p + u"QualityPreset", preset_value, preset_text));
  l.push_back(boolean("lowlatency_mode", u"LowLatencyInternal", true));
  l.push_back(int_text("rate_control_method", p + u"RateControlMethod", rc_value, rc_text));
  l.push_back(amf_int_property("target_bitrate", p + u"TargetBitrate", c.bitrate_bps));
  l.push_back(amf_int_property("peak_bitrate", p + u"PeakBitrate", peak));
  l.push_back(amf_int_property("vbv_buffer_size", p + u"VBVBufferSize", vbv));
  l.push_back(optional_int("initial_vbv_buffer_fullness", p + u"InitialVBVBufferFullness", 64));
  l.push_back(boolean("enforce_hrd", p + u"EnforceHRD", false));
  l.push_back(boolean("filler_data_enable", p + u"FillerDataEnable", false));
  if (hevc) {
    l.push_back(amf_int_property("min_qp_i", u"HevcMinQP_I", t.min_qp));
    l.push_back(amf_int_property("max_qp_i", u"HevcMaxQP_I", t.max_qp));
    l.push_back(amf_int_property("min_qp_p", u"HevcMinQP_P", t.min_qp));
    l.push_back(amf_int_property("max_qp_p", u"HevcMaxQP_P", t.max_qp));
    l.push_back(amf_int_property("num_gops_per_idr", u"HevcGOPSPerIDR", 0));
    l.push_back(amf_int_property("gop_size", u"HevcGOPSize", 65535));
    l.push_back(amf_int_property("slices_per_frame", u"HevcSlicesPerFrame", c.slices));
    // HEVC counts the refresh in coding tree blocks of 64 pixels, while the H.264 branch counts
    // macroblocks of 16; passing the wrong side would change the refresh period many times over.
    l.push_back(amf_int_property("intra_refresh_ctbs_per_slot",
                                 u"HevcIntraRefreshCTBsNumberPerSlot",
                                 intra_refresh_blocks(c, 64)));
    l.push_back(int_text(
        "header_insertion_mode", u"HevcHeaderInsertionMode", t.header_insertion ? 2 : 0,
        t.header_insertion ? "HEADER_INSERTION_MODE_IDR_ALIGNED" : "HEADER_INSERTION_MODE_NONE",
        false));
    l.push_back(amf_int_property("max_ltr_frames", u"HevcMaxOfLTRFrames", ltr));
    l.push_back(optional_int("max_num_reframes", u"HevcMaxNumRefFrames", 1));
    l.push_back(optional_int("query_timeout", u"HevcQueryTimeout",
                             static_cast<std::int64_t>(t.query_timeout_ms)));
    l.push_back(int_text("memory_type", u"HevcEncoderMemoryType", 3, "MEMORY_DX11", false));
    l.push_back(int_text("output_mode", u"HevcOutputMode", slice_mode ? 1 : 0, output_text, false));
    l.push_back(boolean("input_full_range_color", u"HevcInputFullRangeColor", false, false));
    l.push_back(
        int_text("output_full_range_color", u"HevcNominalRange", 0, "NOMINAL_RANGE_STUDIO", false));
    l.push_back(boolean("enable_vbaq", u"HevcEnableVBAQ", t.vbaq, false));
    l.push_back(
        boolean("preencode_enable", u"HevcRateControlPreAnalysisEnable", t.pre_analysis, false));
    l.push_back(
        boolean("rate_control_skip_frame_enable", u"HevcRateControlSkipFrameEnable", false, false));
  } else {
    l.push_back(amf_int_property("min_qp", u"MinQP", t.min_qp));
    l.push_back(amf_int_property("max_qp", u"MaxQP", t.max_qp));
    l.push_back(amf_int_property("b_pic_pattern", u"BPicturesPattern", 0));
    l.push_back(amf_int_property("idr_period", u"IDRPeriod", 0));
    l.push_back(amf_int_property("slices_per_frame", u"SlicesPerFrame", c.slices));
    l.push_back(amf_int_property("intra_refresh_mbs_per_slot", u"IntraRefreshMBsNumberPerSlot",
                                 intra_refresh_blocks(c, 16)));
    l.push_back(optional_int("header_insertion_spacing", u"HeaderInsertionSpacing",
                             t.header_insertion ? 1 : 0));
    l.push_back(amf_int_property("max_ltr_frames", u"MaxOfLTRFrames", ltr));
    l.push_back(optional_int("query_timeout", u"QueryTimeout",
                             static_cast<std::int64_t>(t.query_timeout_ms)));
    l.push_back(int_text("memory_type", u"EncoderMemoryType", 3, "MEMORY_DX11", false));
    l.push_back(int_text("output_mode", u"OutputMode", slice_mode ? 1 : 0, output_text, false));
  }
  return l;
}

// Serves components and surfaces alike, since both store properties through the same interface. A
// refusal is reported at debug level and as false, and callers may ignore it because the encoder
// then keeps its own default.
bool amf_set_optional_property(AMFPropertyStorage& storage, const char16_t* name,
                               const AMFVariantStruct& value, std::string_view key) {
  const AMF_RESULT r = storage.SetProperty(name, value);
  if (r == AMF_OK) return true;
  ZV_DEBUG(kAmfObjTarget, "AMF не принял необязательное свойство", lg::text("property", key),
           lg::text("status", codec_sys::amf_result_text(r)));
  return false;
}

// Applies the list in order and stops at the first required property that is refused with no way
// out. The list is taken by reference because a fallback is written back into it: after success
// such an entry shows the value the component took, not the one first asked for.
std::expected<void, AmfError> amf_apply_properties(AMFComponent& component,
                                                   std::vector<AmfProperty>& list) {
  for (AmfProperty& p : list) {
    if (!p.required) {
      amf_set_optional_property(component, p.amf_name.c_str(), p.value, p.key);
      continue;
    }
    const AMF_RESULT r = component.SetProperty(p.amf_name.c_str(), p.value);
    if (r == AMF_OK) continue;
    // An entry without a fallback text has no fallback at all, whatever its `fallback` number
    // holds; the text is the switch.
    if (!p.fallback_text) return std::unexpected(refused(p.key, r));
    ZV_WARN(kAmfTarget, "AMF не принял значение — ставлю запасное", lg::text("property", p.key),
            lg::text("refused", p.value_text), lg::text("fallback", *p.fallback_text),
            lg::text("error", refused(p.key, r).message()));
    p.value = amf_int64(p.fallback);
    p.value_text = *p.fallback_text;
    // The fallback gets a single try. If it is refused too, the error carries the status of this
    // second call, while the first status is found only in the warning above.
    if (const AMF_RESULT again = component.SetProperty(p.amf_name.c_str(), p.value);
        again != AMF_OK) {
      return std::unexpected(refused(p.key, again));
    }
  }
  return {};
}

// A failure is logged and not returned, because the callers are destructors or similar clean-up,
// where nothing could act on it and the remaining releases still have to run.
void amf_context_terminate(AMFContext& context) {
  if (const AMF_RESULT r = context.Terminate(); r != AMF_OK) {
    ZV_WARN(kAmfObjTarget, "AMFContext::Terminate вернул ошибку",
            lg::text("status", codec_sys::amf_result_text(r)));
  }
}

void amf_component_terminate(AMFComponent& component) {
  if (const AMF_RESULT r = component.Terminate(); r != AMF_OK) {
    ZV_WARN(kAmfObjTarget, "AMFComponent::Terminate вернул ошибку",
            lg::text("status", codec_sys::amf_result_text(r)));
  }
}

// Returns the number of LTR slots the encoder may count on: 0 for a codec other than HEVC, the
// given count if the mode is taken, and 0 if it is refused. It runs after the property list and
// before Init, so that a refusal can still take back the LTR frame count which that list has
// already set.
std::uint8_t amf_set_ltr_mode(VideoCodec codec, std::uint8_t count, AMFComponent& component) {
  if (codec != VideoCodec::Hevc || count == 0) return 0;
  const AMF_RESULT r = component.SetProperty(u"HevcLTRMode", amf_int64(1));
  if (r == AMF_OK) return count;
  // The list asked for LTR frames earlier. Resetting the count keeps the component from reserving
  // references that the rest of the encoder will treat as switched off.
  component.SetProperty(u"HevcMaxOfLTRFrames", amf_int64(0));
  ZV_WARN(kAmfTarget, "AMF отверг LTR_MODE = KEEP_UNUSED — LTR на этом энкодере выключен",
          lg::text("error", refused("ltr_mode", r).message()));
  return 0;
}

// Picks the first enumerated adapter of the vendor and remembers it in the set, which spares a
// later lookup. If none matches, the error lists every adapter found, for example "A (0x1002), B
// (0x8086)", so the text alone shows what the machine has.
std::expected<D3dDeviceSet, GpuError> open_device_on_vendor(std::uint32_t vendor_id) {
  std::vector<std::string> candidates;
  std::optional<AdapterDesc> chosen;
  for (AdapterDesc& a : enumerate_adapters()) {
    // The description is made before the move below, which may leave the name of `a` empty.
    candidates.push_back(fmt::format("{} ({:#06x})", a.name, a.vendor_id));
    if (!chosen && a.vendor_id == vendor_id) chosen = std::move(a);
  }
  if (!chosen) {
    std::string found = candidates.empty() ? std::string("ничего") : candidates.front();
    for (std::size_t i = 1; i < candidates.size(); ++i) found += ", " + candidates[i];
    return std::unexpected(
        GpuError::no_adapter(std::string(vendor_name(vendor_id)), vendor_id, std::move(found)));
  }
  D3dDeviceSet set;
  set.device = capture::FrameDevice::create();
  if (!set.device) return std::unexpected(GpuError::device_create("E_FAIL"));
  set.created_here = true;
  set.adapter = std::move(chosen);
  return set;
}

std::expected<std::pair<std::uint32_t, std::string>, GpuError> amf_adapter_of_device(
    const D3dDeviceSet& set) {
  // An adapter already recorded by open_device_on_vendor is used as it is; a device handed in from
  // outside is looked up by the platform. If that lookup fails, vendor 0 is returned with the
  // failure text in place of the name, and amf_encoder_on then reports it as "not an AMD adapter"
  // with that text.
  if (set.adapter) return std::pair{set.adapter->vendor_id, set.adapter->name};
  auto a = adapter_of_device(*set.device);
  // A frame device on no adapter is not on an AMD one: an absence, not a failure of the GPU.
  if (!a) return std::pair{std::uint32_t{0}, std::move(a.error())};
  return std::pair{a->vendor_id, std::move(a->name)};
}

// ---- the encoder ----

AmfEncoder::AmfEncoder(EncoderConfig config, AmfTuning tuning, D3dDeviceSet device,
                       const codec_sys::AmfApi* runtime, AMFContext* context,
                       AMFComponent* component)
    : config_(config),
      tuning_(tuning),
      device_(std::move(device)),
      runtime_(runtime),
      context_(context),
      component_(component) {
  // Room for 1 MiB of coded output is set aside once, so frames up to that size do not make the
  // buffer grow during encoding.
  output_.reserve(kOutputCapacity);
}

// Ownership of the two AMF objects passes by nulling them in the source, whose destructor then has
// nothing to terminate or release. Without this both objects would be torn down twice. A new
// member has to be added to this list by hand, or it silently starts from its default after a
// move.
AmfEncoder::AmfEncoder(AmfEncoder&& o) noexcept
    : ltr_active(o.ltr_active),
      ltr_max_gap(o.ltr_max_gap),
      frames_encoded(o.frames_encoded),
      backpressure_skips(o.backpressure_skips),
      submit_ns(o.submit_ns),
      submitted_ns(o.submitted_ns),
      ltr_marked(o.ltr_marked),
      ltr_marked_slot(o.ltr_marked_slot),
      pending_idr(o.pending_idr),
      dropped_outputs(o.dropped_outputs),
      config_(o.config_),
      tuning_(o.tuning_),
      device_(std::move(o.device_)),
      runtime_(o.runtime_),
      output_(std::move(o.output_)),
      context_(std::exchange(o.context_, nullptr)),
      component_(std::exchange(o.component_, nullptr)),
      csc_(std::move(o.csc_)),
      csc_output_(std::move(o.csc_output_)),
      csc_input_(o.csc_input_) {
  // A moved-from optional still counts as holding a value, so it is emptied explicitly; otherwise
  // the source would appear to own a converter.
  o.csc_.reset();
}

// The order matters: the component is terminated while its context still works, then the context,
// and only then are both references released. The device and the converter's textures go last,
// after AMF can no longer be using them. A moved-from encoder has null pointers and skips the AMF
// steps.
AmfEncoder::~AmfEncoder() {
  if (component_ != nullptr) amf_component_terminate(*component_);
  if (context_ != nullptr) amf_context_terminate(*context_);
  if (context_ != nullptr) context_->Release();
  if (component_ != nullptr) component_->Release();
  context_ = nullptr;
  component_ = nullptr;
  device_ = {};
  csc_.reset();
  csc_output_.reset();
}

std::expected<AmfEncoder, AmfError> amf_encoder_new(const EncoderConfig& config,
                                                    std::shared_ptr<capture::FrameDevice> device,
                                                    const AmfTuning& tuning) {
  // The runtime is checked first, so on a machine without AMF no device is created in vain.
  // amf_encoder_on checks again because it can also be called directly.
  const codec_sys::AmfResult& api = codec_sys::amf_api();
  if (!api) {
    AmfError e{AmfError::Kind::Unavailable};
    e.load = api.error();
    return std::unexpected(std::move(e));
  }
  D3dDeviceSet set;
  if (device) {
    set.device = std::move(device);
  } else {
    auto own = open_device_on_vendor(kAmdVendor);
    if (!own) return std::unexpected(gpu(std::move(own.error())));
    set = std::move(*own);
  }
  return amf_encoder_on(config, std::move(set), tuning);
}

// Creates the encoder on an already chosen device. Everything that can be refused without AMF
// objects, such as the adapter's vendor and the configuration, is checked first; then come
// context, component, properties, LTR mode and Init, in this order.
std::expected<AmfEncoder, AmfError> amf_encoder_on(const EncoderConfig& config, D3dDeviceSet set,
                                                   const AmfTuning& tuning) {
  const codec_sys::AmfResult& api = codec_sys::amf_api();
  if (!api) {
    AmfError e{AmfError::Kind::Unavailable};
    e.load = api.error();
    return std::unexpected(std::move(e));
  }
  const std::string runtime = runtime_text(api->runtime_version);
  auto adapter = amf_adapter_of_device(set);
  if (!adapter) return std::unexpected(gpu(std::move(adapter.error())));
  if (adapter->first != kAmdVendor) {
    AmfError e{AmfError::Kind::NotAmdAdapter};
    e.vendor_id = adapter->first;
    e.vendor = std::string(vendor_name(adapter->first));
    e.text = adapter->second;
    return std::unexpected(std::move(e));
  }
  auto list = amf_configure(config, tuning);
  if (!list) return std::unexpected(std::move(list.error()));

  auto* factory = static_cast<AMFFactory*>(api->factory);
  AMFContext* context = nullptr;
  AMFComponent* component = nullptr;
  // Whatever was made is released, never terminated, when creation stops half-way.
  auto fail = [&](AmfError e) -> std::expected<AmfEncoder, AmfError> {
    if (component != nullptr) component->Release();
    if (context != nullptr) context->Release();
    return std::unexpected(std::move(e));
  };
  if (const AMF_RESULT r = factory->CreateContext(&context); r != AMF_OK) {
    return fail(call_failed("AMFFactory::CreateContext", r));
  }
  // A success status alone is not trusted: a null object is reported as its own kind of error
  // instead of being dereferenced in the next step.
  if (context == nullptr) return fail(null_pointer("CreateContext"));
  if (const AMF_RESULT r = context->InitDX11(set.device.get(), AMF_DX11_1); r != AMF_OK) {
    return fail(call_failed("AMFContext::InitDX11", r));
  }
  const char16_t* id =
      config.codec == VideoCodec::Hevc ? u"AMFVideoEncoderHW_HEVC" : u"AMFVideoEncoderVCE_AVC";
  if (config.codec != VideoCodec::H264 && config.codec != VideoCodec::Hevc) {
    return fail(unsupported_codec(config.codec));
  }
  if (const AMF_RESULT r = factory->CreateComponent(context, id, &component); r != AMF_OK) {
    return fail(call_failed("AMFFactory::CreateComponent", r));
  }
  if (component == nullptr) return fail(null_pointer("CreateComponent"));
  // The properties go in before Init, which fixes much of an encoder's setup such as profile,
  // usage and the number of references.
  if (auto applied = amf_apply_properties(*component, *list); !applied) {
    return fail(std::move(applied.error()));
  }
  // The encoder keeps the LTR count that was really granted, not the requested one;
  // amf_finish_creation decides from this copy whether LTR is active.
  EncoderConfig copy = config;
  copy.ltr_slots = amf_set_ltr_mode(config.codec, config.ltr_slots, *component);
  const auto w = static_cast<std::int32_t>(std::min<std::int64_t>(config.width, kMaxSide));
  const auto h = static_cast<std::int32_t>(std::min<std::int64_t>(config.height, kMaxSide));
  if (const AMF_RESULT r = component->Init(AMF_SURFACE_NV12, w, h); r != AMF_OK) {
    return fail(call_failed("AMFComponent::Init", r));
  }
  ZV_INFO(kAmfTarget, "AMF поднят", lg::text("adapter", adapter->second),
          lg::text("runtime", runtime), lg::field("width", config.width),
          lg::field("height", config.height), lg::field("fps", config.fps),
          lg::field("slices", unsigned{config.slices}),
          lg::field("bitrate_bps", config.bitrate_bps), lg::text("codec", codec_name(config.codec)),
          lg::text("slice_output", name_of(tuning.slice_output)));
  AmfEncoder encoder(copy, tuning, std::move(set), &*api, context, component);
  // Runs after Init, because it reads the parameter sets the component produced for this
  // configuration. The return below moves the encoder, and the move leaves the local object
  // without AMF pointers, so its destructor ends nothing.
  amf_finish_creation(encoder);
  return encoder;
}

// Fetches the codec headers from the component and copies them out. Two references are in play,
// the interface from the property and the buffer queried from it, and every exit after each one is
// obtained has to release it. An empty buffer gives an empty vector, not an error.
std::expected<std::vector<std::uint8_t>, AmfError> amf_read_extradata(const AmfEncoder& e) {
  const char16_t* name = nullptr;
  if (e.config().codec == VideoCodec::H264) {
    name = u"ExtraData";
  } else if (e.config().codec == VideoCodec::Hevc) {
    name = u"HevcExtraData";
  } else {
    return std::unexpected(unsupported_codec(e.config().codec));
  }
  AMFVariantStruct v;
  if (const AMF_RESULT r = e.component()->GetProperty(name, &v); r != AMF_OK) {
    return std::unexpected(refused("extradata", r));
  }
  // The variant must hold a live interface pointer before it is used as one; the union field means
  // nothing for another type.
  if (v.type != AMF_VARIANT_INTERFACE || v.pInterface == nullptr) {
    return std::unexpected(refused("extradata", AMF_INVALID_DATA_TYPE));
  }
  AMFInterface* holder = v.pInterface;
  void* raw = nullptr;
  const AMF_RESULT q = holder->QueryInterface(kAmfBufferIid, &raw);
  if (q != AMF_OK) {
    holder->Release();
    return std::unexpected(refused("extradata as AMFBuffer", q));
  }
  if (raw == nullptr) {
    holder->Release();
    return std::unexpected(refused("extradata as AMFBuffer", AMF_INVALID_POINTER));
  }
  auto* buffer = static_cast<AMFBuffer*>(raw);
  std::vector<std::uint8_t> bytes;
  const std::size_t size = buffer->GetSize();
  const auto* data = static_cast<const std::uint8_t*>(buffer->GetNative());
  if (size != 0 && data != nullptr) bytes.assign(data, data + size);
  buffer->Release();
  holder->Release();
  return bytes;
}

// Decides whether long-term references are used, and how many frames back one may lie. A parameter
// set that cannot be read or parsed does not fail creation: the smallest counter length is assumed
// instead, which gives the strictest limit.
void amf_finish_creation(AmfEncoder& e) {
  if (e.config().ltr_slots == 0) {
    e.ltr_active = 0;
    return;
  }
  std::optional<unsigned> bits;
  if (auto extradata = amf_read_extradata(e)) bits = parse_sps(*extradata);
  if (!bits) {
    ZV_WARN(kAmfTarget, "AMF: SPS не разобран — предел разрыва LTR как при 4 битах POC");
    bits = 4;
  }
  // HEVC allows 4 to 16 bits for the low part of the picture order count, so a parsed number
  // outside that range is pulled in, which also keeps the shift below valid.
  const unsigned used = std::clamp(*bits, 4u, 16u);
  // One less than half the counter's range: 4 bits give 7 frames, 8 bits give 127 and 16 bits give
  // 32,767.
  e.ltr_max_gap = (std::uint32_t{1} << (used - 1)) - 1;
  e.ltr_active = 1;
  ZV_INFO(kAmfTarget,
          "AMF: длина POC LSB из SPS — восстановление по LTR до этого разрыва, дальше IDR",
          lg::field("log2_max_pic_order_cnt_lsb", used), lg::field("ltr_max_gap", e.ltr_max_gap));
}

// ---- the encode path ----

AmfInFlight::AmfInFlight(AmfInFlight&& o) noexcept
    : texture(std::move(o.texture)),
      surface(std::exchange(o.surface, nullptr)),
      frame_id(o.frame_id) {}

AmfInFlight& AmfInFlight::operator=(AmfInFlight&& o) noexcept {
  if (this != &o) {
    // The old surface is released before the old texture is replaced, since the surface was made
    // over that texture's pixels. The self-assignment check keeps the object from releasing its
    // own surface first.
    if (surface != nullptr) surface->Release();
    texture = std::move(o.texture);
    surface = std::exchange(o.surface, nullptr);
    frame_id = o.frame_id;
  }
  return *this;
}

// The body runs before the members are destroyed, so the surface is gone before the texture
// reference under it is dropped.
AmfInFlight::~AmfInFlight() {
  if (surface != nullptr) surface->Release();
}

namespace {

// The statuses of QueryOutput that are not failures. Several of them can come without data, so
// acceptance here does not mean there is output; `query_once` decides that by the pointer.
bool accepted_result(AMF_RESULT r) {
  return r == AMF_OK || r == AMF_EOF || r == AMF_REPEAT || r == AMF_NEED_MORE_INPUT;
}

// Releases an AMF object at the end of a scope.
template <class T>
struct Held {
  T* p = nullptr;
  Held() = default;
  explicit Held(T* q) : p(q) {}
  // Moving hands the reference over and leaves null behind, which lets an `Output` travel through
  // optional and expected. Copying is deleted because two holders would release the same reference
  // twice.
  Held(Held&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  ~Held() {
    if (p != nullptr) p->Release();
  }
};

}  // namespace

// The per-frame operations behind the free functions below, grouped so that they can work on the
// encoder's members directly. `encode` runs a frame from start to end, with `prepare` before the
// submission and `query` after it; `submit` stops after the submission, and the output is then
// fetched separately under the frame id it returns.
struct AmfPath {
  using Result = std::expected<void, AmfError>;

  static const char16_t* hevc_or(const AmfEncoder& e, const char16_t* hevc, const char16_t* avc) {
    return e.config_.codec == VideoCodec::Hevc ? hevc : avc;
  }

  // Asks for a forced picture type together with the parameter sets, so that a decoder can start
  // at this picture. All of it is optional: a refusal is logged and the frame still goes out,
  // which is why `encode` looks at the coded output to learn whether a keyframe came.
  static void set_idr_properties(AmfEncoder& e, AMFSurface& s) {
    if (e.config_.codec == VideoCodec::Hevc) {
      amf_set_optional_property(s, u"HevcForcePictureType", amf_int64(2), "force_picture_type");
      amf_set_optional_property(s, u"HevcInsertHeader", amf_bool(true), "insert_header");
    } else {
      amf_set_optional_property(s, u"ForcePictureType", amf_int64(2), "force_picture_type");
      amf_set_optional_property(s, u"InsertSPS", amf_bool(true), "insert_sps");
      amf_set_optional_property(s, u"InsertPPS", amf_bool(true), "insert_pps");
    }
  }

  // Wraps a texture as an AMF surface and attaches the per-frame properties. On success the caller
  // owns one reference to the surface; on failure it has been released here.
  static std::expected<AMFSurface*, AmfError> prepare(AmfEncoder& e, const TextureRef& texture,
                                                      std::uint32_t frame_id, bool force,
                                                      bool ltr_mark, std::uint8_t ltr_mark_slot,
                                                      bool ltr_use, std::uint8_t ltr_use_slot) {
    AmfNativeTexture native;
    native.device = texture->device();
    // This is only a pointer to the texture's pixels, so the texture has to outlive the surface.
    // `encode` ensures it by declaring its texture before the surface holder, and `submit` by
    // storing both in one AmfInFlight.
    native.pixels = texture->data();
    native.width = texture->width();
    native.height = texture->height();
    native.row_pitch = texture->row_pitch();
    native.format = texture->format() == PixelFormat::Nv12 ? kFormatNv12 : kFormatB8G8R8A8;
    AMFSurface* surface = nullptr;
    if (const AMF_RESULT r = e.context_->CreateSurfaceFromDX11Native(&native, &surface, nullptr);
        r != AMF_OK) {
      if (surface != nullptr) surface->Release();
      return std::unexpected(call_failed("AMFContext::CreateSurfaceFromDX11Native", r));
    }
    if (surface == nullptr) return std::unexpected(null_pointer("CreateSurfaceFromDX11Native"));
    surface->SetFrameType(AMF_FRAME_PROGRESSIVE);
    surface->SetPts(frame_id);
    // The first frame has nothing to refer to, and `pending_idr` repeats the demand until a
    // keyframe has really come out, so either one forces an IDR even if the caller did not ask.
    if (force || e.pending_idr || e.frames_encoded == 0) set_idr_properties(e, *surface);
    if (e.config_.codec == VideoCodec::Hevc) {
      // The reference first, then the mark.
      if (ltr_use) {
        // The reference is given as a bit mask, one bit per slot: slot 0 gives 1 and slot 1 gives
        // 2. The mark further down takes the plain slot index instead.
        const AMF_RESULT r = surface->SetProperty(u"HevcForceLTRReferenceBitfield",
                                                  amf_int64(std::int64_t{1} << ltr_use_slot));
        // Unlike the IDR properties, a refused LTR property fails the frame: the encoder would
        // otherwise predict from a picture the caller believes it has ruled out.
        if (r != AMF_OK) {
          surface->Release();
          return std::unexpected(refused("force_ltr_reference_bitfield", r));
        }
      }
      if (ltr_mark) {
        const AMF_RESULT r =
            surface->SetProperty(u"HevcMarkCurrentWithLTRIndex", amf_int64(ltr_mark_slot));
        if (r != AMF_OK) {
          surface->Release();
          return std::unexpected(refused("mark_current_with_ltr_index", r));
        }
      }
    }
    return surface;
  }

  // One output buffer of the component, or none for this call.
  struct Output {
    // `data` points into this buffer, so the pointer is valid only while the holder lives.
    Held<AMFBuffer> buffer;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };

  // One QueryOutput call with three results: an error, nothing for now, or a non-empty buffer.
  // Data that is not a buffer, or is a buffer without bytes, counts as nothing, so the callers
  // simply try again.
  static std::expected<std::optional<Output>, AmfError> query_once(AmfEncoder& e) {
    AMFData* raw = nullptr;
    const AMF_RESULT r = e.component_->QueryOutput(&raw);
    // Takes over the reference before the status is looked at, so it is released on the error path
    // too. The buffer below has its own reference from QueryInterface and outlives this one.
    Held<AMFData> data(raw);
    if (!accepted_result(r)) return std::unexpected(call_failed("AMFComponent::QueryOutput", r));
    if (raw == nullptr) return std::nullopt;
    void* b = nullptr;
    if (raw->QueryInterface(kAmfBufferIid, &b) != AMF_OK || b == nullptr) return std::nullopt;
    Output out;
    out.buffer.p = static_cast<AMFBuffer*>(b);
    out.size = out.buffer.p->GetSize();
    out.data = static_cast<const std::uint8_t*>(out.buffer.p->GetNative());
    if (out.size == 0 || out.data == nullptr) return std::nullopt;
    return out;
  }

  static void read_ltr_mark(AmfEncoder& e, AMFBuffer& buffer) {
    // Cleared first, so that a frame without a mark does not show the mark of the frame before it.
    // A missing property, another type or an index other than 0 and 1 all leave it cleared.
    e.ltr_marked = false;
    e.ltr_marked_slot = 0;
    if (e.config_.codec != VideoCodec::Hevc || e.ltr_active == 0) return;
    AMFVariantStruct v;
    if (buffer.GetProperty(u"HevcMarkedLTRIndex", &v) != AMF_OK) return;
    if (v.type == AMF_VARIANT_INTERFACE && v.pInterface != nullptr) {
      // An interface stored in the variant comes with a reference; it is of no use here but still
      // has to be given back.
      v.pInterface->Release();
      return;
    }
    if (v.type == AMF_VARIANT_INT64 && v.int64Value >= 0 && v.int64Value < 2) {
      e.ltr_marked = true;
      e.ltr_marked_slot = static_cast<std::uint8_t>(v.int64Value);
    }
  }

  // Collects the output of one submitted frame and passes it to the sink as slices; the result
  // says whether any of them was a keyframe. There is no sleep between the attempts: the waiting
  // happens inside QueryOutput, as far as the runtime took the query timeout property from the
  // configuration.
  static std::expected<bool, AmfError> query(AmfEncoder& e, std::uint32_t frame_id,
                                             const SliceSink& sink) {
    // At least one slice is expected, so the slice mode cannot count as complete before anything
    // was delivered.
    const std::size_t expected = std::max<std::size_t>(e.config_.slices, 1);
    const bool slice_mode = e.tuning_.slice_output == SliceOutput::Slice;
    std::size_t delivered = 0;
    bool keyframe = false, first = true;
    for (std::uint32_t attempt = 0; attempt < kQueryAttempts; ++attempt) {
      auto out = query_once(e);
      if (!out) return std::unexpected(std::move(out.error()));
      if (!*out) continue;
      Output& o = **out;
      const std::uint64_t now = capture::mono_now_ns();
      // The LTR mark is read from the frame's first buffer only; reading it again from a later one
      // would clear a mark found earlier, if that buffer does not carry it.
      if (first) {
        read_ltr_mark(e, *o.buffer.p);
        first = false;
      }
      e.output_.assign(o.data, o.data + o.size);
      // The bytes are copied out of AMF's memory, because the buffer is released at the end of
      // this iteration while the sink may keep its slices longer.
      const SharedBytes bytes(std::vector<std::uint8_t>(e.output_.begin(), e.output_.end()));
      const auto spans = split_slices(bytes.span(), e.config_.codec);
      // Numbers the slices by a counter that runs on across output buffers, so the indices stay
      // consecutive within the frame in both modes. The slices of one buffer share one time stamp,
      // taken when the buffer arrived.
      auto emit = [&](SharedBytes data, bool key) {
        CodedSlice s;
        s.data = std::move(data);
        s.produced_ns = now;
        s.frame_id = frame_id;
        s.slice_index = slice_index_of(delivered);
        s.keyframe = key;
        keyframe = keyframe || key;
        ++delivered;
        sink(std::move(s));
      };
      // In frame mode one buffer is the whole picture: it is cut at the slice bounds found in the
      // bitstream, each slice keeps its own keyframe flag, and no further buffer is awaited.
      if (!slice_mode) {
        for (const SliceSpan& sp : spans)
          emit(bytes.slice(sp.start, sp.end - sp.start), sp.keyframe);
        return keyframe;
      }
      // In slice mode a buffer is sent on as a single slice even if several spans were found in
      // it, so one keyframe span marks all of it.
      const bool key =
          std::any_of(spans.begin(), spans.end(), [](const SliceSpan& sp) { return sp.keyframe; });
      emit(bytes, key);
      if (delivered >= expected) return keyframe;
    }
    // The sink already has part of the picture, so this is a warning and the frame counts as
    // encoded. Only a frame without a single slice ends in the timeout error below.
    if (delivered > 0) {
      ZV_WARN(kAmfTarget, "AMF отдал не все слайсы кадра", lg::field("frame", frame_id),
              lg::field("emitted", delivered), lg::field("expected", expected));
      return keyframe;
    }
    AmfError err{AmfError::Kind::Timeout};
    err.frame_id = frame_id;
    err.attempts = kQueryAttempts;
    err.ms_per_attempt = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(e.tuning_.query_timeout_ms, 0xFFFFFFFFull));
    return std::unexpected(std::move(err));
  }

  // After AMF_INPUT_FULL: what the component gives out now belongs to an earlier picture (this
  // frame's surface was not taken). It is dropped rather than sent under this frame's id, where
  // it would make one frame of two pictures with repeated slice indices.
  static std::expected<std::uint64_t, AmfError> drop_earlier_output(AmfEncoder& e) {
    std::uint64_t dropped = 0;
    // All attempts are used even after an empty one, since an empty answer does not show that
    // nothing more will follow. Each buffer is released as `out` goes out of scope, and only the
    // number is kept.
    for (std::uint32_t attempt = 0; attempt < kQueryAttempts; ++attempt) {
      auto out = query_once(e);
      if (!out) return std::unexpected(std::move(out.error()));
      if (*out) ++dropped;
    }
    return dropped;
  }

  // Encodes one frame synchronously: when it returns without error, the sink has been called for
  // the slices. The checks on the frame's texture come before any change to the encoder, so a
  // frame refused by them leaves the state as it was.
  static Result encode(AmfEncoder& e, const EncodeRequest& request, const SliceSink& sink) {
    const std::uint32_t frame_id = request.frame.frame_id;
    if (request.frame.backing == nullptr) {
      return std::unexpected(gpu(GpuError::null_handle("текстуры устройства кадров")));
    }
    const TextureBacking& b = *request.frame.backing;
    if (std::holds_alternative<TextureBacking::System>(b.v)) {
      return std::unexpected(bad_config(
          "AMF не принимает кадры из системной памяти: горячий путь требует GPU-текстуры"));
    }
    const auto* d3d = std::get_if<TextureBacking::D3d11>(&b.v);
    // An opaque backing carries no texture of the frame device on this platform.
    if (d3d != nullptr && d3d->subresource != 0) {
      return std::unexpected(bad_config(fmt::format(
          "кадр с подресурсом {}: AMF оборачивает текстуру целиком", d3d->subresource)));
    }
    if (d3d == nullptr || !d3d->texture) {
      return std::unexpected(gpu(GpuError::null_handle("текстуры устройства кадров")));
    }
    const TextureRef input = d3d->texture;
    const capture::FrameDevice* own = e.device_.device.get();
    // A texture can only be used with the device that created it, so the converter and the AMF
    // context, both set up on the encoder's own device, could not work with this one.
    if (input->device() != own) {
      return std::unexpected(gpu(GpuError::foreign_device(input->device(), own)));
    }
    TextureRef surface_texture;
    switch (request.frame.format) {
      case PixelFormat::Bgra8: {
        // The converter is made on the first BGRA frame, so a source that delivers NV12 never pays
        // for it. Both the output texture and the converter must exist before either is stored;
        // after a failure the next frame starts over.
        if (!e.csc_) {
          if (e.config_.width % 2 != 0 || e.config_.height % 2 != 0) {
            return std::unexpected(gpu(GpuError::frame_size(
                e.config_.width, e.config_.height, "NV12 требует чётных ширины и высоты")));
          }
          auto out = create_render_texture(*e.device_.device, e.config_.width, e.config_.height,
                                           PixelFormat::Nv12, "NV12-выход CSC");
          if (!out) return std::unexpected(gpu(std::move(out.error())));
          auto csc = GpuCsc::create(input, *out, ChromaMode::Yuv420);
          if (!csc) return std::unexpected(from_csc(std::move(csc.error())));
          e.csc_.emplace(std::move(*csc));
          e.csc_output_ = std::move(*out);
          e.csc_input_ = input.get();
        } else if (e.csc_input_ != input.get()) {
          if (auto r = e.csc_->rebind_input(input); !r) {
            return std::unexpected(from_csc(std::move(r.error())));
          }
          e.csc_input_ = input.get();
        }
        e.csc_->run();
        surface_texture = e.csc_output_;
        break;
      }
      case PixelFormat::Nv12:
        surface_texture = input;
        break;
      default: {
        AmfError err{AmfError::Kind::InputFormat};
        err.given = request.frame.format;
        return std::unexpected(std::move(err));
      }
    }
    // Taken after the colour conversion, so the time up to `submitted_ns` covers the making of the
    // surface alone.
    e.submit_ns = capture::mono_now_ns();
    auto prepared = prepare(e, surface_texture, frame_id, request.force_idr, request.ltr_mark,
                            request.ltr_mark_slot, request.ltr_use, request.ltr_use_slot);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    Held<AMFSurface> surface(*prepared);
    e.submitted_ns = capture::mono_now_ns();
    AMF_RESULT r = e.component_->SubmitInput(surface.p);
    // The component's queue is full and the surface was not taken. Draining makes room, and the
    // same surface is then submitted once more; a second refusal of any kind fails the frame.
    if (r == AMF_INPUT_FULL) {
      auto dropped = drop_earlier_output(e);
      if (!dropped) return std::unexpected(std::move(dropped.error()));
      if (*dropped > 0) {
        // An unsigned sum smaller than one of its terms has wrapped around, in which case the
        // counter stays at its maximum.
        e.dropped_outputs = e.dropped_outputs + *dropped < e.dropped_outputs
                                ? std::numeric_limits<std::uint64_t>::max()
                                : e.dropped_outputs + *dropped;
        ZV_WARN(kAmfTarget,
                "AMF: вывод прежнего кадра после AMF_INPUT_FULL отброшен — кадр пойдёт как IDR",
                lg::field("frame", frame_id), lg::field("dropped", *dropped));
      }
      // The picture must not refer to anything the viewer did not get.
      set_idr_properties(e, *surface.p);
      r = e.component_->SubmitInput(surface.p);
    }
    if (r != AMF_OK) return std::unexpected(call_failed("AMFComponent::SubmitInput", r));
    auto key = query(e, frame_id, sink);
    if (!key) return std::unexpected(std::move(key.error()));
    // Cleared by a keyframe that was really delivered, not by the request for one, so an ignored
    // or failed IDR is asked for again.
    if (*key) e.pending_idr = false;
    // Counts only frames that got this far. If the very first one fails, the count stays 0 and
    // `prepare` forces an IDR once more. Stopping at the maximum keeps it from wrapping to 0 and
    // looking like a new stream.
    if (e.frames_encoded != std::numeric_limits<std::uint64_t>::max()) ++e.frames_encoded;
    return {};
  }

  // Submits an NV12 texture and returns without waiting for output. A full input queue is an
  // ordinary error here, with no draining and no second try, so the decision to skip the frame is
  // left to the caller.
  static std::expected<AmfInFlight, AmfError> submit(AmfEncoder& e, const TextureRef& texture,
                                                     std::uint32_t frame_id, bool ltr_mark,
                                                     std::uint8_t ltr_mark_slot, bool ltr_use,
                                                     std::uint8_t ltr_use_slot) {
    e.submit_ns = capture::mono_now_ns();
    auto prepared =
        prepare(e, texture, frame_id, false, ltr_mark, ltr_mark_slot, ltr_use, ltr_use_slot);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    AmfInFlight f;
    // The surface is stored before the submission, so that the error return below releases it
    // through the destructor of `f`.
    f.surface = *prepared;
    f.frame_id = frame_id;
    e.submitted_ns = capture::mono_now_ns();
    if (const AMF_RESULT r = e.component_->SubmitInput(f.surface); r != AMF_OK) {
      return std::unexpected(call_failed("AMFComponent::SubmitInput", r));
    }
    // From here the in-flight record keeps the texture alive while the component may still be
    // reading it.
    f.texture = texture;
    return f;
  }

  // Changes the rate of a running encoder, with peak and VBV derived by the same formulas as at
  // creation so that their proportions stay the same. At 60 fps, 1.35 buffer frames and a peak of
  // 150 percent, 10,000,000 bps gives a peak of 15,000,000 and a buffer of 225,000 bits.
  static Result set_bitrate(AmfEncoder& e, std::uint32_t bps) {
    if (bps == 0) return std::unexpected(bad_config("битрейт 0"));
    if (e.config_.codec != VideoCodec::H264 && e.config_.codec != VideoCodec::Hevc) {
      return std::unexpected(unsupported_codec(e.config_.codec));
    }
    e.config_.bitrate_bps = bps;
    const std::uint32_t peak = peak_bits(bps, e.tuning_.peak_percent);
    const std::uint32_t vbv = vbv_bits(e.config_, bps);
    struct Item {
      const char16_t* name;
      const char* key;
      std::uint32_t value;
    };
    const Item items[] = {
        {hevc_or(e, u"HevcTargetBitrate", u"TargetBitrate"), "target_bitrate", bps},
        {hevc_or(e, u"HevcPeakBitrate", u"PeakBitrate"), "peak_bitrate", peak},
        {hevc_or(e, u"HevcVBVBufferSize", u"VBVBufferSize"), "vbv_buffer_size", vbv},
    };
    for (const Item& i : items) {
      if (const AMF_RESULT r = e.component_->SetProperty(i.name, amf_int64(i.value)); r != AMF_OK) {
        return std::unexpected(refused(i.key, r));
      }
    }
    return {};
  }
};

std::expected<void, AmfError> amf_encode_frame(AmfEncoder& encoder, const EncodeRequest& request,
                                               const SliceSink& sink) {
  return AmfPath::encode(encoder, request, sink);
}

// The returned surface belongs to the caller, who has to release it and keep the texture until
// then.
std::expected<AMFSurface*, AmfError> amf_prepare_surface(AmfEncoder& encoder,
                                                         const TextureRef& texture,
                                                         std::uint32_t frame_id, bool force,
                                                         bool ltr_mark, std::uint8_t ltr_mark_slot,
                                                         bool ltr_use, std::uint8_t ltr_use_slot) {
  return AmfPath::prepare(encoder, texture, frame_id, force, ltr_mark, ltr_mark_slot, ltr_use,
                          ltr_use_slot);
}

std::expected<AmfInFlight, AmfError> amf_submit_surface(AmfEncoder& encoder,
                                                        const TextureRef& texture,
                                                        std::uint32_t frame_id, bool ltr_mark,
                                                        std::uint8_t ltr_mark_slot, bool ltr_use,
                                                        std::uint8_t ltr_use_slot) {
  return AmfPath::submit(encoder, texture, frame_id, ltr_mark, ltr_mark_slot, ltr_use,
                         ltr_use_slot);
}

std::expected<bool, AmfError> amf_query_output(AmfEncoder& encoder, std::uint32_t frame_id,
                                               const SliceSink& sink) {
  return AmfPath::query(encoder, frame_id, sink);
}

std::expected<void, AmfError> amf_set_bitrate(AmfEncoder& encoder, std::uint32_t bitrate_bps) {
  return AmfPath::set_bitrate(encoder, bitrate_bps);
}

// Reads the headers anew from the component on each call. HEVC headers go through a normalising
// step first, while those of H.264 are returned as the component gave them.
std::expected<std::vector<std::uint8_t>, AmfError> amf_parameter_sets(const AmfEncoder& encoder) {
  auto bytes = amf_read_extradata(encoder);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (encoder.config().codec == VideoCodec::Hevc) return normalize_hevc_parameter_sets(*bytes);
  return bytes;
}

// Only keeps the statistics for a frame the caller chose not to submit; the encoder's reference
// state and `frames_encoded` are untouched. The counter stops at its maximum instead of wrapping.
void amf_count_backpressure_skip(AmfEncoder& encoder) {
  if (encoder.backpressure_skips != std::numeric_limits<std::uint64_t>::max()) {
    ++encoder.backpressure_skips;
  }
  ZV_TRACE(kAmfTarget, "кадр пропущен по back-pressure",
           lg::field("skipped", encoder.backpressure_skips));
}

}  // namespace zv::codec
