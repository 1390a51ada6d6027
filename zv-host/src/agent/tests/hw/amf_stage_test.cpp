// The AMF stage on the emulated AMF runtime (libx264/libx265), the frame device on an AMD
// adapter of a simulated table: one 4:2:0 stream at creation with the slots the encoder grants
// and its reference-gap limit, a rebuilt encoder that refuses long-term references, the encode
// path and recovery, the AVC444 pair and the repeats.
#include "agent/amf_stage.hpp"

#include <gtest/gtest.h>

#include "hw_rig.hpp"

namespace zv::host::agent {
namespace {

using namespace hwtest;

// Must stand in the test body itself, since GTEST_SKIP returns from the function it is expanded
// in. The caller's semicolon ends the statement.
#define ZV_REQUIRE_AMF()                                                  \
  if (!codec_sys::amf_api())                                              \
  GTEST_SKIP() << "the emulated AMF runtime is not on the library path: " \
               << codec_sys::amf_api().error().message()

// The order matters: tests choose the frame device by index, 0 for NVIDIA and 1 for AMD.
std::vector<platform::GraphicsAdapter> nvidia_and_amd() {
  return {adapter("NVIDIA GeForce RTX 4070", 0x10de, 0x2786),
          adapter("AMD Radeon RX 7600", 0x1002, 0x7480)};
}

// Member order is part of the setup. The adapter table and the script's variables are in place
// before the capture pool and the stage are made, and the stage is destroyed before all of them.
struct Amf {
  Adapters adapters{nvidia_and_amd(), 1};
  Script rt{"ZV_AMF_EMU_SCRIPT", "ZV_AMF_EMU_LOG"};
  CapturePool cap;
  TestClock clock;
  std::unique_ptr<AmfStage> stage;
  std::uint32_t next_frame = 1;

  explicit Amf(const StageParams& p, std::string_view script = {}) {
    // Written before creation, so the script already applies to the stage's first encoder.
    rt.write(script);
    auto made = create_amf_stage(cap.devices(), p, AmfTuning{}, clock.options());
    if (!made) {
      ADD_FAILURE() << made.error().debug();
      return;
    }
    // Ownership moves from the creator's base pointer to the concrete type, which gives tests the
    // AMF-only accessors. After a failed creation `stage` stays null, hence the
    // ASSERT_TRUE(a.stage) in each test.
    stage.reset(static_cast<AmfStage*>(made->release()));
  }
  // Draws picture `next_frame` into the pool without advancing the number, so calling it alone
  // just moves the pool on.
  capture::FrameEvent frame() { return cap.desktop(320, 192, next_frame); }
  EncodeOutcome encode(Stream& s) {
    SliceList out;
    auto f = frame();
    auto r = stage->encode(f, next_frame++, false, out);
    s.add(out);
    return r;
  }
};

TEST(AmfStageCreate, OneStream420WithTheSlotsTheEncoderGrants) {
  ZV_REQUIRE_AMF();
  // Every case asks for two slots. `want_gap` follows from the POC LSB width as half its range
  // less one: 8 bits give 2^7 - 1 = 127. Without granted slots there is no limit.
  struct Case {
    const char* what;
    VideoCodec codec;
    ChromaMode chroma;
    std::string script;
    std::uint8_t want_slots;
    std::optional<std::uint32_t> want_gap;
  } cases[] = {
      {"H.264 4:4:4 asked", VideoCodec::H264, ChromaMode::Yuv444, "", 0, std::nullopt},
      {"HEVC with two slots; POC LSB of 8 bits", VideoCodec::Hevc, ChromaMode::Yuv420,
       "poc_lsb 8\n", 2, 127},
      {"HEVC, KEEP_UNUSED refused", VideoCodec::Hevc, ChromaMode::Yuv420,
       "refuse HevcLTRMode * 3\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opened before the stage, so the line logged at creation is caught, and anew for each case,
    // so exactly one is expected.
    LogLines log("zv_host=info");
    StageParams p = params(320, 192, c.codec, 2);
    p.requested_chroma = c.chroma;
    Amf a(p, c.script);
    ASSERT_TRUE(a.stage);
    // The request and the result are kept apart: the encoder and the stream are 4:2:0, while the
    // parameters still hold the 4:4:4 that was asked for.
    EXPECT_EQ(a.stage->encoder()->config().chroma, ChromaMode::Yuv420);
    EXPECT_EQ(a.stage->params().requested_chroma, c.chroma);
    EXPECT_EQ(a.stage->avc444_configured(), c.chroma == ChromaMode::Yuv444);
    EXPECT_EQ(a.stage->stream_format().chroma, ChromaMode::Yuv420);
    EXPECT_EQ(a.stage->ltr_supported(), c.want_slots);
    EXPECT_EQ(a.stage->ltr().core().max_gap, c.want_gap);
    const auto up = log.with("AMF поднят на устройстве захвата (один поток 4:2:0)");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_NE(up[0].find(fmt::format("ltr_slots={} requested_chroma={} slice_output=\"async\"",
                                     c.want_slots, static_cast<int>(c.chroma))),
              std::string::npos)
        << up[0];
  }
}

TEST(AmfStageCreate, AFrameDeviceOnNoAmdAdapterIsPermanentlyAbsent) {
  ZV_REQUIRE_AMF();
  // Index 0 puts the frame device on the NVIDIA adapter, although an AMD one is in the table.
  Adapters table(nvidia_and_amd(), 0);
  CapturePool cap;
  auto made = create_amf_stage(cap.devices(), params(320, 192), AmfTuning{});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, StageError::Kind::NoEncoder);
  EXPECT_TRUE(made.error().permanent);
  EXPECT_NE(made.error().detail.find("NVIDIA GeForce RTX 4070"), std::string::npos);
  // A failed creation must give back its reference to the device, leaving the pool fixture's own.
  EXPECT_EQ(cap.device.use_count(), 1);
}

TEST(AmfStageRebuild, AnEncoderThatRefusesLongTermReferencesTurnsThemOffForGood) {
  ZV_REQUIRE_AMF();
  LogLines log("zv_host=info");
  Amf a(params(320, 192, VideoCodec::Hevc, 2));
  ASSERT_TRUE(a.stage);
  ASSERT_EQ(a.stage->ltr_supported(), 2);
  a.rt.write("refuse HevcLTRMode * 3\n");
  // Going from 30 to 25 fps rebuilds the encoder. The refusal costs the slots, not the call, which
  // still succeeds.
  ASSERT_TRUE(a.stage->set_fps(25));
  const auto warn = log.with("AMF: пересобранный энкодер отверг KEEP_UNUSED — LTR выключен");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("ltr_slots=2"), std::string::npos) << warn[0];
  EXPECT_EQ(a.stage->ltr_supported(), 0);
  EXPECT_EQ(a.stage->params().ltr_slots, 0);
  // The driver would take them again: the configured count is 0 from now on.
  a.rt.write("");
  // The switch to H.264 and back forces a new HEVC encoder while the script refuses nothing, so a
  // count of 0 can only come from the stored setting.
  ASSERT_TRUE(a.stage->set_session_codec(VideoCodec::H264));
  ASSERT_TRUE(a.stage->set_session_codec(VideoCodec::Hevc));
  EXPECT_EQ(a.stage->ltr_supported(), 0);
  EXPECT_EQ(a.stage->encoder()->config().ltr_slots, 0);
}

TEST(AmfStageEncode, TheStreamDecodesAndRecoversFromAnAcknowledgedReference) {
  ZV_REQUIRE_AMF();
  ZV_REQUIRE_FFMPEG();
  // A POC LSB of 4 bits: references may span at most 7 frames.
  Amf a(params(320, 192, VideoCodec::Hevc, 2), "poc_lsb 4\n");
  ASSERT_TRUE(a.stage);
  // Half the 4-bit range less one: 2^3 - 1 = 7.
  ASSERT_EQ(a.stage->ltr().core().max_gap, 7u);
  Stream s;
  auto first = a.encode(s);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(first->keyframe());
  EXPECT_EQ(a.stage->frame_ltr_record(), (LtrEncodeResult{.marked = true, .marked_slot = 0}));
  // The recovery below depends on this acknowledgement of frame 1 in slot 0.
  ASSERT_TRUE(a.stage->ltr_on_ack(0, 1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.encode(s));
  // Frame 6 lost; frame 1 is 6 frames back: a recovery frame.
  EXPECT_EQ(a.stage->ltr_request_recovery(6, 5, 1), LtrVerdict::Recover);
  // This is frame 7, and 7 - 1 = 6 is within the limit of 7.
  ASSERT_TRUE(a.encode(s));
  EXPECT_EQ(a.stage->frame_ltr_record().use_ref, 1u);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(a.encode(s));
  // A viewer whose last good frame is 11 frames back: too far for the bitstream, so the stage
  // asks for an IDR at once.
  EXPECT_EQ(a.stage->ltr_request_recovery(13, 3, 2), LtrVerdict::NeedIdrGap);
  // Checked before the next encode, which uses the request up.
  EXPECT_TRUE(a.stage->encoder()->pending_idr);
  auto key = a.encode(s);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->keyframe());
  const auto pictures = decode(s.main, VideoCodec::Hevc, 320, 192);
  // 1 key frame, 5 more, 1 recovery, 6 more and the final key frame make 14, so the last picture
  // is compared with desktop picture 14.
  ASSERT_EQ(pictures.size(), 14u);
  EXPECT_GE(zv::testing::psnr(desktop_reference(320, 192, 14), pictures.back()).all, 35.0);
}

TEST(AmfStageRepeat, ASingleEncoderRepeatsThroughThePoolAndAPairByItsOwnReencode) {
  ZV_REQUIRE_AMF();
  LogLines log("zv_host=info");
  StageParams p = params(320, 192);
  p.requested_chroma = ChromaMode::Yuv444;
  Amf a(p);
  ASSERT_TRUE(a.stage);
  Stream s;
  ASSERT_TRUE(a.encode(s));
  SliceList again;
  // Works because no frame has been drawn since, so frame 1's pool slot still holds its picture.
  auto r = a.stage->encode_again(2, again);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_GT(r->slices, 0);
  // Once the pool has moved on a single encoder has nothing to repeat.
  for (int i = 0; i < 3; ++i) a.frame();
  SliceList none;
  EXPECT_EQ(a.stage->encode_again(3, none)->idr, EncodeResult::kNothingEncoded);
  EXPECT_EQ(a.stage->encode_again_mode(3, 2, none)->idr, EncodeResult::kNothingEncodedMode);
  // One miss from each of the two repeats above.
  EXPECT_EQ(a.stage->repeat_state().misses, 2);

  ASSERT_TRUE(a.stage->set_session_avc444(true));
  ASSERT_TRUE(a.stage->is_pair());
  EXPECT_EQ(log.with("AVC444: две сессии AMF (main + aux) подняты").size(), 1u);
  // Ids 2 and 3 went to the repeats, which do not advance the rig's counter.
  a.next_frame = 4;
  ASSERT_TRUE(a.encode(s));
  for (int i = 0; i < 3; ++i) a.frame();
  // The pair re-encodes its packed input; the reused pool slot does not matter.
  SliceList pair_again;
  auto pr = a.stage->encode_again(5, pair_again);
  ASSERT_TRUE(pr) << pr.error().debug();
  EXPECT_GT(pr->slices, 0);
  auto paused = a.stage->set_aux_paused(true);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->changed);
  EXPECT_EQ(log.with("AVC444 (AMF): пауза aux — кодируется только main").size(), 1u);
  // Leaving AVC444 works from the paused state too, with no resume first.
  auto off = a.stage->set_session_avc444(false);
  ASSERT_TRUE(off);
  EXPECT_EQ(log.with("AVC444 выключен: энкодер AMF вернулся к одному потоку").size(), 1u);
}

}  // namespace
}  // namespace zv::host::agent
