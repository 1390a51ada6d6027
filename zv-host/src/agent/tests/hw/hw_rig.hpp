#pragma once
// What the hardware stages' tests share: the capture pool on a frame device, a clock of the
// test's own, the emulated runtimes' scripts, the adapter table the frame device is put on,
// and ffmpeg reading back the stream the slices make.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/hw_stage.hpp"
#include "stage_support.hpp"
#include "zv/platform/graphics_adapters.hpp"
#include "zv/testing/desktop_picture.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/picture_check.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::agent::hwtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::ChromaMode;
using codec::VideoCodec;
using testing::CapturePool;
using testing::LogLines;

// The stage's clock, moved by the test.
struct TestClock {
  std::shared_ptr<std::atomic<MonoNs>> t = std::make_shared<std::atomic<MonoNs>>(1'000'000'000);
  HwStageOptions options() const {
    return {.clock = [t = t] { return t->load(); }};
  }
  void advance(std::chrono::nanoseconds d) { t->fetch_add(static_cast<MonoNs>(d.count())); }
  MonoNs now() const { return t->load(); }
};

inline StageParams params(std::uint32_t w, std::uint32_t h, VideoCodec codec = VideoCodec::H264,
                          std::uint8_t ltr = 0) {
  StageParams p;
  p.width = w;
  p.height = h;
  p.fps = 30;
  p.bitrate_bps = 4'000'000;
  p.slices = 2;
  p.codec = codec;
  p.ltr_slots = ltr;
  p.intra_refresh.reset();
  return p;
}

// The process's frame devices on one adapter of the table (none: on no adapter) for the scope.
class Adapters {
 public:
  explicit Adapters(std::vector<platform::GraphicsAdapter> list,
                    std::optional<std::size_t> frame_device = 0) {
    platform::AdapterTable t;
    t.adapters = std::move(list);
    t.frame_device = frame_device;
    platform::set_simulated_adapters(std::move(t));
  }
  ~Adapters() { platform::set_simulated_adapters(std::nullopt); }
  Adapters(const Adapters&) = delete;
  Adapters& operator=(const Adapters&) = delete;
};

inline platform::GraphicsAdapter adapter(std::string name, std::uint32_t vendor,
                                         std::uint32_t device) {
  return {.name = std::move(name), .vendor_id = vendor, .device_id = device, .luid_low = 0x1000};
}

// One emulated runtime's script and call log, named through its two variables.
class Script {
 public:
  Script(const char* script_var, const char* log_var, std::string_view text = {})
      : script_var_(script_var), log_var_(log_var) {
    write(text);
    ::setenv(script_var_, (dir_.path() / "script").c_str(), 1);
    ::setenv(log_var_, (dir_.path() / "log").c_str(), 1);
  }
  ~Script() {
    ::unsetenv(script_var_);
    ::unsetenv(log_var_);
  }
  void write(std::string_view text) { zv::testing::write_file(dir_.path() / "script", text); }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    std::istringstream in(zv::testing::read_file(dir_.path() / "log"));
    for (std::string l; std::getline(in, l);) n += l.starts_with(prefix);
    return n;
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  const char* script_var_;
  const char* log_var_;
  zv::testing::TempDir dir_;
};

// The slices of a run written out, as an independent decoder reads them.
struct Stream {
  std::string main, aux;
  void add(const SliceList& list) {
    for (const auto& s : list.slices())
      (s.aux ? aux : main).append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
  }
};

// The decoded pictures of a stream (ffmpeg), one I420 picture a frame.
inline std::vector<zv::testing::I420Image> decode(const std::string& stream, VideoCodec codec,
                                                  std::uint32_t w, std::uint32_t h) {
  zv::testing::TempDir dir;
  const fs::path in = dir.path() / (codec == VideoCodec::Hevc ? "s.hevc" : "s.h264");
  const fs::path yuv = dir.path() / "s.yuv";
  zv::testing::write_file(in, stream);
  testing::run("ffmpeg -v error -y -i " + in.string() + " -f rawvideo -pix_fmt yuv420p " +
               yuv.string());
  std::vector<zv::testing::I420Image> out;
  std::ifstream f(yuv, std::ios::binary);
  for (;;) {
    zv::testing::I420Image img;
    img.width = w;
    img.height = h;
    img.y.resize(std::size_t{w} * h);
    img.u.resize(std::size_t{w} * h / 4);
    img.v.resize(std::size_t{w} * h / 4);
    for (auto* plane : {&img.y, &img.u, &img.v})
      f.read(reinterpret_cast<char*>(plane->data()), static_cast<std::streamsize>(plane->size()));
    if (!f) break;
    out.push_back(std::move(img));
  }
  return out;
}

// The picture type of each frame of a stream as ffprobe reads it ("I", "P", …), and what the
// decoder complained of.
struct PictureTypes {
  std::vector<std::string> types;
  std::string complaints;
};
inline PictureTypes picture_types(const std::string& stream, VideoCodec codec) {
  zv::testing::TempDir dir;
  const fs::path in = dir.path() / (codec == VideoCodec::Hevc ? "s.hevc" : "s.h264");
  zv::testing::write_file(in, stream);
  const auto r = testing::run(
      "ffprobe -v error -select_streams v -show_entries frame=pict_type "
      "-of csv=p=0 " +
      in.string());
  PictureTypes out;
  std::istringstream lines(r.text);
  for (std::string l; std::getline(lines, l);) {
    if (const auto comma = l.find(','); comma != std::string::npos) l.resize(comma);
    if (l == "I" || l == "P" || l == "B")
      out.types.push_back(l);
    else if (!l.empty())
      out.complaints += l + "\n";
  }
  return out;
}

// The synthetic desktop picture `n` as the decoder's reference, 4:2:0 by the test's arithmetic.
inline zv::testing::I420Image desktop_reference(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  zv::testing::draw_desktop(bgra.data(), std::size_t{w} * 4, w, h, n);
  zv::testing::RgbImage rgb;
  rgb.width = w;
  rgb.height = h;
  rgb.rgb.resize(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    rgb.rgb[3 * i] = bgra[4 * i + 2];
    rgb.rgb[3 * i + 1] = bgra[4 * i + 1];
    rgb.rgb[3 * i + 2] = bgra[4 * i];
  }
  return zv::testing::i420_from_rgb(rgb);
}

}  // namespace zv::host::agent::hwtest
