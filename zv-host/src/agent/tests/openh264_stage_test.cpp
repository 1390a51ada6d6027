#include "agent/openh264_stage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>

#include "stage_support.hpp"
#include "zv/codec/bitstream.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::agent {
namespace {

using codec::ChromaMode;
using codec::VideoCodec;
using testing::CapturePool;
using testing::LogLines;

StageParams params(std::uint32_t w, std::uint32_t h, std::uint8_t slices = 4,
                   std::uint32_t bps = 8'000'000, std::uint32_t fps = 30) {
  StageParams p;
  p.width = w;
  p.height = h;
  p.slices = slices;
  p.bitrate_bps = bps;
  p.fps = fps;
  return p;
}

std::unique_ptr<OpenH264Stage> make(CapturePool& cap, const StageParams& p,
                                    std::uint32_t queue_ms = 15,
                                    OpenH264StageOptions options = {}) {
  auto s = create_openh264_stage(cap.devices(), p, queue_ms, options);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// A clock of the test's own for the encoder's output queue: the queue rule then acts on the
// test's timeline, not on how fast this machine encodes.
std::atomic<std::uint64_t> g_rate_clock_ns{1'000'000'000};
std::uint64_t rate_clock_ns() {
  return g_rate_clock_ns.load();
}

// The NAL unit types of an Annex-B run, in order.
std::vector<int> nal_types(const SliceList& list) {
  std::vector<int> types;
  for (const auto& s : list.slices()) {
    for (const auto& n : codec::split_nal_units(s.data.span(), VideoCodec::H264))
      types.push_back(n.nal_type);
  }
  return types;
}

TEST(OpenH264StageCreate, AlwaysH264Yuv420WithoutLtrAndWithItsLogLine) {
  ZV_REQUIRE_OPENH264();
  struct Case {
    const char* what;
    VideoCodec codec;
    ChromaMode chroma;
    std::uint8_t ltr;
    std::uint8_t slices;
    unsigned processors;
    std::uint32_t queue_ms;
    unsigned want_threads;
    std::uint32_t want_queue_ms;
    bool want_forced;
  } cases[] = {
      // at 50 frames a second the queue limit is at least the 20 ms of one frame interval
      {"HEVC 4:4:4 with LTR asked", VideoCodec::Hevc, ChromaMode::Yuv444, 2, 4, 16, 15, 4, 20,
       true},
      {"no slices: one thread", VideoCodec::H264, ChromaMode::Yuv420, 0, 0, 16, 40, 1, 40, false},
      {"fewer processors than slices", VideoCodec::H264, ChromaMode::Yuv420, 0, 8, 2, 15, 2, 20,
       false},
      {"budget 0: the encoder's default, at least a frame interval", VideoCodec::H264,
       ChromaMode::Yuv444, 0, 4, 16, 0, 4, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturePool cap;
    LogLines log("zv_host=trace");
    StageParams p = params(1921, 1081, c.slices, 6'000'000, 50);
    p.codec = c.codec;
    p.requested_chroma = c.chroma;
    p.ltr_slots = c.ltr;
    p.intra_refresh = codec::Period::from_ms(5000);
    auto s = make(cap, p, c.queue_ms, {.processors = c.processors});
    ASSERT_TRUE(s);
    const codec::EncoderConfig& e = s->encoder().config();
    EXPECT_EQ(e.codec, VideoCodec::H264);
    EXPECT_EQ(e.chroma, ChromaMode::Yuv420);
    EXPECT_EQ(e.ltr_slots, 0);
    EXPECT_FALSE(s->params().intra_refresh);
    EXPECT_EQ(s->stream_format(), (StreamFormat{VideoCodec::H264, ChromaMode::Yuv420}));
    EXPECT_EQ(s->yuv420_forced(), c.want_forced);
    EXPECT_EQ(s->encoder().threads(), c.want_threads);
    // Odd sizes lose their last column and row.
    EXPECT_EQ(s->resolution(), (EncoderStage::Size{1920, 1080}));
    const auto lines = log.with("программный энкодер OpenH264 поднят (H.264 4:2:0, без LTR)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" INFO zv_host::agent::openh264_stage: "), std::string::npos);
    EXPECT_NE(lines[0].find(fmt::format("width=1920 height=1080 fps=50 slices={} threads={} "
                                        "bitrate_bps=6000000 queue_cap_ms={}",
                                        c.slices, c.want_threads, c.want_queue_ms)),
              std::string::npos)
        << lines[0];
  }
}

TEST(OpenH264StageCreate, LibraryProblemsAndRefusals) {
  const codec_sys::OpenH264Result missing = std::unexpected(
      codec_sys::OpenH264LoadError::not_found("/opt/zv", "libopenh264.so", "https://example"));
  const codec_sys::OpenH264Result broken =
      std::unexpected(codec_sys::OpenH264LoadError::missing_export("WelsCreateSVCEncoder"));
  struct Case {
    const char* what;
    const codec_sys::OpenH264Result* api;
    std::uint32_t width;
    StageError::Kind kind;
    bool permanent;
    proto::Severity severity;
  } cases[] = {
      // Nothing on this machine will make the library appear: the order may go on.
      {"library absent", &missing, 640, StageError::Kind::NoEncoder, true, {}},
      {"library without its export", &broken, 640, StageError::Kind::Encoder, false,
       proto::Severity::SessionFatal},
      {"picture too small", nullptr, 1, StageError::Kind::Encoder, false,
       proto::Severity::SessionFatal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.api == nullptr && !codec_sys::openh264_api()) continue;
    CapturePool cap;
    LogLines log;
    auto s = create_openh264_stage(cap.devices(), params(c.width, 360), 15, {.api = c.api});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind);
    if (c.kind == StageError::Kind::NoEncoder) {
      EXPECT_EQ(s.error().permanent, c.permanent);
    }
    if (c.kind == StageError::Kind::Encoder) {
      EXPECT_EQ(s.error().severity, c.severity);
    }
    EXPECT_TRUE(s.error().message().starts_with("энкодер: ")) << s.error().message();
    EXPECT_TRUE(log.with("поднят").empty());
    // The stage let go of the device and the pool.
    EXPECT_EQ(cap.device.use_count(), 1);
    EXPECT_EQ(cap.pool.use_count(), 1);
  }
  EXPECT_EQ(create_openh264_stage({}, params(640, 360), 15, {.api = &missing}).error().message(),
            "энкодер: OpenH264 недоступен: " + missing.error().message());
}

// The operations the software stage answers without an encoder behind them: what each returns,
// and that none logs anything.
TEST(OpenH264StageOperations, ConstantAnswersAndSessionControls) {
  ZV_REQUIRE_OPENH264();
  CapturePool cap;
  StageParams p = params(640, 360);
  p.requested_chroma = ChromaMode::Yuv444;
  auto s = make(cap, p);
  ASSERT_TRUE(s);
  LogLines log("trace");
  EncoderStage& st = *s;

  EXPECT_EQ(st.backend_name(), "openh264");
  EXPECT_EQ(st.slices(), 4);
  EXPECT_TRUE(st.holds_bitrate());
  EXPECT_FALSE(st.take_params_changed());
  EXPECT_EQ(st.fallback_reason(), std::nullopt);
  EXPECT_EQ(st.bitrate_floor(), std::nullopt);
  EXPECT_EQ(st.rate_generation(), RateGeneration{});
  EXPECT_EQ(st.refine_resets(), 0u);
  EXPECT_EQ(st.aux_lag(), std::nullopt);
  EXPECT_FALSE(st.avc444_configured());
  EXPECT_FALSE(st.is_nvenc());
  EXPECT_FALSE(st.is_pair());
  EXPECT_FALSE(st.hevc_configured());
  EXPECT_TRUE(st.yuv420_forced());  // 4:4:4 was asked for

  // No long-term references: every entry point answers none and changes nothing.
  st.set_rtt(std::chrono::milliseconds(40));
  st.note_rtt_time(123);
  st.reset_ltr(true);
  EXPECT_EQ(st.ltr_supported(), 0);
  EXPECT_EQ(st.ltr_on_ack(0, 5), std::nullopt);
  st.ltr_invalidate(0, 5);
  EXPECT_EQ(verdict_byte(st.ltr_request_recovery(10, 8, 1)), kNoVerdict);
  EXPECT_EQ(verdict_byte(st.ltr_feedback(std::chrono::milliseconds(300))), kNoVerdict);
  EXPECT_EQ(verdict_byte(st.ltr_on_resume()), kNoVerdict);
  EXPECT_EQ(verdict_byte(st.ltr_on_loss(10)), kNoVerdict);
  EXPECT_FALSE(st.recovery_pending());
  EXPECT_EQ(st.ltr_stats(), LtrStats{});
  EXPECT_EQ(st.frame_ltr_record(), LtrEncodeResult{});

  // Session codec and chroma: success without a rebuild, except AVC444 on.
  struct Case {
    const char* what;
    std::function<std::expected<ConfigChange, StageError>()> call;
    std::optional<std::string> error;  // the refusal's text
  } cases[] = {
      {"yuv420", [&] { return st.set_session_yuv420(); }, std::nullopt},
      {"avc444 off", [&] { return st.set_session_avc444(false); }, std::nullopt},
      {"codec hevc", [&] { return st.set_session_codec(VideoCodec::Hevc); }, std::nullopt},
      {"codec h264", [&] { return st.set_session_codec(VideoCodec::H264); }, std::nullopt},
      {"avc444 on", [&] { return st.set_session_avc444(true); },
       "бэкенд энкодера недоступен: AVC444 не поддержан бэкендом openh264"},
  };
  const codec::OpenH264Encoder* before = &s->encoder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.call();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, StageError::Kind::Unavailable);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->recreated);
    }
  }
  auto paused = st.set_aux_paused(true);
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->changed);
  EXPECT_EQ(&s->encoder(), before);
  EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST(OpenH264StageEncode, FramesFromPoolTokens) {
  ZV_REQUIRE_OPENH264();
  CapturePool cap;
  auto s = make(cap, params(640, 360, 4, 20'000'000));
  ASSERT_TRUE(s);
  EncoderStage& st = *s;

  // The first frame is an IDR with the parameter sets in front of its first slice.
  SliceList out;
  auto r = st.encode(cap.desktop(640, 360, 0), 100, false, out);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(r->idr, 1);
  EXPECT_EQ(r->slices, 4);
  EXPECT_EQ(r->bytes, out.report().bytes);
  EXPECT_EQ(r->completed_ns, *out.report().produced_ns);
  EXPECT_LE(r->submit_ns, r->encode_start_ns);
  EXPECT_LE(r->encode_start_ns, r->completed_ns);
  for (const auto& sl : out.slices()) EXPECT_EQ(sl.frame_id, 100u);
  EXPECT_EQ(nal_types(out).front(), 7);  // SPS
  EXPECT_FALSE(st.skip_declared());
  EXPECT_GT(st.stage_timings().csc_us + st.stage_timings().encode_us, 0u);
  EXPECT_EQ(st.stage_timings().device_wait_us, 0u);

  // Then P frames, until a key frame is asked for, by request or per frame.
  struct Step {
    const char* what;
    std::function<void()> before;
    bool force;
    int want_idr;
  } steps[] = {
      {"next frame", [] {}, false, 0},
      {"request_idr", [&] { st.request_idr(); }, false, 1},
      {"after the IDR", [] {}, false, 0},
      {"force_idr", [] {}, true, 1},
      {"request_aux_idr acts as request_idr", [&] { st.request_aux_idr(); }, false, 1},
  };
  std::uint32_t id = 101;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    SliceList o;
    auto e = st.encode(cap.desktop(640, 360, id), id, step.force, o);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->idr, step.want_idr);
    EXPECT_EQ(e->slices, 4);
    EXPECT_EQ(nal_types(o).front() == 7, step.want_idr == 1);
    ++id;
  }

  auto ps = st.parameter_sets();
  ASSERT_TRUE(ps);
  std::vector<int> ps_types;
  for (const auto& n : codec::split_nal_units(ps->span(), VideoCodec::H264))
    ps_types.push_back(n.nal_type);
  EXPECT_EQ(ps_types, (std::vector<int>{7, 8}));

  st.count_backpressure_skip();
  st.count_backpressure_skip();
  EXPECT_EQ(st.backpressure_skips(), 2u);
}

TEST(OpenH264StageEncode, FramesTheCaptureConvertedAreEncodedFromThatPicture) {
  // Two stages on the same frames, one where the capture thread converts each frame as it
  // stores it (a session streams) and one where it does not: the same bytes come out, and the
  // first took every picture from the capture side.
  ZV_REQUIRE_OPENH264();
  auto bytes_of = [](bool following, std::uint64_t& taken) {
    CapturePool cap;
    auto s = make(cap, params(640, 360, 1, 20'000'000));
    if (!s) return std::vector<std::uint8_t>{};
    cap.pool->set_following(following);
    std::vector<std::uint8_t> all;
    for (std::uint32_t n = 0; n < 4; ++n) {
      SliceList out;
      auto r = s->encode(cap.desktop(640, 360, n), 10 + n, false, out);
      EXPECT_TRUE(r) << r.error().message();
      for (const auto& sl : out.slices())
        all.insert(all.end(), sl.data.span().begin(), sl.data.span().end());
    }
    taken = s->encoder().follower()->counters().taken;
    s.reset();
    EXPECT_EQ(cap.pool->follower(), nullptr) << "the stage leaves the pool";
    return all;
  };
  std::uint64_t taken_on = 0, taken_off = 0;
  const auto followed = bytes_of(true, taken_on);
  const auto converted = bytes_of(false, taken_off);
  ASSERT_FALSE(followed.empty());
  EXPECT_EQ(followed, converted);
  EXPECT_EQ(taken_on, 4u);
  EXPECT_EQ(taken_off, 0u);
}

TEST(OpenH264StageEncode, StaleAndUnusableFrames) {
  ZV_REQUIRE_OPENH264();
  CapturePool cap;
  auto s = make(cap, params(640, 360, 1, 20'000'000));
  ASSERT_TRUE(s);
  EncoderStage& st = *s;

  // Before any frame there is nothing to repeat: a declared skip.
  SliceList none;
  auto first_repeat = st.encode_again(1, none);
  ASSERT_TRUE(first_repeat);
  EXPECT_EQ(first_repeat->idr, EncodeResult::kNothingEncoded);
  EXPECT_TRUE(first_repeat->nothing_encoded());
  EXPECT_TRUE(st.skip_declared());
  auto first_mode = st.encode_again_mode(1, 0, none);
  ASSERT_TRUE(first_mode);
  EXPECT_EQ(first_mode->idr, EncodeResult::kNothingEncodedMode);
  EXPECT_TRUE(none.empty());

  const capture::FrameEvent early = cap.desktop(640, 360, 0);
  const capture::FrameEvent held = cap.desktop(640, 360, 1);
  for (int i = 0; i < 2; ++i) cap.desktop(640, 360, 2);  // `early`'s slot is reused
  SliceList out;
  auto stale = st.encode(early, 7, false, out);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, StageError::Kind::StaleSlot);
  EXPECT_EQ(stale.error().message(),
            fmt::format("слот пула переиспользован: слот пула для кадра {} уже переиспользован",
                        early.sequence));

  capture::FrameEvent system = held;
  system.backing = capture::TextureBacking::system(SharedBytes(std::vector<std::uint8_t>(16)));
  auto bad = st.encode(system, 7, false, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StageError::Kind::BadFrame);
  EXPECT_EQ(
      bad.error().message(),
      fmt::format("кадр не пригоден: кадр {} пришёл не токеном слота пула: System", held.sequence));

  // A frame whose pixels the encoder cannot read costs only the frame.
  capture::FrameEvent r10 = held;
  r10.format = capture::PixelFormat::R10G10B10A2;
  auto fmt_err = st.encode(r10, 7, false, out);
  ASSERT_FALSE(fmt_err);
  EXPECT_EQ(fmt_err.error().kind, StageError::Kind::Encoder);
  EXPECT_EQ(fmt_err.error().severity, proto::Severity::Recoverable);
  EXPECT_TRUE(out.empty());

  // A good frame, then its repeats: the held picture encoded again with a new number.
  ASSERT_TRUE(st.encode(held, 7, false, out));
  SliceList again;
  auto rep = st.encode_again(8, again);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->idr, 0);
  EXPECT_FALSE(again.empty());
  EXPECT_EQ(again.slices().front().frame_id, 8u);
  EXPECT_FALSE(st.skip_declared());
  EXPECT_GT(s->last_repeat_ns(), 0u);
  SliceList mode;
  auto rm = st.encode_again_mode(9, 2, mode);
  ASSERT_TRUE(rm);
  EXPECT_FALSE(mode.empty());
  EXPECT_EQ(rm->idr, 0);
}

TEST(OpenH264StageEncode, SkipsTheEncoderDeclares) {
  ZV_REQUIRE_OPENH264();
  CapturePool cap;
  // 1 kbit/s: after the first IDR the output queue stays far above its 15 ms.
  auto s = make(cap, params(640, 360, 1, 20'000'000));
  ASSERT_TRUE(s);
  SliceList out;
  ASSERT_TRUE(s->encode(cap.desktop(640, 360, 0), 1, false, out));
  ASSERT_TRUE(s->set_bitrate(1000));
  SliceList skipped;
  auto r = s->encode(cap.desktop(640, 360, 1), 2, false, skipped);
  ASSERT_TRUE(r);
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(r->slices, 0);
  EXPECT_FALSE(r->nothing_encoded());  // a fresh encode has no outcome code
  EXPECT_TRUE(s->skip_declared());
  auto rep = s->encode_again(3, skipped);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->idr, EncodeResult::kNothingEncoded);
  EXPECT_TRUE(s->skip_declared());
  // A key frame is encoded over the limit.
  s->request_idr();
  auto key = s->encode(cap.desktop(640, 360, 2), 4, false, skipped);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->idr, 1);
  EXPECT_FALSE(s->skip_declared());
}

TEST(OpenH264StageRate, LibraryBitrateFollowsTheFrameRateRule) {
  ZV_REQUIRE_OPENH264();
  CapturePool cap;
  auto s = make(cap, params(640, 360, 1, 8'000'000, 120));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->encoder().library_bitrate(), 4'000'000);
  struct Step {
    std::optional<std::uint32_t> fps;
    std::uint32_t bps;
    int want;
    std::optional<std::string> refusal;
  } steps[] = {
      {std::nullopt, 8'000'000, 4'000'000, std::nullopt},
      {60, 8'000'000, 8'000'000, std::nullopt},
      {240, 100'000'000, 25'000'000, std::nullopt},
      // 0 bit/s is handed on as 1. The library takes that as its target but refuses anything
      // below one bit per frame; the refusal names the call and its code.
      {30, 0, 1, "энкодер: OpenH264 SetOption(BITRATE) вернул 1"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.bps);
    if (st.fps) {
      ASSERT_TRUE(s->set_fps(*st.fps));
    }
    auto set = s->set_bitrate(st.bps);
    if (st.refusal) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().kind, StageError::Kind::Encoder);
      EXPECT_EQ(set.error().message(), *st.refusal);
    } else {
      ASSERT_TRUE(set) << set.error().message();
    }
    EXPECT_EQ(s->params().bitrate_bps, st.bps);  // stored either way
    EXPECT_EQ(s->encoder().config().bitrate_bps, st.bps);
    EXPECT_EQ(s->encoder().library_bitrate(), st.want);
  }
}

TEST(OpenH264StageRate, FrameRateAndSizeChangesRecreateTheEncoder) {
  ZV_REQUIRE_OPENH264();
  CapturePool cap;
  auto s = make(cap, params(640, 360, 2, 4'000'000, 30));
  ASSERT_TRUE(s);
  LogLines log;
  SliceList out;
  ASSERT_TRUE(s->encode(cap.desktop(640, 360, 0), 1, false, out));
  s->count_backpressure_skip();

  struct Step {
    const char* what;
    std::function<StageResult()> call;
    bool recreated;
    std::uint32_t fps;
    EncoderStage::Size size;
  } steps[] = {
      {"same frame rate", [&] { return s->set_fps(30); }, false, 30, {640, 360}},
      {"same size", [&] { return s->set_resolution(640, 360); }, false, 30, {640, 360}},
      {"new frame rate", [&] { return s->set_fps(45); }, true, 45, {640, 360}},
      {"frame rate 0 is stored as 1", [&] { return s->set_fps(0); }, true, 1, {640, 360}},
      {"new size", [&] { return s->set_resolution(800, 450); }, true, 1, {800, 450}},
      {"odd size", [&] { return s->set_resolution(801, 451); }, true, 1, {800, 450}},
      {"the odd size again", [&] { return s->set_resolution(801, 451); }, false, 1, {800, 450}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    const codec::OpenH264Encoder* before = &s->encoder();
    const std::size_t lines = log.lines.size();
    ASSERT_TRUE(st.call());
    EXPECT_EQ(&s->encoder() != before, st.recreated);
    EXPECT_EQ(log.lines.size() - lines, st.recreated ? 1u : 0u);
    EXPECT_EQ(s->encoder().config().fps, st.fps);
    EXPECT_EQ(s->resolution(), st.size);
    // What a recreation keeps: the bitrate, the skip count; what it loses: the held picture.
    EXPECT_EQ(s->encoder().config().bitrate_bps, 4'000'000u);
    EXPECT_EQ(s->backpressure_skips(), 1u);
    if (st.recreated) {
      EXPECT_FALSE(s->encoder().has_input());
    }
  }
  EXPECT_EQ(log.with("OpenH264: энкодер пересоздан").size(), 4u);
  // The next frame comes from the new encoder: an IDR of the new size.
  ASSERT_TRUE(s->set_fps(30));
  SliceList next;
  auto key = s->encode(cap.desktop(800, 450, 1), 2, false, next);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->idr, 1);

  // A size the encoder refuses keeps the old encoder running; the size stays stored, so the
  // same call again is a no-op.
  const codec::OpenH264Encoder* before = &s->encoder();
  auto refused = s->set_resolution(1, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StageError::Kind::Encoder);
  EXPECT_EQ(&s->encoder(), before);
  EXPECT_EQ(s->resolution(), (EncoderStage::Size{800, 450}));
  EXPECT_EQ(log.with("OpenH264: новый энкодер не создан — работает прежний").size(), 1u);
  EXPECT_TRUE(s->set_resolution(1, 1));
}

// A new size: the next frame is an IDR of that size, and the stream across the change decodes.
TEST(OpenH264StageRate, ResolutionChangeDecodesAcrossTheNewSize) {
  ZV_REQUIRE_OPENH264();
  ZV_REQUIRE_FFMPEG();
  CapturePool cap;
  // A second between frames: the output queue is empty at every frame, so none is skipped.
  auto s = make(cap, params(640, 360, 2, 10'000'000, 30), 15,
                OpenH264StageOptions{.queue_clock_ns = &rate_clock_ns});
  ASSERT_TRUE(s);
  std::string stream;
  std::uint32_t id = 0;
  for (int i = 0; i < 5; ++i, ++id) {
    g_rate_clock_ns += 1'000'000'000;
    SliceList out;
    ASSERT_TRUE(s->encode(cap.desktop(640, 360, id), id, false, out));
    testing::append_slices(stream, out);
  }
  ASSERT_TRUE(s->set_resolution(800, 600));
  for (int i = 0; i < 5; ++i, ++id) {
    g_rate_clock_ns += 1'000'000'000;
    SliceList out;
    auto r = s->encode(cap.desktop(800, 600, id), id, false, out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->idr, i == 0 ? 1 : 0);
    if (i == 0) {
      const auto sps =
          codec::split_nal_units(out.slices().front().data.span(), VideoCodec::H264).front();
      ASSERT_EQ(sps.nal_type, 7);
    }
    testing::append_slices(stream, out);
  }
  zv::testing::TempDir dir;
  const auto file = dir.path() / "change.h264";
  zv::testing::write_file(file, stream);
  const auto probe = testing::run(
      "ffprobe -v error -select_streams v:0 -show_entries frame=width,height,key_frame "
      "-of csv=p=0 " +
      file.string());
  ASSERT_EQ(probe.status, 0) << probe.text;
  std::vector<std::string> frames;
  std::istringstream in(probe.text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) frames.push_back(line);
  ASSERT_EQ(frames.size(), 10u) << probe.text;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool key = i == 0 || i == 5;
    EXPECT_EQ(frames[i], fmt::format("{},{},{}", key ? 1 : 0, i < 5 ? 640 : 800, i < 5 ? 360 : 600))
        << i;
  }
  const auto decode = testing::run("ffmpeg -v error -i " + file.string() + " -f null -");
  EXPECT_EQ(decode.status, 0) << decode.text;
  EXPECT_TRUE(decode.text.empty()) << decode.text;
}

}  // namespace
}  // namespace zv::host::agent

namespace zv::host::agent {
namespace {

// The output over 2 s of frames at two bitrates. The encoder holds its rate through its output
// queue, which drains at the target as time passes. The time here is the test's own timeline:
// frames come every 5 ms, four times faster than the target allows at the pictures' size, so the
// queue, not the content, limits the output (each window has declared skips), and the result
// does not depend on how fast the machine encodes.
// Eight BGRA desktop pictures with grain over every channel, so that the encoder's output
// follows its bitrate instead of staying small.
std::vector<std::vector<std::uint8_t>> grainy_pictures(std::uint32_t w, std::uint32_t h,
                                                       std::uint32_t seed) {
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::uint32_t n = 0; n < 8; ++n) {
    auto p = zv::testing::desktop_picture(w, h, n * 13);
    for (std::size_t i = 0; i < p.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      if (i % 4 != 3)
        p[i] = static_cast<std::uint8_t>(std::clamp<int>(p[i] + (seed >> 26) - 32, 0, 255));
    }
    pictures.push_back(std::move(p));
  }
  return pictures;
}

// A captured frame holding `pic` (BGRA, w × h).
auto captured(CapturePool& cap, const std::vector<std::uint8_t>& pic, std::uint32_t w,
              std::uint32_t h) {
  return cap.capture(
      w, h, [&](std::uint8_t* p, std::size_t pitch, std::uint32_t, std::uint32_t rows) {
        for (std::uint32_t y = 0; y < rows; ++y)
          std::memcpy(p + y * pitch, pic.data() + std::size_t{y} * w * 4, std::size_t{w} * 4);
      });
}

TEST(OpenH264StageRate, AFrameOnBudgetDoesNotMakeTheNextOneSkipWhenItsEncodeRanLate) {
  // 30 frames a second at 6 Mbit/s: a frame on budget holds 33 ms of the bitrate in the
  // output-queue model. When an encode runs late, the next capture comes sooner after its
  // output (here 12 ms, then 55 ms: still 30 a second); the 15 ms budget of the pacer must
  // not then skip every other frame, only frames beyond one frame interval of backlog.
  ZV_REQUIRE_OPENH264();
  constexpr std::uint32_t w = 320, h = 180;
  const auto pictures = grainy_pictures(w, h, 7);
  CapturePool cap;
  auto s = make(cap, params(w, h, 1, 6'000'000, 30), 15,
                OpenH264StageOptions{.queue_clock_ns = &rate_clock_ns});
  ASSERT_TRUE(s);
  std::uint64_t encoded = 0, skipped = 0, bytes = 0;
  const std::uint64_t start = g_rate_clock_ns.load();
  for (std::uint32_t id = 0; id < 90; ++id) {
    g_rate_clock_ns += id % 2 == 0 ? 12'000'000 : 54'666'667;
    auto frame = captured(cap, pictures[id % pictures.size()], w, h);
    SliceList out;
    auto r = s->encode(frame, id, false, out);
    ASSERT_TRUE(r) << r.error().message();
    if (id < 30) continue;  // the first IDR and the rate control settling
    bytes += r->bytes;
    (s->skip_declared() ? skipped : encoded) += 1;
  }
  const double seconds = static_cast<double>(g_rate_clock_ns.load() - start) / 1e9 * 60 / 90;
  const double rate = static_cast<double>(bytes) * 8 / seconds;
  EXPECT_LE(skipped, 3u) << encoded << " encoded, at " << rate << " bit/s";
  EXPECT_LT(rate, 6'000'000 * 1.3) << "the rate control kept the target";
}

TEST(OpenH264StageRate, OutputFollowsTheBitrateFromTheNextFrame) {
  ZV_REQUIRE_OPENH264();
  constexpr std::uint32_t w = 320, h = 180;
  constexpr std::uint64_t kFrameStepNs = 5'000'000;
  const auto pictures = grainy_pictures(w, h, 1);
  CapturePool cap;
  auto s = make(cap, params(w, h, 1, 2'000'000, 30), 100,
                OpenH264StageOptions{.queue_clock_ns = &rate_clock_ns});
  ASSERT_TRUE(s);
  std::uint32_t id = 0;
  struct Window {
    std::uint64_t bytes = 0, encoded = 0, skipped = 0;
    double seconds = 0;
  };
  auto run_for = [&](std::chrono::milliseconds length) {
    Window win;
    const std::uint64_t start = g_rate_clock_ns.load();
    const auto length_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(length).count());
    while (g_rate_clock_ns.load() - start < length_ns) {
      g_rate_clock_ns += kFrameStepNs;
      auto frame = captured(cap, pictures[id % pictures.size()], w, h);
      SliceList out;
      auto r = s->encode(frame, id++, false, out);
      EXPECT_TRUE(r) << r.error().message();
      if (!r) break;
      win.bytes += r->bytes;
      (s->skip_declared() ? win.skipped : win.encoded) += 1;
    }
    win.seconds = static_cast<double>(g_rate_clock_ns.load() - start) / 1e9;
    return win;
  };
  run_for(std::chrono::milliseconds(300));  // the first IDR and a full queue
  for (const std::uint32_t bps : {2'000'000u, 8'000'000u}) {
    SCOPED_TRACE(bps);
    ASSERT_TRUE(s->set_bitrate(bps));
    const Window win = run_for(std::chrono::seconds(2));
    const double rate = static_cast<double>(win.bytes) * 8 / win.seconds;
    EXPECT_GT(win.skipped, 0u) << "the content did not fill the target";
    EXPECT_NEAR(rate, bps, bps * 0.2)
        << win.encoded << " frames encoded, " << win.skipped << " skipped";
  }
}

}  // namespace
}  // namespace zv::host::agent
