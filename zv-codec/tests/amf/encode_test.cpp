// The AMF encode path against the emulated runtime: input checks, IDR and long-term-reference
// properties of the surfaces, the output poll in both modes, AMF_INPUT_FULL, bitrate changes,
// and the streams decoded by ffmpeg from exactly the bytes the sink received.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "amf_rig.hpp"
#include "zv/app/log.hpp"
#include "zv/codec/bitstream.hpp"

namespace zv::codec {
namespace {

using amfemu::Rig;

// Collects the warnings of the AMF target while in scope. Unlike a plain counter it hands back the
// matching lines, so a test can also check the fields logged with them.
class Warnings {
 public:
  Warnings()
      : d_(app::log::make_dispatcher(
            *app::log::Filter::parse("zv_codec::amf=warn"),
            [this](std::string_view l) { lines_.emplace_back(l); }, false)),
        scope_(d_) {}
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  // Declared first so that it is destroyed last: the sink writes here for as long as the scope and
  // the dispatcher below are alive.
  std::vector<std::string> lines_;
  std::shared_ptr<app::log::Dispatcher> d_;
  app::log::ScopedDispatch scope_;
};

// Lists the NAL types of one delivered slice in stream order, so that a test can look for
// parameter sets in front of the picture data.
std::vector<std::uint8_t> nal_types(const CodedSlice& s, VideoCodec codec) {
  std::vector<std::uint8_t> out;
  for (const NalSpan& n : split_nal_units(s.data.span(), codec)) out.push_back(n.nal_type);
  return out;
}

// Counts only the units that carry picture data. Parameter sets travel with the first slice of an
// IDR, so a plain NAL count would not show that one delivered slice holds one coded slice.
std::size_t vcl_units(const CodedSlice& s, VideoCodec codec) {
  std::size_t n = 0;
  for (const NalSpan& u : split_nal_units(s.data.span(), codec)) n += u.is_vcl ? 1 : 0;
  return n;
}

TEST(AmfEncode, FirstFrameIsIdrWithParameterSetsUnasked) {
  for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    // Each codec gets its own encoder, as only the first frame of a new one becomes an IDR without
    // being asked.
    Rig rig(amfemu::config_1080p(codec));
    ASSERT_TRUE(rig.ok());
    const TextureRef tex = rig.desktop(0);
    amfemu::Delivered first, second;
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 7, first));
    ASSERT_EQ(first.slices.size(), 1u);
    EXPECT_TRUE(first.slices[0].keyframe);
    EXPECT_EQ(first.slices[0].frame_id, 7u);
    const auto types = nal_types(first.slices[0], codec);
    // The codecs number their NAL types differently: H.264 uses 7 and 8 for SPS and PPS, HEVC uses
    // 32 and 33 for VPS and SPS.
    if (codec == VideoCodec::H264) {
      EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());  // SPS
      EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());  // PPS
    } else {
      EXPECT_NE(std::find(types.begin(), types.end(), 32), types.end());  // VPS
      EXPECT_NE(std::find(types.begin(), types.end(), 33), types.end());  // SPS
    }
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 8, second));
    EXPECT_FALSE(second.slices.at(0).keyframe);
    // H.264 asks for SPS and PPS with two separate properties, while HEVC covers all its headers
    // with one.
    const std::vector<std::string> idr =
        codec == VideoCodec::H264
            ? std::vector<std::string>{"surface.set ForcePictureType 2",
                                       "surface.set InsertSPS true", "surface.set InsertPPS true"}
            : std::vector<std::string>{"surface.set HevcForcePictureType 2",
                                       "surface.set HevcInsertHeader true"};
    // The log covers both frames so far. An exact match with the IDR list therefore also proves
    // that the second frame set no surface property at all.
    EXPECT_EQ(rig.runtime().lines_starting("surface.set"), idr);
    EXPECT_EQ(rig.runtime().lines_starting("SubmitInput"),
              (std::vector<std::string>{"SubmitInput 7 idr", "SubmitInput 8"}));
    EXPECT_EQ(rig.encoder().frames_encoded, 2u);
    // BGRA input needs colour conversion, so encoding it has to leave a converter behind.
    EXPECT_TRUE(rig.encoder().has_converter());
    // A request, or a pending one, makes the next an IDR again.
    amfemu::Delivered asked;
    EncodeRequest r;
    r.force_idr = true;
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 9, asked, r));
    EXPECT_TRUE(asked.slices.at(0).keyframe);
    rig.encoder().pending_idr = true;
    amfemu::Delivered pending;
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 10, pending));
    EXPECT_TRUE(pending.slices.at(0).keyframe);
    // The pending flag is used up by the frame that honours it; otherwise each later frame would
    // become an IDR too.
    EXPECT_FALSE(rig.encoder().pending_idr);
  }
}

// All refusals run on one encoder, so the closing checks show that none of them reached
// SubmitInput or moved the frame counter.
TEST(AmfEncode, InputsRefusedBeforeAnyAmfCall) {
  Rig rig(amfemu::config_1080p());
  ASSERT_TRUE(rig.ok());
  auto other = capture::FrameDevice::create();
  const TextureRef foreign = other->create_texture(1920, 1080, PixelFormat::Bgra8).value();
  const TextureRef bgra = rig.texture(PixelFormat::Bgra8);
  struct Case {
    // The case owns the backing because the request only holds a pointer to it, which has to stay
    // valid through the encode call.
    capture::TextureBacking backing;
    PixelFormat format;
    std::string text;
  } cases[] = {
      {capture::TextureBacking::system(SharedBytes(std::vector<std::uint8_t>(16))),
       PixelFormat::Bgra8,
       "некорректная конфигурация энкодера: AMF не принимает кадры из системной памяти: горячий "
       "путь требует GPU-текстуры"},
      {capture::TextureBacking::texture(bgra, 1), PixelFormat::Bgra8,
       "некорректная конфигурация энкодера: кадр с подресурсом 1: AMF оборачивает текстуру "
       "целиком"},
      {capture::TextureBacking::texture(nullptr), PixelFormat::Bgra8,
       "нулевой хендл текстуры устройства кадров в TextureBacking::Opaque — захват отдал пустой "
       "кадр"},
      {capture::TextureBacking::opaque(0), PixelFormat::Bgra8,
       "нулевой хендл текстуры устройства кадров в TextureBacking::Opaque — захват отдал пустой "
       "кадр"},
      {capture::TextureBacking::texture(rig.texture(PixelFormat::Ayuv)), PixelFormat::Ayuv,
       "вход энкодера имеет формат Ayuv, ожидался Bgra8 (с CSC) либо Nv12"},
      {capture::TextureBacking::texture(rig.texture(PixelFormat::R10G10B10A2)),
       PixelFormat::R10G10B10A2,
       "вход энкодера имеет формат R10G10B10A2, ожидался Bgra8 (с CSC) либо Nv12"},
  };
  for (const Case& c : cases) {
    EncodeRequest r;
    r.frame = {&c.backing, c.format, 3};
    amfemu::Delivered out;
    auto done = amf_encode_frame(rig.encoder(), r, out.sink());
    ASSERT_FALSE(done) << c.text;
    EXPECT_EQ(done.error().message(), c.text);
  }
  // This texture has the right size and format, and only its device is wrong. It passes the format
  // checks and is caught at the GPU level, so the test looks at the nested error kind instead of a
  // message.
  const capture::TextureBacking fb = capture::TextureBacking::texture(foreign);
  EncodeRequest r;
  r.frame = {&fb, PixelFormat::Bgra8, 3};
  amfemu::Delivered out;
  auto done = amf_encode_frame(rig.encoder(), r, out.sink());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().csc.gpu.kind, GpuError::Kind::ForeignDevice);
  EXPECT_EQ(rig.runtime().count("SubmitInput"), 0u);
  EXPECT_EQ(rig.encoder().frames_encoded, 0u);
}

// NV12 is already what the encoder takes, so no converter may be created. The flag would be true
// after a single BGRA frame, hence the fresh rig.
TEST(AmfEncode, Nv12IsSubmittedWithoutConversion) {
  Rig rig(amfemu::config_1080p());
  ASSERT_TRUE(rig.ok());
  amfemu::Delivered out;
  ASSERT_TRUE(rig.encode(rig.texture(PixelFormat::Nv12), PixelFormat::Nv12, 1, out));
  EXPECT_FALSE(rig.encoder().has_converter());
  EXPECT_EQ(out.slices.size(), 1u);
}

// The mended AMF_INPUT_FULL: what comes out before the frame is taken belongs to the earlier
// picture. It is dropped and counted, the frame goes in again as an IDR, and the frame id
// carries exactly one picture with slice indices from 0.
TEST(AmfEncode, InputFullDropsTheEarlierPicturesOutputAndResubmitsAsIdr) {
  Warnings warnings;
  EncoderConfig c = amfemu::config_1080p();
  c.slices = 2;
  // The script makes frame 3 meet a full input once. Frames 1, 2 and 4 show the normal behaviour
  // around it.
  Rig rig(c, "input_full 3\n");
  ASSERT_TRUE(rig.ok());
  const TextureRef tex = rig.desktop(0);
  // Gathers only what the sink received, so the decoder check at the end sees the same bytes as a
  // viewer would, without the dropped output.
  std::string stream;
  for (std::uint32_t id = 1; id <= 4; ++id) {
    amfemu::Delivered out;
    auto done = rig.encode(tex, PixelFormat::Bgra8, id, out);
    ASSERT_TRUE(done) << id << ": " << done.error().message();
    const auto bytes = out.bytes();
    stream.append(bytes.begin(), bytes.end());
    ASSERT_EQ(out.slices.size(), 2u) << id;
    for (std::size_t i = 0; i < out.slices.size(); ++i) {
      EXPECT_EQ(out.slices[i].frame_id, id);
      EXPECT_EQ(out.slices[i].slice_index, i) << id;
      // Frame 3 was not requested as an IDR. It becomes one because the output dropped before it
      // may be a picture that it would otherwise refer to.
      EXPECT_EQ(out.slices[i].keyframe, id == 1 || id == 3) << id;
      EXPECT_EQ(vcl_units(out.slices[i], VideoCodec::H264), 1u) << id;
    }
  }
  EXPECT_EQ(rig.encoder().dropped_outputs, 1u);
  EXPECT_EQ(warnings.matching("после AMF_INPUT_FULL отброшен").size(), 1u);
  // Result 25 is AMF_INPUT_FULL. The same frame id appears twice, first without and then with the
  // IDR mark, so the properties have to be set again before the second attempt.
  EXPECT_EQ(rig.runtime().lines_starting("SubmitInput"),
            (std::vector<std::string>{"SubmitInput 1 idr", "SubmitInput 2", "SubmitInput 3 -> 25",
                                      "SubmitInput 3 idr", "SubmitInput 4"}));
  EXPECT_EQ(rig.encoder().frames_encoded, 4u);
  // What the viewer got is four whole pictures that decode without a missing reference.
  if (emu::have_tool("ffprobe")) {
    testing::TempDir dir;
    testing::write_file(dir / "s.h264", stream);
    const std::string probe = emu::run_command(
        "ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of default=nw=1 " +
        (dir / "s.h264").string());
    EXPECT_EQ(probe, "nb_read_frames=4\n");
  }
}

TEST(AmfEncode, InputFullTwiceFails) {
  // Every SubmitInput is refused, so the resubmission meets a full input as well. The encoder must
  // then return the error instead of trying for ever, and the frame is not counted.
  Rig rig(amfemu::config_1080p(), "status SubmitInput * 25\n");
  ASSERT_TRUE(rig.ok());
  amfemu::Delivered out;
  auto done = rig.encode(rig.desktop(0), PixelFormat::Bgra8, 1, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "AMFComponent::SubmitInput вернул AMF_INPUT_FULL (25)");
  EXPECT_EQ(rig.encoder().frames_encoded, 0u);
}

// In this mode slices reach the sink one by one, so a short picture is noticed only once its
// output ends. It gives a warning and not an error, because the delivered slices cannot be taken
// back.
TEST(AmfEncode, SliceModeDeliversEachSliceAndWarnsWhenSomeAreMissing) {
  Warnings warnings;
  EncoderConfig c = amfemu::config_1080p();
  c.slices = 4;
  // The script cuts frame 2 down to three slices, while frame 1 keeps the configured four.
  Rig rig(c, "slices 2 3\n", SliceOutput::Slice);
  ASSERT_TRUE(rig.ok());
  const TextureRef tex = rig.desktop(0);
  amfemu::Delivered one, two;
  ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 1, one));
  ASSERT_EQ(one.slices.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(one.slices[i].slice_index, i);
    EXPECT_TRUE(one.slices[i].keyframe);
    EXPECT_EQ(vcl_units(one.slices[i], VideoCodec::H264), 1u);
  }
  auto done = rig.encode(tex, PixelFormat::Bgra8, 2, two);
  ASSERT_TRUE(done) << done.error().message();
  // The three slices that did arrive are still delivered, and the call succeeds.
  EXPECT_EQ(two.slices.size(), 3u);
  const auto w = warnings.matching("AMF отдал не все слайсы кадра");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("emitted=3"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("expected=4"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("frame=2"), std::string::npos) << w[0];
}

TEST(AmfEncode, OutputPollAnswers) {
  struct Case {
    const char* script;
    // Counts the successful query too: two repeats and then the data make 3, and so do one null
    // and one empty answer before the data. With no output the poll stops after 4 attempts, while
    // a hard error ends it after 1.
    std::size_t queries;  // QueryOutput calls of the second frame
    std::string error;    // empty: success
  } cases[] = {
      {"repeat 2 2\n", 3, ""},
      {"null_data 1\nempty_data 1\n", 3, ""},
      {"no_output 2\n", 4, "кадр frame#2 не закодирован за 4 попыток по 16 мс"},
      {"status QueryOutput * 21\n", 1,
       "AMFComponent::QueryOutput вернул AMF_RESULT(неизвестный) (21)"},
  };
  for (const Case& c : cases) {
    Rig rig(amfemu::config_1080p());
    ASSERT_TRUE(rig.ok());
    const TextureRef tex = rig.desktop(0);
    amfemu::Delivered first, second;
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 1, first));
    // Scripted only after the first frame, which must succeed so that the encoder is past its
    // automatic IDR and its counter stands at 1.
    rig.runtime().script(c.script);
    // Clearing the log here leaves only the second frame's QueryOutput calls to be counted.
    rig.runtime().clear_log();
    // Set by hand to observe both outcomes: a successful frame clears the flag, and a failed one
    // must keep it so that the IDR request is not lost.
    rig.encoder().pending_idr = true;
    auto done = rig.encode(tex, PixelFormat::Bgra8, 2, second);
    EXPECT_EQ(rig.runtime().count("QueryOutput"), c.queries) << c.script;
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.script << done.error().message();
      EXPECT_EQ(second.slices.size(), 1u);
      EXPECT_FALSE(rig.encoder().pending_idr);
    } else {
      ASSERT_FALSE(done) << c.script;
      EXPECT_EQ(done.error().message(), c.error);
      EXPECT_TRUE(second.slices.empty());
      // A failed frame leaves the counters: the next one is an IDR again.
      EXPECT_EQ(rig.encoder().frames_encoded, 1u);
      EXPECT_TRUE(rig.encoder().pending_idr);
    }
  }
}

// The expected values follow from the new target: the peak is a quarter higher, 20000000 * 1.25 =
// 25000000, and the buffer of 450000 bits holds 22.5 ms at the target rate.
TEST(AmfEncode, BitrateChangesTheThreeRateProperties) {
  for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    EncoderConfig c = amfemu::config_1080p(codec);
    c.bitrate_bps = 8'000'000;
    Rig rig(c);
    ASSERT_TRUE(rig.ok());
    // Creation has already set the same three properties, and the exact comparison below would
    // include those lines without this.
    rig.runtime().clear_log();
    ASSERT_TRUE(amf_set_bitrate(rig.encoder(), 20'000'000));
    // The HEVC properties have the same names with a prefix, so one expected list serves both
    // codecs.
    const std::string p = codec == VideoCodec::Hevc ? "Hevc" : "";
    EXPECT_EQ(rig.runtime().lines_starting("component.set"),
              (std::vector<std::string>{"component.set " + p + "TargetBitrate 20000000",
                                        "component.set " + p + "PeakBitrate 25000000",
                                        "component.set " + p + "VBVBufferSize 450000"}));
    EXPECT_EQ(rig.config().bitrate_bps, 20'000'000u);
    rig.runtime().clear_log();
    // Zero is rejected before any property is touched, so the component and the stored
    // configuration both keep the previous bitrate.
    auto zero = amf_set_bitrate(rig.encoder(), 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "некорректная конфигурация энкодера: битрейт 0");
    EXPECT_EQ(rig.runtime().count("component.set"), 0u);
    EXPECT_EQ(rig.config().bitrate_bps, 20'000'000u);
    rig.runtime().script("refuse " + p + "PeakBitrate * 4\n");
    auto refused = amf_set_bitrate(rig.encoder(), 10'000'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "свойство AMF peak_bitrate — AMF_INVALID_ARG (4)");
    // The properties are set in order and the first refusal ends the call. The target has already
    // changed by then, and the buffer size is never tried. A caller must not read this error as
    // "nothing changed".
    EXPECT_EQ(rig.runtime().lines_starting("component.set"),
              (std::vector<std::string>{"component.set " + p + "TargetBitrate 10000000"}));
  }
}

TEST(AmfEncode, LongTermReferencePropertiesOnHevcSurfacesOnly) {
  // The request uses one slot and marks the other, so that swapping the two in the encoder would
  // show up in the values below.
  EncodeRequest ltr;
  ltr.ltr_use = true;
  ltr.ltr_use_slot = 1;
  ltr.ltr_mark = true;
  ltr.ltr_mark_slot = 0;
  {
    // H.264 drops the long-term-reference part of the request without an error, even with slots
    // configured, so callers need not know the codec.
    EncoderConfig c = amfemu::config_1080p();
    c.ltr_slots = 2;
    Rig rig(c);
    ASSERT_TRUE(rig.ok());
    amfemu::Delivered out;
    ASSERT_TRUE(rig.encode(rig.desktop(0), PixelFormat::Bgra8, 1, out, ltr));
    EXPECT_EQ(rig.runtime().count("surface.set HevcForceLTR"), 0u);
    EXPECT_EQ(rig.runtime().count("surface.set HevcMark"), 0u);
    EXPECT_FALSE(rig.encoder().ltr_marked);
  }
  EncoderConfig c = amfemu::config_1080p(VideoCodec::Hevc);
  c.ltr_slots = 2;
  Rig rig(c);
  ASSERT_TRUE(rig.ok());
  const TextureRef tex = rig.desktop(0);
  amfemu::Delivered out;
  ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, 1, out, ltr));
  // The reference is a bit mask and the mark is a plain index: using slot 1 gives 1 << 1 = 2,
  // while marking slot 0 gives 0. Both are set even though this first frame is also an IDR.
  EXPECT_EQ(rig.runtime().lines_starting("surface.set"),
            (std::vector<std::string>{"surface.set HevcForcePictureType 2",
                                      "surface.set HevcInsertHeader true",
                                      "surface.set HevcForceLTRReferenceBitfield 2",
                                      "surface.set HevcMarkCurrentWithLTRIndex 0"}));
  EXPECT_TRUE(rig.encoder().ltr_marked);
  EXPECT_EQ(rig.encoder().ltr_marked_slot, 0u);
  // What the output reports decides the mark: another type, or a slot of 2 or more, is none.
  struct Case {
    // The request still asks for slot 0 in each case. With a reported value of 1 the encoder must
    // record slot 1, and without a valid report the slot goes back to 0 along with the flag.
    const char* script;
    bool marked;
    std::uint8_t slot;
  } cases[] = {
      {"marked_ltr_value 1\n", true, 1},
      {"marked_ltr_value 2\n", false, 0},
      {"marked_ltr_type 3\nmarked_ltr_value 1\n", false, 0},
  };
  std::uint32_t id = 2;
  for (const Case& k : cases) {
    rig.runtime().script(k.script);
    amfemu::Delivered d;
    ASSERT_TRUE(rig.encode(tex, PixelFormat::Bgra8, id++, d, ltr));
    EXPECT_EQ(rig.encoder().ltr_marked, k.marked) << k.script;
    EXPECT_EQ(rig.encoder().ltr_marked_slot, k.slot) << k.script;
  }
  // Unlike the optional creation properties, a refused mark fails the whole frame.
  rig.runtime().script("refuse HevcMarkCurrentWithLTRIndex * 4\n");
  amfemu::Delivered d;
  auto done = rig.encode(tex, PixelFormat::Bgra8, id, d, ltr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "свойство AMF mark_current_with_ltr_index — AMF_INVALID_ARG (4)");
}

// The encoder does not notice a skip by itself: the caller reports each one, and no frame is
// encoded here.
TEST(AmfEncode, BackpressureSkipsAreCounted) {
  Rig rig(amfemu::config_1080p());
  ASSERT_TRUE(rig.ok());
  amf_count_backpressure_skip(rig.encoder());
  amf_count_backpressure_skip(rig.encoder());
  EXPECT_EQ(rig.encoder().backpressure_skips, 2u);
}

// The profile is the name that ffprobe prints, so it has to match that tool's spelling.
struct StreamCase {
  const char* name;
  VideoCodec codec;
  SliceOutput output;
  const char* profile;
};

// The fixture is empty and exists only to carry the parameter.
class AmfStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(AmfStream, DecodesAsConfigured) {
  ZV_REQUIRE_FFMPEG();
  const StreamCase& k = GetParam();
  EncoderConfig cfg = amfemu::config_1080p(k.codec);
  cfg.width = 1280;
  cfg.height = 720;
  // Four slices are used in both output modes, so the loop can expect four deliveries per frame
  // whether they come as one output or as separate ones.
  cfg.slices = 4;
  Rig rig(cfg, {}, k.output);
  ASSERT_TRUE(rig.ok());
  constexpr std::uint32_t kFrames = 20;
  testing::TempDir dir;
  // A raw stream has no container, so the extension helps ffmpeg to choose the right demuxer.
  const auto file = dir / (k.codec == VideoCodec::Hevc ? "stream.hevc" : "stream.h264");
  std::ofstream out(file, std::ios::binary);
  // Two textures take turns, so drawing frame f never overwrites the one that was submitted for
  // frame f - 1.
  const TextureRef pool[] = {rig.desktop(0), rig.desktop(0)};
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    const TextureRef& tex = pool[f % 2];
    // The row pitch may exceed the width in bytes, so the drawing has to step by it.
    testing::draw_desktop(tex->data(), tex->row_pitch(), cfg.width, cfg.height, f);
    amfemu::Delivered d;
    auto r = rig.encode(tex, PixelFormat::Bgra8, 100 + f, d);
    ASSERT_TRUE(r.has_value()) << "frame " << f << ": " << r.error().message();
    ASSERT_EQ(d.slices.size(), cfg.slices) << "frame " << f;
    for (std::size_t i = 0; i < d.slices.size(); ++i) {
      EXPECT_EQ(d.slices[i].slice_index, i);
      // Only the first of the 20 frames may be a keyframe. The later ones depend on it, so a
      // damaged reference would show in the decoded pictures at the end.
      EXPECT_EQ(d.slices[i].keyframe, f == 0);
      EXPECT_EQ(vcl_units(d.slices[i], k.codec), 1u);
    }
    const auto bytes = d.bytes();
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Closing flushes the buffered tail. Without it the tools below could read a file whose last
  // frames are cut short.
  out.close();
  // The count_frames option makes ffprobe decode the stream, so the number is of frames that
  // really decode and not of packets.
  const std::string probe = emu::run_command(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=profile,width,height,nb_read_frames -of default=nw=1 " +
      file.string());
  EXPECT_NE(probe.find(std::string("profile=") + k.profile + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=1280"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=20"), std::string::npos) << probe;
  const auto yuv = dir / "decoded.yuv";
  emu::run_command("ffmpeg -v error -i " + file.string() + " -f rawvideo -pix_fmt yuv420p " +
                   yuv.string());
  std::ifstream in(yuv, std::ios::binary);
  // Widening before the multiplication keeps the product in size_t. For 1280 x 720 it is 921600
  // luma bytes, and each chroma plane has a quarter of that, 230400.
  const std::size_t luma = std::size_t{cfg.width} * cfg.height;
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    testing::I420Image got;
    got.width = cfg.width;
    got.height = cfg.height;
    got.y.resize(luma);
    got.u.resize(luma / 4);
    got.v.resize(luma / 4);
    // The planes are read in the order Y, U, V, as yuv420p is laid out in a raw file.
    for (auto* plane : {&got.y, &got.u, &got.v}) {
      in.read(reinterpret_cast<char*>(plane->data()), static_cast<std::streamsize>(plane->size()));
    }
    // A short read sets the fail bit, so a missing or truncated frame stops the test here and is
    // not compared as stale data.
    ASSERT_TRUE(in) << "decoded frame " << f << " missing";
    // Only frames 9 and 19 are compared, which limits the cost and still covers the end of the
    // stream. The skip comes after the read, because each frame has to be consumed to reach the
    // next.
    if (f % 10 != 9) continue;
    // The reference is made from the same frame number that was drawn, so a dropped or reordered
    // picture would lower the PSNR even if it decoded well.
    const auto q = testing::psnr(emu::desktop_reference(cfg.width, cfg.height, f), got);
    EXPECT_GE(q.all, 40.0) << "frame " << f << " Y " << q.y << " U " << q.u << " V " << q.v;
  }
}

// Covers both codecs in both output modes. The names become part of the test names, so they have
// to be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Codecs, AmfStream,
    ::testing::Values(StreamCase{"H264HighFrame", VideoCodec::H264, SliceOutput::Frame, "High"},
                      StreamCase{"H264HighSlice", VideoCodec::H264, SliceOutput::Slice, "High"},
                      StreamCase{"HevcMainFrame", VideoCodec::Hevc, SliceOutput::Frame, "Main"},
                      StreamCase{"HevcMainSlice", VideoCodec::Hevc, SliceOutput::Slice, "Main"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::codec
