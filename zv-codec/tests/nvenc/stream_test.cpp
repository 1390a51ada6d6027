// Sixty frames of the synthetic desktop through the NVENC encode path on the emulated runtime,
// in both output modes, decoded by ffmpeg from exactly the bytes the sink received.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "encode_fixture.hpp"
#include "zv/codec/bitstream.hpp"

namespace zv::codec {
namespace {

// One run of the test below. The name becomes the suffix of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct StreamCase {
  const char* name;
  VideoCodec codec;
  ChromaMode chroma;
  SliceOutput output;
  const char* profile;  // as ffprobe names it
  const char* pix_fmt;
};

class NvencStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(NvencStream, DecodesAsConfiguredWithTheFirstFrameIdr) {
  ZV_REQUIRE_FFMPEG();
  const StreamCase& c = GetParam();
  EncoderConfig cfg = emu::config_1080p();
  cfg.codec = c.codec;
  cfg.chroma = c.chroma;
  emu::Rig rig(cfg, c.output);
  ASSERT_TRUE(rig.ok());
  constexpr std::uint32_t kFrames = 60;
  testing::TempDir dir;
  // The extension helps ffprobe and ffmpeg recognise the raw elementary stream, which has no
  // container header.
  const auto file = dir / (c.codec == VideoCodec::Hevc ? "stream.hevc" : "stream.h264");
  std::ofstream out(file, std::ios::binary);
  // The pool of capture: three textures taken in turn, converted by one converter.
  const TextureRef pool[] = {rig.desktop(0), rig.desktop(0), rig.desktop(0)};
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    const TextureRef& tex = pool[f % 3];
    {
      // The lock covers only the drawing; it is given up before rig.encode() starts on the same
      // texture.
      capture::DeviceLock lock = capture::lock_device(rig.device());
      testing::draw_desktop(tex->data(), tex->row_pitch(), cfg.width, cfg.height, f);
    }
    // A new collector for each frame keeps the slice count and indexes below to that frame alone.
    emu::Delivered d;
    // Ids start at 100 so that a frame counter passed on in place of the caller's id would show.
    auto r = rig.encode(tex, PixelFormat::Bgra8, 100 + f, d);
    ASSERT_TRUE(r.has_value()) << "frame " << f << ": " << r.error().message();
    ASSERT_EQ(d.slices.size(), cfg.slices) << "frame " << f;
    for (std::size_t i = 0; i < d.slices.size(); ++i) {
      const CodedSlice& s = d.slices[i];
      EXPECT_EQ(s.frame_id, 100 + f);
      EXPECT_EQ(s.slice_index, i);
      // No IDR is requested after the start, so a later key frame is an error.
      EXPECT_EQ(s.keyframe, f == 0) << "frame " << f;
      EXPECT_FALSE(s.non_reference);
      // One produced-at time per bitstream lock: the frame's in frame mode, rising by poll in
      // slice mode.
      if (c.output == SliceOutput::Frame) {
        EXPECT_EQ(s.produced_ns, d.slices[0].produced_ns);
      }
      if (i > 0) {
        EXPECT_GE(s.produced_ns, d.slices[i - 1].produced_ns);
      }
      // Each slice is one coded slice, parameter sets and SEI travelling at the front of the
      // first; in frame mode all are views of one frozen copy of the frame.
      std::size_t vcl = 0;
      for (const NalSpan& n : split_nal_units(s.data.span(), c.codec)) vcl += n.is_vcl ? 1 : 0;
      EXPECT_EQ(vcl, 1u) << "frame " << f << " slice " << i;
      if (i > 0 && c.output == SliceOutput::Frame) {
        // Each slice must begin at the byte where the one before it ends, so the views cover the
        // frame without gap or overlap.
        EXPECT_EQ(s.data.data(), d.slices[i - 1].data.data() + d.slices[i - 1].data.size());
      }
    }
    const auto bytes = d.bytes();
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Closing flushes the last bytes; ffprobe opens the file by name right after.
  out.close();
  EXPECT_EQ(rig.encoder().frame_count(), kFrames);
  EXPECT_FALSE(rig.encoder().pending_idr());
  // The converter's output is the one input the encoder ever registered.
  EXPECT_EQ(rig.runtime().count("nvEncRegisterResource"), 1u);
  EXPECT_EQ(rig.runtime().count("nvEncUnregisterResource"), 0u);

  // -count_frames makes ffprobe decode the whole stream, so nb_read_frames is the number of frames
  // that really came out and not a header value.
  const std::string probe = emu::run_command(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=profile,pix_fmt,width,height,nb_read_frames -of default=nw=1 " +
      file.string());
  // The newline ends the match: without it High would also be found in High 4:4:4 Predictive.
  EXPECT_NE(probe.find(std::string("profile=") + c.profile + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find(std::string("pix_fmt=") + c.pix_fmt), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=1920"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=1080"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=60"), std::string::npos) << probe;
  const std::string keys = emu::run_command(
      "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pict_type -of csv=p=0 " +
      file.string());
  std::istringstream lines(keys);
  std::size_t n = 0;
  for (std::string l; std::getline(lines, l);) {
    // Lines without a frame's fields are passed over, so n counts frames only.
    if (l.empty() || l == ",") continue;
    EXPECT_TRUE(l.starts_with(n == 0 ? "1,I" : "0,P")) << "frame " << n << ": " << l;
    ++n;
  }
  EXPECT_EQ(n, kFrames);

  // The picture comparison below works on 4:2:0 planes, so the 4:4:4 cases end with the stream
  // checks.
  if (c.chroma == ChromaMode::Yuv444) return;
  const auto yuv = dir / "decoded.yuv";
  emu::run_command("ffmpeg -v error -i " + file.string() + " -f rawvideo -pix_fmt yuv420p " +
                   yuv.string());
  std::ifstream in(yuv, std::ios::binary);
  // For 1920x1080 luma is 2073600 bytes and each chroma plane, halved both ways, 518400.
  const std::size_t luma = std::size_t{cfg.width} * cfg.height;
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    testing::I420Image got;
    got.width = cfg.width;
    got.height = cfg.height;
    got.y.resize(luma);
    got.u.resize(luma / 4);
    got.v.resize(luma / 4);
    // Raw yuv420p stores Y, U and V of a frame one after another. All 60 frames are read, though
    // few are compared, because reading is what moves the file on to the next.
    for (auto* plane : {&got.y, &got.u, &got.v}) {
      in.read(reinterpret_cast<char*>(plane->data()), static_cast<std::streamsize>(plane->size()));
    }
    ASSERT_TRUE(in) << "decoded frame " << f << " missing";
    // Lets through frames 19, 39 and 59, late enough for drift from the P frames to have built up.
    if (f % 20 != 19) continue;
    const auto q = testing::psnr(emu::desktop_reference(cfg.width, cfg.height, f), got);
    EXPECT_GE(q.all, 40.0) << "frame " << f << " Y " << q.y << " U " << q.u << " V " << q.v;
  }
}

// Both output modes run for each of the three profiles. A test is named after its case, as in
// Codecs/NvencStream.DecodesAsConfiguredWithTheFirstFrameIdr/H264HighFrame.
INSTANTIATE_TEST_SUITE_P(
    Codecs, NvencStream,
    ::testing::Values(StreamCase{"H264HighFrame", VideoCodec::H264, ChromaMode::Yuv420,
                                 SliceOutput::Frame, "High", "yuv420p"},
                      StreamCase{"H264HighSlice", VideoCodec::H264, ChromaMode::Yuv420,
                                 SliceOutput::Slice, "High", "yuv420p"},
                      StreamCase{"H264High444Frame", VideoCodec::H264, ChromaMode::Yuv444,
                                 SliceOutput::Frame, "High 4:4:4 Predictive", "yuv444p"},
                      StreamCase{"H264High444Slice", VideoCodec::H264, ChromaMode::Yuv444,
                                 SliceOutput::Slice, "High 4:4:4 Predictive", "yuv444p"},
                      StreamCase{"HevcMainFrame", VideoCodec::Hevc, ChromaMode::Yuv420,
                                 SliceOutput::Frame, "Main", "yuv420p"},
                      StreamCase{"HevcMainSlice", VideoCodec::Hevc, ChromaMode::Yuv420,
                                 SliceOutput::Slice, "Main", "yuv420p"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::codec
