// The NVENC configuration built from an EncoderConfig, the tuning and the driver's preset.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "emu.hpp"
#include "zv/codec/nvenc.hpp"

namespace zv::codec {
namespace {

// The flag words as the driver reads them (the bit fields after their leading members).
std::uint32_t word_at(const void* base, std::size_t offset) {
  // The copy goes through memcpy because a flag word has no member of its own to read; this keeps
  // to the alignment and aliasing rules. The caller must keep offset + 4 inside the structure.
  std::uint32_t w = 0;
  std::memcpy(&w, static_cast<const std::uint8_t*>(base) + offset, sizeof w);
  return w;
}
void set_word(void* base, std::size_t offset, std::uint32_t w) {
  std::memcpy(static_cast<std::uint8_t*>(base) + offset, &w, sizeof w);
}
// offsetof cannot name a bit field, so the offset is taken from the four-byte member just before
// the flags, plus its size. A header that inserts a member there would make these constants point
// at the wrong word.
constexpr std::size_t kRcFlags = offsetof(NV_ENC_RC_PARAMS, vbvInitialDelay) + 4;
constexpr std::size_t kHevcFlags = offsetof(NV_ENC_CONFIG_HEVC, maxCUSize) + 4;
constexpr std::size_t kInitFlags = offsetof(NV_ENC_INITIALIZE_PARAMS, enablePTD) + 4;

std::uint32_t rc_flags(const NvencInit& i) {
  return word_at(&i.config.rcParams, kRcFlags);
}
std::uint32_t h264_flags(const NvencInit& i) {
  return word_at(&i.config.encodeCodecConfig.h264Config, 0);
}
std::uint32_t hevc_flags(const NvencInit& i) {
  return word_at(&i.config.encodeCodecConfig.hevcConfig, kHevcFlags);
}
std::uint32_t init_flags(const NvencInit& i) {
  return word_at(&i.init, kInitFlags);
}

bool same_guid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Plays the driver's preset with values that can be recognised later: QP 28/31/25 and the
// reference count 5 must survive where the configuration does not override them, while the GOP
// length 250 must be replaced.
NV_ENC_CONFIG preset_config() {
  NV_ENC_CONFIG p{};
  p.gopLength = 250;
  p.rcParams.constQP = {28, 31, 25};
  p.encodeCodecConfig.hevcConfig.maxNumRefFramesInDPB = 5;
  p.encodeCodecConfig.hevcConfig.numRefL0 = NV_ENC_NUM_REF_FRAMES_AUTOSELECT;
  return p;
}

TEST(NvencBuildConfig, RateControl) {
  struct Case {
    const char* name;
    std::uint32_t bitrate;
    float vbv_frames;
    std::optional<std::uint8_t> const_qp;
    std::uint32_t vbv;
    std::uint32_t max_bitrate;
  };
  // The buffer is bitrate / fps x frames, rounded to the nearest bit, with the frames held between
  // 1 and 4: 20,000,000 / 60 gives 333,333, four frames give 1,333,333, and 4,000,000,000 / 60
  // gives 66,666,667. The peak is 1.25 times the average, so 25,000,000; 5,000,000,000 does not
  // fit 32 bits and becomes 4,294,967,295. With a constant QP the buffer is 450,000, not the
  // 1,000,000 that three frames would take.
  const Case cases[] = {
      {"vbr one frame", 20'000'000, 1.0f, std::nullopt, 333'333, 25'000'000},
      {"const qp ignores the vbv setting", 20'000'000, 3.0f, 30, 450'000, 25'000'000},
      {"half a frame counts as one", 20'000'000, 0.5f, std::nullopt, 333'333, 25'000'000},
      {"ten frames count as four", 20'000'000, 10.0f, std::nullopt, 1'333'333, 25'000'000},
      {"peak saturates", 4'000'000'000u, 1.0f, std::nullopt, 66'666'667, 4'294'967'295u},
      {"not a number counts as one", 20'000'000, std::nanf(""), std::nullopt, 333'333, 25'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderConfig cfg = emu::config_1080p();
    cfg.bitrate_bps = c.bitrate;
    cfg.vbv_frames = c.vbv_frames;
    cfg.const_qp = c.const_qp;
    auto r = nvenc_build_config(cfg, NvencTuning{}, preset_config());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const NV_ENC_RC_PARAMS& rc = r->config.rcParams;
    EXPECT_EQ(rc.vbvBufferSize, c.vbv);
    EXPECT_EQ(rc.vbvInitialDelay, c.vbv);
    EXPECT_EQ(rc.maxBitRate, c.max_bitrate);
    EXPECT_EQ(rc.averageBitRate, c.bitrate);
    EXPECT_EQ(rc.version, NV_ENC_RC_PARAMS_VER);
    if (c.const_qp) {
      EXPECT_EQ(rc.rateControlMode, NV_ENC_PARAMS_RC_CONSTQP);
      EXPECT_EQ(rc.constQP.qpInterP, 30u);
      EXPECT_EQ(rc.constQP.qpInterB, 30u);
      EXPECT_EQ(rc.constQP.qpIntra, 30u);
    } else {
      EXPECT_EQ(rc.rateControlMode, NV_ENC_PARAMS_RC_VBR);
      EXPECT_EQ(rc.constQP.qpInterP, 28u);  // the preset's
      EXPECT_EQ(rc.constQP.qpIntra, 25u);
    }
    EXPECT_EQ(rc.minQP.qpIntra, 14u);
    EXPECT_EQ(rc.maxQP.qpInterB, 42u);
    EXPECT_EQ(rc.multiPass, NV_ENC_TWO_PASS_QUARTER_RESOLUTION);
  }
}

TEST(NvencBuildConfig, IntraRefresh) {
  struct Case {
    std::optional<Period> refresh;
    std::uint32_t period, count, constrained;
  };
  // Periods are given in seconds and nanoseconds and turned into frames at 60 fps. 0.5 s is 30
  // frames, with the refresh spread over 29, one fewer than the period. 10 ms is 0.6 of a frame
  // and is raised to 2, so the count is still 1. No period turns the feature off.
  const Case cases[] = {
      {Period{0, 500'000'000}, 30, 29, 1},
      {Period{0, 10'000'000}, 2, 1, 1},
      {std::nullopt, 0, 0, 0},
  };
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << codec_name(codec) << " period " << c.period);
      EncoderConfig cfg = emu::config_1080p();
      cfg.codec = codec;
      cfg.intra_refresh = c.refresh;
      auto r = nvenc_build_config(cfg, NvencTuning{}, preset_config());
      ASSERT_TRUE(r.has_value());
      if (codec == VideoCodec::H264) {
        const auto& h = r->config.encodeCodecConfig.h264Config;
        EXPECT_EQ(h.intraRefreshPeriod, c.period);
        EXPECT_EQ(h.intraRefreshCnt, c.count);
        EXPECT_EQ(h.useConstrainedIntraPred, c.constrained);
        // The enable flag and constrained intra prediction go on and off together, so one column
        // checks both. The HEVC enable bit is checked in FlagWordsOverPresetWords.
        EXPECT_EQ(h.enableIntraRefresh, c.constrained);
      } else {
        const auto& h = r->config.encodeCodecConfig.hevcConfig;
        EXPECT_EQ(h.intraRefreshPeriod, c.period);
        EXPECT_EQ(h.intraRefreshCnt, c.count);
        EXPECT_EQ(h.useConstrainedIntraPred, c.constrained);
      }
    }
  }
}

TEST(NvencBuildConfig, HevcLongTermReferences) {
  EncoderConfig cfg = emu::config_1080p();
  cfg.codec = VideoCodec::Hevc;
  cfg.ltr_slots = 2;
  auto two = nvenc_build_config(cfg, NvencTuning{}, preset_config());
  ASSERT_TRUE(two.has_value());
  const auto& h = two->config.encodeCodecConfig.hevcConfig;
  EXPECT_EQ(h.enableLTR, 1u);
  EXPECT_EQ(h.ltrNumFrames, 2u);
  // The two long-term slots plus one more reference make 3, which replaces the preset's 5.
  EXPECT_EQ(h.maxNumRefFramesInDPB, 3u);
  EXPECT_EQ(h.numRefL0, NV_ENC_NUM_REF_FRAMES_1);
  EXPECT_EQ(h.sliceMode, 3u);
  EXPECT_EQ(h.sliceModeData, 4u);
  EXPECT_TRUE(same_guid(two->config.profileGUID, NV_ENC_HEVC_PROFILE_MAIN_GUID));

  // Only the slot count changes from the case above. Without slots the preset's reference count
  // and L0 setting must come through untouched.
  cfg.ltr_slots = 0;
  auto none = nvenc_build_config(cfg, NvencTuning{}, preset_config());
  ASSERT_TRUE(none.has_value());
  const auto& n = none->config.encodeCodecConfig.hevcConfig;
  EXPECT_EQ(n.enableLTR, 0u);
  EXPECT_EQ(n.ltrNumFrames, 0u);
  EXPECT_EQ(n.maxNumRefFramesInDPB, 5u);
  EXPECT_EQ(n.numRefL0, NV_ENC_NUM_REF_FRAMES_AUTOSELECT);
}

TEST(NvencBuildConfig, ChromaProfilesAndInputFormat) {
  struct Case {
    VideoCodec codec;
    ChromaMode chroma;
    const GUID* profile;
    std::uint32_t idc;
    NV_ENC_BUFFER_FORMAT format;
  };
  // Avc444Packed is coded as plain 4:2:0, with the same High profile, idc 1 and NV12 input as
  // Yuv420. Only Yuv444 takes AYUV input, idc 3 and the profiles that allow 4:4:4.
  const Case cases[] = {
      {VideoCodec::H264, ChromaMode::Yuv444, &NV_ENC_H264_PROFILE_HIGH_444_GUID, 3,
       NV_ENC_BUFFER_FORMAT_AYUV},
      {VideoCodec::H264, ChromaMode::Yuv420, &NV_ENC_H264_PROFILE_HIGH_GUID, 1,
       NV_ENC_BUFFER_FORMAT_NV12},
      {VideoCodec::H264, ChromaMode::Avc444Packed, &NV_ENC_H264_PROFILE_HIGH_GUID, 1,
       NV_ENC_BUFFER_FORMAT_NV12},
      {VideoCodec::Hevc, ChromaMode::Yuv444, &NV_ENC_HEVC_PROFILE_FREXT_GUID, 3,
       NV_ENC_BUFFER_FORMAT_AYUV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << codec_name(c.codec) << " idc " << c.idc);
    EncoderConfig cfg = emu::config_1080p();
    cfg.codec = c.codec;
    cfg.chroma = c.chroma;
    auto r = nvenc_build_config(cfg, NvencTuning{}, preset_config());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(same_guid(r->config.profileGUID, *c.profile));
    EXPECT_EQ(r->init.bufferFormat, c.format);
    if (c.codec == VideoCodec::H264) {
      EXPECT_EQ(r->config.encodeCodecConfig.h264Config.chromaFormatIDC, c.idc);
    } else {
      EXPECT_EQ(r->config.encodeCodecConfig.hevcConfig.chromaFormatIDC, c.idc);
    }
  }
}

TEST(NvencBuildConfig, InitialisationRecordByOutputMode) {
  struct Case {
    SliceOutput output;
    std::uint32_t async;
    std::uint32_t flags;
  };
  // Slice output reports slice offsets and writes sub-frames (bits 0 and 1).
  for (const Case& c : {Case{SliceOutput::Slice, 0, 0x3}, Case{SliceOutput::Frame, 0, 0x0}}) {
    SCOPED_TRACE(name_of(c.output));
    EncoderConfig cfg = emu::config_1080p();
    cfg.preset = EncoderPreset::P6;
    NvencTuning t;
    t.slice_output = c.output;
    auto r = nvenc_build_config(cfg, t, preset_config());
    ASSERT_TRUE(r.has_value());
    const NV_ENC_INITIALIZE_PARAMS& i = r->init;
    EXPECT_EQ(i.version, NV_ENC_INITIALIZE_PARAMS_VER);
    EXPECT_EQ(i.enableEncodeAsync, c.async);
    EXPECT_EQ(init_flags(*r), c.flags);
    EXPECT_EQ(i.enablePTD, 1u);
    EXPECT_TRUE(same_guid(i.presetGUID, NV_ENC_PRESET_P6_GUID));
    EXPECT_TRUE(same_guid(i.encodeGUID, NV_ENC_CODEC_H264_GUID));
    EXPECT_EQ(i.encodeWidth, 1920u);
    EXPECT_EQ(i.maxEncodeWidth, 1920u);
    EXPECT_EQ(i.darHeight, 1080u);
    EXPECT_EQ(i.maxEncodeHeight, 1080u);
    EXPECT_EQ(i.frameRateNum, 60u);
    EXPECT_EQ(i.frameRateDen, 1u);
    EXPECT_EQ(i.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    // The returned record moves together with the config it sits beside, so a pointer taken while
    // building would go stale. The builder leaves it null.
    EXPECT_EQ(i.encodeConfig, nullptr);
    EXPECT_EQ(r->config.version, NV_ENC_CONFIG_VER);
    // The preset's 250 gives way to an endless GOP, and a frameIntervalP of 1 means no B-frames,
    // in line with the refusal of zero_reorder = false below.
    EXPECT_EQ(r->config.gopLength, NVENC_INFINITE_GOPLENGTH);
    EXPECT_EQ(r->config.frameIntervalP, 1);
  }
}

// The flag words keep the preset's bits outside the ones set here, and set these from the
// configuration: checked over all-zero and all-one preset words.
TEST(NvencBuildConfig, FlagWordsOverPresetWords) {
  struct Case {
    std::uint32_t preset;
    bool aq, ir, recovery, repeat;
    std::uint8_t aq_strength, ltr;
  };
  // The zero presets show which bits get set, the all-one presets which bits get cleared. Strength
  // 0x1F needs five bits and must be cut to four, giving 15, or it would spill into bit 16.
  const Case cases[] = {
      {0x00000000, true, false, true, true, 0, 0},
      {0xFFFFFFFF, true, false, true, true, 0, 0},
      {0x00000000, false, true, false, false, 0x1F, 2},
      {0xFFFFFFFF, false, true, false, false, 0x1F, 2},
      {0xFFFFFFFF, true, true, true, true, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.preset << " aq " << c.aq << " ir " << c.ir);
    const std::uint32_t ir = c.ir ? 1 : 0, ltr = c.ltr > 0 ? 1 : 0;
    NvencTuning t;
    t.enable_aq = c.aq;
    t.aq_strength = c.aq_strength;
    t.recovery_point_sei = c.recovery;
    t.repeat_sps_pps = c.repeat;
    NV_ENC_CONFIG preset = preset_config();
    set_word(&preset.rcParams, kRcFlags, c.preset);
    EncoderConfig cfg = emu::config_1080p();
    cfg.ltr_slots = c.ltr;
    if (c.ir) cfg.intra_refresh = Period{1, 0};

    set_word(&preset.encodeCodecConfig.h264Config, 0, c.preset);
    auto h264 = nvenc_build_config(cfg, t, preset);
    ASSERT_TRUE(h264.has_value());
    // The mask lists the preset bits that are kept. 0x203 sets bits 0, 1 and 9 in every row; bit 3
    // is adaptive quantisation and bits 12 to 15 are its strength. The all-one preset with
    // strength 0 gives 0xFFFF00D0 | 0x8 | 0x203 = 0xFFFF02DB.
    EXPECT_EQ(rc_flags(*h264), (c.preset & 0xFFFF00D0) | ((c.aq_strength & 15u) << 12) |
                                   ((c.aq ? 1u : 0u) << 3) | 0x203);
    // Intra refresh sets two bits here, 10 and 16, and long-term references set bit 14 whatever
    // the slot count. The third row, with a zero preset, no recovery SEI and no repeated headers,
    // gives 0x400 + 0x4000 + 0x10000 = 0x14400.
    EXPECT_EQ(h264_flags(*h264), (c.preset & 0xFFECA97C) | ((c.recovery ? 1u : 0u) << 9) |
                                     (ir << 10) | ((c.repeat ? 1u : 0u) << 12) | (ltr << 14) |
                                     (ir << 16));

    // The codec structures share one union, so the H.264 word written above would show through in
    // the HEVC one. Starting again from preset_config clears it. The rate-control word is not
    // seeded again, as only the codec word is checked for HEVC.
    preset = preset_config();
    set_word(&preset.encodeCodecConfig.hevcConfig, kHevcFlags, c.preset);
    cfg.codec = VideoCodec::Hevc;
    auto hevc = nvenc_build_config(cfg, t, preset);
    ASSERT_TRUE(hevc.has_value());
    // Chroma format 1 in bits 9-10 and eight-bit samples (bits 11-13 zero).
    EXPECT_EQ(hevc_flags(*hevc), (c.preset & 0xFFFC801E) | ir | (ltr << 5) |
                                     ((c.repeat ? 1u : 0u) << 7) | (ir << 8) | (1u << 9));
  }
}

TEST(NvencBuildConfig, RefusedConfigurations) {
  struct Case {
    const char* name;
    EncoderConfig cfg;
    NvencError::Kind kind;
    const char* message;
  };
  // Edits a copy of the valid 1080p configuration, so only the edited fields can cause the
  // refusal.
  auto with = [](auto edit) {
    EncoderConfig c = emu::config_1080p();
    edit(c);
    return c;
  };
  // The order of the checks matters: with both the height and the slice count at zero, the size is
  // the one reported. Even sides are required for 4:4:4 too, with the same text. AV1 is the only
  // row with a kind other than BadConfig.
  const Case cases[] = {
      {"zero width", with([](EncoderConfig& c) { c.width = 0; }), NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: размер кадра (0, 1080) содержит ноль"},
      {"zero size before zero slices", with([](EncoderConfig& c) { c.height = 0, c.slices = 0; }),
       NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: размер кадра (1920, 0) содержит ноль"},
      {"odd height", with([](EncoderConfig& c) { c.height = 1081; }), NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: размер кадра (1920, 1081) нечётный: NV12 требует "
       "чётных сторон"},
      {"odd 4:4:4", with([](EncoderConfig& c) { c.width = 1919, c.chroma = ChromaMode::Yuv444; }),
       NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: размер кадра (1919, 1080) нечётный: NV12 требует "
       "чётных сторон"},
      {"no slices", with([](EncoderConfig& c) { c.slices = 0; }), NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: slices = 0: слайсы по готовности требуют минимум "
       "одного слайса"},
      {"no frame rate", with([](EncoderConfig& c) { c.fps = 0; }), NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: fps = 0"},
      {"reordering", with([](EncoderConfig& c) { c.zero_reorder = false; }),
       NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: zero_reorder = false: ZV не допускает "
       "переупорядочивания (B-кадров нет)"},
      {"av1", with([](EncoderConfig& c) { c.codec = VideoCodec::Av1; }),
       NvencError::Kind::UnsupportedCodec, "бэкенд NVENC не кодирует Av1 в MVP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = nvenc_build_config(c.cfg, NvencTuning{}, preset_config());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(NvencGuidText, RegistryForm) {
  EXPECT_EQ(guid_text(GUID{}), "{00000000-0000-0000-0000-000000000000}");
  // The digits are upper case and padded, so 0A352289 and 0AA7 keep their leading zeros.
  EXPECT_EQ(guid_text(kNvencCodecAv1Guid), "{0A352289-0AA7-4759-862D-5D15CD16D254}");
}

}  // namespace
}  // namespace zv::codec
