// The Intel AVC444 pair on the emulated runtime: both packing forms, the spare aux texture, aux
// failures, and the two streams rebuilt into the full-colour picture.
#include <gtest/gtest.h>

#include "avc444_rebuild.hpp"
#include "vpl_rig.hpp"
#include "zv/codec/vpl/avc444.hpp"

namespace zv::codec {
namespace {

using vplemu::Delivered;
using vplemu::intel_adapter;
using vplemu::Lines;
using VplAvc444 = vplemu::VplRig;

// Encodes pictures through a main and an aux encoder run as one pair, and checks that the two
// H.264 streams together carry colour detail that main alone loses. Slices reach a sink with an
// aux flag, are split on it into two streams, decoded at surface size and put back into 4:4:4
// planes for comparison with a reference. Other tests break aux on purpose and check that main
// carries on, or cover refused input and the choice of aux mode.
EncoderConfig pair_config(std::uint32_t w, std::uint32_t h) {
  EncoderConfig c;
  c.width = w;
  c.height = h;
  c.fps = 30;
  c.bitrate_bps = 8'000'000;
  c.ltr_slots = 1;
  return c;
}

// Splits deliveries by the aux flag and joins them in call order, so add must run in frame order:
// later pictures may refer to earlier ones.
struct Streams {
  std::string main, aux;
  void add(const Delivered& out) {
    for (const CodedSlice& s : out.slices) {
      (s.aux ? aux : main).append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
    }
  }
};

// Main's slices first, then aux's.
void expect_main_then_aux(const Delivered& out) {
  // An order of main, aux, main fails at the third slice. The final check also demands at least
  // one aux slice, so a picture whose aux half failed does not pass.
  bool seen_aux = false;
  for (const CodedSlice& s : out.slices) {
    if (s.aux) seen_aux = true;
    EXPECT_TRUE(s.aux || !seen_aux) << "main slice after aux";
  }
  EXPECT_TRUE(seen_aux);
}

// The reference comes from px alone, so the streams must show that same picture throughout. The
// ASSERTs below leave this helper only; the calling test carries on after them.
void expect_full_colour(VplAvc444Pair& pair, const Streams& streams, const testing::TempDir& dir,
                        const std::vector<std::uint8_t>& px, const char* what) {
  using namespace avc444_check;
  testing::write_file(dir / "main.h264", streams.main);
  testing::write_file(dir / "aux.h264", streams.aux);
  const std::uint32_t w = pair.width, h = pair.height;
  // Decoding uses the padded surface size, while the comparison uses the picture size; for a width
  // of 318 the rows are 320 long, and rebuild needs both numbers.
  const std::uint32_t sw = pair.surface_width, sh = pair.surface_height;
  const auto m = last_nv12(dir / "main.h264", sw, sh);
  const auto a = last_nv12(dir / "aux.h264", sw, sh);
  ASSERT_FALSE(m.empty());
  ASSERT_FALSE(a.empty());
  const Planes444 ref = reference_444(px, w, h, dir);
  ASSERT_EQ(ref.y.size(), std::size_t{w} * h);
  const Planes444 full = rebuild(m, a, w, h, sw, sh, false);
  const Planes444 main_only = rebuild(m, a, w, h, sw, sh, true);
  const double y = plane_psnr(full.y, ref.y), u = plane_psnr(full.u, ref.u),
               v = plane_psnr(full.v, ref.v);
  const double mu = plane_psnr(main_only.u, ref.u), mv = plane_psnr(main_only.v, ref.v);
  std::printf(
      "Intel AVC444 %ux%u (%s): Y %.2f dB, U %.2f dB, V %.2f dB; main alone U %.2f dB, "
      "V %.2f dB\n",
      w, h, what, y, u, v, mu, mv);
  EXPECT_GE(y, 40.0);
  EXPECT_GE(u, 35.0);
  EXPECT_GE(v, 35.0);
  // Chroma must pass both the fixed floor and a gain over main alone: with main at 22 dB the floor
  // of 35 decides, with main at 28 dB the pair needs 38.
  EXPECT_GE(u, mu + 10.0);
  EXPECT_GE(v, mv + 10.0);
}

TEST_F(VplAvc444, BothPackingFormsRebuildTheFullColourPicture) {
  ZV_VPL_REQUIRE_FFMPEG();
  constexpr std::uint32_t kW = 318, kH = 180;  // SW 320
  const auto px = avc444_check::detail_picture(kW, kH);
  for (const char* compute : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(compute ? "ComputeAndCopy" : "PixelToPools");
    script("");
    // Set before creation, since the packing form is already fixed in the pair that vpl_avc444_new
    // returns.
    compute ? ::setenv("ZV_VPL_COMPUTE_CSC", compute, 1) : ::unsetenv("ZV_VPL_COMPUTE_CSC");
    Lines lines;
    auto made = vpl_avc444_new(pair_config(kW, kH), intel_adapter(), device_);
    ASSERT_TRUE(made) << made.error().message();
    VplAvc444Pair& pair = **made;
    EXPECT_EQ(pair.surface_width, 320u);
    EXPECT_EQ(pair.packing.pixel, compute == nullptr);
    if (compute == nullptr) {
      EXPECT_EQ(fmt_avc444_packing(pair.packing), "упаковка на CPU прямо в пулы");
      EXPECT_EQ(lines
                    .matching("AVC444 (vpl): упаковка — на CPU прямо в кадры "
                              "пулов main и aux")
                    .size(),
                1u);
      EXPECT_EQ(pair.pixel_targets->main_views.size(), pair.main->pool->textures.size());
    } else {
      EXPECT_TRUE(pair.packing.reason.starts_with("main не на пуле render target"))
          << pair.packing.reason;
      EXPECT_EQ(pair.main->pool->mem_type, kVplMemDecoderTarget);
      EXPECT_EQ(lines
                    .matching("AVC444 (vpl): упаковка — на CPU и копии в пулы (main не "
                              "на пуле render target")
                    .size(),
                1u);
    }
    const TextureRef tex = create_bgra_texture(*device_, kW, kH, px).value();
    testing::TempDir dir;
    Streams streams;
    for (std::uint32_t f = 0; f < 8; ++f) {
      Delivered out;
      auto s = vpl_avc444_encode_texture(pair, tex, f, 0, out.sink());
      ASSERT_TRUE(s) << s.error().message();
      expect_main_then_aux(out);
      EXPECT_EQ(s->slices, out.slices.size());
      EXPECT_EQ(s->idr, f == 0);
      streams.add(out);
    }
    Delivered again;
    // The number 8 continues after frames 0 to 7. The outer result reports errors, the inner bool
    // whether a stored picture was there to encode again.
    auto re = vpl_avc444_encode_again(pair, 8, 0, 0, again.sink());
    ASSERT_TRUE(re);
    ASSERT_TRUE(*re);
    expect_main_then_aux(again);
    streams.add(again);
    EXPECT_EQ(pair.aux_failures, 0u);
    EXPECT_TRUE(pair.aux_lag);
    expect_full_colour(pair, streams, dir, px, compute ? "compute" : "pixel");
  }
}

TEST_F(VplAvc444, SpareAuxAndALostAuxSession) {
  auto made = vpl_avc444_new(pair_config(320, 180), intel_adapter(), device_);
  ASSERT_TRUE(made) << made.error().message();
  VplAvc444Pair& pair = **made;
  ASSERT_TRUE(pair.packing.pixel);
  const TextureRef tex = desktop(320, 180, 0);
  Delivered out;
  ASSERT_TRUE(vpl_avc444_encode_texture(pair, tex, 0, 0, out.sink()));
  Lines lines;
  // Every aux surface held by the runtime: the aux picture goes to the spare texture, main is
  // unaffected, and the aux failure forces an aux IDR.
  for (auto& s : pair.aux->surfaces) s->Data.Locked = 1;
  for (std::uint32_t f = 1; f < 3; ++f) {
    Delivered o;
    auto s = vpl_avc444_encode_texture(pair, tex, f, 0, o.sink());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(pair.aux_in_spare);
    EXPECT_FALSE(o.slices.empty());
    for (const CodedSlice& c : o.slices) EXPECT_FALSE(c.aux);
    EXPECT_TRUE(pair.aux->force_idr);
    EXPECT_FALSE(pair.aux_lost);
  }
  EXPECT_EQ(pair.aux_failures, 2u);
  // Surfaces are released first, so that the next failure comes from the closed session and not
  // from a lack of surfaces.
  for (auto& s : pair.aux->surfaces) s->Data.Locked = 0;
  // The third failure in a row is a lost session: logged although 3 is no power of two.
  pair.aux->session.api->MFXVideoENCODE_Close(pair.aux->session.session);
  Delivered o;
  ASSERT_TRUE(vpl_avc444_encode_texture(pair, tex, 3, 0, o.sink()));
  EXPECT_EQ(pair.aux_failures, 3u);
  EXPECT_TRUE(pair.aux_lost);
  const auto warned = lines.matching("AVC444 (vpl): aux не закодирован — следующий aux IDR");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_NE(warned[2].find("lost=true"), std::string::npos) << warned[2];
  EXPECT_NE(warned[1].find("failures=2"), std::string::npos) << warned[1];
  // Cleared by hand so that the encoder is not taken for open after its session was closed
  // directly through the API.
  pair.aux->initialised = false;  // closed above
}

TEST_F(VplAvc444, CreationChecksAndAuxModes) {
  auto zero = vpl_avc444_new(pair_config(0, 180), intel_adapter(), device_);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text, "AVC444: вырожденный размер (0, 180)");
  auto no_device = vpl_avc444_new(pair_config(320, 180), intel_adapter(), nullptr);
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().kind, VplError::Kind::Gpu);
  EXPECT_EQ(no_device.error().csc.gpu.kind, GpuError::Kind::NullHandle);

  // Mode 3 overrides the last argument: that argument alone picks between 0 and 1, but an IDR
  // gives 3 even when it is 1. A third argument of 0 or a long-term use flag gives 3 as well.
  EXPECT_EQ(vpl_avc444_aux_mode(0, false, 5, 0), 0);
  EXPECT_EQ(vpl_avc444_aux_mode(0, false, 5, 1), 1);
  EXPECT_EQ(vpl_avc444_aux_mode(0, true, 5, 1), 3);                  // IDR
  EXPECT_EQ(vpl_avc444_aux_mode(0, false, 0, 0), 3);                 // main's first frame
  EXPECT_EQ(vpl_avc444_aux_mode(vpl_use_flags(0), false, 5, 0), 3);  // long-term use

  auto made = vpl_avc444_new(pair_config(320, 180), intel_adapter(), device_);
  ASSERT_TRUE(made);
  Delivered out;
  // Nothing has been encoded yet: that is a success holding false, not an error.
  auto none = vpl_avc444_encode_again(**made, 0, 0, 0, out.sink());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The texture has the right size, so the refusal can only be due to its device.
  auto other = FrameDevice::create();
  auto foreign = vpl_avc444_encode_texture(**made, create_bgra_texture(*other, 320, 180).value(), 0,
                                           0, out.sink());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().csc.gpu.kind, GpuError::Kind::ForeignDevice);
  auto zero_rate = vpl_avc444_set_bitrate(**made, 0, 0);
  ASSERT_FALSE(zero_rate);
  EXPECT_EQ(zero_rate.error().text, "битрейт 0");
}

}  // namespace
}  // namespace zv::codec
