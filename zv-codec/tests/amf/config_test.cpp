// The property lists of the AMF encoder components, built before any AMF object exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amf_rig.hpp"

namespace zv::codec {
namespace {

// Converts one UTF-16 unit to one char, which is correct only for ASCII text such as these
// property names.
std::string narrow(const std::u16string& w) {
  return std::string(w.begin(), w.end());
}

// "key=Name:text" for every entry, with "?" for optional ones.
std::vector<std::string> rows(const std::vector<AmfProperty>& l) {
  // Turning each entry into one string lets a single vector comparison check order, names, values
  // and the required flag together.
  std::vector<std::string> out;
  for (const AmfProperty& p : l) {
    out.push_back(p.key + "=" + narrow(p.amf_name) + ":" + p.value_text + (p.required ? "" : "?"));
  }
  return out;
}

// The values follow from the 1080p configuration: the peak is 1.25 times the target, 25000000, and
// the VBV is 20000000 / 60 * 1.35 = 450000 bits. Four LTR slots are asked for, but the list holds
// 2.
TEST(AmfConfigure, H264ListInOrder) {
  EncoderConfig c = amfemu::config_1080p();
  c.slices = 4;
  c.ltr_slots = 4;
  auto l = amf_configure(c, AmfTuning{});
  ASSERT_TRUE(l) << l.error().message();
  const std::vector<std::string> want = {
      "usage=Usage:USAGE_ULTRA_LOW_LATENCY",
      "framesize=FrameSize:1920x1080",
      "framerate=FrameRate:60/1",
      "profile=Profile:PROFILE_HIGH",
      "quality_preset=QualityPreset:QUALITY_PRESET_BALANCED",
      "lowlatency_mode=LowLatencyInternal:true",
      "rate_control_method=RateControlMethod:RATE_CONTROL_LATENCY_CONSTRAINED_VBR",
      "target_bitrate=TargetBitrate:20000000",
      "peak_bitrate=PeakBitrate:25000000",
      "vbv_buffer_size=VBVBufferSize:450000",
      "initial_vbv_buffer_fullness=InitialVBVBufferFullness:64?",
      "enforce_hrd=EnforceHRD:false",
      "filler_data_enable=FillerDataEnable:false",
      "min_qp=MinQP:14",
      "max_qp=MaxQP:42",
      "b_pic_pattern=BPicturesPattern:0",
      "idr_period=IDRPeriod:0",
      "slices_per_frame=SlicesPerFrame:4",
      "intra_refresh_mbs_per_slot=IntraRefreshMBsNumberPerSlot:0",
      "header_insertion_spacing=HeaderInsertionSpacing:1?",
      "max_ltr_frames=MaxOfLTRFrames:2",
      "query_timeout=QueryTimeout:16?",
      "memory_type=EncoderMemoryType:MEMORY_DX11?",
      "output_mode=OutputMode:OUTPUT_MODE_FRAME?",
  };
  EXPECT_EQ(rows(*l), want);
  // Only the usage entry has a fallback, the low-latency usage with value 2; the loop below checks
  // that no other entry has one.
  EXPECT_EQ((*l)[0].fallback, 2);
  EXPECT_EQ((*l)[0].fallback_text, "USAGE_LOW_LATENCY");
  // Index 6 is the rate control method; its text is checked above, this is the number handed to
  // AMF.
  EXPECT_EQ((*l)[6].value.int64Value, 3);
  for (std::size_t i = 1; i < l->size(); ++i) EXPECT_FALSE((*l)[i].fallback_text) << i;
  EXPECT_EQ((*l)[1].value.type, amf::AMF_VARIANT_SIZE);
  EXPECT_EQ((*l)[2].value.type, amf::AMF_VARIANT_RATE);
  EXPECT_EQ((*l)[5].value.type, amf::AMF_VARIANT_BOOL);
}

// Changes several settings at once to reach the other branches: a constant QP selects the
// constant-QP method, P4 the speed preset, slice output the slice mode, and disabled header
// insertion the NONE mode. The bitrate and VBV entries stay in the list even with a constant QP.
TEST(AmfConfigure, HevcListInOrder) {
  EncoderConfig c = amfemu::config_1080p(VideoCodec::Hevc);
  c.const_qp = 30;
  c.preset = EncoderPreset::P4;
  AmfTuning t;
  t.slice_output = SliceOutput::Slice;
  t.header_insertion = false;
  t.vbaq = false;
  auto l = amf_configure(c, t);
  ASSERT_TRUE(l) << l.error().message();
  const std::vector<std::string> want = {
      "usage=HevcUsage:USAGE_ULTRA_LOW_LATENCY",
      "framesize=HevcFrameSize:1920x1080",
      "framerate=HevcFrameRate:60/1",
      "profile=HevcProfile:PROFILE_MAIN",
      "tier=HevcTier:TIER_MAIN?",
      "quality_preset=HevcQualityPreset:QUALITY_PRESET_SPEED",
      "lowlatency_mode=LowLatencyInternal:true",
      "rate_control_method=HevcRateControlMethod:RATE_CONTROL_CONSTANT_QP",
      "target_bitrate=HevcTargetBitrate:20000000",
      "peak_bitrate=HevcPeakBitrate:25000000",
      "vbv_buffer_size=HevcVBVBufferSize:450000",
      "initial_vbv_buffer_fullness=HevcInitialVBVBufferFullness:64?",
      "enforce_hrd=HevcEnforceHRD:false",
      "filler_data_enable=HevcFillerDataEnable:false",
      "min_qp_i=HevcMinQP_I:14",
      "max_qp_i=HevcMaxQP_I:42",
      "min_qp_p=HevcMinQP_P:14",
      "max_qp_p=HevcMaxQP_P:42",
      "num_gops_per_idr=HevcGOPSPerIDR:0",
      "gop_size=HevcGOPSize:65535",
      "slices_per_frame=HevcSlicesPerFrame:1",
      "intra_refresh_ctbs_per_slot=HevcIntraRefreshCTBsNumberPerSlot:0",
      "header_insertion_mode=HevcHeaderInsertionMode:HEADER_INSERTION_MODE_NONE?",
      "max_ltr_frames=HevcMaxOfLTRFrames:0",
      "max_num_reframes=HevcMaxNumRefFrames:1?",
      "query_timeout=HevcQueryTimeout:16?",
      "memory_type=HevcEncoderMemoryType:MEMORY_DX11?",
      "output_mode=HevcOutputMode:OUTPUT_MODE_SLICE?",
      "input_full_range_color=HevcInputFullRangeColor:false?",
      "output_full_range_color=HevcNominalRange:NOMINAL_RANGE_STUDIO?",
      "enable_vbaq=HevcEnableVBAQ:false?",
      "preencode_enable=HevcRateControlPreAnalysisEnable:true?",
      "rate_control_skip_frame_enable=HevcRateControlSkipFrameEnable:false?",
  };
  EXPECT_EQ(rows(*l), want);
  // The HEVC list has a tier entry at index 4, so the preset and rate control sit one place later
  // than in the H.264 list, at 5 and 7.
  EXPECT_EQ((*l)[5].value.int64Value, 10);
  EXPECT_EQ((*l)[7].value.int64Value, 0);
}

// Most cases break several rules at once, and the expected text belongs to the rule checked first.
// The order is zero size, odd size, fps, slices, reordering, chroma, then codec. For example, 0 x
// 1081 reports the zero and not the odd height, and Yuv444 with Av1 reports the chroma.
TEST(AmfConfigure, ChecksInOrder) {
  struct Case {
    std::uint32_t w, h, fps;
    std::uint8_t slices;
    bool zero_reorder;
    // Avc444Packed passes the chroma check, so its case gets as far as the codec and is refused
    // for Av1.
    ChromaMode chroma;
    VideoCodec codec;
    std::string text;
  } cases[] = {
      {0, 1081, 60, 1, true, ChromaMode::Yuv420, VideoCodec::H264,
       "некорректная конфигурация энкодера: размер кадра (0, 1081) содержит ноль"},
      {0, 1080, 0, 0, false, ChromaMode::Yuv444, VideoCodec::Av1,
       "некорректная конфигурация энкодера: размер кадра (0, 1080) содержит ноль"},
      {1920, 1081, 60, 1, true, ChromaMode::Yuv420, VideoCodec::H264,
       "некорректная конфигурация энкодера: размер кадра (1920, 1081) нечётный: NV12 требует "
       "чётных сторон"},
      {1920, 1080, 0, 0, true, ChromaMode::Yuv420, VideoCodec::H264,
       "некорректная конфигурация энкодера: fps = 0"},
      {1920, 1080, 60, 0, false, ChromaMode::Yuv420, VideoCodec::H264,
       "некорректная конфигурация энкодера: slices = 0: слайсов должно быть минимум один"},
      {1920, 1080, 60, 1, false, ChromaMode::Yuv444, VideoCodec::H264,
       "некорректная конфигурация энкодера: zero_reorder = false: ZV не допускает "
       "переупорядочивания (B-кадров нет)"},
      {1920, 1080, 60, 1, true, ChromaMode::Yuv444, VideoCodec::Av1,
       "AMF не кодирует Yuv444: 4:4:4 у AMF не существует ни для одного кодека"},
      {1920, 1080, 60, 1, true, ChromaMode::Avc444Packed, VideoCodec::Av1,
       "бэкенд AMF не кодирует Av1 в MVP"},
      {1920, 1080, 60, 1, true, ChromaMode::Yuv420, VideoCodec::Passthrough,
       "бэкенд AMF не кодирует Passthrough в MVP"},
  };
  for (const Case& k : cases) {
    // Starts each case from a valid configuration, so only the fields in the table can cause the
    // error.
    EncoderConfig c = amfemu::config_1080p();
    c.width = k.w;
    c.height = k.h;
    c.fps = k.fps;
    c.slices = k.slices;
    c.zero_reorder = k.zero_reorder;
    c.chroma = k.chroma;
    c.codec = k.codec;
    auto l = amf_configure(c, AmfTuning{});
    ASSERT_FALSE(l) << k.text;
    EXPECT_EQ(l.error().message(), k.text);
  }
}

// Returns a reference into the list, valid only while the list lives. A missing key records a
// failure and yields a static empty entry, so the caller can go on without a dangling reference.
const AmfProperty& entry(const std::vector<AmfProperty>& l, std::string_view key) {
  for (const AmfProperty& p : l) {
    if (p.key == key) return p;
  }
  static const AmfProperty none;
  ADD_FAILURE() << "no " << key;
  return none;
}

TEST(AmfConfigure, DerivedValues) {
  struct Case {
    VideoCodec codec;
    // The VBV is bitrate / fps times this factor, held between 1 and 4 frames. At 20 Mbit/s one
    // frame is 333333 bits, so 0.5 gives 333333 and 9.0 gives 1333333. The result is rounded to
    // nearest: 4000000000 / 60 becomes 66666667.
    float vbv_frames;
    // The peak is 1.25 times this value, capped at the 32-bit maximum: 4000000000 would give
    // 5000000000 and ends at 4294967295.
    std::uint32_t bitrate;
    // The refresh period is turned into frames and the picture's blocks are spread over them,
    // rounding up. One second is 60 frames: 510 CTBs of 64 x 64 give 8.5, so 9, and 8160
    // macroblocks give 136. Five milliseconds is less than one frame and counts as one, so the
    // whole picture is refreshed at once. No period gives 0.
    std::optional<Period> refresh;
    // Passed on up to a limit of 2: 0 and 1 stay as they are, 4 becomes 2.
    std::uint8_t ltr;
    std::int64_t vbv, peak, refresh_blocks, max_ltr;
  } cases[] = {
      {VideoCodec::H264, 1.35f, 20'000'000, std::nullopt, 0, 450'000, 25'000'000, 0, 0},
      {VideoCodec::H264, 0.5f, 20'000'000, std::nullopt, 1, 333'333, 25'000'000, 0, 1},
      {VideoCodec::Hevc, 9.0f, 20'000'000, std::nullopt, 4, 1'333'333, 25'000'000, 0, 2},
      {VideoCodec::H264, 1.0f, 4'000'000'000u, std::nullopt, 0, 66'666'667, 4'294'967'295, 0, 0},
      {VideoCodec::Hevc, 1.0f, 6'000'000, Period{1, 0}, 0, 100'000, 7'500'000, 9, 0},
      {VideoCodec::H264, 1.0f, 6'000'000, Period{1, 0}, 0, 100'000, 7'500'000, 136, 0},
      {VideoCodec::Hevc, 1.0f, 6'000'000, Period{0, 5'000'000}, 0, 100'000, 7'500'000, 510, 0},
      {VideoCodec::H264, 1.0f, 6'000'000, Period{0, 5'000'000}, 0, 100'000, 7'500'000, 8160, 0},
  };
  for (const Case& k : cases) {
    EncoderConfig c = amfemu::config_1080p(k.codec);
    c.vbv_frames = k.vbv_frames;
    c.bitrate_bps = k.bitrate;
    c.intra_refresh = k.refresh;
    c.ltr_slots = k.ltr;
    auto l = amf_configure(c, AmfTuning{});
    ASSERT_TRUE(l) << l.error().message();
    const bool hevc = k.codec == VideoCodec::Hevc;
    EXPECT_EQ(entry(*l, "vbv_buffer_size").value.int64Value, k.vbv) << k.vbv_frames;
    EXPECT_EQ(entry(*l, "peak_bitrate").value.int64Value, k.peak) << k.bitrate;
    // The codecs name this property differently because they count different blocks, so the key
    // must follow the codec.
    EXPECT_EQ(entry(*l, hevc ? "intra_refresh_ctbs_per_slot" : "intra_refresh_mbs_per_slot")
                  .value.int64Value,
              k.refresh_blocks);
    EXPECT_EQ(entry(*l, "max_ltr_frames").value.int64Value, k.max_ltr);
  }
}

}  // namespace
}  // namespace zv::codec
