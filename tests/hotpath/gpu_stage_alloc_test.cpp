// The hardware stage's own per-frame work allocates nothing: the NVENC/AMF stage template over a
// back end that hands out one prepared slice per frame, so that what is counted is the stage
// alone (token lookup, planning, long-term references, the result and the repeats).
#include <gtest/gtest.h>

#include "agent/nvenc_stage.hpp"
#include "zv/testing/counting_alloc.hpp"

using zv::testing::g_allocations;
using zv::testing::g_counting;

namespace zv::host::agent {
namespace {

// An encoder that marks what the stage asks and delivers one slice per frame.
struct QuietEncoder {
  codec::EncoderConfig cfg;
  // Made once with the encoder and handed to each slice, so no payload is built while allocations
  // are counted.
  SharedBytes bytes = SharedBytes(std::vector<std::uint8_t>(64, 7));
  // Starts true so that the first frame is a keyframe; encode() clears it and request_idr() sets
  // it again.
  bool pending = true;
  std::uint64_t frames = 0;
  // The mark asked for by the latest encode(), which mark_of() reports back as done.
  EncoderMark mark;
  const codec::EncoderConfig& config() const { return cfg; }
};

// A pair is never built here.
struct QuietPair {
  std::optional<QuietEncoder> main, aux;
  std::optional<std::uint64_t> aux_lag;
  std::uint32_t width = 0, height = 0, surface_width = 0, surface_height = 0, bitrate_bps = 0;
  bool aux_paused = false;
};

// The operations the stage template calls. Names declared here hide those of NvencOps, and
// whatever is not redeclared still comes from there.
struct QuietOps : NvencOps {
  using Single = QuietEncoder;
  using Pair = QuietPair;
  static std::expected<std::unique_ptr<Pair>, Error> make_pair(const codec::EncoderConfig&,
                                                               const StageDevices&, const Tuning&) {
    // Pair creation fails outright, so the pair functions below need only compile and return
    // something harmless.
    return std::unexpected(released_error());
  }
  static std::expected<void, Error> encode_pair(Pair&, const codec::EncodeRequest&,
                                                const codec::SliceSink&) {
    return {};
  }
  static std::expected<void, Error> set_pair_bitrate(Pair&, std::uint32_t) { return {}; }
  static std::expected<bool, Error> set_aux_paused(Pair&, bool) { return false; }
  static codec::EncoderConfig single_config(const StageParams& p, bool) {
    return encoder_config(p);
  }
  static std::expected<Single, Error> make_single(const codec::EncoderConfig& c,
                                                  const StageDevices&, const Tuning&) {
    return Single{.cfg = c};
  }
  // Builds the slice on the stack and calls the sink before returning, so a frame's output is
  // complete when encode() comes back.
  static std::expected<void, Error> encode(Single& e, const codec::EncodeRequest& r,
                                           const codec::SliceSink& sink) {
    codec::CodedSlice s;
    s.data = e.bytes;
    s.frame_id = r.frame.frame_id;
    // Read before pending is cleared below; the other order would lose the keyframe flag of the
    // first frame and of a requested one.
    s.keyframe = e.pending || r.force_idr;
    s.produced_ns = 1;
    e.mark = {r.ltr_mark, r.ltr_mark_slot};
    e.pending = false;
    ++e.frames;
    sink(std::move(s));
    return {};
  }
  static EncoderMark mark_of(const Single& e) { return e.mark; }
  static void request_idr(Single& e) { e.pending = true; }
  // Before the first frame a keyframe is owed whatever pending says.
  static bool owes_idr(const Single& e) { return e.pending || e.frames == 0; }
  static MonoNs submit_ns(const Single&) { return 1; }
  static MonoNs encode_start_ns(const Single&) { return 2; }
  static std::expected<void, Error> set_bitrate(Single&, std::uint32_t) { return {}; }
  static std::expected<SharedBytes, Error> parameter_sets(Single& e) { return e.bytes; }
  static void count_skip(Single&) {}
  static std::uint64_t skips(const Single&) { return 0; }
};

class QuietStage final : public GpuStage<QuietOps> {
 public:
  // The encoder is passed in ready-made, so the counted frames do not start with opening one.
  QuietStage(StageDevices d, StageParams p, HwStageOptions o)
      : GpuStage(std::move(d), p, {}, std::move(o), QuietEncoder{.cfg = encoder_config(p)}) {}
  // A repeat goes straight to the base class's pool path; the mode variant below ignores its mode
  // and does the same.
  EncodeOutcome encode_again(std::uint32_t frame_id, SliceList& out) override {
    return repeat_from_pool(frame_id, out);
  }
  EncodeOutcome encode_again_mode(std::uint32_t frame_id, std::uint8_t, SliceList& out) override {
    return encode_again(frame_id, out);
  }
  StageTimings stage_timings() const override { return {}; }
};

TEST(HotPaths, AHardwareStagesOwnFrameWorkDoesNotAllocate) {
  auto device = capture::FrameDevice::create();
  auto pool = std::make_shared<capture::TexturePool>();
  StageParams p;
  p.width = 64;
  p.height = 32;
  p.codec = codec::VideoCodec::Hevc;
  p.ltr_slots = 2;
  std::uint64_t now = 1'000'000'000;
  // The stage reads this test's own time, which the loop moves on by about 1/60 s a frame, so the
  // run does not depend on the machine's speed.
  QuietStage stage({device, pool}, p, {.clock = [&now] { return now; }});
  const capture::TextureDesc desc{64, 32, capture::PixelFormat::Bgra8};
  // Stores one texture and returns its token. The second callback fills nothing, as this back end
  // never looks at pixels.
  auto store = [&] {
    return pool
        ->store(
            desc,
            [&](std::uint32_t, const capture::TextureDesc& d) {
              return device->create_texture(d.width, d.height, d.format);
            },
            [](std::uint32_t, capture::FrameTexture&,
               bool) -> std::expected<void, capture::CaptureError> { return {}; })
        .value();
  };
  // Three textures are stored before counting begins; the frames then take them in turn by f % 3.
  std::vector<std::uint64_t> tokens;
  for (int i = 0; i < 3; ++i) tokens.push_back(store());
  SliceList out;
  // The slices' room is the encode loop's, made once.
  for (int i = 0; i < 4; ++i) out.push({});
  out.clear();
  // Everything above may allocate. Counting is switched off again before the expectations, so that
  // the test framework's own work is not included.
  g_allocations = 0;
  g_counting = true;
  // Of the 300 frames, 30 are repeats (5, 15, up to 295), and frame 150 forces a keyframe in
  // mid-run.
  for (std::uint32_t f = 1; f <= 300; ++f, now += 16'666'666) {
    capture::FrameEvent frame;
    frame.backing = capture::TextureBacking::opaque(tokens[f % 3]);
    frame.width = 64;
    frame.height = 32;
    frame.sequence = f;
    out.clear();
    auto r = f % 10 == 5 ? stage.encode_again(f, out) : stage.encode(frame, f, f == 150, out);
    if (!r) ADD_FAILURE() << f;
    // A marked reference is acknowledged within the same frame, so the recovery requests below
    // have acknowledged references to work from.
    if (const auto m = stage.frame_ltr_record(); m.marked) (void)stage.ltr_on_ack(m.marked_slot, f);
    // Comes round at frames 40, 80 and so on to 280, seven requests in all.
    if (f % 40 == 0) (void)stage.ltr_request_recovery(f, f - 1, 1);
    (void)stage.ltr_stats();
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
  // Shows that recovery frames were really produced; a count of zero allocations would mean little
  // if that path had never run.
  EXPECT_GT(stage.ltr_stats().recovery_p_frames_total, 0u);
}

}  // namespace
}  // namespace zv::host::agent
