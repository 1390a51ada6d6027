// The NVENC AVC444 pair on the emulated runtime: the input checks, main's slices before aux's,
// pause and resume, aux failures and their warnings, a failed main, encoding again, and the
// picture itself rebuilt to 4:4:4 by a decoder that knows only the layout (ffmpeg decodes each
// stream as plain H.264).
#include "zv/codec/nvenc_avc444.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "avc444_rebuild.hpp"
#include "emu.hpp"
#include "encode_fixture.hpp"
#include "zv/app/log.hpp"
#include "zv/testing/files.hpp"

namespace zv::codec {
namespace {
namespace avc444_pair {

// The defaults are part of the expectations below: the pause test looks for 4000000 in the log,
// and the input test builds its foreign texture at 320 x 180. Changing them means changing those
// numbers too.
EncoderConfig pair_config(std::uint32_t w = 320, std::uint32_t h = 180,
                          std::uint32_t bitrate = 4'000'000) {
  EncoderConfig c;
  c.width = w;
  c.height = h;
  c.fps = 30;
  c.bitrate_bps = bitrate;
  c.chroma = ChromaMode::Yuv444;
  return c;
}

// Keeps one AVC444 pair alive together with its emulated runtime. The runtime is declared first,
// so its environment variables are set before the pair is created and are removed only after the
// pair has been destroyed, since members are destroyed in reverse order.
class PairRig {
 public:
  explicit PairRig(std::string_view script = {}, EncoderConfig config = pair_config())
      : rt_(script), frames_(capture::FrameDevice::create()) {
    auto made = nvenc_avc444_new(config, std::nullopt, NvencTuning{}, 0, frames_);
    if (!made) {
      // A constructor cannot use the ASSERT macros, which return from the function, so a failed
      // creation is recorded here and pair_ stays null. pair() and picture() dereference it and
      // need a creation that succeeded.
      ADD_FAILURE() << made.error().message();
      return;
    }
    pair_ = std::move(*made);
  }
  NvencAvc444& pair() { return *pair_; }
  emu::Runtime& runtime() { return rt_; }
  capture::FrameDevice& frames() { return *frames_; }

  TextureRef picture(std::uint32_t n) {
    return create_bgra_texture(*frames_, pair_->width, pair_->height,
                               testing::desktop_picture(pair_->width, pair_->height, n))
        .value();
  }
  std::expected<void, NvencError> encode(const TextureRef& tex, std::uint32_t id,
                                         emu::Delivered& out, bool force_idr = false) {
    // The request holds only a pointer to the backing, so this local must live until the encode
    // call returns.
    const auto backing = capture::TextureBacking::texture(tex);
    EncodeRequest r;
    r.frame = {&backing, PixelFormat::Bgra8, id};
    r.force_idr = force_idr;
    return nvenc_avc444_encode_texture(*pair_, r, out.sink());
  }
  std::vector<std::string> reconfigures() const {
    return rt_.lines_starting("nvEncReconfigureEncoder");
  }

 private:
  emu::Runtime rt_;
  std::shared_ptr<capture::FrameDevice> frames_;
  std::unique_ptr<NvencAvc444> pair_;
};

// Main slices, then aux slices: the count of each and whether each is a key frame.
struct Split {
  // ordered and paused start true and are only ever cleared, so with no main slices they stay
  // true. The key flags start false and are set by a single key slice.
  std::size_t main = 0, aux = 0;
  bool main_key = false, aux_key = false, ordered = true, paused = true;
};
// Walks the slices in delivery order. The order main, aux, main gives main 2, aux 1 and ordered
// false, because a main slice after an aux one clears the flag. One main slice without aux_paused
// is enough to clear paused.
Split split(const emu::Delivered& d) {
  Split s;
  bool seen_aux = false;
  for (const CodedSlice& c : d.slices) {
    if (c.aux) {
      ++s.aux;
      s.aux_key = s.aux_key || c.keyframe;
      seen_aux = true;
    } else {
      ++s.main;
      s.main_key = s.main_key || c.keyframe;
      if (seen_aux) s.ordered = false;
      s.paused = s.paused && c.aux_paused;
    }
  }
  return s;
}

TEST(NvencAvc444, ADegenerateSizeIsRefused) {
  emu::Runtime rt;
  auto made = nvenc_avc444_new(pair_config(1920, 0), std::nullopt, NvencTuning{}, 0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, NvencError::Kind::BadConfig);
  EXPECT_NE(made.error().message().find("AVC444: вырожденный размер (1920, 0)"), std::string::npos)
      << made.error().message();
  EXPECT_EQ(rt.count("nvEncOpenEncodeSessionEx"), 0u);
}

// Every refused input is refused before anything is submitted.
TEST(NvencAvc444, InputsAreCheckedBeforeAnySubmission) {
  PairRig rig;
  auto other_device = capture::FrameDevice::create();
  // Same size and pixel format as the good input, so only the owning device can be the reason for
  // its refusal.
  const TextureRef foreign =
      create_bgra_texture(*other_device, 320, 180, testing::desktop_picture(320, 180, 1)).value();
  const TextureRef good = rig.picture(1);
  struct Case {
    const char* name;
    capture::TextureBacking backing;
    PixelFormat format;
    NvencError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"system memory", capture::TextureBacking::system(SharedBytes{}), PixelFormat::Bgra8,
       NvencError::Kind::BadConfig, "AVC444: вход System"},
      {"subresource 1", capture::TextureBacking::texture(good, 1), PixelFormat::Bgra8,
       NvencError::Kind::BadConfig, "подресурса 0"},
      {"NV12", capture::TextureBacking::texture(good), PixelFormat::Nv12,
       NvencError::Kind::InputFormat, ""},
      {"opaque", capture::TextureBacking::opaque(7), PixelFormat::Bgra8, NvencError::Kind::Gpu,
       "текстуры устройства кадров"},
      {"null texture", capture::TextureBacking::texture(nullptr), PixelFormat::Bgra8,
       NvencError::Kind::Gpu, "текстуры устройства кадров"},
      {"another device", capture::TextureBacking::texture(foreign), PixelFormat::Bgra8,
       NvencError::Kind::Gpu, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeRequest r;
    r.frame = {&c.backing, c.format, 1};
    emu::Delivered out;
    auto done = nvenc_avc444_encode_texture(rig.pair(), r, out.sink());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, c.kind) << done.error().message();
    EXPECT_NE(done.error().message().find(c.text), std::string::npos) << done.error().message();
  }
  EXPECT_EQ(rig.runtime().count("nvEncEncodePicture"), 0u);
  // After a first frame, a source of another size is refused at the rebinding.
  emu::Delivered out;
  ASSERT_TRUE(rig.encode(good, 1, out).has_value());
  // The first frame bound a 320 x 180 source; two more rows are enough to be refused as a size
  // mismatch.
  const TextureRef bigger =
      create_bgra_texture(rig.frames(), 320, 182, testing::desktop_picture(320, 182, 2)).value();
  auto done = rig.encode(bigger, 2, out);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, NvencError::Kind::Csc);
  EXPECT_EQ(done.error().csc.kind, CscError::Kind::SizeMismatch);
  // The two submissions are the main and aux pictures of the one good frame; the refused frame
  // added none.
  EXPECT_EQ(rig.runtime().count("nvEncEncodePicture"), 2u);
}

TEST(NvencAvc444, MainSlicesComeBeforeAuxAndBothStartWithAnIdr) {
  PairRig rig;
  emu::Delivered none;
  // Nothing has been encoded yet, so there is no picture to repeat and the answer is false. The
  // same call after three frames answers true.
  EXPECT_EQ(nvenc_avc444_encode_again(rig.pair(), 0, {}, none.sink()), false);
  const TextureRef tex = rig.picture(1);
  for (std::uint32_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    emu::Delivered out;
    ASSERT_TRUE(rig.encode(tex, id, out, id == 3).has_value());
    const Split s = split(out);
    EXPECT_GE(s.main, 1u);
    EXPECT_GE(s.aux, 1u);
    EXPECT_TRUE(s.ordered);
    EXPECT_EQ(s.main_key, id != 2);  // the first frame, and the IDR asked for on the third
    EXPECT_EQ(s.aux_key, id != 2);
    EXPECT_TRUE(rig.pair().aux_lag.has_value());
    for (const CodedSlice& c : out.slices) EXPECT_EQ(c.frame_id, id);
  }
  EXPECT_EQ(rig.pair().aux_failures, 0u);
  EXPECT_GT(rig.pair().timings.csc, 0u);
  EXPECT_GT(rig.pair().total_ns, 0u);
  // Both sessions were begun before either was finished: every frame's two submissions come
  // before its first bitstream lock.
  const auto calls = rig.runtime().calls();
  std::size_t submitted = 0;
  for (const std::string& c : calls) {
    if (c.starts_with("nvEncEncodePicture")) ++submitted;
    if (c.starts_with("nvEncLockBitstream")) {
      // An odd count at a lock would mean that main was locked before aux was submitted. With the
      // right order the locks of frame 1 see 2 submissions, those of frame 2 see 4 and those of
      // frame 3 see 6.
      EXPECT_EQ(submitted % 2, 0u) << c;
    }
  }
  emu::Delivered again;
  EXPECT_EQ(nvenc_avc444_encode_again(rig.pair(), 4, {}, again.sink()), true);
  EXPECT_GE(split(again).aux, 1u);
}

TEST(NvencAvc444, APausedAuxGivesMainTheWholeBitrateAndResumesWithAnIdr) {
  PairRig rig;
  const TextureRef tex = rig.picture(1);
  emu::Delivered first;
  ASSERT_TRUE(rig.encode(tex, 1, first).has_value());
  const std::size_t before = rig.reconfigures().size();
  ASSERT_EQ(nvenc_avc444_set_aux_paused(rig.pair(), true), true);
  ASSERT_EQ(rig.reconfigures().size(), before + 1);
  // The space after the digits makes the match end with the number, so 40000000 would not pass.
  EXPECT_NE(rig.reconfigures().back().find("avg=4000000 "), std::string::npos)
      << rig.reconfigures().back();
  EXPECT_EQ(nvenc_avc444_set_aux_paused(rig.pair(), true), false);
  EXPECT_EQ(rig.reconfigures().size(), before + 1);

  emu::Delivered paused;
  ASSERT_TRUE(rig.encode(tex, 2, paused).has_value());
  EXPECT_EQ(split(paused).aux, 0u);
  EXPECT_TRUE(split(paused).paused);
  EXPECT_FALSE(rig.pair().aux_lag.has_value());
  // While paused a new bitrate goes to main whole.
  ASSERT_TRUE(nvenc_avc444_set_bitrate(rig.pair(), 3'000'000).has_value());
  EXPECT_NE(rig.reconfigures().back().find("avg=3000000 "), std::string::npos);

  ASSERT_EQ(nvenc_avc444_set_aux_paused(rig.pair(), false), true);
  const auto r = rig.reconfigures();
  // Four reconfigurations since the baseline: one for the pause, one for the new bitrate and two
  // for the resume. The last two share the 3,000,000 set during the pause as 1,950,000 and
  // 1,050,000, which is 65 and 35 percent.
  ASSERT_EQ(r.size(), before + 4);
  EXPECT_NE(r[r.size() - 2].find("avg=1950000 "), std::string::npos) << r[r.size() - 2];
  EXPECT_NE(r[r.size() - 1].find("avg=1050000 "), std::string::npos) << r[r.size() - 1];
  emu::Delivered resumed;
  ASSERT_TRUE(rig.encode(tex, 3, resumed).has_value());
  // Aux took no part in frame 2, so its stream restarts from an IDR. Main ran through the pause
  // and goes on without a key frame.
  EXPECT_TRUE(split(resumed).aux_key);
  EXPECT_FALSE(split(resumed).main_key);
  EXPECT_FALSE(split(resumed).paused);
  EXPECT_EQ(nvenc_avc444_set_bitrate(rig.pair(), 0).error().kind, NvencError::Kind::BadConfig);
}

// Aux failing on every frame: each frame still succeeds with main; the warning comes on the
// 1st, 2nd, 4th and 8th failure; one good aux frame resets the count and is an IDR.
TEST(NvencAvc444, AuxFailuresAreCountedWarnedAtPowersOfTwoAndNeverFailTheFrame) {
  std::string script;
  // Main is submitted first in a frame and aux second, so the even submissions are aux: 2 for
  // frame 1, up to 20 for frame 10. Frame 11 is past the end of the script and its aux succeeds.
  for (int n = 2; n <= 20; n += 2)
    script += "status nvEncEncodePicture " + std::to_string(n) + " 20\n";
  PairRig rig(script);
  std::vector<std::string> warnings;
  auto d = app::log::make_dispatcher(
      *app::log::Filter::parse("zv_codec::nvenc::avc444=warn"),
      [&](std::string_view l) { warnings.emplace_back(l); }, false);
  app::log::ScopedDispatch scope{d};
  const TextureRef tex = rig.picture(1);
  for (std::uint32_t id = 1; id <= 10; ++id) {
    emu::Delivered out;
    auto done = rig.encode(tex, id, out);
    ASSERT_TRUE(done.has_value()) << id << ": " << done.error().message();
    EXPECT_EQ(split(out).aux, 0u) << id;
    EXPECT_GE(split(out).main, 1u) << id;
    EXPECT_EQ(rig.pair().aux_failures, id);
  }
  // Failures 3, 5, 6, 7, 9 and 10 are silent, so ten failed aux pictures leave four lines. The
  // loop below searches the joined text and does not check which line holds which count.
  ASSERT_EQ(warnings.size(), 4u);
  for (const char* n : {"failures=1", "failures=2", "failures=4", "failures=8"}) {
    EXPECT_NE((warnings[0] + warnings[1] + warnings[2] + warnings[3]).find(n), std::string::npos)
        << n;
  }
  EXPECT_NE(warnings[0].find("AVC444: aux не закодирован — следующий aux IDR"), std::string::npos);
  emu::Delivered good;
  ASSERT_TRUE(rig.encode(tex, 11, good).has_value());
  EXPECT_EQ(rig.pair().aux_failures, 0u);
  EXPECT_TRUE(split(good).aux_key);
}

// A main that fails after aux was begun: the frame fails, nothing of aux is delivered, and the
// next aux picture is an IDR.
TEST(NvencAvc444, AFailedMainDropsTheAuxFrame) {
  PairRig rig("fail_unlock 2 20\n");
  const TextureRef tex = rig.picture(1);
  emu::Delivered first, second, third;
  ASSERT_TRUE(rig.encode(tex, 1, first).has_value());
  auto failed = rig.encode(tex, 2, second);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(split(second).aux, 0u);
  ASSERT_TRUE(rig.encode(tex, 3, third).has_value());
  // The aux picture of frame 2 was begun but never delivered. A later aux picture predicted from
  // it could not be decoded, so the stream has to restart.
  EXPECT_TRUE(split(third).aux_key);
}

// ---- the picture rebuilt from the two streams ----

using namespace avc444_check;

TEST(NvencAvc444, TheTwoStreamsRebuildTheFullColourPicture) {
  ZV_REQUIRE_FFMPEG();
  constexpr std::uint32_t kW = 1280, kH = 720;
  PairRig rig({}, pair_config(kW, kH, 10'000'000));
  testing::TempDir dir;
  const auto px = detail_picture(kW, kH);
  const TextureRef tex = create_bgra_texture(rig.frames(), kW, kH, px).value();
  std::string main_stream, aux_stream;
  // The texture is the same for all 30 frames, so the end of the streams can be compared with one
  // reference picture.
  for (std::uint32_t id = 1; id <= 30; ++id) {
    emu::Delivered out;
    ASSERT_TRUE(rig.encode(tex, id, out).has_value()) << id;
    // The aux flag is what separates the two streams. Appending in delivery order keeps each file
    // a plain H.264 stream that ffmpeg can decode by itself.
    for (const CodedSlice& s : out.slices) {
      (s.aux ? aux_stream : main_stream)
          .append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
    }
  }
  testing::write_file(dir / "main.h264", main_stream);
  testing::write_file(dir / "aux.h264", aux_stream);
  // The coded surface need not have the size of the picture, so decoding uses the surface size and
  // rebuild takes both.
  const std::uint32_t sw = rig.pair().surface_width, sh = rig.pair().surface_height;
  const auto m = last_nv12(dir / "main.h264", sw, sh);
  const auto a = last_nv12(dir / "aux.h264", sw, sh);
  ASSERT_FALSE(m.empty());
  ASSERT_FALSE(a.empty());
  const Planes444 ref = reference_444(px, kW, kH, dir);
  ASSERT_EQ(ref.y.size(), std::size_t{kW} * kH);
  const Planes444 full = rebuild(m, a, kW, kH, sw, sh, false);
  const Planes444 main_only = rebuild(m, a, kW, kH, sw, sh, true);
  const double y = plane_psnr(full.y, ref.y), u = plane_psnr(full.u, ref.u),
               v = plane_psnr(full.v, ref.v);
  const double mu = plane_psnr(main_only.u, ref.u), mv = plane_psnr(main_only.v, ref.v);
  std::printf(
      "AVC444 1280x720 at 10 Mbit/s: Y %.2f dB, U %.2f dB, V %.2f dB; main alone U %.2f dB, V %.2f "
      "dB\n",
      y, u, v, mu, mv);
  EXPECT_GE(y, 40.0);
  EXPECT_GE(u, 35.0);
  EXPECT_GE(v, 35.0);
  // PSNR is logarithmic: 10 dB more means a mean squared error ten times smaller. If main alone
  // reached 30 dB, the pair would need 40, not just the 35 asked for above.
  EXPECT_GE(u, mu + 10.0);
  EXPECT_GE(v, mv + 10.0);
}

}  // namespace avc444_pair
}  // namespace
}  // namespace zv::codec
