#include <gtest/gtest.h>

#include "agent/pool_repeat.hpp"
#include "agent/stage.hpp"
#include "agent/stage_params.hpp"
#include "zv/app/config.hpp"
#include "zv/app/log.hpp"

namespace zv::host::agent {
namespace {

using codec::ChromaMode;
using codec::VideoCodec;

TEST(StageParams, FromConfiguration) {
  // The configuration lists "hevc" first; the stage's codec numbering lists H.264 first.
  struct Case {
    app::ConfigCodec codec;
    app::LtrMode ltr;
    app::ConfigChroma chroma;
    VideoCodec want_codec;
    std::uint8_t want_ltr;
    ChromaMode want_chroma;
  } cases[] = {
      {app::ConfigCodec::Hevc, app::LtrMode::Default, app::ConfigChroma::Yuv444, VideoCodec::Hevc,
       2, ChromaMode::Yuv444},
      {app::ConfigCodec::Hevc, app::LtrMode::Auto, app::ConfigChroma::Yuv420, VideoCodec::Hevc, 2,
       ChromaMode::Yuv420},
      {app::ConfigCodec::Hevc, app::LtrMode::Off, app::ConfigChroma::Yuv444, VideoCodec::Hevc, 0,
       ChromaMode::Yuv444},
      // LTR slots are asked for with HEVC only.
      {app::ConfigCodec::H264, app::LtrMode::Default, app::ConfigChroma::Yuv444, VideoCodec::H264,
       0, ChromaMode::Yuv444},
  };
  for (const auto& c : cases) {
    app::ResolvedConfig cfg = app::config_defaults();
    cfg.video.codec = c.codec;
    cfg.video.ltr = c.ltr;
    cfg.video.chroma = c.chroma;
    cfg.video.intra_refresh_ms = 2750;
    cfg.video.preset = app::EncoderPreset::P6;
    cfg.transport.fixed_bitrate_bps = 7'000'000;
    const StageParams p = stage_params_from_config(cfg, 1920, 1080);
    EXPECT_EQ(p.codec, c.want_codec);
    EXPECT_EQ(p.ltr_slots, c.want_ltr);
    EXPECT_EQ(p.requested_chroma, c.want_chroma);
    EXPECT_EQ(p.intra_refresh, (codec::Period{2, 750'000'000}));
    EXPECT_EQ(p.preset, codec::EncoderPreset::P6);
    EXPECT_EQ(p.bitrate_bps, 7'000'000u);
    EXPECT_EQ(p.width, 1920u);
    EXPECT_EQ(p.height, 1080u);
    EXPECT_EQ(p.fps, cfg.video.fps);
    EXPECT_EQ(p.slices, cfg.video.slices);
    EXPECT_EQ(p.rate.kind, RateControl::Kind::Vbr);
    EXPECT_EQ(p.rate.vbv_frames, cfg.video.vbv_frames);
    EXPECT_TRUE(p.zero_reorder);
  }
}

TEST(SliceList, ReportCountsFromTheFirstSliceOfTheCall) {
  SliceList list;
  auto slice = [](std::size_t bytes, bool key, MonoNs at) {
    codec::CodedSlice s;
    s.data = SharedBytes(std::vector<std::uint8_t>(bytes, 1));
    s.keyframe = key;
    s.produced_ns = at;
    return s;
  };
  EXPECT_EQ(list.report().slices, 0);
  EXPECT_FALSE(list.report().produced_ns);
  list.push(slice(100, true, 50));
  list.sink()(slice(20, false, 70));
  list.push(slice(3, false, 60));
  const auto all = list.report();
  EXPECT_EQ(all.bytes, 123u);
  EXPECT_EQ(all.slices, 3);
  EXPECT_TRUE(all.keyframe);
  EXPECT_EQ(all.produced_ns, MonoNs{70});
  const auto tail = list.report(1);
  EXPECT_EQ(tail.bytes, 23u);
  EXPECT_EQ(tail.slices, 2);
  EXPECT_FALSE(tail.keyframe);
  // 300 slices count as 255.
  for (int i = 0; i < 300; ++i) list.push(slice(1, false, 1));
  EXPECT_EQ(list.report().slices, 255);
}

struct PoolTokens : ::testing::Test {
  std::shared_ptr<capture::FrameDevice> device = capture::FrameDevice::create();
  capture::TexturePool pool;
  std::uint64_t store() {
    const capture::TextureDesc desc{64, 32, capture::PixelFormat::Bgra8};
    return pool
        .store(
            desc,
            [&](std::uint32_t, const capture::TextureDesc& d) {
              return device->create_texture(d.width, d.height, d.format);
            },
            [](std::uint32_t, capture::FrameTexture&,
               bool) -> std::expected<void, capture::CaptureError> { return {}; })
        .value();
  }
  static capture::FrameEvent frame(capture::TextureBacking b, std::uint32_t sequence) {
    capture::FrameEvent f;
    f.backing = std::move(b);
    f.sequence = sequence;
    f.width = 64;
    f.height = 32;
    return f;
  }
};

TEST_F(PoolTokens, FrameTokensResolveOrFailWithTheirTexts) {
  const std::uint64_t first = store();
  auto ok = resolve_frame_texture(frame(capture::TextureBacking::opaque(first), 7), pool);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->width(), 64u);

  struct Case {
    capture::TextureBacking backing;
    StageError::Kind kind;
    std::string text;
  };
  store();
  store();
  store();  // the first token's slot now holds the fourth frame
  const Case cases[] = {
      {capture::TextureBacking::opaque(first), StageError::Kind::StaleSlot,
       "слот пула переиспользован: слот пула для кадра 41 уже переиспользован"},
      {capture::TextureBacking::opaque(0), StageError::Kind::BadFrame,
       "кадр не пригоден: кадр 41 пришёл не токеном слота пула: Opaque(0)"},
      {capture::TextureBacking::system(SharedBytes(std::vector<std::uint8_t>(4))),
       StageError::Kind::BadFrame,
       "кадр не пригоден: кадр 41 пришёл не токеном слота пула: System"},
  };
  for (const auto& c : cases) {
    auto r = resolve_frame_texture(frame(c.backing, 41), pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST_F(PoolTokens, RepeatMissesWarnOnceOnTheThird) {
  std::vector<std::string> lines;
  auto d = app::log::make_dispatcher(*app::log::Filter::parse("zv_host::agent=debug"),
                                     [&](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};
  const std::uint64_t token = store();
  PoolRepeatState state;
  EXPECT_TRUE(repeat_from_pool_slot(token, pool, state));
  EXPECT_EQ(state.misses, 0);
  for (int i = 0; i < 3; ++i) store();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(repeat_from_pool_slot(token, pool, state));
  EXPECT_EQ(state.misses, 4);
  EXPECT_TRUE(state.warned);
  ASSERT_EQ(lines.size(), 4u);
  const char* levels[] = {"DEBUG", "DEBUG", "WARN", "DEBUG"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(levels[i]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("повтор кадра пропущен: слот пула уже переиспользован"),
              std::string::npos);
  }
  // Saturates at 255.
  for (int i = 0; i < 300; ++i) repeat_from_pool_slot(token, pool, state);
  EXPECT_EQ(state.misses, 255);
}

}  // namespace
}  // namespace zv::host::agent
