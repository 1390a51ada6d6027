/*
 * Tests the OpenH264 software encoder from its parameter arithmetic up to streams that ffmpeg
 * decodes. The tests hand desktop or grain pictures, drawn into textures of a FrameDevice, to
 * OpenH264Encoder and take the coded slices back through a sink, which either keeps them for
 * inspection or writes them to a file. Parameter and refused-configuration tests run without the
 * library; tests that encode skip when it is absent, and the Peer tests also need ffmpeg and
 * ffprobe. A picture can be skipped when the send queue is too full, so several tests set that
 * queue or its limit directly.
 */
#include "zv/codec/openh264.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/capture/clock.hpp"
#include "zv/codec/bitstream.hpp"
#include "zv/testing/desktop_picture.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec {
namespace {

namespace fs = std::filesystem;
using capture::FrameDevice;
using capture::TextureRef;

// status stays -1 when the command could not be started; otherwise it is what pclose returns,
// where 0 means a normal exit with code 0.
struct Output {
  int status = -1;
  std::string text;
};

// Gathers stdout and stderr into one text, because ffmpeg writes its logs, and with them the PSNR
// summary, to stderr. In a pipeline the added redirection and the status belong to the last
// command only, so an earlier one needs its own 2>&1.
Output run(const std::string& cmd) {
  Output o;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  o.status = ::pclose(p);
  return o;
}

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. The message is left open for the caller's semicolon.
#define ZV_REQUIRE_LIBRARY()                                              \
  if (!codec_sys::openh264_api())                                         \
  GTEST_SKIP() << "OpenH264 library not usable (package libopenh264-7): " \
               << codec_sys::openh264_api().error().message()

#define ZV_REQUIRE_FFMPEG()                \
  if (!have("ffmpeg") || !have("ffprobe")) \
  GTEST_SKIP() << "ffmpeg/ffprobe not installed (package ffmpeg)"

EncoderConfig config(std::uint32_t w, std::uint32_t h, std::uint8_t slices = 1,
                     std::uint32_t bps = 20'000'000, std::uint32_t fps = 30) {
  EncoderConfig c;
  c.width = w;
  c.height = h;
  c.fps = fps;
  c.bitrate_bps = bps;
  c.slices = slices;
  return c;
}

TextureRef desktop_texture(FrameDevice& dev, std::uint32_t w, std::uint32_t h,
                           std::uint32_t frame = 0) {
  TextureRef t = dev.create_texture(w, h, PixelFormat::Bgra8).value();
  testing::draw_desktop(t->data(), t->row_pitch(), w, h, frame);
  return t;
}

struct Collected {
  std::vector<CodedSlice> slices;
  // The sink holds this object's address, so the object must stay in place and outlive each encode
  // call it is given to. Slices add up over calls until a test clears them.
  SliceSink sink() {
    return [this](CodedSlice s) { slices.push_back(std::move(s)); };
  }
};

TEST(OpenH264Params, ThreadsBitrateAndSlices) {
  // The thread count is the smaller of the two arguments and at least 1: (2, 4) gives 2, (16, 4)
  // gives 4, and a zero on either side gives 1.
  EXPECT_EQ(openh264_thread_count(8, 0), 1);
  EXPECT_EQ(openh264_thread_count(8, 1), 1);
  EXPECT_EQ(openh264_thread_count(2, 4), 2);
  EXPECT_EQ(openh264_thread_count(0, 4), 1);
  EXPECT_EQ(openh264_thread_count(16, 4), 4);
  // Above 60 fps the target shrinks by 60/fps, so 10 Mbit/s at 120 fps becomes 5 Mbit/s, while at
  // 60 it stays as it is. The result is held between 1 and INT32_MAX, the largest value the
  // library's int field can take: 4000000000 becomes 2147483647.
  EXPECT_EQ(openh264_target_bitrate(10'000'000, 120), 5'000'000);
  EXPECT_EQ(openh264_target_bitrate(10'000'000, 60), 10'000'000);
  EXPECT_EQ(openh264_target_bitrate(0, 30), 1);
  EXPECT_EQ(openh264_target_bitrate(4'000'000'000u, 30), 2'147'483'647);

  SEncParamExt p{};
  openh264_fill_params(p, config(1920, 1080, 4, 10'000'000, 120), 2);
  EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_EQ(p.iTargetBitrate, 5'000'000);
  EXPECT_EQ(p.fMaxFrameRate, 60.0f);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_FIXEDSLCNUM_SLICE);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, 4u);
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, PRO_HIGH);
  EXPECT_EQ(p.sSpatialLayers[0].uiColorMatrix, 1);
  EXPECT_EQ(p.iMultipleThreadIdc, 2);
  // Constant ids mean each IDR repeats the same SPS and PPS ids, and intra period 0 turns periodic
  // key frames off, so key frames come from requests or from the library's scene-change detection.
  EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
  EXPECT_EQ(p.uiIntraPeriod, 0u);
  // The same struct is filled again, so the slice mode must be overwritten and not left from the
  // four-slice case. An fps of 0 is raised to 1.
  openh264_fill_params(p, config(640, 480, 1, 1'000'000, 0), 1);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
  EXPECT_EQ(p.fMaxFrameRate, 1.0f);
}

// There is no library check here, so for this to pass on a machine without OpenH264 the
// configuration has to be judged before the load result is.
TEST(OpenH264Create, RefusedConfigurationsCreateNothing) {
  auto hevc = config(1920, 1080);
  hevc.codec = VideoCodec::Hevc;
  struct Case {
    EncoderConfig c;
    const char* text;
  } cases[] = {
      {hevc, "OpenH264 кодирует только H.264, а не Hevc"},
      {config(1, 1080), "некорректная конфигурация OpenH264: размер 1x1080: меньше 2×2"},
      {config(1920, 1), "некорректная конфигурация OpenH264: размер 1920x1: меньше 2×2"},
  };
  for (const auto& c : cases) {
    auto e = OpenH264Encoder::create(c.c, FrameDevice::create());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.text);
  }
  // A library that failed to load fails every creation with its stored error.
  const codec_sys::OpenH264Result missing =
      std::unexpected(codec_sys::OpenH264LoadError::missing_export("WelsCreateSVCEncoder"));
  auto e = OpenH264Encoder::create(config(64, 64), FrameDevice::create(), {}, missing);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(),
            "OpenH264 недоступен: в OpenH264 нет экспорта WelsCreateSVCEncoder");
}

// 4:2:0 chroma needs even sides, so 1921x1081 is cut to 1920x1080 and not refused. With 4 slices
// and 2 processors the thread count is min(2, 4) = 2.
TEST(OpenH264Create, OddSizesLoseOnePixelAndThreadsFollowSlices) {
  ZV_REQUIRE_LIBRARY();
  auto e = OpenH264Encoder::create(config(1921, 1081, 4), FrameDevice::create(), {.processors = 2});
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ((*e)->config().width, 1920u);
  EXPECT_EQ((*e)->config().height, 1080u);
  EXPECT_EQ((*e)->threads(), 2);
  EXPECT_EQ((*e)->queue_limit_ms, kOpenH264DefaultQueueLimitMs);
  auto custom = OpenH264Encoder::create(config(64, 64), nullptr, {.queue_limit_ms = 40});
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ((*custom)->queue_limit_ms, 40u);
}

// The library's own messages come through our log, at their level and without its prefix.
TEST(OpenH264Create, TheLibrarysOwnMessagesGoToOurLog) {
  for (const auto& [raw, text] : std::vector<std::pair<std::string, std::string>>{
           {"[OpenH264] this = 0x0x55d0, Warning:bEnableFrameSkip = 0\n", "bEnableFrameSkip = 0"},
           {"[OpenH264] this = 0x1, Error: CWelsH264SVCEncoder::Initialize()\n",
            "CWelsH264SVCEncoder::Initialize()"},
           {"plain text\r\n", "plain text"},
           {"\n", ""}}) {
    EXPECT_EQ(openh264_trace_text(raw), text) << raw;
  }
  ZV_REQUIRE_LIBRARY();
  std::vector<std::string> lines;
  auto d = app::log::make_dispatcher(*app::log::Filter::parse("zv_codec=debug"),
                                     [&](std::string_view l) { lines.emplace_back(l); });
  {
    // The dispatcher holds only inside this block. The encoder is declared after the scope and so
    // destroyed before it, which puts any closing messages into lines too.
    app::log::ScopedDispatch scope{d};
    auto e = OpenH264Encoder::create(config(64, 64), nullptr, {});
    ASSERT_TRUE(e.has_value()) << e.error().message();
  }
  // Our parameters turn frame skipping off, which the library warns about at its start.
  const auto warned = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("WARN") != std::string::npos && l.find("OpenH264: ") != std::string::npos;
  });
  ASSERT_NE(warned, lines.end());
  EXPECT_EQ(warned->find("[OpenH264]"), std::string::npos) << *warned;
}

// After one good frame, each bad input must fail before the conversion writes to the encoder's
// picture; a later encode() from the held picture depends on it being whole.
TEST(OpenH264Encode, InputsThatCannotBeEncodedLeaveTheHeldPictureAlone) {
  ZV_REQUIRE_LIBRARY();
  auto device = FrameDevice::create();
  auto enc = OpenH264Encoder::create(config(64, 48), device).value();
  Collected out;
  const TextureBacking good = TextureBacking::texture(desktop_texture(*device, 64, 48));
  ASSERT_TRUE(enc->encode_texture({FrameView{&good, PixelFormat::Bgra8, 1}}, out.sink()).value());
  const std::vector<std::uint8_t> held = enc->picture().y;
  const std::uint64_t encoded = enc->frames_encoded();

  auto other_device = FrameDevice::create();
  const TextureBacking foreign = TextureBacking::texture(desktop_texture(*other_device, 64, 48));
  const TextureBacking system =
      TextureBacking::system(SharedBytes(std::vector<std::uint8_t>(64 * 48 * 4)));
  const TextureBacking null_token = TextureBacking::opaque(0);
  // Two rows short of the encoder's 48, and drawn as desktop frame 5, not frame 0, so that rows
  // copied before the refusal could be told from the held picture.
  const TextureBacking smaller = TextureBacking::texture(desktop_texture(*device, 64, 46, 5));
  struct Case {
    const TextureBacking* b;
    PixelFormat f;
    const char* text;
  } cases[] = {
      {&system, PixelFormat::Bgra8,
       "некорректная конфигурация OpenH264: кадр из системной памяти: вход — GPU-текстура BGRA8 "
       "или encode_i420"},
      {&good, PixelFormat::R10G10B10A2, "вход OpenH264 имеет формат R10G10B10A2, ожидался Bgra8"},
      {&null_token, PixelFormat::Bgra8,
       "нулевой хендл текстуры устройства кадров в TextureBacking::Opaque — захват отдал пустой "
       "кадр"},
      {&smaller, PixelFormat::Bgra8,
       "недопустимый размер кадра 64x46: кадр меньше размера энкодера 64x48"},
  };
  for (const auto& c : cases) {
    auto r = enc->encode_texture({FrameView{c.b, c.f, 2}}, out.sink());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
  }
  auto r = enc->encode_texture({FrameView{&foreign, PixelFormat::Bgra8, 2}}, out.sink());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, OpenH264Error::Kind::Gpu);
  EXPECT_EQ(r.error().csc.gpu.kind, GpuError::Kind::ForeignDevice);

  EXPECT_EQ(enc->picture().y, held);
  EXPECT_TRUE(enc->has_input());
  EXPECT_EQ(enc->frames_encoded(), encoded);

  auto no_device = OpenH264Encoder::create(config(64, 48), nullptr).value();
  auto nd = no_device->encode_texture({FrameView{&good, PixelFormat::Bgra8, 1}}, out.sink());
  ASSERT_FALSE(nd.has_value());
  EXPECT_EQ(nd.error().message(),
            "некорректная конфигурация OpenH264: энкодер без устройства кадров");
}

TEST(OpenH264Encode, QueueRuleSkipsPFramesAndHonoursIdr) {
  ZV_REQUIRE_LIBRARY();
  auto device = FrameDevice::create();
  auto enc = OpenH264Encoder::create(config(128, 96), device).value();
  Collected out;
  const TextureBacking frame = TextureBacking::texture(desktop_texture(*device, 128, 96));
  auto encode = [&](std::uint32_t id, bool idr = false) {
    return enc->encode_texture({FrameView{&frame, PixelFormat::Bgra8, id}, idr}, out.sink());
  };
  // The first frame is an IDR even with a full queue.
  enc->queue_for_test().queue_bits = 1'000'000'000'000ull;
  // At the configured 20 Mbit/s, 10^12 bits take 50000 s to send, so no time that passes in this
  // test can empty the queue. The stamp starts the draining from now.
  enc->queue_for_test().last_drain_ns = capture::mono_now_ns();
  ASSERT_TRUE(encode(0).value());
  ASSERT_FALSE(out.slices.empty());
  EXPECT_TRUE(out.slices.front().keyframe);
  EXPECT_EQ(enc->frames_encoded(), 1u);

  // Over the limit: the P frame is skipped and nothing is counted as encoded.
  out.slices.clear();
  // A skip is a success that carries false, not an error, so the caller can tell it from a failed
  // encode.
  EXPECT_FALSE(encode(1).value());
  EXPECT_TRUE(out.slices.empty());
  EXPECT_EQ(enc->frames_encoded(), 1u);
  EXPECT_EQ(enc->frames_skipped(), 1u);

  // A requested IDR goes through the full queue, either way it is asked for.
  EXPECT_TRUE(encode(2, true).value());
  EXPECT_TRUE(out.slices.back().keyframe);
  enc->pending_idr = true;
  out.slices.clear();
  // encode() takes no texture: it codes the picture held from the last call. The flag alone asks
  // for the IDR here, the argument being false, and it is cleared once served.
  EXPECT_TRUE(enc->encode(3, false, out.sink()).value());
  EXPECT_TRUE(out.slices.back().keyframe);
  EXPECT_FALSE(enc->pending_idr);

  // Once the queue has drained, P frames flow again.
  enc->queue_for_test().queue_bits = 0;
  out.slices.clear();
  EXPECT_TRUE(encode(4).value());
  EXPECT_FALSE(out.slices.back().keyframe);
  EXPECT_EQ(enc->frames_encoded(), 4u);
}

// Grain around mid-grey, as a noisy camera picture: each frame renews one of four bands with
// fresh grain of the given strength and keeps the other three.
class GrainPictures {
 public:
  // Holds a reference to the device, which must outlive this object. The first fill covers the
  // whole picture, so the bands that are kept have grain from the start.
  GrainPictures(FrameDevice& dev, std::uint32_t w, std::uint32_t h, int grain)
      : dev_(dev), w_(w), h_(h), grain_(grain), bgra_(std::size_t{w} * h * 4) {
    fill(0, h);
  }
  TextureRef next() {
    // Rounded up so that four bands cover any height: 360 rows give bands of 90, starting at 0,
    // 90, 180 and 270.
    const std::uint32_t band = (h_ + 3) / 4;
    const std::uint32_t y = (n_++ % 4) * band;
    // The last band can be short or empty. With 5 rows a band is 2 high and the fourth would start
    // at 6, so the loop in fill() ends at once and nothing is written past the buffer.
    fill(y, std::min(h_, y + band));
    TextureRef t = dev_.create_texture(w_, h_, PixelFormat::Bgra8).value();
    for (std::uint32_t r = 0; r < h_; ++r)
      std::memcpy(t->data() + std::size_t{r} * t->row_pitch(),
                  bgra_.data() + std::size_t{r} * w_ * 4, std::size_t{w_} * 4);
    return t;
  }

 private:
  void fill(std::uint32_t from, std::uint32_t to) {
    for (std::size_t i = std::size_t{from} * w_ * 4; i < std::size_t{to} * w_ * 4; ++i) {
      // A linear congruential step that wraps modulo 2^64. With its fixed seed the grain is the
      // same on every run, which the exact key frame counts below rely on.
      seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
      // Takes the high bits, as the low bits of such a generator repeat after short periods. A
      // grain of 24 gives 49 values, from 104 to 152. A grain above 127 would run out of a byte.
      const auto v = 128 - grain_ + static_cast<int>((seed_ >> 33) % (2 * grain_ + 1));
      bgra_[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(v);
    }
  }
  FrameDevice& dev_;
  std::uint32_t w_, h_;
  int grain_;
  std::vector<std::uint8_t> bgra_;
  std::uint64_t seed_ = 777;
  std::uint32_t n_ = 0;
};

// Key frames are told apart by who wanted them. Grain pictures renewed band by band are P
// frames while each encoded picture shares most of itself with the one before; when every
// fourth picture only reaches the encoder (the others skipped before it), each one differs
// from its reference everywhere, and the library's scene-change detection starts every one of
// them with a key frame nobody asked for.
TEST(OpenH264Encode, KeyFramesTheLibraryChoosesAreCountedApartFromRequestedOnes) {
  ZV_REQUIRE_LIBRARY();
  auto device = FrameDevice::create();
  struct Case {
    std::uint32_t every;  // one picture in `every` is encoded
    std::uint64_t own;    // key frames of the library's own choosing among 7 encodes
  };
  // Up to every third picture, at least one of the four bands is still shared with the reference.
  // At every fourth all four have been renewed, so the 7 encodes after the first all become key
  // frames.
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{4, 7}}) {
    SCOPED_TRACE(c.every);
    auto enc = OpenH264Encoder::create(config(640, 360, 1, 8'000'000), device).value();
    enc->queue_limit_ms = 1'000'000;  // the queue rule skips nothing here
    GrainPictures pics(*device, 640, 360, 24);
    std::vector<bool> keys;
    // Runs until 8 pictures are encoded, not offered: with every = 4 the ids encoded are 0, 4 and
    // so on to 28.
    for (std::uint32_t id = 0; keys.size() < 8; ++id) {
      // Drawn before the skip test, because skipped pictures must renew their band too.
      const TextureBacking frame = TextureBacking::texture(pics.next());
      if (id % c.every != 0) continue;
      Collected out;
      ASSERT_TRUE(
          enc->encode_texture({FrameView{&frame, PixelFormat::Bgra8, id}, false}, out.sink())
              .value());
      keys.push_back(std::ranges::any_of(out.slices, [](const auto& s) { return s.keyframe; }));
      // The first key frame is the encoder's start, a requested one.
      EXPECT_EQ(enc->last_key_forced(), keys.size() == 1);
    }
    EXPECT_TRUE(keys.front());
    EXPECT_EQ(enc->requested_key_frames(), 1u);
    EXPECT_EQ(enc->own_key_frames(), c.own);
    EXPECT_EQ(static_cast<std::uint64_t>(std::ranges::count(keys, true)), 1 + c.own);
  }
  // A request is counted as one, even when the picture would have been a scene change anyway.
  auto enc = OpenH264Encoder::create(config(640, 360, 1, 8'000'000), device).value();
  GrainPictures pics(*device, 640, 360, 24);
  Collected out;
  for (std::uint32_t id = 0; id < 2; ++id) {
    const TextureBacking frame = TextureBacking::texture(pics.next());
    ASSERT_TRUE(enc->encode_texture({FrameView{&frame, PixelFormat::Bgra8, id}, true}, out.sink()));
  }
  EXPECT_EQ(enc->requested_key_frames(), 2u);
  EXPECT_EQ(enc->own_key_frames(), 0u);
  EXPECT_TRUE(enc->last_key_forced());
}

TEST(OpenH264Encode, SlicesLeaveInOrderWithTheirFrameAndParameterSetsFirst) {
  ZV_REQUIRE_LIBRARY();
  auto device = FrameDevice::create();
  auto enc = OpenH264Encoder::create(config(320, 240, 4), device).value();
  Collected out;
  for (std::uint32_t f = 0; f < 3; ++f) {
    const TextureBacking b = TextureBacking::texture(desktop_texture(*device, 320, 240, f));
    ASSERT_TRUE(
        enc->encode_texture({FrameView{&b, PixelFormat::Bgra8, 100 + f}}, out.sink()).value());
  }
  // 3 frames of 4 slices. Slice i belongs to frame 100 + i / 4 at index i % 4, so slice 6 is index
  // 2 of frame 101, and only the first four are key slices.
  ASSERT_EQ(out.slices.size(), 12u);
  for (std::size_t i = 0; i < out.slices.size(); ++i) {
    const CodedSlice& s = out.slices[i];
    EXPECT_EQ(s.frame_id, 100 + i / 4);
    EXPECT_EQ(s.slice_index, i % 4);
    EXPECT_EQ(s.keyframe, i < 4);
    if (i > 0) {
      EXPECT_GE(s.produced_ns, out.slices[i - 1].produced_ns);
    }
  }
  // The IDR's first slice carries SPS and PPS at its front, as does the parameter-set call.
  const auto units = split_nal_units(out.slices[0].data.span(), VideoCodec::H264);
  // Types 7, 8 and 5 are SPS, PPS and IDR slice. A decoder needs them in that order to start here.
  ASSERT_GE(units.size(), 3u);
  EXPECT_EQ(units[0].nal_type, 7);
  EXPECT_EQ(units[1].nal_type, 8);
  EXPECT_EQ(units[2].nal_type, 5);
  auto ps = enc->parameter_sets();
  ASSERT_TRUE(ps.has_value());
  const auto ps_units = split_nal_units(ps->span(), VideoCodec::H264);
  ASSERT_EQ(ps_units.size(), 2u);
  EXPECT_EQ(ps_units[0].nal_type, 7);
  EXPECT_EQ(ps_units[1].nal_type, 8);
  // Slices of one frame share one buffer.
  EXPECT_EQ(out.slices[4].data.use_count(), out.slices[5].data.use_count());
  EXPECT_TRUE(enc->set_bitrate(5'000'000).has_value());
  EXPECT_EQ(enc->config().bitrate_bps, 5'000'000u);
}

// Encodes `frames` desktop frames into a file; returns false when a frame gave no output.
void encode_to_file(const fs::path& file, std::uint32_t w, std::uint32_t h, std::uint32_t cw,
                    std::uint32_t ch, std::uint8_t slices, std::uint32_t frames) {
  // ASSERT macros only return from the function they are in, so a failure here does not stop the
  // calling test. Callers check HasFatalFailure() before using the file.
  auto device = FrameDevice::create();
  auto enc = OpenH264Encoder::create(config(cw, ch, slices), device);
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  std::ofstream os(file, std::ios::binary);
  TextureRef tex = device->create_texture(w, h, PixelFormat::Bgra8).value();
  const TextureBacking b = TextureBacking::texture(tex);
  for (std::uint32_t f = 0; f < frames; ++f) {
    testing::draw_desktop(tex->data(), tex->row_pitch(), w, h, f);
    // Real time between frames is not what this test is about: keep the queue empty.
    (*enc)->queue_for_test().queue_bits = 0;
    auto r = (*enc)->encode_texture({FrameView{&b, PixelFormat::Bgra8, f}}, [&](CodedSlice s) {
      os.write(reinterpret_cast<const char*>(s.data.data()),
               static_cast<std::streamsize>(s.data.size()));
    });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(*r) << "frame " << f << " gave no output";
  }
}

TEST(OpenH264Peer, FfmpegDecodesEveryFrameAtHighQuality) {
  ZV_REQUIRE_LIBRARY();
  ZV_REQUIRE_FFMPEG();
  testing::TempDir dir;
  const fs::path file = dir / "desktop.h264";
  constexpr std::uint32_t kW = 1920, kH = 1080, kFrames = 60;
  encode_to_file(file, kW, kH, kW, kH, 4, kFrames);
  if (HasFatalFailure()) return;

  auto probe =
      run("ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height "
          "-show_entries frame=key_frame,pict_type -of compact " +
          file.string());
  ASSERT_EQ(probe.status, 0) << probe.text;
  EXPECT_NE(probe.text.find("profile=High"), std::string::npos) << probe.text;
  EXPECT_NE(probe.text.find("width=1920|height=1080"), std::string::npos) << probe.text;
  std::vector<std::string> frames;
  std::regex frame_re("frame\\|key_frame=(\\d)\\|pict_type=(\\w)");
  for (auto it = std::sregex_iterator(probe.text.begin(), probe.text.end(), frame_re);
       it != std::sregex_iterator(); ++it) {
    frames.push_back((*it)[1].str() + (*it)[2].str());
  }
  ASSERT_EQ(frames.size(), kFrames) << probe.text;
  EXPECT_EQ(frames[0], "1I");
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], "0P") << i;

  // The decoder's own view of the units: the first is an IDR slice, every picture has 4 slices.
  auto trace = run(
      "ffmpeg -v info -i " + file.string() +
      " -c copy -bsf:v trace_headers -f null - 2>&1 | grep -E 'nal_unit_type +[0-9]+ += +[0-9]+'");
  std::vector<int> types;
  std::regex type_re("nal_unit_type +[0-9]+ += +([0-9]+)");
  for (auto it = std::sregex_iterator(trace.text.begin(), trace.text.end(), type_re);
       it != std::sregex_iterator(); ++it) {
    types.push_back(std::stoi((*it)[1].str()));
  }
  // Types 1 and 5 are the coded slices, non-IDR and IDR; parameter sets and the rest are left out.
  // 60 frames of 4 slices make 240.
  const auto slices =
      std::count_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
  EXPECT_EQ(slices, 4 * kFrames);
  const auto first_slice =
      std::find_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
  ASSERT_NE(first_slice, types.end());
  EXPECT_EQ(*first_slice, 5);
  EXPECT_EQ(std::count(types.begin(), types.end(), 5), 4);

  // PSNR against the source as ffmpeg itself converts it (BT.709, limited range).
  const fs::path source = dir / "source.bgra";
  {
    std::ofstream os(source, std::ios::binary);
    std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
    for (std::uint32_t f = 0; f < kFrames; f += 10) {
      testing::draw_desktop(px.data(), kW * 4, kW, kH, f);
      os.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
    }
  }
  // The two inputs must pair picture by picture. select keeps decoded frames 0, 10 and so on, and
  // setpts gives the nth kept one the time n/3 s, which is what -r 3 gives the nth source picture.
  // Decoded frame 20 thus meets source picture 2, both at 2/3 s.
  auto psnr = run("ffmpeg -v info -nostats -f rawvideo -pix_fmt bgra -s 1920x1080 -r 3 -i " +
                  source.string() + " -i " + file.string() +
                  " -lavfi \"[1:v]select='not(mod(n\\,10))',setpts=N/3/TB[dec];"
                  "[0:v]scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[ref];"
                  "[dec][ref]psnr\" -f null -");
  ASSERT_EQ(psnr.status, 0) << psnr.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      psnr.text, m, std::regex("PSNR y:([0-9.]+) u:([0-9.]+) v:([0-9.]+) average:([0-9.]+)")))
      << psnr.text;
  const double average = std::stod(m[4].str());
  EXPECT_GE(average, 40.0) << m[0].str();
  std::printf("PSNR over frames 0, 10, ... 50: %s\n", m[0].str().c_str());
}

// Both the picture and the encoder are asked for at 1921x1081, so the encoder's rounding down
// shows in the stream's own header.
TEST(OpenH264Peer, LargerPicturesAreCroppedToTheEncoderSize) {
  ZV_REQUIRE_LIBRARY();
  ZV_REQUIRE_FFMPEG();
  testing::TempDir dir;
  const fs::path file = dir / "crop.h264";
  encode_to_file(file, 1921, 1081, 1921, 1081, 1, 2);
  if (HasFatalFailure()) return;
  auto probe =
      run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
          file.string());
  ASSERT_EQ(probe.status, 0) << probe.text;
  EXPECT_EQ(probe.text, "1920,1080\n");
}

}  // namespace
}  // namespace zv::codec
