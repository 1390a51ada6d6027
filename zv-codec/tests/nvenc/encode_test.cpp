// The NVENC encode path's rules on the emulated runtime: IDR pictures, the registration queue,
// refused input, time-outs, inconsistent driver answers, bitrate changes and parameter sets.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "encode_fixture.hpp"
#include "zv/codec/bitstream.hpp"

namespace zv::codec {
namespace {

// The frame rate and the slice count stay those of config_1080p, and later tests lean on them:
// four slices per picture and the 100 ms time-out of a 60 fps stream.
EncoderConfig small_config(VideoCodec codec = VideoCodec::H264) {
  EncoderConfig c = emu::config_1080p();
  c.width = 320;
  c.height = 256;
  c.bitrate_bps = 2'000'000;
  c.codec = codec;
  return c;
}

// Looks at the first slice alone; a picture that delivered nothing counts as no keyframe instead
// of reading an empty vector.
bool keyframe_delivered(const emu::Delivered& d) {
  return !d.slices.empty() && d.slices.front().keyframe;
}

// The table fits four frame intervals in whole milliseconds with a floor of 100: at 30 fps 1000/30
// gives 33 and 4 * 33 = 132, while at 60 fps 4 * 16 = 64 is raised to 100. A rate of 0 is handled
// like 1 fps, so there is no division by zero.
TEST(NvencEncode, TimeoutFollowsTheFrameRate) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{60, 100}, {30, 132}, {10, 400},
                                                           {0, 4000}, {1, 4000}, {120, 100}};
  for (auto [fps, ms] : cases) EXPECT_EQ(nvenc_timeout_ms(fps), ms) << fps << " fps";
}

TEST(NvencEncode, SliceRangesFromOffsets) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::vector<std::uint32_t> offsets;
    std::size_t size;
    Ranges ranges;
  };
  // A range runs from its offset to the next one, and the last runs to the frame size. Equal
  // offsets give an empty range such as {40, 40}, and an offset equal to the size is still
  // accepted. An empty result for a non-empty list means the offsets cannot be used to cut the
  // frame.
  const Case cases[] = {
      {{}, 100, {}},
      {{0}, 100, {{0, 100}}},
      {{7}, 100, {{0, 100}}},  // whatever comes before the first slice belongs to it
      {{0, 40, 70}, 100, {{0, 40}, {40, 70}, {70, 100}}},
      {{12, 40}, 100, {{0, 40}, {40, 100}}},
      {{0, 40, 40}, 100, {{0, 40}, {40, 40}, {40, 100}}},
      {{0, 70, 40}, 100, {}},   // decreasing
      {{0, 40, 101}, 100, {}},  // beyond the frame
      {{0, 100}, 100, {{0, 100}, {100, 100}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slice_ranges_from_offsets(c.offsets, c.size), c.ranges)
        << ::testing::PrintToString(c.offsets);
  }
}

// The first picture, and every picture after an IDR request, is IDR until a keyframe came.
TEST(NvencEncode, IdrUntilAKeyframeIsDelivered) {
  // Both output modes must settle the owed IDR by the same rule, so the whole sequence runs once
  // for each.
  for (SliceOutput output : {SliceOutput::Frame, SliceOutput::Slice}) {
    SCOPED_TRACE(name_of(output));
    emu::Rig rig(small_config(), output);
    ASSERT_TRUE(rig.ok());
    const TextureRef tex = rig.desktop(0);
    std::vector<bool> keys;
    // ASSERT inside the lambda leaves the lambda, not the test. After a failed encode the loop
    // goes on with one entry missing from keys, which the comparison at the end then reports as
    // well.
    auto encode = [&](std::uint32_t id, bool force = false) {
      emu::Delivered d;
      auto r = rig.encode(tex, PixelFormat::Bgra8, id, d, 0, force);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      keys.push_back(keyframe_delivered(d));
    };
    encode(0);
    encode(1);
    rig.encoder().request_idr();
    // The request is just a debt at this point; it is paid by the keyframe that picture 2
    // delivers, not by the submission.
    EXPECT_TRUE(rig.encoder().pending_idr());
    encode(2);
    EXPECT_FALSE(rig.encoder().pending_idr());
    encode(3);
    // force applies to this one picture: picture 5 is submitted with flags 0 again.
    encode(4, true);
    encode(5);
    // Flag value 2 is the forced IDR. Pictures 0, 2 and 4 carry it for three different reasons:
    // start of the stream, request_idr() and the force argument.
    EXPECT_EQ(rig.submitted_flags(), (std::vector<std::uint32_t>{2, 0, 2, 0, 2, 0}));
    EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_EQ(rig.encoder().frame_count(), 6u);
  }
}

// A first picture the driver answers with NEED_MORE_INPUT delivers nothing; the IDR is still
// owed, so the next picture is forced to IDR and the stream begins with a keyframe.
TEST(NvencEncode, FirstPictureWithoutOutputStillOwesTheIdr) {
  // The script makes the emulated driver answer the first picture with NEED_MORE_INPUT; later
  // pictures are answered normally.
  emu::Rig rig(small_config(), SliceOutput::Frame, "need_more_input 1\n");
  ASSERT_TRUE(rig.ok());
  const TextureRef tex = rig.desktop(0);
  emu::Delivered first, second, third;
  ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 0, first).has_value());
  EXPECT_TRUE(first.slices.empty());
  // The picture counts as encoded although it produced no output, so frame_count cannot be used to
  // tell whether a keyframe went out.
  EXPECT_EQ(rig.encoder().frame_count(), 1u);
  EXPECT_TRUE(rig.encoder().pending_idr());
  ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 1, second).has_value());
  EXPECT_TRUE(keyframe_delivered(second));
  ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 2, third).has_value());
  EXPECT_FALSE(keyframe_delivered(third));
  EXPECT_EQ(rig.submitted_flags(), (std::vector<std::uint32_t>{2, 2, 0}));
  // One unmap per picture, including the one without output; otherwise its input would stay
  // mapped.
  EXPECT_EQ(rig.runtime().count("nvEncUnmapInputResource"), 3u);
}

TEST(NvencEncode, NinthTextureEvictsTheOldestRegistration) {
  emu::Rig rig(small_config());
  ASSERT_TRUE(rig.ok());
  std::vector<TextureRef> textures;
  for (int i = 0; i < 9; ++i) textures.push_back(rig.texture(PixelFormat::Nv12));
  // The count grows from 1 to 8 and stays there: with i = 8 the minimum of 9 and 8 is 8, because
  // the ninth texture replaces an entry.
  for (std::uint32_t i = 0; i < 9; ++i) {
    emu::Delivered d;
    ASSERT_TRUE(rig.encode(textures[i], PixelFormat::Nv12, i, d).has_value());
    EXPECT_EQ(rig.encoder().registered_count(), std::min<std::size_t>(i + 1, 8));
  }
  // Texture 1 is still registered (no new registration); texture 0 comes back after its
  // eviction and pushes out the oldest entry, texture 1's.
  for (std::uint32_t i : {1u, 0u}) {
    emu::Delivered d;
    ASSERT_TRUE(rig.encode(textures[i], PixelFormat::Nv12, 10 + i, d).has_value());
  }
  std::vector<std::string> regs;
  for (const std::string& l : rig.runtime().calls()) {
    if (l.starts_with("nvEncRegisterResource") || l.starts_with("nvEncUnregisterResource")) {
      // Cuts a log line after its first argument, leaving the call name and the registration
      // number. The second find starts just past the first space; if there is no second space it
      // yields npos and the whole line is kept.
      regs.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));
    }
  }
  // Texture i gets registration i + 1. The new texture is registered before the oldest entry is
  // dropped, hence 9 comes before the unregistering of 1. Texture 1 was used again just before
  // texture 0 returned as registration 10, yet its registration 2 is evicted: the order is by
  // registration, not by last use.
  const std::vector<std::string> want = {
      "nvEncRegisterResource 1",   "nvEncRegisterResource 2",  "nvEncRegisterResource 3",
      "nvEncRegisterResource 4",   "nvEncRegisterResource 5",  "nvEncRegisterResource 6",
      "nvEncRegisterResource 7",   "nvEncRegisterResource 8",  "nvEncRegisterResource 9",
      "nvEncUnregisterResource 1", "nvEncRegisterResource 10", "nvEncUnregisterResource 2"};
  EXPECT_EQ(regs, want);
  // NV12 goes to the encoder directly, so no colour converter was created on the way.
  EXPECT_FALSE(rig.encoder().has_converter());
}

// Frame mode at 60 fps with a completion after 150 ms, and slice mode with a picture that
// never reports its last slice: each fails with the time-out, keeps frame_count and the owed
// IDR, and the next frame encodes as an IDR.
TEST(NvencEncode, TimeOutsKeepTheEncoderUsable) {
  struct Case {
    SliceOutput output;
    const char* script;
    std::size_t delivered;
    const char* message;
  };
  // In frame mode the first picture completes after 150 ms, past the 100 ms limit, so nothing is
  // delivered. In slice mode 3 of 4 slices are reported, but the newest reported slice is held
  // back until a further one or the full count shows that it is complete, so 2 go out.
  const Case cases[] = {
      {SliceOutput::Frame, "delay_ms 1 150\n", 0,
       "кадр frame#7 не закодирован за 100 мс (0 из 4 слайсов)"},
      {SliceOutput::Slice, "report_slices 1 3\n", 2,
       "кадр frame#7 не закодирован за 100 мс (2 из 4 слайсов)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.output));
    emu::Rig rig(small_config(), c.output, c.script);
    ASSERT_TRUE(rig.ok());
    const TextureRef tex = rig.desktop(0);
    emu::Delivered d;
    auto r = rig.encode(tex, PixelFormat::Bgra8, 7, d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, NvencError::Kind::Timeout);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(d.slices.size(), c.delivered);
    // Slices that went out before the time-out must be a gapless run from index 0.
    for (std::size_t i = 0; i < d.slices.size(); ++i) EXPECT_EQ(d.slices[i].slice_index, i);
    EXPECT_EQ(rig.encoder().frame_count(), 0u);
    EXPECT_TRUE(rig.encoder().pending_idr());
    // A failed finish has to clear the in-flight state too, or the next begin would be refused as
    // a second begin without finish.
    EXPECT_FALSE(rig.encoder().in_flight());
    emu::Delivered next;
    auto again = rig.encode(tex, PixelFormat::Bgra8, 8, next);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Exactly four slices: nothing left over from the timed-out picture may be mixed into the next
    // one.
    EXPECT_EQ(next.slices.size(), 4u);
    EXPECT_TRUE(keyframe_delivered(next));
    EXPECT_EQ(rig.encoder().frame_count(), 1u);
    // Equal counts over both pictures show that the timed-out input was unmapped as well.
    EXPECT_EQ(rig.runtime().count("nvEncMapInputResource"),
              rig.runtime().count("nvEncUnmapInputResource"));
  }
}

// Refused input: the error named, nothing submitted, and the next frame encodes as the IDR
// that is still owed.
TEST(NvencEncode, RefusedInputLeavesTheNextFrameAnIdr) {
  emu::Rig rig(small_config());
  ASSERT_TRUE(rig.ok());
  // A second, separate frame device; its texture has the right size and format, so the device is
  // the one thing wrong with it.
  auto other = capture::FrameDevice::create();
  const TextureRef foreign =
      create_bgra_texture(*other, rig.config().width, rig.config().height).value();
  const TextureRef bgra = rig.desktop(0);
  const TextureRef ayuv = rig.texture(PixelFormat::Ayuv);
  const TextureRef nv12 = rig.texture(PixelFormat::Nv12);
  struct Case {
    const char* name;
    std::function<std::expected<void, NvencError>()> run;
    NvencError::Kind kind;
    std::string message;
  };
  // Builds a deferred encode. The backing is moved into the closure because the request holds a
  // pointer to it, which must stay valid until nvenc_encode_frame returns. The rig is captured by
  // reference and must outlive the returned callable.
  auto frame = [&](capture::TextureBacking b, PixelFormat f) {
    return [&rig, b = std::move(b), f]() {
      EncodeRequest r;
      r.frame = {&b, f, 3};
      return nvenc_encode_frame(rig.encoder(), r, [](CodedSlice) {});
    };
  };
  // Encodes from the input kept by an earlier conversion, without passing a texture. It goes
  // through begin and finish separately; a refusal in begin is returned as it is, and finish is
  // then not called.
  auto stored = [&]() -> std::expected<void, NvencError> {
    EncodeInput in;
    in.stored = true;
    auto p = nvenc_encode_begin(rig.encoder(), std::move(in), 3, false, {});
    if (!p) return std::unexpected(p.error());
    return nvenc_encode_finish(rig.encoder(), std::move(*p), [](CodedSlice) {});
  };
  // An empty message means that just the error kind is compared, as for the two Gpu rows. The AYUV
  // row is refused because this configuration encodes 4:2:0.
  const Case cases[] = {
      {"system memory", frame(capture::TextureBacking::system(SharedBytes()), PixelFormat::Bgra8),
       NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: NVENC не принимает кадры из системной памяти: "
       "горячий путь требует GPU-текстуры"},
      {"null texture", frame(capture::TextureBacking::texture(nullptr), PixelFormat::Bgra8),
       NvencError::Kind::Gpu, ""},
      {"another frame device", frame(capture::TextureBacking::texture(foreign), PixelFormat::Bgra8),
       NvencError::Kind::Gpu, ""},
      {"AYUV into 4:2:0", frame(capture::TextureBacking::texture(ayuv), PixelFormat::Ayuv),
       NvencError::Kind::InputFormat,
       "вход энкодера имеет формат Ayuv, ожидался Bgra8 (с CSC) либо Nv12"},
      {"BGRA8 subresource 1", frame(capture::TextureBacking::texture(bgra, 1), PixelFormat::Bgra8),
       NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: BGRA8-вход с подресурсом 1: CSC работает только с "
       "подресурсом 0"},
      {"stored before any conversion", stored, NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: нет готового входа для повторного кодирования"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(rig.encoder().frame_count(), 0u);
    EXPECT_FALSE(rig.encoder().in_flight());
  }
  // Counted after the whole table: each refusal came before the driver was given a picture.
  EXPECT_EQ(rig.runtime().count("nvEncEncodePicture"), 0u);
  // A native NV12 frame needs no converter, so there is still nothing stored.
  emu::Delivered d;
  // frame_count is still 0 here, so this is the first picture of the stream and has to be the IDR.
  ASSERT_TRUE(rig.encode(nv12, PixelFormat::Nv12, 4, d).has_value());
  EXPECT_TRUE(keyframe_delivered(d));
  auto after_native = stored();
  ASSERT_FALSE(after_native.has_value());
  EXPECT_EQ(after_native.error().message(),
            "некорректная конфигурация энкодера: нет готового входа для повторного кодирования");
  // A pool frame converted without encoding, then encoded again from the stored input.
  ASSERT_TRUE(nvenc_encode_again(rig.encoder(), bgra, PixelFormat::Bgra8).has_value());
  EXPECT_TRUE(rig.encoder().has_converter());
  // Still the one picture from the NV12 frame: nvenc_encode_again filled the stored input and
  // submitted nothing. The stored() call that follows brings frame_count to 2.
  EXPECT_EQ(rig.runtime().count("nvEncEncodePicture"), 1u);
  ASSERT_TRUE(stored().has_value());
  EXPECT_EQ(rig.encoder().frame_count(), 2u);
}

TEST(NvencEncode, SecondBeginWithoutFinishIsRefused) {
  emu::Rig rig(small_config());
  ASSERT_TRUE(rig.ok());
  const TextureRef tex = rig.texture(PixelFormat::Nv12);
  // begin submits the picture and hands back a pending value; the encoder stays in flight until
  // that value is given to finish.
  auto first = nvenc_encode_begin(rig.encoder(), {tex, PixelFormat::Nv12}, 0, false, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(rig.encoder().in_flight());
  auto second = nvenc_encode_begin(rig.encoder(), {tex, PixelFormat::Nv12}, 1, false, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "некорректная конфигурация энкодера: кадр уже в работе: begin без finish");
  // The second begin was refused before it reached the driver, so the first picture is undisturbed
  // and can still be finished below with its four slices.
  EXPECT_EQ(rig.runtime().count("nvEncEncodePicture"), 1u);
  emu::Delivered d;
  ASSERT_TRUE(nvenc_encode_finish(rig.encoder(), std::move(*first), d.sink()).has_value());
  EXPECT_FALSE(rig.encoder().in_flight());
  EXPECT_EQ(d.slices.size(), 4u);
}

// Inconsistent answers of the driver's bitstream lock in slice mode: the splitter cuts the
// frame instead of the offsets; no bytes deliver nothing and keep the IDR owed; an unlock
// failure returns its error after the slices went out.
TEST(NvencEncode, InconsistentBitstreamAnswers) {
  // idr_owed_after is separate from ok because a picture can succeed and still deliver no
  // keyframe, as with a null or empty bitstream.
  struct Case {
    const char* script;
    std::size_t slices;
    bool ok;
    bool idr_owed_after;
  };
  const Case cases[] = {
      {"bad_offsets decreasing\n", 4, true, false},
      {"bad_offsets oversize\n", 4, true, false},
      // No slice count ever reaches the configured one: the last slice stays held back.
      {"bad_offsets zero\n", 3, false, true},
      {"null_bitstream 1\n", 0, true, true},
      {"empty_bitstream 1\n", 0, true, true},
  };
  ZV_REQUIRE_FFMPEG();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    emu::Rig rig(small_config(), SliceOutput::Slice, c.script);
    ASSERT_TRUE(rig.ok());
    const TextureRef tex = rig.desktop(0);
    emu::Delivered d;
    auto r = rig.encode(tex, PixelFormat::Bgra8, 0, d);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    EXPECT_EQ(d.slices.size(), c.slices);
    for (const CodedSlice& s : d.slices) {
      std::size_t vcl = 0;
      // Adding the bool counts the coded-slice NAL units. Each delivered piece must hold exactly
      // one, however the frame was cut; parameter sets in front of the first slice do not count.
      for (const NalSpan& n : split_nal_units(s.data.span(), VideoCodec::H264)) vcl += n.is_vcl;
      EXPECT_EQ(vcl, 1u);
    }
    EXPECT_EQ(rig.encoder().pending_idr(), c.idr_owed_after);
    // Clears the script so that the next picture gets regular answers.
    rig.runtime().script("");
    emu::Delivered next;
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 1, next).has_value());
    // The next picture is a keyframe exactly when the IDR was still owed; after a delivered
    // keyframe it must be an ordinary picture.
    EXPECT_EQ(keyframe_delivered(next), c.idr_owed_after);
  }
  // The unlock named by the first number fails with status 8. Frame mode fails on its first
  // unlock, when the four slices are already out; slice mode fails on the third, with two slices
  // out.
  const std::tuple<SliceOutput, const char*, std::size_t> unlock_cases[] = {
      {SliceOutput::Frame, "fail_unlock 1 8\n", 4},
      {SliceOutput::Slice, "fail_unlock 3 8\n", 2},  // the third poll's unlock
  };
  for (auto [output, script, delivered] : unlock_cases) {
    SCOPED_TRACE(name_of(output));
    emu::Rig rig(small_config(), output, script);
    ASSERT_TRUE(rig.ok());
    const TextureRef tex = rig.desktop(0);
    emu::Delivered d;
    auto r = rig.encode(tex, PixelFormat::Bgra8, 0, d);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("NvEncUnlockBitstream вернул"))
        << r.error().message();
    EXPECT_EQ(d.slices.size(), delivered);
    // Delivered slices do not make the picture a success: it is not counted, and the IDR stays
    // owed even though its first slices reached the sink.
    EXPECT_EQ(rig.encoder().frame_count(), 0u);
    EXPECT_TRUE(rig.encoder().pending_idr());
    rig.runtime().script("");
    emu::Delivered next;
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 1, next).has_value());
    EXPECT_TRUE(keyframe_delivered(next));
  }
}

TEST(NvencEncode, LongTermReferenceFieldsOnlyWithSlots) {
  for (std::uint8_t slots : {0, 2}) {
    // The cast makes the trace print a number; a std::uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(slots));
    EncoderConfig cfg = small_config(VideoCodec::Hevc);
    cfg.ltr_slots = slots;
    emu::Rig rig(cfg);
    ASSERT_TRUE(rig.ok());
    const TextureRef tex = rig.texture(PixelFormat::Nv12);
    // The same decision is passed in both rounds, so the slot count alone makes the difference.
    // The last value, 33, comes out as bitmap 2, which fits 1 shifted left by 33 mod 32 = 1.
    auto p = nvenc_encode_begin(rig.encoder(), {tex, PixelFormat::Nv12}, 0, false,
                                LtrDecision{true, 1, true, 33});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_TRUE(nvenc_encode_finish(rig.encoder(), std::move(*p), [](CodedSlice) {}).has_value());
    const auto lines = rig.runtime().lines_starting("nvEncEncodePicture ");
    ASSERT_EQ(lines.size(), 1u);
    // With no slots configured the decision is dropped and the fields reach the driver as zeros,
    // even though the caller asked for both mark and use.
    EXPECT_TRUE(lines[0].ends_with(slots > 0 ? "mark=1/1 use=1/2" : "mark=0/0 use=0/0"))
        << lines[0];
    EXPECT_EQ(rig.encoder().ltr_marked(), slots > 0);
    EXPECT_EQ(rig.encoder().ltr_frame_idx(), slots > 0 ? 1u : 0u);
    EXPECT_EQ(rig.encoder().ltr_frame_bitmap(), slots > 0 ? 2u : 0u);
  }
}

TEST(NvencEncode, RateFields) {
  struct Case {
    std::uint32_t bitrate, fps, percent;
    float vbv_frames;
    std::uint32_t max, vbv;
  };
  // The maximum is the bitrate times the percentage: 8,000,000 * 125 / 100 = 10,000,000. In the
  // second row 8,000,000,000 does not fit 32 bits and is clamped to 4,294,967,295. The buffer is
  // the bits of one frame times vbv_frames: 8,000,000 / 60 gives 133,333. Rate 0 counts as 1 fps,
  // and 9 frames are limited to 4: 3,000,000 / 30 * 4 = 400,000.
  const Case cases[] = {
      {8'000'000, 60, 125, 1.0f, 10'000'000, 133'333},
      {4'000'000'000u, 60, 200, 1.0f, 4'294'967'295u, 66'666'667},
      {3'000'000, 0, 125, 1.0f, 3'750'000, 3'000'000},
      {3'000'000, 30, 125, 9.0f, 3'750'000, 400'000},
  };
  for (const Case& c : cases) {
    EncoderConfig cfg = small_config();
    cfg.fps = c.fps;
    cfg.vbv_frames = c.vbv_frames;
    NvencTuning t;
    t.max_bitrate_percent = c.percent;
    NV_ENC_CONFIG out{};
    nvenc_apply_bitrate(out, cfg, t, c.bitrate);
    EXPECT_EQ(out.rcParams.averageBitRate, c.bitrate);
    EXPECT_EQ(out.rcParams.maxBitRate, c.max) << c.bitrate;
    EXPECT_EQ(out.rcParams.vbvBufferSize, c.vbv) << c.bitrate << " at " << c.fps;
    // The initial delay equals the buffer size, so the buffer starts out full.
    EXPECT_EQ(out.rcParams.vbvInitialDelay, c.vbv);
  }
}

// A noisy picture fills any rate: two seconds at 2 Mbit/s, then two at 8, each within 20 % of
// its target, and the change brings no IDR.
TEST(NvencEncode, BitrateChangeFollowsTheTarget) {
  EncoderConfig cfg = small_config();
  cfg.width = 640;
  cfg.height = 360;
  cfg.slices = 1;
  emu::Rig rig(cfg);
  ASSERT_TRUE(rig.ok());
  const TextureRef tex = rig.texture(PixelFormat::Nv12);
  // The fixed seed gives the same noise on each run, so the measured rates are repeatable.
  std::mt19937 noise(7);
  std::size_t bytes[2] = {0, 0};
  std::size_t keyframes_after_change = 0;
  for (std::uint32_t f = 0; f < 240; ++f) {
    if (f == 120) {
      ASSERT_TRUE(nvenc_set_bitrate(rig.encoder(), 8'000'000).has_value());
    }
    {
      // The texture is written under the device lock, and the inner scope gives the lock back
      // before the encode, which needs the device itself.
      capture::DeviceLock lock = capture::lock_device(rig.device());
      auto* p = reinterpret_cast<std::uint32_t*>(tex->data());
      for (std::size_t i = 0; i < tex->size_bytes() / 4; ++i) p[i] = noise();
    }
    emu::Delivered d;
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Nv12, f, d).has_value());
    // f / 120 is 0 for frames 0 to 119 and 1 for 120 to 239, so the bytes are split at the frame
    // where the bitrate changes.
    bytes[f / 120] += d.bytes().size();
    if (f >= 120 && keyframe_delivered(d)) ++keyframes_after_change;
  }
  // Bytes times 8 are bits, divided by the 2 seconds that 120 frames last at 60 fps.
  EXPECT_NEAR(static_cast<double>(bytes[0]) * 8 / 2, 2e6, 0.2 * 2e6);
  EXPECT_NEAR(static_cast<double>(bytes[1]) * 8 / 2, 8e6, 0.2 * 8e6);
  EXPECT_EQ(keyframes_after_change, 0u);
  EXPECT_EQ(rig.encoder().config().bitrate_bps, 8'000'000u);
  // One reconfigure call with reset=0 and idr=0: the session goes on, and the new maximum and
  // buffer follow from 8 Mbit/s by the same arithmetic as in RateFields.
  EXPECT_EQ(
      rig.runtime().lines_starting("nvEncReconfigureEncoder"),
      std::vector<std::string>{
          "nvEncReconfigureEncoder avg=8000000 max=10000000 vbv=133333/133333 reset=0 idr=0"});
  // Bitrate 0 changes nothing and reaches no driver call.
  auto zero = nvenc_set_bitrate(rig.encoder(), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "некорректная конфигурация энкодера: битрейт 0");
  EXPECT_EQ(rig.encoder().config().bitrate_bps, 8'000'000u);
  // Both the encoder's own configuration and the driver structure kept for later calls must still
  // show the last accepted rate.
  EXPECT_EQ(rig.encoder().init().config.rcParams.averageBitRate, 8'000'000u);
  EXPECT_EQ(rig.runtime().count("nvEncReconfigureEncoder"), 1u);
}

TEST(NvencEncode, ParameterSetsAreTheFrontOfTheIdr) {
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(codec_name(codec));
    emu::Rig rig(small_config(codec));
    ASSERT_TRUE(rig.ok());
    emu::Delivered d;
    ASSERT_TRUE(rig.encode(rig.texture(PixelFormat::Nv12), PixelFormat::Nv12, 0, d).has_value());
    auto sets = nvenc_parameter_sets(rig.encoder());
    ASSERT_TRUE(sets.has_value()) << sets.error().message();
    ASSERT_FALSE(sets->empty());
    EXPECT_LE(sets->size(), 512u);
    const auto idr = d.bytes();
    // std::equal reads as many bytes from the picture as the sets hold, so the picture must be at
    // least that long.
    ASSERT_GE(idr.size(), sets->size());
    EXPECT_TRUE(std::equal(sets->span().begin(), sets->span().end(), idr.begin()));
    // Nothing but parameter sets.
    for (const NalSpan& n : split_nal_units(sets->span(), codec)) EXPECT_FALSE(n.is_vcl);
    // The call is made once, with a buffer size of 512; this is where the upper bound checked
    // above comes from.
    EXPECT_EQ(rig.runtime().lines_starting("nvEncGetSequenceParamEx"),
              std::vector<std::string>{"nvEncGetSequenceParamEx 512"});
  }
}

// While the picture is being waited for, frame mode leaves the frame device to capture;
// slice mode keeps it through its polls.
TEST(NvencEncode, DeviceLockDuringTheWait) {
  for (SliceOutput output : {SliceOutput::Frame, SliceOutput::Slice}) {
    SCOPED_TRACE(name_of(output));
    // 60 ms is long enough for the other thread to look during the wait and still below the 100 ms
    // time-out, so the encode succeeds.
    emu::Rig rig(small_config(), output, "delay_ms 1 60\n");
    ASSERT_TRUE(rig.ok());
    const TextureRef tex = rig.texture(PixelFormat::Nv12);
    std::atomic<int> free_during_wait{-1};
    // Spins until the first bitstream lock shows up in the log, then tries the device mutex once.
    // try_lock does not block, so the probe cannot hang on the encoder; the stop token ends the
    // loop if no lock call ever comes.
    std::jthread capture([&](std::stop_token stop) {
      while (!stop.stop_requested() && rig.runtime().count("nvEncLockBitstream") == 0) {
        std::this_thread::yield();
      }
      std::mutex& m = rig.device().multithread();
      const bool got = m.try_lock();
      // A late look after the last unlock proves nothing about the wait.
      const bool finished = rig.runtime().count("nvEncUnlockBitstream") >= 4;
      if (got) m.unlock();
      // 0 means the device was held, 1 that it was free during the wait, 2 that it was free but
      // the fourth unlock had already been logged. The initial -1 means no look was taken.
      free_during_wait = got ? (finished ? 2 : 1) : 0;
    });
    emu::Delivered d;
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Nv12, 0, d).has_value());
    capture.request_stop();
    // The join comes before the result is read, so the thread has stored its value by then.
    capture.join();
    if (output == SliceOutput::Frame) {
      EXPECT_GE(free_during_wait.load(), 1);
    } else {
      // Both 0 and 2 are accepted, since a late look cannot show a released device; 1 would mean
      // that slice mode let go of it between polls.
      EXPECT_NE(free_during_wait.load(), 1);
    }
  }
}

// A skipped frame raises its own counter and leaves frame_count alone, since nothing was submitted
// for it.
TEST(NvencEncode, BackpressureSkipsAreCounted) {
  emu::Rig rig(small_config());
  ASSERT_TRUE(rig.ok());
  nvenc_count_backpressure_skip(rig.encoder());
  nvenc_count_backpressure_skip(rig.encoder());
  EXPECT_EQ(rig.encoder().skipped(), 2u);
  EXPECT_EQ(rig.encoder().frame_count(), 0u);
}

}  // namespace
}  // namespace zv::codec
