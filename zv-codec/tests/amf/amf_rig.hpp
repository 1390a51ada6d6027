/*
 * Gives the AMF tests a scripted encoder environment and a record of what the encoder asked of it.
 * Runtime publishes the script and log paths through environment variables, Adapters installs a
 * simulated adapter table, and Rig stacks a frame device and an encoder on top of both. A test
 * encodes through Rig, collects the slices in a Delivered, and then reads the calls back from the
 * log. The environment variables and the adapter table belong to the whole process, so they have
 * to be in place before the device and encoder are created, and overlapping scopes replace each
 * other's settings.
 */
#pragma once
// The emulated AMF runtime as a test sees it (its script and call log in a fresh folder named
// through the environment), the adapter table the test puts the frame device on, and an AMF
// encoder on that device with the slices it delivers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "encode_fixture.hpp"
#include "zv/codec/amf.hpp"
#include "zv/platform/graphics_adapters.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec::amfemu {

using emu::Delivered;

class Runtime {
 public:
  explicit Runtime(std::string_view script = {}) {
    testing::write_file(dir_ / "script", script);
    ::setenv("ZV_AMF_EMU_SCRIPT", (dir_ / "script").c_str(), 1);
    ::setenv("ZV_AMF_EMU_LOG", (dir_ / "log").c_str(), 1);
  }
  ~Runtime() {
    ::unsetenv("ZV_AMF_EMU_SCRIPT");
    ::unsetenv("ZV_AMF_EMU_LOG");
  }
  // Replaces the whole script; tests call it with a live encoder to make later submissions fail,
  // and pass an empty text to end the failures.
  void script(std::string_view text) { testing::write_file(dir_ / "script", text); }
  // Reads the log file afresh on each call, so the result is a snapshot and later calls into the
  // runtime don't appear in it.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(dir_ / "log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : calls()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Matches by prefix, unlike called(), which needs the whole line to be equal.
  std::size_t count(std::string_view prefix) const { return lines_starting(prefix).size(); }
  bool called(std::string_view line) const {
    for (const auto& l : calls()) {
      if (l == line) return true;
    }
    return false;
  }
  void clear_log() { testing::write_file(dir_ / "log", ""); }

 private:
  testing::TempDir dir_;
};

inline platform::GraphicsAdapter adapter(std::string name, std::uint32_t vendor,
                                         std::uint32_t device, std::uint32_t luid) {
  return {.name = std::move(name), .vendor_id = vendor, .device_id = device, .luid_low = luid};
}

// Puts the process's frame devices on the adapter `frame_device` of the list for the scope.
class Adapters {
 public:
  Adapters(std::vector<platform::GraphicsAdapter> list, std::optional<std::size_t> frame_device) {
    platform::AdapterTable t;
    t.adapters = std::move(list);
    t.frame_device = frame_device;
    platform::set_simulated_adapters(std::move(t));
  }
  // Goes back to no simulated table, not to the one installed before, so an inner scope that ends
  // also removes the outer scope's table.
  ~Adapters() { platform::set_simulated_adapters(std::nullopt); }
  Adapters(const Adapters&) = delete;
  Adapters& operator=(const Adapters&) = delete;
  // An AMD adapter behind an NVIDIA one, the frame device on the AMD one.
  static Adapters amd() {
    // Returned as a temporary, so it is built directly in the caller's object. With copying
    // deleted this is the only way it can be returned, and the table is cleared once.
    return Adapters({adapter("NVIDIA GeForce RTX 4070", 0x10de, 0x2786, 0x2001),
                     adapter("AMD Radeon RX 7600", 0x1002, 0x7480, 0x2002)},
                    1);
  }
};

// 1920 x 1080 at 60 fps, 20 Mbit/s, a VBV of 1.35 frames, one slice.
inline EncoderConfig config_1080p(VideoCodec codec = VideoCodec::H264) {
  // The VBV size and slice count are not set here; they come from the defaults of EncoderConfig,
  // and the expected 450000-bit buffer in the configuration tests depends on them.
  EncoderConfig c;
  c.width = 1920;
  c.height = 1080;
  c.fps = 60;
  c.bitrate_bps = 20'000'000;
  c.codec = codec;
  return c;
}

// Member order matters: the environment and the adapter table are set up before the device is
// created, and in destruction the encoder goes first, while they are still in place.
class Rig {
 public:
  explicit Rig(const EncoderConfig& config, std::string_view script = {},
               SliceOutput output = SliceOutput::Frame)
      : rt_(script), adapters_(Adapters::amd()), device_(capture::FrameDevice::create()) {
    tuning_.slice_output = output;
    auto made = amf_encoder_new(config, device_, tuning_);
    // A failed creation is recorded as a test failure and leaves encoder_ empty, so tests check
    // ok() before using encoder(), config() or the texture helpers, which dereference it.
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    encoder_.emplace(std::move(*made));
  }

  bool ok() const { return encoder_.has_value(); }
  AmfEncoder& encoder() { return *encoder_; }
  void drop() { encoder_.reset(); }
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

  std::expected<void, AmfError> encode(const TextureRef& tex, PixelFormat format, std::uint32_t id,
                                       Delivered& out, EncodeRequest r = {}) {
    // The request stores a pointer to this local, so it must outlive the encode call. Any frame
    // the caller put in r is overwritten; its other fields pass through.
    const capture::TextureBacking backing = capture::TextureBacking::texture(tex);
    r.frame = {&backing, format, id};
    return amf_encode_frame(*encoder_, r, out.sink());
  }

 private:
  Runtime rt_;
  Adapters adapters_;
  AmfTuning tuning_;
  std::shared_ptr<capture::FrameDevice> device_;
  std::optional<AmfEncoder> encoder_;
};

}  // namespace zv::codec::amfemu
