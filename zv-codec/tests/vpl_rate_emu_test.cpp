// The Intel rate control against the emulated runtime: Resets inside the VBV window, re-Inits
// outside it, the runtime's floor, the doublings at opening and the keep-alive refinement; the
// streams read back by ffprobe.
#include <gtest/gtest.h>

#include "vpl_rig.hpp"
#include "zv/base/clock.hpp"

namespace zv::codec {
namespace {

using vplemu::Delivered;
using vplemu::intel_adapter;
using vplemu::Lines;
using vplemu::small_config;
using VplRateEmu = vplemu::VplRig;

TEST_F(VplRateEmu, ResetInsideTheWindowChangesTheRateWithoutAKeyFrame) {
  ZV_VPL_REQUIRE_FFMPEG();
  const EncoderConfig cfg = small_config(320, 180, 30, 4'000'000);
  auto made = vpl_apply_target_bitrate(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made) << made.error().message();
  VplEncoder& enc = *made;
  EXPECT_EQ(vpl_buffer_kb(enc), 45.0);  // ceil(1.35 × 8000 / 240)
  const VplVbvWindow w = vpl_vbv_window(vpl_buffer_kb(enc), 30, enc.vbv_factor);
  EXPECT_EQ(w.cap, 7999u);  // Q is the single-precision 1.35
  Delivered out;
  constexpr std::uint32_t kHalf = 15;
  for (std::uint32_t f = 0; f < kHalf; ++f) {
    ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, f), f, 0, out.sink()));
  }
  // 2100 kbps: 5.1 frames in the buffer, inside 1.35 … 5.4.
  ASSERT_TRUE(vpl_set_bitrate(enc, 2'100'000, mono_now_ns()));
  EXPECT_EQ(enc.rate.bitrate, 2'100'000u);
  EXPECT_EQ(enc.rate.target_kbps, 2100u);
  EXPECT_EQ(enc.reinit_count, 0u);
  EXPECT_EQ(enc.param.mfx.TargetKbps, 2100);
  EXPECT_EQ(enc.param.mfx.BufferSizeInKB, 45);  // the buffer is kept
  const auto resets = log_lines("Reset ");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], "Reset target=2100 max=2625 buffer=45 mult=1 new_sequence=0");
  for (std::uint32_t f = kHalf; f < 2 * kHalf; ++f) {
    auto s = vpl_encode_texture(enc, desktop(320, 180, f), f, 0, out.sink());
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->idr);
  }
  const auto frames = probe(out.bytes());
  ASSERT_EQ(frames.size(), 2 * kHalf);
  std::size_t before = 0, after = 0;
  for (std::uint32_t f = 0; f < 2 * kHalf; ++f) {
    EXPECT_EQ(frames[f].first, f == 0) << "frame " << f;
    if (f >= 5 && f < kHalf) before += frames[f].second;
    if (f >= kHalf + 5) after += frames[f].second;
  }
  EXPECT_LT(after, before) << "before " << before << " after " << after;
  // The same kbps again with nothing deferred does nothing, not even to the instants.
  const auto lowering = enc.rate.lowering_since;
  ASSERT_TRUE(lowering);
  ASSERT_TRUE(vpl_set_bitrate(enc, 2'100'999, mono_now_ns() + 5'000'000'000));
  EXPECT_EQ(log_lines("Reset ").size(), 1u);
  EXPECT_EQ(enc.rate.lowering_since, lowering);
}

TEST_F(VplRateEmu, ReInitOutsideTheWindowMakesTheNextFrameAnIdr) {
  const EncoderConfig cfg = small_config(320, 180, 30, 2'000'000);
  Lines lines;
  auto made = vpl_apply_target_bitrate(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made) << made.error().message();
  VplEncoder& enc = *made;
  Delivered out;
  for (std::uint32_t f = 0; f < 3; ++f) {
    ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, f), f, 0, out.sink()));
  }
  const VplInstant now = mono_now_ns();
  ASSERT_TRUE(vpl_set_bitrate(enc, 8'000'000, now));
  EXPECT_EQ(enc.reinit_count, 1u);
  EXPECT_EQ(enc.rate.bitrate, 8'000'000u);
  EXPECT_EQ(enc.rate.last_init_at, now);
  EXPECT_TRUE(enc.force_idr);
  EXPECT_EQ(lines.matching("vpl: битрейт выше запаса VBV — повторный Init").size(), 1u);
  const auto inits = log_lines("Init ");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1], "Init target=8000 buffer=90");
  auto s = vpl_encode_texture(enc, desktop(320, 180, 3), 3, 0, out.sink());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->idr);
  EXPECT_FALSE(enc.force_idr);
  // Within 3 s of the re-Init another change out of the window is clamped and deferred.
  ASSERT_TRUE(vpl_set_bitrate(enc, 30'000'000, now + 1'000'000'000));
  EXPECT_EQ(enc.reinit_count, 1u);
  EXPECT_EQ(enc.rate.deferred, 30'000'000u);
  EXPECT_EQ(enc.rate.bitrate / 1000, vpl_vbv_window(vpl_buffer_kb(enc), 30, enc.vbv_factor).cap);
}

TEST_F(VplRateEmu, TheRuntimesFloorIsLearntOnce) {
  script("floor_kbps 1500\n");
  const EncoderConfig cfg = small_config(320, 180, 30, 2'000'000);
  Lines lines;
  auto made = vpl_apply_target_bitrate(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made) << made.error().message();
  VplEncoder& enc = *made;
  const VplInstant now = mono_now_ns();
  ASSERT_TRUE(vpl_set_bitrate(enc, 1'200'000, now));
  EXPECT_EQ(enc.rate.floor_kbps, 1500u);
  EXPECT_EQ(enc.rate.bitrate, 1'500'000u);
  EXPECT_EQ(enc.rate.target_kbps, 1200u);
  EXPECT_EQ(vpl_bitrate_floor(enc), 1'500'000u);
  EXPECT_EQ(enc.rate.below_floor_since, now);
  ASSERT_TRUE(vpl_set_bitrate(enc, 1'100'000, now + 1));
  EXPECT_EQ(lines.matching("vpl: рантайм поднял битрейт до своего минимума").size(), 1u);
  EXPECT_EQ(enc.rate.below_floor_since, now);
  ASSERT_TRUE(vpl_set_bitrate(enc, 1'800'000, now + 2));
  EXPECT_FALSE(enc.rate.below_floor_since);
  EXPECT_EQ(vpl_bitrate_floor(enc), std::nullopt);
}

TEST_F(VplRateEmu, OpeningDoublesARefusedRateAndStepsDown) {
  script("refuse_below_kbps 2000\n");
  Lines lines;
  auto made = vpl_apply_target_bitrate(small_config(320, 180, 30, 500'000), intel_adapter(),
                                       device_, false);
  ASSERT_TRUE(made) << made.error().message();
  VplEncoder& enc = *made;
  EXPECT_EQ(lines.matching("vpl: цель не принята рантаймом — пробую вдвое выше").size(), 2u);
  const auto inits = log_lines("Init ");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0], "Init target=2000 buffer=23");
  // The step down to 500: no VBV for a re-Init (the runtime refuses the probe), so the rate
  // is clamped into the window by a Reset and the target deferred.
  EXPECT_EQ(lines.matching("vpl: VBV для нового битрейта не найден").size(), 1u);
  const auto resets = log_lines("Reset ");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].rfind("Reset target=1023 ", 0), 0u) << resets[0];
  EXPECT_EQ(enc.rate.target_kbps, 500u);
  EXPECT_EQ(enc.rate.deferred, 500'000u);
  EXPECT_TRUE(enc.rate.vbv_fail_at);
  EXPECT_FALSE(enc.rate.vbv_fail_raising);
  EXPECT_EQ(vpl_bitrate_floor(enc), 1'023'000u);

  // A runtime that refuses every rate: three doublings, then the error.
  script("refuse_below_kbps 100000\n");
  Lines more;
  auto refused = vpl_apply_target_bitrate(small_config(320, 180, 30, 500'000), intel_adapter(),
                                          device_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, VplError::Kind::NotEncodable);
  EXPECT_EQ(more.matching("пробую вдвое выше").size(), 3u);
}

TEST_F(VplRateEmu, KeepAliveRaisesStaticPicturesOnceAndRestores) {
  const EncoderConfig cfg = small_config(320, 180, 30, 2'000'000);
  auto made = vpl_apply_target_bitrate(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made) << made.error().message();
  VplEncoder& enc = *made;
  Delivered out;
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 0), 0, 0, out.sink()));
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 1), 1, 0, out.sink()));
  for (std::uint32_t f = 2; f < 12; ++f) ASSERT_TRUE(vpl_reencode_input(enc, f, 0, out.sink()));
  auto resets = log_lines("Reset ");
  ASSERT_EQ(resets.size(), 1u);
  // min(200 % of 2000, cap 4088, 52428)
  EXPECT_EQ(resets[0], "Reset target=4000 max=5000 buffer=23 mult=1 new_sequence=0");
  EXPECT_EQ(enc.keepalive, 4000u);
  EXPECT_EQ(enc.rate.bitrate, 2'000'000u);  // the raise is temporary
  // A re-encode without refinement, then an ordinary frame: the normal rate comes back.
  ASSERT_TRUE(vpl_reencode_input_alt(enc, 12, 0, out.sink()));
  resets = log_lines("Reset ");
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[1], "Reset target=2000 max=2500 buffer=23 mult=1 new_sequence=0");
  EXPECT_FALSE(enc.keepalive);
  EXPECT_EQ(enc.reset_count, 2u);
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 13), 13, 0, out.sink()));
  EXPECT_EQ(log_lines("Reset ").size(), 2u);
  // A change measure of at most 10 % while the recent frames stayed within half the budget.
  enc.frame_kind = {1, 50};
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 14), 14, 0, out.sink()));
  resets = log_lines("Reset ");
  ASSERT_EQ(resets.size(), 3u);
  EXPECT_EQ(resets[2].rfind("Reset target=3000 ", 0), 0u) << resets[2];
}

TEST_F(VplRateEmu, ARefusedKeepAliveRaiseIsNotTriedAgainAtThatRate) {
  const EncoderConfig cfg = small_config(320, 180, 30, 2'000'000);
  auto made = vpl_apply_target_bitrate(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made) << made.error().message();
  VplEncoder& enc = *made;
  Delivered out;
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 0), 0, 0, out.sink()));
  script("reset_status -3\n");
  Lines lines;
  for (std::uint32_t f = 1; f < 4; ++f) ASSERT_TRUE(vpl_reencode_input(enc, f, 0, out.sink()));
  EXPECT_EQ(lines.matching("vpl: Reset под keep-alive не принят").size(), 1u);
  EXPECT_EQ(enc.refine_refused, 2000u);
  EXPECT_EQ(enc.reset_count, 1u);
  // At another kbps it is tried once more.
  script("");
  ASSERT_TRUE(vpl_set_bitrate(enc, 1'800'000, mono_now_ns()));
  ASSERT_TRUE(vpl_reencode_input(enc, 4, 0, out.sink()));
  EXPECT_EQ(enc.keepalive, 3600u);
  EXPECT_EQ(enc.reset_count, 2u);
}

TEST_F(VplRateEmu, ARefusedResetNotDueIsDeferredAndAppliedBeforeALaterFrame) {
  const EncoderConfig cfg = small_config(320, 180, 30, 2'000'000);
  auto made = vpl_apply_target_bitrate(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made) << made.error().message();
  VplEncoder& enc = *made;
  Delivered out;
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 0), 0, 0, out.sink()));
  // A re-Init a moment ago makes a raise not due; the runtime refuses the Reset.
  const VplInstant now = mono_now_ns();
  enc.rate.last_init_at = now;
  script("reset_status -3\n");
  ASSERT_TRUE(vpl_set_bitrate(enc, 3'000'000, now));
  EXPECT_EQ(enc.rate.deferred, 3'000'000u);
  EXPECT_EQ(enc.rate.bitrate, 2'000'000u);
  EXPECT_EQ(enc.last_status, MFX_ERR_UNSUPPORTED);
  // Still not due: the frame goes on at the old rate.
  script("");
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 1), 1, 0, out.sink()));
  EXPECT_EQ(enc.rate.bitrate, 2'000'000u);
  EXPECT_EQ(log_lines("Reset ").size(), 0u);
  // Once the re-Init is three seconds past, the next frame applies it first.
  // (The process clock may be younger than that: the re-Init is made long past.)
  enc.rate.last_init_at.reset();
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 2), 2, 0, out.sink()));
  EXPECT_EQ(enc.rate.bitrate, 3'000'000u);
  EXPECT_FALSE(enc.rate.deferred);
  const auto resets = log_lines("Reset ");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].rfind("Reset target=3000 ", 0), 0u) << resets[0];
}

TEST_F(VplRateEmu, ARefusedKeepAliveRestoreReInitialises) {
  const EncoderConfig cfg = small_config(320, 180, 30, 2'000'000);
  auto made = vpl_apply_target_bitrate(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made) << made.error().message();
  VplEncoder& enc = *made;
  Delivered out;
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 0), 0, 0, out.sink()));
  ASSERT_TRUE(vpl_reencode_input(enc, 1, 0, out.sink()));
  ASSERT_EQ(enc.keepalive, 4000u);
  script("reset_status -3\n");
  Lines lines;
  auto s = vpl_encode_texture(enc, desktop(320, 180, 2), 2, 0, out.sink());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(
      lines.matching("vpl: возврат битрейта после keep-alive не принят — повторный Init").size(),
      1u);
  EXPECT_EQ(enc.reinit_count, 1u);
  EXPECT_FALSE(enc.keepalive);
  EXPECT_TRUE(s->idr);  // the re-Init's new sequence
  EXPECT_EQ(log_lines("Init ").back(), "Init target=2000 buffer=23");
}

TEST_F(VplRateEmu, ReInitRefusals) {
  struct Case {
    const char* script;
    const char* call;
  } cases[] = {
      {"init_status -17\n", "Init(битрейт)"},
      {"init_status -15\n", "Init(прежние параметры)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    script("");
    auto made = vpl_apply_target_bitrate(small_config(320, 180, 30, 2'000'000), intel_adapter(),
                                         device_, false);
    ASSERT_TRUE(made) << made.error().message();
    script(c.script);
    auto r = vpl_set_bitrate(*made, 8'000'000, mono_now_ns());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VplError::Kind::SessionLost);
    EXPECT_EQ(r.error().text, c.call);
    EXPECT_FALSE(made->initialised);
    EXPECT_EQ(made->rate.bitrate, 2'000'000u);  // the previous rate stays in force
  }
}

}  // namespace
}  // namespace zv::codec
