// The AMF AVC444 pair against the emulated runtime: surface sizes, the bitrate split, the
// pause, the aux-failure rule and the order of main and aux slices.
#include <gtest/gtest.h>

#include <string>

#include "amf_rig.hpp"
#include "avc444_rebuild.hpp"
#include "zv/app/log.hpp"
#include "zv/codec/amf_avc444.hpp"
#include "zv/testing/desktop_picture.hpp"

namespace zv::codec {
namespace {

using amfemu::Adapters;
using amfemu::Runtime;

// Counterpart of Rig for the main and aux encoder pair, with the same member order for the same
// reason: environment, adapter table, device, then the encoders.
class PairRig {
 public:
  explicit PairRig(EncoderConfig config, std::string_view script = {})
      : rt_(script), adapters_(Adapters::amd()), device_(capture::FrameDevice::create()) {
    auto made = amf_avc444_new(config, device_, AmfTuning{});
    // On failure pair_ stays null and serials_ empty, so a test must stop at ok() before touching
    // the pair.
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    // The serials are read from the creation lines in the log, so this has to happen before a test
    // calls clear_log(). Dropping the 11 characters of "component #" leaves the text that a script
    // line needs to address one component.
    pair_ = std::move(*made);
    // The components' numbers in the emulator, main first.
    for (const auto& l : rt_.lines_starting("component #")) serials_.push_back(l.substr(11));
  }
  bool ok() const { return pair_ != nullptr; }
  AmfAvc444& pair() { return *pair_; }
  Runtime& runtime() { return rt_; }
  // at() throws if fewer than two components were logged, instead of addressing the wrong one.
  const std::string& aux_serial() const { return serials_.at(1); }
  const std::string& main_serial() const { return serials_.at(0); }
  TextureRef picture(std::uint32_t frame) {
    const auto px = testing::desktop_picture(pair_->width, pair_->height, frame);
    return create_bgra_texture(*device_, pair_->width, pair_->height, px).value();
  }
  // A non-zero subresource is passed only to provoke the rejection of anything but subresource 0.
  std::expected<void, AmfError> encode(const TextureRef& tex, std::uint32_t id,
                                       amfemu::Delivered& out, std::uint32_t subresource = 0) {
    const capture::TextureBacking b = capture::TextureBacking::texture(tex, subresource);
    EncodeRequest r;
    r.frame = {&b, PixelFormat::Bgra8, id};
    return amf_avc444_encode_texture(*pair_, r, out.sink());
  }

 private:
  Runtime rt_;
  Adapters adapters_;
  std::shared_ptr<capture::FrameDevice> device_;
  std::unique_ptr<AmfAvc444> pair_;
  std::vector<std::string> serials_;
};

// Counts of delivered slices by stream. aux_after_main starts true and stays so when there is no
// aux slice, so it means something only together with the counts.
struct Split {
  std::size_t main = 0, aux = 0;
  bool aux_after_main = true;
};
Split split(const amfemu::Delivered& d) {
  Split s;
  for (const CodedSlice& c : d.slices) {
    if (c.aux) {
      ++s.aux;
    } else {
      // A main slice seen after an aux one breaks the order for good; later slices can't restore
      // it.
      if (s.aux > 0) s.aux_after_main = false;
      ++s.main;
    }
  }
  return s;
}

// The 10 Mbit/s total makes the 65/35 split easy to read: 6500000 for main and 3500000 for aux.
EncoderConfig pair_config(std::uint32_t w, std::uint32_t h) {
  EncoderConfig c = amfemu::config_1080p();
  c.width = w;
  c.height = h;
  c.bitrate_bps = 10'000'000;
  c.chroma = ChromaMode::Avc444Packed;
  return c;
}

// Width 1366 is already even yet grows to 1368, while height 1081 goes to the next even value,
// 1082; sides that already fit stay as they are. Both components are initialised with the same
// surface size.
TEST(AmfAvc444, SurfaceSizesAndTheBitrateSplit) {
  struct Case {
    std::uint32_t w, h;
    const char* init;
  } cases[] = {{1366, 768, "Init 1 1368 768"}, {1920, 1081, "Init 1 1920 1082"}};
  for (const Case& c : cases) {
    PairRig rig(pair_config(c.w, c.h));
    ASSERT_TRUE(rig.ok());
    // Comparing the whole list also proves that there were exactly two Init calls, one per
    // component.
    EXPECT_EQ(rig.runtime().lines_starting("Init "), (std::vector<std::string>{c.init, c.init}));
    EXPECT_EQ(rig.runtime().lines_starting("component.set TargetBitrate"),
              (std::vector<std::string>{"component.set TargetBitrate 6500000",
                                        "component.set TargetBitrate 3500000"}));
    // No QP offset: aux keeps main's rate control.
    EXPECT_EQ(rig.runtime().lines_starting("component.set RateControlMethod"),
              (std::vector<std::string>{"component.set RateControlMethod 3",
                                        "component.set RateControlMethod 3"}));
  }
  Runtime rt;
  Adapters amd = Adapters::amd();
  // Calls amf_avc444_new directly because PairRig would report the expected error as a test
  // failure.
  auto bad = amf_avc444_new(pair_config(1920, 0), capture::FrameDevice::create(), AmfTuning{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "некорректная конфигурация энкодера: AVC444: вырожденный размер (1920, 0)");
}

TEST(AmfAvc444, MainSlicesThenAuxAndEncodeAgainOnlyAfterAFrame) {
  PairRig rig(pair_config(640, 360));
  ASSERT_TRUE(rig.ok());
  amfemu::Delivered nothing;
  // With no frame encoded yet there is nothing to repeat: the call succeeds with false and submits
  // nothing to either component.
  auto again = amf_avc444_encode_again(rig.pair(), 1, false, 0, false, 0, nothing.sink());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(rig.runtime().count("SubmitInput"), 0u);
  const TextureRef tex = rig.picture(0);
  amfemu::Delivered d;
  ASSERT_TRUE(rig.encode(tex, 1, d));
  const Split s = split(d);
  EXPECT_EQ(s.main, 1u);
  EXPECT_EQ(s.aux, 1u);
  EXPECT_TRUE(s.aux_after_main);
  EXPECT_TRUE(rig.pair().aux_lag.has_value());
  amfemu::Delivered d2;
  // After a real frame the same call returns true and delivers an aux slice again, without a new
  // texture.
  again = amf_avc444_encode_again(rig.pair(), 2, false, 0, false, 0, d2.sink());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(split(d2).aux, 1u);
  amfemu::Delivered sub;
  // The texture is the one accepted before, so the subresource index alone causes the error.
  auto wrong = rig.encode(tex, 3, sub, 2);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("нужна BGRA8-текстура подресурса 0"), std::string::npos);
}

TEST(AmfAvc444, PauseGivesMainTheWholeRateAndResumeForcesAnAuxIdr) {
  PairRig rig(pair_config(640, 360));
  ASSERT_TRUE(rig.ok());
  const TextureRef tex = rig.picture(0);
  amfemu::Delivered first;
  ASSERT_TRUE(rig.encode(tex, 1, first));
  // Drops the bitrate lines written at creation, so the checks below see only what the pause
  // changes.
  rig.runtime().clear_log();
  auto paused = amf_avc444_set_aux_paused(rig.pair(), true);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(*paused);
  // The return value tells whether the state changed. Repeating the pause gives false and sets no
  // bitrate, as the single TargetBitrate line below confirms.
  EXPECT_FALSE(*amf_avc444_set_aux_paused(rig.pair(), true));
  EXPECT_EQ(rig.runtime().lines_starting("component.set TargetBitrate"),
            (std::vector<std::string>{"component.set TargetBitrate 10000000"}));
  amfemu::Delivered d;
  ASSERT_TRUE(rig.encode(tex, 2, d));
  ASSERT_EQ(d.slices.size(), 1u);
  EXPECT_TRUE(d.slices[0].aux_paused);
  EXPECT_FALSE(d.slices[0].aux);
  // A paused aux leaves no lag value, whereas a frame with an encoded aux sets one.
  EXPECT_FALSE(rig.pair().aux_lag);
  // While aux is paused a new bitrate goes to main undivided: 2 stays 2 rather than being cut to a
  // 65 % share.
  ASSERT_TRUE(amf_avc444_set_bitrate(rig.pair(), 2));
  EXPECT_EQ(rig.runtime().lines_starting("component.set TargetBitrate").back(),
            "component.set TargetBitrate 2");
  // Restores the full rate while still paused, so that the resume has 10000000 to split into
  // 6500000 and 3500000.
  ASSERT_TRUE(amf_avc444_set_bitrate(rig.pair(), 10'000'000));
  rig.runtime().clear_log();
  ASSERT_TRUE(*amf_avc444_set_aux_paused(rig.pair(), false));
  EXPECT_EQ(rig.runtime().lines_starting("component.set TargetBitrate"),
            (std::vector<std::string>{"component.set TargetBitrate 6500000",
                                      "component.set TargetBitrate 3500000"}));
  EXPECT_TRUE(rig.pair().aux->pending_idr);
  amfemu::Delivered resumed;
  ASSERT_TRUE(rig.encode(tex, 3, resumed));
  // Keyframe must equal aux on every slice: the aux stream restarts with an IDR, while main
  // continues without one.
  for (const CodedSlice& s : resumed.slices) EXPECT_EQ(s.keyframe, s.aux) << s.aux;
  EXPECT_FALSE(rig.pair().aux->pending_idr);
}

// An aux failure must not cost the user the frame: encoding still succeeds with the main slice
// alone, and the aux stream owes an IDR until it works again.
TEST(AmfAvc444, AuxFailuresAreWarnedAtPowersOfTwoAndForceAuxIdrs) {
  PairRig rig(pair_config(640, 360));
  ASSERT_TRUE(rig.ok());
  std::vector<std::string> warnings;
  auto d = app::log::make_dispatcher(
      *app::log::Filter::parse("zv_codec::amf::avc444=warn"),
      [&](std::string_view l) { warnings.emplace_back(l); }, false);
  app::log::ScopedDispatch scope{d};
  const TextureRef tex = rig.picture(0);
  amfemu::Delivered first;
  ASSERT_TRUE(rig.encode(tex, 1, first));
  // Makes every submission to the aux component return status 1, leaving main untouched.
  rig.runtime().script("submit_status " + rig.aux_serial() + " * 1\n");
  for (std::uint32_t id = 2; id <= 6; ++id) {
    amfemu::Delivered out;
    auto done = rig.encode(tex, id, out);
    ASSERT_TRUE(done) << id << ": " << done.error().message();
    EXPECT_EQ(split(out).aux, 0u);
    EXPECT_EQ(split(out).main, 1u);
    // Frame 1 succeeded, so frame 2 is failure 1 and frame 6 is failure 5. Of these five, 1, 2 and
    // 4 are powers of two, which gives three warnings.
    EXPECT_EQ(rig.pair().aux_failures, id - 1);
    EXPECT_TRUE(rig.pair().aux->pending_idr);
  }
  ASSERT_EQ(warnings.size(), 3u);  // the 1st, 2nd and 4th failure
  EXPECT_NE(warnings[2].find("failures=4"), std::string::npos) << warnings[2];
  rig.runtime().script("");
  amfemu::Delivered good;
  ASSERT_TRUE(rig.encode(tex, 7, good));
  // One success resets the counter.
  EXPECT_EQ(rig.pair().aux_failures, 0u);
  ASSERT_EQ(split(good).aux, 1u);
  // The last slice is the aux one, since aux follows main; it is a keyframe because the IDR stayed
  // pending through the failures.
  EXPECT_TRUE(good.slices.back().keyframe);
}

TEST(AmfAvc444, AMainSubmitFailureTouchesNoAux) {
  PairRig rig(pair_config(640, 360));
  ASSERT_TRUE(rig.ok());
  const TextureRef tex = rig.picture(0);
  rig.runtime().script("submit_status " + rig.main_serial() + " * 3\n");
  amfemu::Delivered out;
  auto done = rig.encode(tex, 1, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "AMFComponent::SubmitInput вернул AMF_ACCESS_DENIED (3)");
  // A single submission means the error returned before aux was tried; nor is it counted as an aux
  // failure.
  EXPECT_EQ(rig.runtime().count("SubmitInput"), 1u);
  EXPECT_TRUE(out.slices.empty());
  EXPECT_EQ(rig.pair().aux_failures, 0u);
}

// The two AMF streams rebuild the full-colour picture as the NVENC pair's do.
TEST(AmfAvc444, TheTwoStreamsRebuildTheFullColourPicture) {
  ZV_REQUIRE_FFMPEG();
  using namespace avc444_check;
  constexpr std::uint32_t kW = 1280, kH = 720;
  PairRig rig(pair_config(kW, kH));
  ASSERT_TRUE(rig.ok());
  testing::TempDir dir;
  const auto px = detail_picture(kW, kH);
  const TextureRef tex = create_bgra_texture(*rig.pair().device.device, kW, kH, px).value();
  std::string main_stream, aux_stream;
  // The same still picture is encoded thirty times, and one decoded frame per stream is compared
  // afterwards.
  for (std::uint32_t id = 1; id <= 30; ++id) {
    amfemu::Delivered out;
    ASSERT_TRUE(rig.encode(tex, id, out).has_value()) << id;
    // The streams are separate H.264 bitstreams, so their slices must go to separate files for
    // decoding.
    for (const CodedSlice& s : out.slices) {
      (s.aux ? aux_stream : main_stream)
          .append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
    }
  }
  testing::write_file(dir / "main.h264", main_stream);
  testing::write_file(dir / "aux.h264", aux_stream);
  // Decoding uses the surface size, which can exceed the picture size; rebuild takes both.
  const std::uint32_t sw = rig.pair().surface_width, sh = rig.pair().surface_height;
  const auto m = last_nv12(dir / "main.h264", sw, sh);
  const auto a = last_nv12(dir / "aux.h264", sw, sh);
  ASSERT_FALSE(m.empty());
  ASSERT_FALSE(a.empty());
  const Planes444 ref = reference_444(px, kW, kH, dir);
  // Stops before the comparison if the reference has not exactly one luma sample per pixel, 1280 *
  // 720 = 921600.
  ASSERT_EQ(ref.y.size(), std::size_t{kW} * kH);
  const Planes444 full = rebuild(m, a, kW, kH, sw, sh, false);
  // The last argument leaves the aux stream out, giving a baseline for the chroma that main
  // carries by itself.
  const Planes444 main_only = rebuild(m, a, kW, kH, sw, sh, true);
  const double y = plane_psnr(full.y, ref.y), u = plane_psnr(full.u, ref.u),
               v = plane_psnr(full.v, ref.v);
  const double mu = plane_psnr(main_only.u, ref.u), mv = plane_psnr(main_only.v, ref.v);
  std::printf(
      "AMF AVC444 1280x720 at 10 Mbit/s: Y %.2f dB, U %.2f dB, V %.2f dB; main alone U %.2f dB, "
      "V %.2f dB\n",
      y, u, v, mu, mv);
  EXPECT_GE(y, 40.0);
  EXPECT_GE(u, 35.0);
  EXPECT_GE(v, 35.0);
  // The absolute floors alone would not show that aux contributes; a gain of 10 dB over main alone
  // does.
  EXPECT_GE(u, mu + 10.0);
  EXPECT_GE(v, mv + 10.0);
}

}  // namespace
}  // namespace zv::codec
