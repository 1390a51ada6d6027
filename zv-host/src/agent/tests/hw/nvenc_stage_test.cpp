// The NVENC stage on the emulated NVENC runtime (which encodes with libx264/libx265): creation
// and its long-term-reference grant, the encode path with its bookkeeping, the bad inputs and
// scripted runtime failures, the released slot, the AVC444 pair and its aux timer, the session
// codec, and the repeats; streams are read back by ffmpeg.
#include "agent/nvenc_stage.hpp"

#include <gtest/gtest.h>

#include "hw_rig.hpp"
#include "zv/codec/bitstream.hpp"

namespace zv::host::agent {
namespace {

using namespace hwtest;
using proto::Severity;

constexpr const char* kReleased =
    "некорректная конфигурация энкодера: энкодер освобождён, а новый не создан";

struct Nvenc {
  Script rt{"ZV_NVENC_EMU_SCRIPT", "ZV_NVENC_EMU_LOG"};
  CapturePool cap;
  TestClock clock;
  std::unique_ptr<NvencStage> stage;
  std::uint32_t next_frame = 1;

  explicit Nvenc(const StageParams& p, std::string_view script = {}) {
    rt.write(script);
    auto made = create_nvenc_stage(cap.devices(), p, NvencTuning{}, clock.options());
    if (!made) {
      ADD_FAILURE() << made.error().debug();
      return;
    }
    stage.reset(static_cast<NvencStage*>(made->release()));
  }
  capture::FrameEvent frame(std::uint32_t n = 0) {
    const auto size = stage->resolution();
    return cap.desktop(size.width, size.height, n == 0 ? next_frame : n);
  }
  EncodeOutcome encode(SliceList& out, bool force = false) {
    auto f = frame();
    return stage->encode(f, next_frame++, force, out);
  }
  EncodeOutcome encode(Stream& s, bool force = false) {
    SliceList out;
    auto r = encode(out, force);
    s.add(out);
    return r;
  }
};

#define ZV_REQUIRE_NVENC()                                                  \
  if (!codec_sys::nvenc_api())                                              \
  GTEST_SKIP() << "the emulated NVENC runtime is not on the library path: " \
               << codec_sys::nvenc_api().error().message()

TEST(NvencStageCreate, LongTermSlotsAreGrantedWholeOrNotAtAll) {
  ZV_REQUIRE_NVENC();
  const int caps = NV_ENC_CAPS_NUM_MAX_LTR_FRAMES;
  struct Case {
    const char* what;
    VideoCodec codec;
    std::string script;
    std::uint8_t want;
    const char* warn;  // the fields of the warning, none when it stands
  } cases[] = {
      {"HEVC, driver offers 2", VideoCodec::Hevc, "", 2, nullptr},
      {"HEVC, driver offers 300: taken as 255", VideoCodec::Hevc,
       fmt::format("cap_HEVC {} 300\n", caps), 2, nullptr},
      {"HEVC, a 1-slot driver", VideoCodec::Hevc, fmt::format("cap_HEVC {} 1\n", caps), 0,
       "asked=2 caps=1 slots=0"},
      {"H.264 asked for slots", VideoCodec::H264, "", 0, "asked=2 caps=2 slots=0"},
      {"the capability query fails", VideoCodec::Hevc, "status nvEncGetEncodeGUIDCount 1 8\n", 0,
       "asked=2 caps=none slots=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines log("zv_host=info");
    Nvenc n(params(320, 192, c.codec, 2), c.script);
    ASSERT_TRUE(n.stage);
    EXPECT_EQ(n.stage->params().ltr_slots, c.want);
    EXPECT_EQ(n.stage->ltr_supported(), c.want);
    const auto warns = log.with("LTR: NVENC даёт меньше слотов, чем просит конфиг");
    if (c.warn == nullptr) {
      EXPECT_TRUE(warns.empty());
    } else {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_NE(warns[0].find(c.warn), std::string::npos) << warns[0];
    }
    const auto up = log.with("NVENC поднят на устройстве захвата");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_NE(up[0].find(fmt::format("width=320 height=192 fps=30 slices=2 bitrate_bps=4000000 "
                                     "ltr_slots={} slice_output=\"async\"",
                                     c.want)),
              std::string::npos)
        << up[0];
  }
}

TEST(NvencStageCreate, ARefusedSessionIsAnEncoderErrorWithItsSeverity) {
  ZV_REQUIRE_NVENC();
  struct Case {
    const char* script;
    Severity severity;
  } cases[] = {
      {"status nvEncOpenEncodeSessionEx * 10\n", Severity::SessionFatal},
      {"status nvEncOpenEncodeSessionEx * 5\n", Severity::ProcessFatal},
      {"status nvEncInitializeEncoder * 18\n", Severity::Recoverable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script rt("ZV_NVENC_EMU_SCRIPT", "ZV_NVENC_EMU_LOG", c.script);
    CapturePool cap;
    auto made = create_nvenc_stage(cap.devices(), params(320, 192), NvencTuning{});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, StageError::Kind::Encoder) << made.error().debug();
    EXPECT_EQ(made.error().severity, c.severity);
    // The references the creator was given go back.
    EXPECT_EQ(cap.device.use_count(), 1);
    EXPECT_EQ(cap.pool.use_count(), 1);
  }
}

TEST(NvencStageEncode, TheStreamDecodesAndEveryFrameReachesTheBookkeeping) {
  ZV_REQUIRE_NVENC();
  ZV_REQUIRE_FFMPEG();
  constexpr std::uint32_t w = 320, h = 192;
  Nvenc n(params(w, h, VideoCodec::Hevc, 2));
  ASSERT_TRUE(n.stage);
  Stream s;
  SliceList first;
  auto r = n.encode(first);
  s.add(first);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->keyframe());
  EXPECT_EQ(r->slices, first.size());
  // The IDR is stored in slot 0 and the viewer acknowledges it.
  EXPECT_EQ(n.stage->frame_ltr_record(), (LtrEncodeResult{.marked = true, .marked_slot = 0}));
  EXPECT_TRUE(n.stage->ltr_on_ack(0, 1));
  ASSERT_TRUE(n.stage->last_input());
  for (int i = 0; i < 11; ++i) {
    auto more = n.encode(s);
    ASSERT_TRUE(more) << more.error().debug();
    EXPECT_FALSE(more->keyframe());
  }
  // The first mark after the IDR: no earlier than its eighth frame, into slot 1.
  EXPECT_EQ(n.stage->ltr_stats().ltr_marks_total, 2u);
  EXPECT_EQ(n.stage->ltr().core().slots[1].state, LtrSlotState::Marked);
  // A loss of frame 11: the next frame is predicted from the acknowledged IDR.
  EXPECT_EQ(n.stage->ltr_request_recovery(11, 10, 1), LtrVerdict::Recover);
  ASSERT_TRUE(n.encode(s));
  EXPECT_EQ(n.stage->frame_ltr_record().use_ref, 1u);
  EXPECT_EQ(n.stage->frame_ltr_record().ref_frame, 1u);
  EXPECT_EQ(n.stage->ltr_stats().recovery_p_frames_total, 1u);
  EXPECT_EQ(n.rt.count("nvEncEncodePicture "), 13u);

  const auto pictures = decode(s.main, VideoCodec::Hevc, w, h);
  ASSERT_EQ(pictures.size(), 13u);
  const auto q = zv::testing::psnr(desktop_reference(w, h, 13), pictures.back());
  EXPECT_GE(q.all, 35.0);
}

// What a frame that never reaches the sink leaves behind: its error, the texture given back,
// the bookkeeping as before the frame's planning, and a next frame that encodes.
TEST(NvencStageEncode, BadInputAndRuntimeFailuresCostOnlyTheFrame) {
  ZV_REQUIRE_NVENC();
  struct Case {
    const char* what;
    std::function<capture::FrameEvent(Nvenc&)> frame;
    std::string script;
    StageError::Kind kind;
    const char* text;
  } cases[] = {
      {"not a pool token",
       [](Nvenc&) {
         capture::FrameEvent f;
         f.backing = capture::TextureBacking::system({});
         f.sequence = 9;
         return f;
       },
       "", StageError::Kind::BadFrame, "кадр не пригоден: кадр 9 пришёл не токеном слота пула"},
      {"a reused pool slot",
       [](Nvenc& n) {
         auto old = n.frame();
         for (int i = 0; i < 3; ++i) n.frame();
         return old;
       },
       "", StageError::Kind::StaleSlot, "слот пула переиспользован: слот пула для кадра"},
      {"a texture of another frame device",
       [](Nvenc& n) {
         // The pool's textures are made anew, on a device the stage does not know.
         n.cap.pool->empty();
         CapturePool other;
         other.pool = n.cap.pool;
         other.sequence = n.next_frame - 1;
         return other.desktop(320, 192, n.next_frame);
       },
       "", StageError::Kind::Encoder, "кадр принадлежит другому устройству кадров"},
      {"the driver refuses the picture", [](Nvenc& n) { return n.frame(); },
       "status nvEncEncodePicture 13 8\n", StageError::Kind::Encoder,
       "NvEncEncodePicture вернул NV_ENC_ERR_INVALID_PARAM"},
      {"the lock never comes", [](Nvenc& n) { return n.frame(); }, "busy_polls 13 1000000\n",
       StageError::Kind::Encoder, "не закодирован за"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Nvenc n(params(320, 192, VideoCodec::Hevc, 2), c.script);
    ASSERT_TRUE(n.stage);
    SliceList out;
    ASSERT_TRUE(n.encode(out));
    ASSERT_TRUE(n.stage->ltr_on_ack(0, 1));
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(n.encode(out));
    // A recovery is pending: the failed frame must not use it up.
    ASSERT_EQ(n.stage->ltr_request_recovery(12, 11, 1), LtrVerdict::Recover);
    const LtrState::Core before = n.stage->ltr().core();
    const auto last = n.stage->last_input();
    auto f = c.frame(n);
    auto pool_refs = [&] {
      long refs = 0;
      for (std::uint32_t i = 0; i < capture::TexturePool::kCapacity; ++i)
        refs += n.cap.pool->texture(i).use_count();
      return refs;
    };
    const long refs_before = pool_refs();
    SliceList lost;
    auto r = n.stage->encode(f, n.next_frame, false, lost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    EXPECT_EQ(n.stage->ltr().core(), before);
    EXPECT_FALSE(n.stage->ltr().plan().planned);
    EXPECT_EQ(n.stage->last_input(), last);
    EXPECT_EQ(pool_refs(), refs_before);
    // The next frame encodes and carries the recovery.
    if (c.kind == StageError::Kind::Encoder && c.script.empty()) n.cap.pool->empty();
    SliceList next;
    auto ok = n.encode(next);
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(n.stage->frame_ltr_record().use_ref, 1u);
  }
}

TEST(NvencStageReleased, EveryOperationOfAReleasedStage) {
  ZV_REQUIRE_NVENC();
  Nvenc n(params(320, 192, VideoCodec::Hevc, 2));
  ASSERT_TRUE(n.stage);
  SliceList out;
  ASSERT_TRUE(n.encode(out));
  // The rebuild that drops the encoder first cannot open a new session.
  n.rt.write("status nvEncOpenEncodeSessionEx * 10\n");
  auto r = n.stage->set_session_yuv420();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().severity, Severity::SessionFatal);
  EXPECT_FALSE(n.stage->encoder());

  auto released = [](const StageError& e) {
    return e.kind == StageError::Kind::Encoder && e.severity == Severity::SessionFatal &&
           e.detail == kReleased;
  };
  const LtrState::Core before = n.stage->ltr().core();
  SliceList none;
  auto f = n.frame(2);
  auto enc = n.stage->encode(f, 2, false, none);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(released(enc.error())) << enc.error().debug();
  EXPECT_EQ(n.stage->ltr().core(), before);
  auto again = n.stage->encode_again(3, none);
  ASSERT_FALSE(again);
  EXPECT_TRUE(released(again.error())) << again.error().debug();
  EXPECT_EQ(n.stage->ltr().core(), before);
  auto csc = n.stage->encode_again_mode(3, 2, none);
  ASSERT_FALSE(csc);
  EXPECT_TRUE(released(csc.error()));
  auto bitrate = n.stage->set_bitrate(1'000'000);
  ASSERT_FALSE(bitrate);
  EXPECT_TRUE(released(bitrate.error()));
  EXPECT_EQ(n.stage->params().bitrate_bps, 1'000'000u);
  auto ps = n.stage->parameter_sets();
  ASSERT_FALSE(ps);
  EXPECT_TRUE(released(ps.error()));
  n.stage->count_backpressure_skip();
  EXPECT_EQ(n.stage->backpressure_skips(), 0u);
  EXPECT_FALSE(n.stage->is_pair());
  EXPECT_EQ(n.stage->resolution(), (EncoderStage::Size{320, 192}));
  EXPECT_EQ(n.stage->stage_timings(), StageTimings{});
  n.stage->request_idr();
  n.stage->request_aux_idr();
  EXPECT_TRUE(none.empty());

  // A later rebuild that works leaves the released state: its first frame is an IDR.
  n.rt.write("");
  ASSERT_TRUE(n.stage->set_fps(25));
  SliceList back;
  auto f3 = n.frame(3);
  auto ok = n.stage->encode(f3, 3, false, back);
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_TRUE(ok->keyframe());
}

TEST(NvencStageRebuild, ARebuildInTheCurrentShapeThatFailsKeepsTheOldEncoder) {
  ZV_REQUIRE_NVENC();
  Nvenc n(params(320, 192));
  ASSERT_TRUE(n.stage);
  SliceList out;
  ASSERT_TRUE(n.encode(out));
  // The same size again rebuilds nothing.
  ASSERT_TRUE(n.stage->set_resolution(320, 192));
  EXPECT_EQ(n.rt.count("nvEncOpenEncodeSessionEx"), 1u);
  n.rt.write("status nvEncOpenEncodeSessionEx * 10\n");
  EXPECT_FALSE(n.stage->set_fps(25));
  EXPECT_EQ(n.stage->params().fps, 25u);
  // The same call again finds the value stored and does nothing.
  EXPECT_TRUE(n.stage->set_fps(25));
  n.rt.write("");
  SliceList more;
  auto r = n.encode(more);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(r->keyframe());
}

TEST(NvencStageSession, ReturningToTheConfiguredCodecKeepsLtrAsTheSessionSetIt) {
  ZV_REQUIRE_NVENC();
  LogLines log("zv_host=info");
  Nvenc n(params(320, 192, VideoCodec::Hevc, 2));
  ASSERT_TRUE(n.stage);
  SliceList out;
  ASSERT_TRUE(n.encode(out));
  const auto kept = n.stage->last_input();
  ASSERT_TRUE(kept);
  // H.264 for the session: one 4:2:0 encoder without LTR, the stored input kept.
  auto h264 = n.stage->set_session_codec(VideoCodec::H264);
  ASSERT_TRUE(h264) << h264.error().debug();
  EXPECT_TRUE(h264->recreated);
  EXPECT_EQ(n.stage->encoder()->config().codec, VideoCodec::H264);
  EXPECT_EQ(n.stage->ltr_supported(), 0);
  EXPECT_FALSE(n.stage->ltr_enabled());
  EXPECT_EQ(n.stage->last_input(), kept);
  EXPECT_EQ(log.with("кодек сессии: NVENC пересоздан codec=0 chroma=0 ltr_slots=0").size(), 1u);
  // LTR asked on for the session stays off while the codec is not the configured one.
  n.stage->reset_ltr(true);
  EXPECT_FALSE(n.stage->ltr_enabled());
  EXPECT_FALSE(n.stage->ltr_request_recovery(1, 0, 1));
  // HEVC for a stage configured for H.264 is refused, nothing changes.
  Nvenc h(params(320, 192));
  ASSERT_TRUE(h.stage);
  auto refused = h.stage->set_session_codec(VideoCodec::Hevc);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->recreated);
  EXPECT_EQ(log.with("кодек сессии не поддержан NVENC-стадией — остаётся прежний").size(), 1u);
  // Back to HEVC: the configured slots, LTR still as the session left it.
  auto back = n.stage->set_session_codec(VideoCodec::Hevc);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->recreated);
  EXPECT_EQ(n.stage->ltr_supported(), 2);
  EXPECT_FALSE(n.stage->ltr_enabled());
  n.stage->reset_ltr(true);
  EXPECT_TRUE(n.stage->ltr_enabled());
}

}  // namespace
}  // namespace zv::host::agent

namespace zv::host::agent {
namespace {

using namespace hwtest;

StageParams yuv444(std::uint32_t w, std::uint32_t h) {
  StageParams p = params(w, h);
  p.requested_chroma = ChromaMode::Yuv444;
  return p;
}

TEST(NvencStagePair, APairThatCannotBeBuiltTurnsTheSessionToOne420Encoder) {
  ZV_REQUIRE_NVENC();
  LogLines log("zv_host=info");
  // Creation opens session 1; the pair's main opens 2 and its aux 3, which the driver refuses.
  Nvenc n(yuv444(320, 192), "status nvEncOpenEncodeSessionEx 3 10\n");
  ASSERT_TRUE(n.stage);
  EXPECT_EQ(n.stage->encoder()->config().chroma, ChromaMode::Yuv444);
  auto r = n.stage->set_session_avc444(true);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->recreated);
  EXPECT_FALSE(n.stage->is_pair());
  EXPECT_TRUE(n.stage->yuv420_forced());
  EXPECT_EQ(n.stage->encoder()->config().chroma, ChromaMode::Yuv420);
  const auto warn = log.with("AVC444: отказ энкодера — откат на 4:2:0 до конца сессии");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(" WARN zv_host::agent::stage: "), std::string::npos) << warn[0];
  EXPECT_TRUE(log.with("AVC444: две сессии").empty());
  EXPECT_TRUE(log.with("AVC444 выключен").empty());
  SliceList out;
  ASSERT_TRUE(n.encode(out));
  // A later request while the session stays 4:2:0 builds nothing.
  const std::size_t opened = n.rt.count("nvEncOpenEncodeSessionEx");
  auto again = n.stage->set_session_avc444(true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->recreated);
  EXPECT_EQ(n.rt.count("nvEncOpenEncodeSessionEx"), opened);
  // Turning AVC444 off clears the flag: the configured 4:4:4 encoder again.
  auto off = n.stage->set_session_avc444(false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->recreated);
  EXPECT_FALSE(n.stage->yuv420_forced());
  EXPECT_EQ(n.stage->encoder()->config().chroma, ChromaMode::Yuv444);
}

TEST(NvencStagePair, UpPausedRebuiltAndDown) {
  ZV_REQUIRE_NVENC();
  ZV_REQUIRE_FFMPEG();
  LogLines log("zv_host=info");
  Nvenc n(yuv444(320, 192));
  ASSERT_TRUE(n.stage);
  ASSERT_TRUE(n.stage->set_session_avc444(true));
  ASSERT_TRUE(n.stage->is_pair());
  EXPECT_EQ(log.with("AVC444: две сессии NVENC (main + aux) подняты width=320 height=192 "
                     "surface_width=320 surface_height=192 main_bps=2600000 aux_bps=1400000 "
                     "ltr_slots=0")
                .size(),
            1u);
  Stream s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(n.encode(s));
  EXPECT_FALSE(s.aux.empty());
  // Both pictures of a key frame request.
  n.stage->request_idr();
  EXPECT_TRUE(n.stage->pair()->main->pending_idr());
  EXPECT_TRUE(n.stage->pair()->aux->pending_idr());
  ASSERT_TRUE(n.encode(s));

  auto paused = n.stage->set_aux_paused(true);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->changed);
  EXPECT_EQ(log.with("AVC444: пауза aux — кодируется только main paused=true "
                     "main_bps=4000000 aux_bps=0")
                .size(),
            1u);
  SliceList main_only;
  ASSERT_TRUE(n.encode(main_only));
  for (const auto& slice : main_only.slices()) EXPECT_FALSE(slice.aux);
  // A rebuild of the paused pair with a total of 1 bit/s: the new pair is paused, main at 2.
  ASSERT_TRUE(n.stage->set_bitrate(1));
  ASSERT_TRUE(n.stage->set_fps(25));
  ASSERT_TRUE(n.stage->is_pair());
  EXPECT_TRUE(n.stage->pair()->aux_paused);
  EXPECT_EQ(n.stage->pair()->main->config().bitrate_bps, 2u);
  // AVC444 asked again on the paused pair: resumed with an aux key frame, no rebuild.
  const std::size_t opened = n.rt.count("nvEncOpenEncodeSessionEx");
  auto resumed = n.stage->set_session_avc444(true);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->recreated);
  EXPECT_FALSE(n.stage->pair()->aux_paused);
  EXPECT_TRUE(n.stage->pair()->aux->pending_idr());
  EXPECT_EQ(n.rt.count("nvEncOpenEncodeSessionEx"), opened);

  auto off = n.stage->set_session_avc444(false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->recreated);
  EXPECT_FALSE(n.stage->is_pair());
  EXPECT_EQ(log.with("AVC444 выключен: энкодер вернулся к одному потоку").size(), 1u);
  EXPECT_EQ(decode(s.main, VideoCodec::H264, 320, 192).size(), 4u);
}

TEST(NvencStagePair, AuxKeyFramesComeAtMostEvery500Milliseconds) {
  ZV_REQUIRE_NVENC();
  Nvenc n(yuv444(320, 192));
  ASSERT_TRUE(n.stage);
  ASSERT_TRUE(n.stage->set_session_avc444(true));
  auto aux_key = [&](SliceList& out) {
    bool key = false, aux = false;
    for (const auto& s : out.slices()) {
      if (!s.aux) continue;
      aux = true;
      key = key || s.keyframe;
    }
    EXPECT_TRUE(aux);
    return key;
  };
  auto step = [&] {
    SliceList out;
    EXPECT_TRUE(n.encode(out));
    return aux_key(out);
  };
  EXPECT_TRUE(step());  // the pair's first frame
  EXPECT_FALSE(step());
  n.stage->request_aux_idr();
  EXPECT_TRUE(step());
  struct Row {
    std::chrono::milliseconds after;  // since the aux key frame above
    bool request;
    bool deferred_after;
    bool key;
  } rows[] = {
      {100ms, true, true, false},   // the second request waits
      {499ms, false, true, false},  // still too soon
      {500ms, false, false, true},  // fired by the planning of this frame
      {999ms, true, true, false},   // 499 ms after the deferred one went out
      {1000ms, true, false, true},  // exactly 500 ms: at once
  };
  const MonoNs start = n.clock.now();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.after.count());
    n.clock.t->store(start + static_cast<MonoNs>(std::chrono::nanoseconds(r.after).count()));
    if (r.request) n.stage->request_aux_idr();
    EXPECT_EQ(step(), r.key);
    EXPECT_EQ(n.stage->aux_idr_deferred(), r.deferred_after);
  }
}

TEST(NvencStageRepeat, RepeatsOfTheStoredInputInEveryMode) {
  ZV_REQUIRE_NVENC();
  Nvenc n(params(320, 192));
  ASSERT_TRUE(n.stage);
  SliceList none;
  EXPECT_EQ(n.stage->encode_again(1, none)->idr, EncodeResult::kNothingEncoded);
  for (std::uint8_t mode : {0, 1, 2})
    EXPECT_EQ(n.stage->encode_again_mode(1, mode, none)->idr, EncodeResult::kNothingEncodedMode);
  SliceList out;
  ASSERT_TRUE(n.encode(out));
  // The pool moves on: the stored slot is reused.
  for (int i = 0; i < 3; ++i) n.frame(10 + i);
  // The encoder still holds its converted input: a duplicate needs no pool slot.
  const std::size_t pictures = n.rt.count("nvEncEncodePicture ");
  SliceList dup;
  auto r = n.stage->encode_again(2, dup);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_GT(r->slices, 0);
  EXPECT_FALSE(r->keyframe());
  EXPECT_EQ(n.rt.count("nvEncEncodePicture "), pictures + 1);
  // The full and the preparation repeats go through the pool, whose slot is gone.
  EXPECT_EQ(n.stage->encode_again_mode(3, 0, none)->idr, EncodeResult::kNothingEncodedMode);
  EXPECT_EQ(n.stage->encode_again_mode(3, 2, none)->idr, EncodeResult::kNothingEncodedMode);
  EXPECT_EQ(n.stage->repeat_state().misses, 2);
  SliceList fresh;
  n.next_frame = 3;
  ASSERT_TRUE(n.encode(fresh));
  EXPECT_EQ(n.stage->repeat_state().misses, 0);
  const std::size_t before_csc = n.rt.count("nvEncEncodePicture ");
  auto csc = n.stage->encode_again_mode(4, 2, none);
  ASSERT_TRUE(csc) << csc.error().debug();
  EXPECT_EQ(csc->idr, EncodeResult::kNothingEncoded);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(n.rt.count("nvEncEncodePicture "), before_csc);
  SliceList full;
  auto f = n.stage->encode_again_mode(4, 0, full);
  ASSERT_TRUE(f) << f.error().debug();
  EXPECT_GT(f->slices, 0);
}

TEST(NvencStageLtr, AnAuxKeyFrameRequestOnASingleEncoderIsAWholeIdr) {
  ZV_REQUIRE_NVENC();
  Nvenc n(params(320, 192, VideoCodec::Hevc, 2));
  ASSERT_TRUE(n.stage);
  SliceList out;
  ASSERT_TRUE(n.encode(out));
  ASSERT_TRUE(n.stage->ltr_on_ack(0, 1));
  n.stage->request_aux_idr();
  EXPECT_TRUE(n.stage->ltr().idr_forced());
  EXPECT_EQ(n.stage->ltr_request_recovery(1, 0, 1), LtrVerdict::Absorbed);
  SliceList key;
  auto r = n.encode(key);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->keyframe());
  // With LTR off for the session the entry points answer nothing and change nothing.
  n.stage->reset_ltr(false);
  const LtrState::Core before = n.stage->ltr().core();
  EXPECT_FALSE(n.stage->ltr_feedback(50ms));
  EXPECT_FALSE(n.stage->ltr_on_resume());
  EXPECT_FALSE(n.stage->ltr_on_loss(2));
  EXPECT_FALSE(n.stage->recovery_pending());
  EXPECT_EQ(n.stage->ltr().core(), before);
}

}  // namespace
}  // namespace zv::host::agent
