/*
 * Drives one encoder and keeps what comes out of it. Rig writes the emulator script, creates the
 * frame device and then the encoder, and hands the device over before the first frame. A test
 * checks ok(), makes a texture and calls encode, whose slices are appended to a Delivered. The
 * bytes gathered there can be decoded by a tool started through run_command and compared with
 * desktop_reference, which converts the same generated picture without the encoder.
 */
#pragma once
// An NVENC encoder on the emulated runtime with the frame device it takes textures from, the
// slices it delivers, and the independent decoder (ffmpeg/ffprobe) that reads them back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu.hpp"
#include "zv/codec/gpu_csc.hpp"
#include "zv/codec/nvenc.hpp"
#include "zv/testing/desktop_picture.hpp"
#include "zv/testing/picture_check.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec::emu {

// Returns the output with stderr mixed in; the exit status is not reported, and a pipe that cannot
// be opened gives an empty string. The command goes through the shell, so the caller must quote
// its paths.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline bool have_tool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in the test body;
// inside a helper it would leave only the helper.
#define ZV_REQUIRE_FFMPEG()                                                              \
  if (!::zv::codec::emu::have_tool("ffmpeg") || !::zv::codec::emu::have_tool("ffprobe")) \
  GTEST_SKIP() << "ffmpeg/ffprobe not installed (package ffmpeg)"

// The sink's record of one encode.
struct Delivered {
  std::vector<CodedSlice> slices;
  SliceSink sink() {
    // The sink captures this, so the Delivered must stay in place and outlive the encode call.
    // Slices are added to those already held, so a fresh object is needed to see one frame alone.
    return [this](CodedSlice s) { slices.push_back(std::move(s)); };
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    for (const CodedSlice& s : slices)
      out.insert(out.end(), s.data.data(), s.data.data() + s.data.size());
    return out;
  }
};

class Rig {
 public:
  explicit Rig(const EncoderConfig& config, SliceOutput output = SliceOutput::Frame,
               std::string_view script = {})
      : rt_(script), device_(capture::FrameDevice::create()) {
    NvencTuning tuning;
    tuning.slice_output = output;
    auto made = nvenc_encoder_new(config, std::nullopt, tuning);
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    encoder_.emplace(std::move(*made));
    encoder_->set_frame_device(device_);
  }

  bool ok() const { return encoder_.has_value(); }
  // Valid only when ok() is true: after a failed creation the optional is empty.
  NvencEncoder& encoder() { return *encoder_; }
  capture::FrameDevice& device() { return *device_; }
  Runtime& runtime() { return rt_; }
  const EncoderConfig& config() const { return encoder_->config(); }

  TextureRef desktop(std::uint32_t frame) {
    const EncoderConfig& c = config();
    const auto pixels = testing::desktop_picture(c.width, c.height, frame);
    return create_bgra_texture(*device_, c.width, c.height, pixels).value();
  }
  TextureRef texture(PixelFormat format) {
    return device_->create_texture(config().width, config().height, format).value();
  }

  // One frame through nvenc_encode_frame.
  std::expected<void, NvencError> encode(const TextureRef& tex, PixelFormat format,
                                         std::uint32_t id, Delivered& out,
                                         std::uint32_t subresource = 0, bool force_idr = false) {
    const capture::TextureBacking backing = capture::TextureBacking::texture(tex, subresource);
    EncodeRequest r;
    r.frame = {&backing, format, id};
    r.force_idr = force_idr;
    return nvenc_encode_frame(*encoder_, r, out.sink());
  }

  // The encode-flag word of every submission so far, in order.
  std::vector<std::uint32_t> submitted_flags() const {
    std::vector<std::uint32_t> out;
    for (const std::string& l : rt_.lines_starting("nvEncEncodePicture ")) {
      // The number starts six characters on, after "flags=", and strtoul stops at the first
      // character that is not a digit.
      const auto at = l.find("flags=");
      out.push_back(static_cast<std::uint32_t>(std::strtoul(l.c_str() + at + 6, nullptr, 10)));
    }
    return out;
  }

 private:
  Runtime rt_;
  std::shared_ptr<capture::FrameDevice> device_;
  std::optional<NvencEncoder> encoder_;
};

// The desktop picture as the decoder's reference: 4:2:0 converted by the test's own arithmetic.
inline testing::I420Image desktop_reference(std::uint32_t w, std::uint32_t h, std::uint32_t frame) {
  const auto bgra = testing::desktop_picture(w, h, frame);
  testing::RgbImage rgb;
  rgb.width = w;
  rgb.height = h;
  rgb.rgb.resize(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    // The source bytes are B, G, R, A, so red is at offset 2 and blue at 0; alpha is dropped.
    rgb.rgb[3 * i] = bgra[4 * i + 2];
    rgb.rgb[3 * i + 1] = bgra[4 * i + 1];
    rgb.rgb[3 * i + 2] = bgra[4 * i];
  }
  return testing::i420_from_rgb(rgb);
}

}  // namespace zv::codec::emu
