/*
 * Checks how an encoder configuration becomes oneVPL parameters and how a runtime session is
 * opened. The VplNumbers tests need no runtime: vpl_derive validates and rounds the configuration,
 * vpl_build_video_param turns the figures into mfx fields, and query statuses become verdicts. The
 * VplRuntimeOpen tests mostly publish a simulated adapter whose driver store leads to a runtime
 * file, then read the session and the list of attempts. Message texts are compared literally, so a
 * change of wording has to be made here too.
 */
#include "zv/codec/vpl/session.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>

#include "zv/platform/graphics_adapters.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec {
namespace {

namespace fs = std::filesystem;

EncoderConfig vpl_config(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bps) {
  EncoderConfig c;
  c.width = w;
  c.height = h;
  c.fps = fps;
  c.bitrate_bps = bps;
  return c;
}

TEST(VplNumbers, SizeAndCodecChecksComeFirst) {
  auto small = vpl_derive(vpl_config(15, 1080, 60, 20'000'000));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, VplError::Kind::BadConfig);
  EXPECT_EQ(small.error().text, "размер 15x1080");
  EncoderConfig hevc = vpl_config(1920, 1080, 60, 20'000'000);
  hevc.codec = VideoCodec::Hevc;
  auto h = vpl_derive(hevc);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, VplError::Kind::NotEncodable);
  EXPECT_NE(h.error().text.find(": на vpl пока только H.264"), std::string::npos);

  auto odd = vpl_derive(vpl_config(17, 1081, 60, 20'000'000));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->width, 16u);
  EXPECT_EQ(odd->height, 1080u);
  // The coded size is padded to multiples of 16 while the crop keeps the picture: 1080 becomes 68
  // × 16 = 1088. Passing null for the extension buffers is what leaves NumExtParam at 0.
  const mfxVideoParam p =
      vpl_build_video_param({odd->width, odd->height, odd->fps, odd->kbps, 100}, nullptr);
  EXPECT_EQ(p.mfx.FrameInfo.CropW, 16);
  EXPECT_EQ(p.mfx.FrameInfo.CropH, 1080);
  EXPECT_EQ(p.mfx.FrameInfo.Width, 16);
  EXPECT_EQ(p.mfx.FrameInfo.Height, 1088);
  EXPECT_EQ(p.mfx.CodecId, static_cast<mfxU32>(MFX_CODEC_AVC));
  EXPECT_EQ(p.mfx.GopRefDist, 1);
  EXPECT_EQ(p.AsyncDepth, 1);
  EXPECT_EQ(p.NumExtParam, 0);

  // A zero rate or frame rate becomes 1, which keeps a division by fps defined; 1500 bit/s rounds
  // down to 1 kbps.
  for (std::uint32_t bps : {0u, 1500u}) EXPECT_EQ(vpl_derive(vpl_config(64, 64, 0, bps))->kbps, 1u);
  EXPECT_EQ(vpl_derive(vpl_config(64, 64, 0, 0))->fps, 1u);
  EncoderConfig ltr = vpl_config(64, 64, 30, 1'000'000);
  ltr.ltr_slots = 5;
  EXPECT_EQ(vpl_derive(ltr)->num_ref_frame, 3);
}

TEST(VplNumbers, RateFieldsOfTheFirstQueryAndTheVbvProbe) {
  auto d = vpl_derive(vpl_config(1920, 1080, 60, 20'000'000));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->buffer_kb_first, 100u);  // ceil(41.67 × 2.4)
  // Expected fields are the multiplier, the buffer, half of it, the target and the maximum,
  // ordinarily 1.25 times the target. The mfx fields hold 16 bits, so the multiplier grows until
  // the values fit: 200000 needs a maximum of 250000, and 250000 / 65535 rounds up to 4. The
  // buffer is divided rounding up, 1125 / 4 to 282; its half rounds down, but not below 1.
  struct Case {
    std::uint32_t kbps, buffer;
    VplRateFields expected;
  } cases[] = {
      {20000, 100, {1, 100, 50, 20000, 25000}},
      {40000, vpl_vbv_buffer_kb(1.35f, 20000, 60), {1, 113, 56, 40000, 50000}},
      {100000, 500, {2, 250, 125, 50000, 62500}},
      {200000, 1125, {4, 282, 141, 50000, 62500}},
      {1, 1, {1, 1, 1, 1, 1}},
      {4'000'000'000u, 1, {61037, 1, 1, 65534, 703}},  // saturated MaxKbps candidate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vpl_rate_fields(c.kbps, c.buffer), c.expected) << c.kbps << " kbps";
  }
  // The same fields in the parameters, with the extension buffers attached.
  VplExtBuffers ext;
  // The parameters built next store pointers to these buffers, so ext must stay alive while p is
  // read.
  vpl_init_ext_buffers(ext, 2, d->max_frame_size_first);
  const mfxVideoParam p = vpl_build_video_param({1920, 1080, 60, 100000, 500, 4, 2}, &ext);
  EXPECT_EQ(p.mfx.BRCParamMultiplier, 2);
  EXPECT_EQ(p.mfx.TargetKbps, 50000);
  EXPECT_EQ(p.mfx.MaxKbps, 62500);
  EXPECT_EQ(p.mfx.NumSlice, 4);
  EXPECT_EQ(p.NumExtParam, 2);
  EXPECT_EQ(p.ExtParam[0]->BufferId, static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION));
  EXPECT_EQ(ext.option.MaxDecFrameBuffering, 2);
  EXPECT_EQ(ext.option2.MaxFrameSize, 100000u);  // round(2.4 × 41666.67)
}

TEST(VplNumbers, VbvCandidates) {
  const std::vector<float> standard = {1.35f, 1.6f, 1.85f, 2.1f, 2.35f, 2.6f, 2.85f};
  // Steps of 0.25 run from the start value up to 3.0: after 2.85 would come 3.1, which is out. A
  // start above the limit leaves just 3.0, and NaN, zero or a negative start falls back to 1.35.
  // The comparison is exact, so the candidates must come out as the same floats as the literals.
  EXPECT_EQ(vpl_vbv_candidates(1.35f), standard);
  EXPECT_EQ(vpl_vbv_candidates(5.0f), std::vector<float>{3.0f});
  for (float odd : {std::nanf(""), 0.0f, -1.0f}) EXPECT_EQ(vpl_vbv_candidates(odd), standard);
  // 20000 kbps at 60 fps is 41.67 KB per frame, and the buffer holds twice Q frames: 2 × 2.5 ×
  // 41.67 = 208.3, rounded up.
  EXPECT_EQ(vpl_vbv_buffer_kb(2.5f, 20000, 60), 209u);
}

TEST(VplNumbers, QueryVerdicts) {
  EXPECT_EQ(vpl_query_verdict(MFX_ERR_NONE), VplQueryVerdict::Accepted);
  EXPECT_EQ(vpl_query_verdict(MFX_WRN_IN_EXECUTION), VplQueryVerdict::Accepted);
  EXPECT_EQ(vpl_query_verdict(MFX_WRN_INCOMPATIBLE_VIDEO_PARAM),
            VplQueryVerdict::AcceptedWithChanges);
  // A warning status like the two before it, yet kept apart because part of the work would fall to
  // the CPU.
  EXPECT_EQ(vpl_query_verdict(MFX_WRN_PARTIAL_ACCELERATION), VplQueryVerdict::Partial);
  EXPECT_EQ(vpl_query_verdict(MFX_ERR_UNSUPPORTED), VplQueryVerdict::Refused);
  EXPECT_EQ(vpl_query_verdict_text(VplQueryVerdict::Refused, MFX_ERR_UNSUPPORTED),
            "нет (MFX_ERR_UNSUPPORTED (-3))");
  EXPECT_EQ(vpl_query_verdict_text(VplQueryVerdict::Partial, MFX_WRN_PARTIAL_ACCELERATION),
            "частичное ускорение (CPU)");
}

// The reset sits in a destructor so that the process-wide table is cleared even when an ASSERT
// leaves the test early.
struct VplSimulatedTable {
  explicit VplSimulatedTable(platform::AdapterTable t) {
    platform::set_simulated_adapters(std::move(t));
  }
  ~VplSimulatedTable() { platform::set_simulated_adapters(std::nullopt); }
};

AdapterDesc vpl_intel_desc() {
  AdapterDesc a;
  a.name = "Intel Iris Xe";
  a.vendor_id = 0x8086;
  a.device_id = 0x46a6;
  a.luid_low = 0x1000;
  a.dxgi_index = 0;
  return a;
}

platform::AdapterTable vpl_intel_table(std::string driver_store) {
  platform::GraphicsAdapter g;
  g.name = "Intel Iris Xe";
  g.vendor_id = 0x8086;
  g.device_id = 0x46a6;
  g.luid_low = 0x1000;
  g.driver_store.value = std::move(driver_store);
  return platform::AdapterTable{{g}};
}

TEST(VplRuntimeOpen, OtherAdaptersAreUnavailable) {
  AdapterDesc amd = vpl_intel_desc();
  amd.vendor_id = 0x1002;
  const VplRuntimeOpen a = vpl_open_runtime_session(amd);
  EXPECT_FALSE(a.session);
  EXPECT_EQ(vpl_unavailable(a).message(),
            "Intel Quick Sync недоступен: адаптер не Intel (vendor 0x1002)");
  AdapterDesc no_index = vpl_intel_desc();
  no_index.dxgi_index.reset();
  EXPECT_EQ(vpl_open_runtime_session(no_index).attempts,
            std::vector<std::string>{"адаптера нет в таблице адаптеров"});
  // An empty result has no attempts to quote, so a general text takes their place.
  EXPECT_EQ(vpl_unavailable({}).text, "рантайм не найден");
}

TEST(VplRuntimeOpen, EmulatedRuntimeInTheDriverStoreUnderAnAllowedRoot) {
  testing::TempDir dir;
  const fs::path store = dir / "programs" / "intel";
  fs::create_directories(store);
  fs::copy_file(fs::path(ZV_EMU_RUNTIMES_DIR) / "vpl" / codec_sys::kVplRuntimeFile,
                store / codec_sys::kVplRuntimeFile);
  ::setenv("ProgramW6432", (dir / "programs").c_str(), 1);
  // The folder variable and the table must both be in place before the open. The variable is
  // removed ahead of the first ASSERT, whose early return would otherwise leave it set for later
  // tests.
  VplSimulatedTable sim(vpl_intel_table(store.string()));
  VplRuntimeOpen open = vpl_open_runtime_session(vpl_intel_desc());
  ::unsetenv("ProgramW6432");
  ASSERT_TRUE(open.session) << vpl_unavailable(open).message();
  const std::string file = (store / codec_sys::kVplRuntimeFile).string();
  EXPECT_EQ(open.attempts,
            std::vector<std::string>{"кандидат 1/1 — каталог драйвера адаптера (driver_store): " +
                                     file + " → открыт (MFXInitialize)"});
  EXPECT_EQ(open.notes.size(), 3u);  // no key values, no dispatch list
  const VplRuntimeSession& s = *open.session;
  EXPECT_EQ(s.path, file);
  EXPECT_EQ(s.method, codec_sys::VplInitMethod::MFXInitialize);
  ASSERT_TRUE(s.version);
  EXPECT_EQ(s.version->Major, 2);
  ASSERT_TRUE(s.platform);
  EXPECT_EQ(s.platform->CodeName, MFX_PLATFORM_ALDERLAKE_P);
  EXPECT_EQ(s.exports, "MFXInitialize=есть MFXInitEx=есть MFXInit=есть QueryPlatform=есть");
}

// Debian's Media SDK runtime in the system library folder: found, loaded, and it opens no
// session on a machine without an Intel GPU.
TEST(VplRuntimeOpen, DebiansRuntimeIsTriedAndRefuses) {
  const fs::path real = fs::path(platform::kSystemLibraryFolder) / codec_sys::kMediaSdkRuntimeFile;
  if (!fs::is_regular_file(real)) GTEST_SKIP() << real << " is not installed (libmfx1)";
  VplSimulatedTable sim(vpl_intel_table(std::string(platform::kSystemLibraryFolder)));
  VplRuntimeOpen open = vpl_open_runtime_session(vpl_intel_desc());
  // A session here means real hardware answered, so the refusal cannot be checked.
  if (open.session) GTEST_SKIP() << "this machine has an Intel GPU";
  ASSERT_EQ(open.attempts.size(), 1u);
  const std::string prefix =
      "кандидат 1/1 — каталог драйвера адаптера (driver_store): " + real.string() +
      " → MFXInitEx вернул ";
  // The status after the prefix is left open, so only the start is compared.
  EXPECT_TRUE(open.attempts[0].starts_with(prefix)) << open.attempts[0];
  const std::string text = vpl_unavailable(open).text;
  EXPECT_TRUE(text.starts_with(prefix)) << text;
}

}  // namespace
}  // namespace zv::codec
