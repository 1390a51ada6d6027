/*
 * Lets a test drive the encoder against the emulated runtime and judge the result from outside.
 * VplRig publishes the adapter, points the runtime at a script and a log through environment
 * variables, and undoes both afterwards. Textures from desktop() go to an encoder whose slices
 * gather in Delivered; bytes() joins them into a stream for probe() or decode(), and
 * desktop_reference() builds the expected picture from the same generator. Adapters and
 * environment are process-wide, so two rigs cannot be active at once.
 */
#pragma once
// An Intel encoder on the emulated oneVPL runtime (found in an Intel adapter's driver store
// under an allowed root), the frame device its pictures come from, the runtime's call log,
// the warnings of the back end, and ffmpeg/ffprobe reading back what the sink received.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/codec/gpu_csc.hpp"
#include "zv/codec/vpl/encoder.hpp"
#include "zv/platform/graphics_adapters.hpp"
#include "zv/testing/desktop_picture.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/picture_check.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec::vplemu {

namespace fs = std::filesystem;

// Error output is merged into the returned text and the exit status is dropped, so a failing
// command shows up only as its message or as missing data.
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

inline bool have_ffmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") ==
         0;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave just the helper and the test would run on.
#define ZV_VPL_REQUIRE_FFMPEG() \
  if (!::zv::codec::vplemu::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

struct Delivered {
  std::vector<CodedSlice> slices;
  // The sink keeps a pointer to this object, which must therefore outlive whatever holds the sink
  // and stay at the same address.
  SliceSink sink() {
    return [this](CodedSlice s) { slices.push_back(std::move(s)); };
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    for (const CodedSlice& s : slices)
      out.insert(out.end(), s.data.data(), s.data.data() + s.data.size());
    return out;
  }
};

// Lines of the back end at info level and above.
class Lines {
 public:
  Lines()
      : d_(app::log::make_dispatcher(
            *app::log::Filter::parse("zv_codec::vpl=debug"),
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
  // Member order matters: the dispatcher writes into lines_ and the scope uses the dispatcher, so
  // lines_ has to be built first and destroyed last.
  std::vector<std::string> lines_;
  std::shared_ptr<app::log::Dispatcher> d_;
  app::log::ScopedDispatch scope_;
};

inline EncoderConfig small_config(std::uint32_t w = 320, std::uint32_t h = 180,
                                  std::uint32_t fps = 30, std::uint32_t bps = 2'000'000) {
  EncoderConfig c;
  c.width = w;
  c.height = h;
  c.fps = fps;
  c.bitrate_bps = bps;
  return c;
}

// The ids repeat those SetUp publishes; keep the two in step so that description and table name
// the same adapter.
inline AdapterDesc intel_adapter() {
  AdapterDesc a;
  a.name = "Intel";
  a.vendor_id = 0x8086;
  a.device_id = 0x46a6;
  a.luid_low = 0x1000;
  a.dxgi_index = 0;
  return a;
}

class VplRig : public ::testing::Test {
 protected:
  // The driver store has to lie under the folder ProgramW6432 names, so both are built from the
  // same programs directory.
  void SetUp() override {
    const fs::path store = dir_ / "programs" / "intel";
    fs::create_directories(store);
    fs::copy_file(fs::path(ZV_EMU_RUNTIMES_DIR) / "vpl" / codec_sys::kVplRuntimeFile,
                  store / codec_sys::kVplRuntimeFile);
    platform::GraphicsAdapter g;
    g.name = "Intel";
    g.vendor_id = 0x8086;
    g.device_id = 0x46a6;
    g.luid_low = 0x1000;
    g.driver_store.value = store.string();
    platform::set_simulated_adapters(platform::AdapterTable{{g}});
    ::setenv("ProgramW6432", (dir_ / "programs").c_str(), 1);
    ::setenv("ZV_VPL_EMU_SCRIPT", (dir_ / "script").c_str(), 1);
    ::setenv("ZV_VPL_EMU_LOG", (dir_ / "log").c_str(), 1);
    script("");
  }
  void TearDown() override {
    // Two of these are not set by SetUp; a test may set them itself and leave the clearing to this
    // loop. Removing an unset variable does nothing.
    for (const char* v : {"ProgramW6432", "ZV_VPL_EMU_SCRIPT", "ZV_VPL_EMU_LOG",
                          "ZV_VPL_SYSTEM_INPUT", "ZV_VPL_COMPUTE_CSC"}) {
      ::unsetenv(v);
    }
    platform::set_simulated_adapters(std::nullopt);
  }
  // Also empties the log, so a later log_lines() does not see calls made before this script.
  void script(std::string_view text) {
    testing::write_file(dir_ / "script", text);
    testing::write_file(dir_ / "log", "");
  }
  std::vector<std::string> log_lines(std::string_view prefix) const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(dir_ / "log"));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  TextureRef desktop(std::uint32_t w, std::uint32_t h, std::uint32_t frame) {
    const auto pixels = testing::desktop_picture(w, h, frame);
    return create_bgra_texture(*device_, w, h, pixels).value();
  }

  // The stream through ffprobe: one "<key_frame> <pkt_size>" line per frame.
  std::vector<std::pair<bool, std::size_t>> probe(const std::vector<std::uint8_t>& stream) {
    const fs::path file = dir_ / "probe.h264";
    testing::write_file(file, std::string(stream.begin(), stream.end()));
    const std::string out = run_command(
        "ffprobe -v error -select_streams v -show_entries frame=key_frame,pkt_size -of csv=p=0 " +
        file.string());
    std::vector<std::pair<bool, std::size_t>> frames;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      unsigned key = 0;
      std::size_t size = 0;
      // Error text merged into the output does not match the two numbers and is skipped; 1,5321
      // becomes {true, 5321}.
      if (std::sscanf(l.c_str(), "%u,%zu", &key, &size) == 2) frames.emplace_back(key != 0, size);
    }
    return frames;
  }

  // The stream decoded by ffmpeg, one I420 picture per frame.
  std::vector<testing::I420Image> decode(const std::vector<std::uint8_t>& stream, std::uint32_t w,
                                         std::uint32_t h) {
    const fs::path file = dir_ / "decode.h264";
    const fs::path yuv = dir_ / "decoded.yuv";
    testing::write_file(file, std::string(stream.begin(), stream.end()));
    run_command("ffmpeg -v error -y -i " + file.string() + " -f rawvideo -pix_fmt yuv420p " +
                yuv.string());
    std::ifstream in(yuv, std::ios::binary);
    std::vector<testing::I420Image> out;
    for (;;) {
      testing::I420Image got;
      got.width = w;
      got.height = h;
      // The raw file carries no header, so w and h must be exactly the decoded size. At 320 × 180
      // a picture takes 57600 + 14400 + 14400 = 86400 bytes; the quarter planes need even sides.
      got.y.resize(std::size_t{w} * h);
      got.u.resize(std::size_t{w} * h / 4);
      got.v.resize(std::size_t{w} * h / 4);
      for (auto* plane : {&got.y, &got.u, &got.v}) {
        in.read(reinterpret_cast<char*>(plane->data()),
                static_cast<std::streamsize>(plane->size()));
      }
      // One check covers all three reads, since a failed stream ignores further ones. A cut-off
      // last picture is dropped, and a file that cannot be opened gives an empty result.
      if (!in) break;
      out.push_back(std::move(got));
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<FrameDevice> device_ = FrameDevice::create();
};

// The desktop picture's top-left w × h as the decoder's reference (4:2:0 by the test's own
// arithmetic).
inline testing::I420Image desktop_reference(std::uint32_t pw, std::uint32_t ph, std::uint32_t w,
                                            std::uint32_t h, std::uint32_t frame) {
  const auto bgra = testing::desktop_picture(pw, ph, frame);
  testing::RgbImage rgb;
  rgb.width = w;
  rgb.height = h;
  rgb.rgb.resize(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The source steps by the full picture width and the copy by its own, so w and h must not
      // exceed pw and ph. With pw 322 and w 320, x 1 in row 2 reads at 2580 and writes at 1923.
      const std::size_t s = (std::size_t{y} * pw + x) * 4, d = (std::size_t{y} * w + x) * 3;
      rgb.rgb[d] = bgra[s + 2];
      rgb.rgb[d + 1] = bgra[s + 1];
      rgb.rgb[d + 2] = bgra[s];
    }
  }
  return testing::i420_from_rgb(rgb);
}

}  // namespace zv::codec::vplemu
