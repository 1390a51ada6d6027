// The Intel stage on the emulated oneVPL runtime (libx264), found in the driver store of a
// simulated Intel adapter that the frame device is on: creation and its refusals, the encode
// path with the change hint, session losses within a minute and the move to OpenH264, and a
// size the GPU refuses on reconfiguration.
#include "agent/vpl_stage.hpp"

#include <gtest/gtest.h>

#include "agent/display_state.hpp"
#include "hw_rig.hpp"
#include "zv/codec_sys/vpl/locate.hpp"

namespace zv::host::agent {
namespace {

using namespace hwtest;
using proto::Severity;

constexpr std::int32_t kDeviceLost = -17;  // MFX_ERR_DEVICE_LOST

// An Intel adapter whose driver store holds the emulated runtime, the frame device on it.
struct IntelMachine {
  // Members are destroyed in reverse order, so the directory declared first outlives the adapters
  // and the script that are set up after it.
  zv::testing::TempDir dir;
  std::optional<Adapters> adapters;
  std::optional<Script> rt;

  // An empty frame_device puts the frame device on no adapter; the default 0 is the index of the
  // single adapter built here. Any vendor other than 0x8086 also switches the adapter name to the
  // NVIDIA one, while the runtime is still copied into the store, so a refusal cannot come from a
  // missing file.
  explicit IntelMachine(std::optional<std::size_t> frame_device = 0,
                        std::uint32_t vendor = 0x8086) {
    const fs::path store = dir.path() / "programs" / "intel";
    fs::create_directories(store);
    fs::copy_file(fs::path(ZV_EMU_RUNTIMES_DIR) / "vpl" / codec_sys::kVplRuntimeFile,
                  store / codec_sys::kVplRuntimeFile);
    platform::GraphicsAdapter g =
        adapter(vendor == 0x8086 ? "Intel(R) Iris(R) Xe Graphics" : "NVIDIA GeForce RTX 4070",
                vendor, 0x46a6);
    // The store is a subdirectory of the directory that ProgramW6432 is pointed at below, so the
    // two settings have to stay consistent.
    g.driver_store.value = store.string();
    adapters.emplace(std::vector{g}, frame_device);
    ::setenv("ProgramW6432", (dir.path() / "programs").c_str(), 1);
    rt.emplace("ZV_VPL_EMU_SCRIPT", "ZV_VPL_EMU_LOG");
  }
  // The variable belongs to the whole process: a second machine alive at the same time replaces
  // it, and the first one destroyed clears it for both. A stage therefore has to be created right
  // after its own machine.
  ~IntelMachine() { ::unsetenv("ProgramW6432"); }
};

// The machine comes first because its adapters and environment must be in place before the stage
// is created. The stage is declared after the pool and the clock it was created with, so it is
// destroyed before them.
struct Vpl {
  IntelMachine machine;
  CapturePool cap;
  TestClock clock;
  std::unique_ptr<VplStage> stage;
  // Serves both as the frame number and as the choice of desktop picture, so a decoded picture can
  // be compared with desktop_reference of the same number. After encode() returns, the frame just
  // sent is next_frame - 1.
  std::uint32_t next_frame = 1;

  // The script is written before creation so that the very first session already follows it. A
  // constructor cannot use the ASSERT macros, so a failed creation is recorded and leaves stage
  // null; tests check the pointer before using it.
  explicit Vpl(const StageParams& p, std::string_view script = {}, std::uint8_t ltr_offer = 0,
               bool intel_avc444 = false) {
    machine.rt->write(script);
    auto made = create_vpl_stage(cap.devices(), p, ltr_offer, 15, intel_avc444, clock.options());
    if (!made) {
      ADD_FAILURE() << made.error().debug();
      return;
    }
    // Ownership moves from the result to this unique_ptr. The cast is unchecked and relies on
    // create_vpl_stage making a VplStage when it succeeds.
    stage.reset(static_cast<VplStage*>(made->release()));
  }
  // The frame size is asked from the stage every time, so frames follow a set_resolution without
  // the test passing a size. The number advances even when the encode fails.
  EncodeOutcome encode(Stream& s) {
    SliceList out;
    const auto size = stage->resolution();
    auto f = cap.desktop(size.width, size.height, next_frame);
    auto r = stage->encode(f, next_frame++, false, out);
    s.add(out);
    return r;
  }
};

TEST(VplStageCreate, RefusalsAreAbsentBackEnds) {
  struct Case {
    const char* what;
    std::optional<std::size_t> frame_device;
    std::uint32_t vendor;
    // Besides driving the emulator, a non-empty script marks the case whose refusal is expected in
    // the identity record checked at the end of the loop.
    std::string script;
    std::string detail;
  } cases[] = {
      {"frame device on no adapter", std::nullopt, 0x8086, "",
       "vpl: адаптер захвата не определён: устройство кадров без адаптера"},
      {"an NVIDIA adapter", 0, 0x10de, "",
       "vpl: адаптер захвата «NVIDIA GeForce RTX 4070» не Intel (vendor 0x10de)"},
      {"a size Quick Sync does not encode", 0, 0x8086, "max_size 1280x720\n",
       "Intel Quick Sync не кодирует 1920×1080 на GPU (частичное ускорение)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IntelMachine m(c.frame_device, c.vendor);
    m.rt->write(c.script);
    // The record outlives a stage, so it is put into a known state first; otherwise text left by
    // an earlier test or case could decide the last check.
    publish_encoder_identity("", "");
    CapturePool cap;
    auto made = create_vpl_stage(cap.devices(), params(1920, 1080), 2, 15, false);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, StageError::Kind::NoEncoder);
    EXPECT_TRUE(made.error().permanent);
    EXPECT_EQ(made.error().detail, c.detail);
    // A refused creation must leave no reference to the frame device behind: the pool's own is the
    // one that remains.
    EXPECT_EQ(cap.device.use_count(), 1);
    // Only the size refusal says why in the status reports.
    EXPECT_EQ(encoder_identity_record("vpl", std::nullopt).detail,
              c.script.empty() ? "" : "vpl_too_wide:1920x1080");
  }
}

TEST(VplStageEncode, HevcAskedIsEncodedAsH264AndTheStreamDecodes) {
  ZV_REQUIRE_FFMPEG();
  // Capturing has to begin before the stage is created, because the codec message is logged during
  // creation.
  LogLines log("zv_host=info");
  Vpl v(params(320, 192, VideoCodec::Hevc), "", 2);
  ASSERT_TRUE(v.stage);
  EXPECT_EQ(log.with("vpl: в настройке [video] codec = \"hevc\", но HEVC на Intel Corvane пока "
                     "не кодирует — кодирую H.264")
                .size(),
            1u);
  EXPECT_EQ(v.stage->fallback_reason(), "vpl_no_hevc");
  EXPECT_EQ(v.stage->stream_format(), (StreamFormat{VideoCodec::H264, ChromaMode::Yuv420}));
  // The offer stands whatever the codec.
  EXPECT_EQ(v.stage->ltr_supported(), 2);
  Stream s;
  auto first = v.encode(s);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(first->keyframe());
  EXPECT_TRUE(v.stage->frame_ltr_record().marked);
  // Acknowledges frame 1 in slot 0. It is the one acknowledgement in this test, so the recovery
  // below can refer to no other frame.
  ASSERT_TRUE(v.stage->ltr_on_ack(0, 1));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(v.encode(s));
  // Frames 2 to 10 have been sent by now; the request names 10 as the first lost frame and 9 as
  // the last good one. The next frame, 11, is predicted from frame 1.
  EXPECT_EQ(v.stage->ltr_request_recovery(10, 9, 1), LtrVerdict::Recover);
  ASSERT_TRUE(v.encode(s));
  EXPECT_EQ(v.stage->frame_ltr_record().use_ref, 1u);
  EXPECT_EQ(v.stage->frame_ltr_record().ref_frame, 1u);
  const auto pictures = decode(s.main, VideoCodec::H264, 320, 192);
  ASSERT_EQ(pictures.size(), 11u);
  // Nothing was withheld from the decoder, so 1 + 9 + 1 frames give 11 pictures. Comparing the
  // last one with desktop 11 shows that the recovery carries new content and does not repeat its
  // reference.
  EXPECT_GE(zv::testing::psnr(desktop_reference(320, 192, 11), pictures.back()).all, 35.0);
}

// A recovery after a loss, as a viewer that lost the frames after its last good one decodes
// it: the recovery frame is a P picture predicted from the newest acknowledged reference,
// which the decoder still holds although the frames between never reached it, and it shows
// the frame's own desktop; also when the frame numbers wrapped while the frames were missing
// (libx264 alone numbers frames in 5 bits here: 32 frames). A reference named longer ago than
// the runtime keeps references (16 pictures) is answered with an intra picture instead.
TEST(VplStageEncode, ARecoveryFrameIsPredictedFromTheAcknowledgedReference) {
  ZV_REQUIRE_FFMPEG();
  constexpr std::uint32_t w = 320, h = 192;
  // Frames count from 1, the IDR. With 4 received and 6 lost, frames 1 to 5 arrive, 6 to 11 vanish
  // and 12 recovers from 1, 11 frames back. With 27 and 6, frames 29 to 34 vanish, the 5-bit
  // number wraps at frame 33, and 35 refers to 25, 10 back. With 4 and 16, frame 22 would refer to
  // 1, 21 back and beyond the 16 kept, hence "I".
  struct Case {
    const char* what;
    int received, lost;  // frames after the IDR the viewer decoded, then lost
    std::uint32_t reference;
    const char* type;
  } cases[] = {
      {"the reference kept", 4, 6, 1, "P"},
      {"the frame numbers wrapped in the gap", 27, 6, 25, "P"},
      {"the reference no longer kept", 4, 16, 1, "I"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vpl v(params(w, h), "", 2);
    ASSERT_TRUE(v.stage);
    Stream seen;
    // Each frame marked as a reference is acknowledged as it is decoded: the IDR into slot 0,
    // then a mark every few frames.
    for (int i = 0; i <= c.received; ++i) {
      ASSERT_TRUE(v.encode(seen));
      if (const auto r = v.stage->frame_ltr_record(); r.marked) {
        // encode() has already advanced the counter, so the frame that carried the mark is one
        // less.
        ASSERT_TRUE(v.stage->ltr_on_ack(r.marked_slot, v.next_frame - 1));
      }
    }
    const auto last_good = v.next_frame - 1;
    // These frames go through the encoder and move its state on, but their data is never decoded,
    // which is what a loss looks like to the viewer.
    Stream lost;
    for (int i = 0; i < c.lost; ++i) ASSERT_TRUE(v.encode(lost));
    ASSERT_EQ(v.stage->ltr_request_recovery(last_good + 1, last_good, 1), LtrVerdict::Recover);
    // Taken before the encode, which advances the counter; it selects the desktop for the quality
    // check.
    const auto recovery = v.next_frame;
    ASSERT_TRUE(v.encode(seen));
    EXPECT_EQ(v.stage->frame_ltr_record().use_ref, 1u);
    // The record names the requested reference even in the case where the runtime answers with an
    // intra picture, so the picture type has to be read from the stream itself.
    EXPECT_EQ(v.stage->frame_ltr_record().ref_frame, c.reference);

    const auto types = picture_types(seen.main, VideoCodec::H264);
    // The IDR, the received frames after it and the recovery frame; the lost ones are not in this
    // stream.
    ASSERT_EQ(types.types.size(), static_cast<std::size_t>(c.received) + 2) << types.complaints;
    EXPECT_EQ(types.types.back(), c.type);
    EXPECT_EQ(types.complaints, "");
    const auto pictures = decode(seen.main, VideoCodec::H264, w, h);
    ASSERT_EQ(pictures.size(), types.types.size());
    const auto q = zv::testing::psnr(desktop_reference(w, h, recovery), pictures.back());
    EXPECT_GE(q.all, 35.0) << "PSNR Y " << q.y << " U " << q.u << " V " << q.v << " dB";
  }
}

TEST(VplStageHint, TheChangedAreaOfAFrameThatFollowsTheLastOne) {
  auto frame = [](std::uint32_t seq, std::vector<capture::DirtyRect> dirty,
                  std::vector<capture::MoveRect> moves = {}, bool full = false) {
    capture::FrameEvent f;
    f.width = 200;
    f.height = 100;
    f.sequence = seq;
    f.dirty = std::move(dirty);
    f.moves = std::move(moves);
    f.full_damage = full;
    return f;
  };
  struct Case {
    const char* what;
    capture::FrameEvent f;
    std::optional<std::uint32_t> previous;
    // An empty hint means the change is unknown. Otherwise the number is the changed area in
    // thousandths of the 200x100 picture: 100x50 of 20000 pixels is 250, and a move of the same
    // size brings it to 500. Overlaps are not subtracted, so 20000 + 10000 would be 1500 and is
    // capped at 1000.
    ChangeHint want;
  } cases[] = {
      {"the first frame", frame(1, {{0, 0, 100, 50}}), std::nullopt, {}},
      {"a capture number skipped", frame(3, {{0, 0, 100, 50}}), 1, {}},
      {"no change information", frame(2, {{0, 0, 200, 100}}, {}, true), 1, {}},
      {"a quarter of the picture", frame(2, {{0, 0, 100, 50}}), 1, {true, 250}},
      {"a move counts too", frame(2, {{0, 0, 100, 50}}, {{0, 50, 100, 50, 0, 0}}), 1, {true, 500}},
      {"overlapping rectangles beyond the picture",
       frame(2, {{0, 0, 200, 100}, {0, 0, 200, 50}}),
       1,
       {true, 1000}},
      {"an empty picture",
       [&] {
         // With zero width there is no area to take a share of; the whole picture counts as
         // changed.
         auto f = frame(2, {});
         f.width = 0;
         return f;
       }(),
       1,
       {true, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(change_hint(c.f, c.previous), c.want);
  }
}

TEST(VplStageLoss, TheThirdLossWithinAMinuteIsTooMany) {
  struct Case {
    const char* what;
    std::vector<int> at_s;
    std::vector<bool> too_many;
  } cases[] = {
      {"three within 60 s", {0, 10, 20}, {false, false, true}},
      {"61 s apart, then 30 s", {0, 61, 91}, {false, false, false}},
      {"exactly 60 s old leaves", {0, 30, 60}, {false, false, false}},
      {"a fourth right after", {0, 10, 20, 21}, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One window per case, kept across the calls. At 0, 30 and 60 s the first loss has just left
    // when the third arrives, so two remain. Reaching the limit does not empty it: a loss at 21 s
    // after 0, 10 and 20 is again too many.
    std::deque<MonoNs> window;
    for (std::size_t i = 0; i < c.at_s.size(); ++i)
      EXPECT_EQ(note_session_loss(window, MonoNs(c.at_s[i]) * 1'000'000'000 + 5), c.too_many[i])
          << i;
  }
}

TEST(VplStageLoss, LostSessionsAreRebuiltUntilTheThirdWithinAMinuteMovesToOpenH264) {
  ZV_REQUIRE_OPENH264();
  struct Case {
    const char* what;
    std::vector<int> at_s;
    bool software;
  } cases[] = {
      {"three losses within 60 s", {0, 10, 20}, true},
      {"61 s apart, then 30 s", {0, 61, 91}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines log("zv_host=info");
    // Every session loses its first frame.
    Vpl v(params(320, 192), fmt::format("encode_status 1 {}\n", kDeviceLost), 2);
    ASSERT_TRUE(v.stage);
    // Read after creation, so the loss times are offsets from the clock's own start; the loop then
    // sets the clock by hand and nothing waits.
    const MonoNs start = v.clock.now();
    for (std::size_t i = 0; i < c.at_s.size(); ++i) {
      v.clock.t->store(start + MonoNs(c.at_s[i]) * 1'000'000'000);
      Stream s;
      auto r = v.encode(s);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, StageError::Kind::Encoder);
      EXPECT_EQ(r.error().severity, Severity::Recoverable);
      EXPECT_NE(r.error().detail.find("сессия Intel Quick Sync потеряна"), std::string::npos)
          << r.error().detail;
      // Reading the flag clears it, so each loss must raise it anew. The rebuild counter grows by
      // one per loss, including the third, which ends on the software encoder.
      EXPECT_TRUE(v.stage->take_params_changed());
      EXPECT_FALSE(v.stage->take_params_changed());
      EXPECT_EQ(v.stage->rate_generation().rebuilds, i + 1);
    }
    // Both cases log three lines: the loss is reported before the stage decides whether to stay on
    // the GPU.
    EXPECT_EQ(log.with("vpl: сессия потеряна — энкодер пересоздаётся, следующий кадр IDR").size(),
              3u);
    if (!c.software) {
      EXPECT_EQ(v.stage->backend_name(), "vpl");
      EXPECT_EQ(v.stage->fallback_reason(), std::nullopt);
      continue;
    }
    EXPECT_EQ(log.with("vpl: стадия переходит на OpenH264 до конца работы агента reason=\"3 сбоя "
                       "сессии за минуту\"")
                  .size(),
              1u);
    EXPECT_EQ(v.stage->backend_name(), "openh264");
    EXPECT_EQ(v.stage->fallback_reason(), "vpl_lost");
    EXPECT_TRUE(v.stage->holds_bitrate());
    EXPECT_FALSE(v.stage->avc444_configured());
    EXPECT_EQ(v.stage->bitrate_floor(), std::nullopt);
    // The rebuild count carries over to the software encoder instead of starting again from zero.
    EXPECT_EQ(v.stage->rate_generation(), (RateGeneration{0, 3}));
    EXPECT_EQ(v.stage->ltr_supported(), 0);
    EXPECT_FALSE(v.stage->ltr_request_recovery(1, 0, 1));
    // The stream goes on on the software encoder, an IDR first.
    Stream s;
    auto r = v.encode(s);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(r->keyframe());
  }
}

TEST(VplStagePair, TwoSessionsCarryAVC444WhereTheSettingAllowsIt) {
  LogLines log("zv_host=info");
  StageParams p = params(320, 192);
  p.requested_chroma = ChromaMode::Yuv444;
  // Without [encoder] intel_avc444 a 4:4:4 request reads as forced to 4:2:0.
  Vpl plain(p);
  ASSERT_TRUE(plain.stage);
  EXPECT_FALSE(plain.stage->avc444_configured());
  EXPECT_TRUE(plain.stage->yuv420_forced());
  // Without the setting, switching AVC444 on is an explicit error, unlike the later call under a
  // session-wide 4:2:0, which succeeds and changes nothing.
  EXPECT_EQ(plain.stage->set_session_avc444(true).error().kind, StageError::Kind::Unavailable);

  Vpl v(p, "", 0, true);
  ASSERT_TRUE(v.stage);
  EXPECT_TRUE(v.stage->avc444_configured());
  EXPECT_FALSE(v.stage->yuv420_forced());
  auto on = v.stage->set_session_avc444(true);
  ASSERT_TRUE(on) << on.error().debug();
  EXPECT_TRUE(on->recreated);
  ASSERT_TRUE(v.stage->is_pair());
  const auto up = log.with("AVC444: две сессии vpl (main + aux) подняты");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_NE(up[0].find("width=320 height=192"), std::string::npos) << up[0];
  // The two rates add up to 4000000, split 65 to 35 between main and aux.
  EXPECT_NE(up[0].find("main_bps=2600000 aux_bps=1400000"), std::string::npos) << up[0];
  Stream s;
  for (int i = 0; i < 3; ++i) {
    auto r = v.encode(s);
    ASSERT_TRUE(r) << r.error().debug();
  }
  EXPECT_FALSE(s.aux.empty());
  auto paused = v.stage->set_aux_paused(true);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->changed);
  EXPECT_EQ(log.with("AVC444 (vpl): пауза aux (ADR-0196) — кодируется только main").size(), 1u);
  // 4:2:0 for the session: one session, and AVC444 stays off until it is turned off again.
  auto yuv420 = v.stage->set_session_yuv420();
  ASSERT_TRUE(yuv420);
  EXPECT_TRUE(yuv420->recreated);
  EXPECT_FALSE(v.stage->is_pair());
  EXPECT_TRUE(v.stage->yuv420_forced());
  EXPECT_FALSE(v.stage->set_session_avc444(true)->recreated);
  // Turning AVC444 off also lifts the session's 4:2:0 override, so yuv420_forced goes back to
  // false.
  auto off = v.stage->set_session_avc444(false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->recreated);
  EXPECT_FALSE(v.stage->yuv420_forced());
  EXPECT_TRUE(v.encode(s));
}

TEST(VplStageReconfigure, ASizeTheGpuRefusesMovesTheStageToOpenH264) {
  ZV_REQUIRE_OPENH264();
  LogLines log("zv_host=info");
  // The limit equals the starting size, so creation passes and the later 1920x1080 is what gets
  // refused.
  Vpl v(params(1280, 720), "max_size 1280x720\n");
  ASSERT_TRUE(v.stage);
  Stream s;
  ASSERT_TRUE(v.encode(s));
  // A frame rate the GPU takes is applied on a new session.
  ASSERT_TRUE(v.stage->set_fps(25));
  // Takes the flag raised by the frame rate change, so the check after set_resolution can only see
  // the one raised there.
  EXPECT_TRUE(v.stage->take_params_changed());
  EXPECT_EQ(v.stage->backend_name(), "vpl");
  // The refused size is not an error to the caller: the call succeeds because the software encoder
  // takes over at the requested size.
  ASSERT_TRUE(v.stage->set_resolution(1920, 1080));
  EXPECT_EQ(log.with("vpl: новая конфигурация не кодируется на GPU — программный кодек").size(),
            1u);
  EXPECT_EQ(v.stage->backend_name(), "openh264");
  EXPECT_EQ(v.stage->fallback_reason(), "vpl_too_wide:1920x1080");
  EXPECT_TRUE(v.stage->take_params_changed());
  EXPECT_FALSE(v.stage->take_params_changed());
  EXPECT_EQ(v.stage->resolution(), (EncoderStage::Size{1920, 1080}));
  // The helper now builds a 1920x1080 desktop from the stage's new size, and the new encoder has
  // to open with a keyframe.
  auto r = v.encode(s);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->keyframe());
}

}  // namespace
}  // namespace zv::host::agent
