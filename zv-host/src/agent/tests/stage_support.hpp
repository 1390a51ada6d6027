#pragma once
// What the stage tests share: a frame device with its capture pool that frames are stored into
// as capture stores them, log capture, and running the ffmpeg tools on written streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/stage.hpp"
#include "zv/app/log.hpp"
#include "zv/codec_sys/runtime.hpp"
#include "zv/testing/desktop_picture.hpp"

namespace zv::host::agent::testing {

#define ZV_REQUIRE_OPENH264()                                             \
  if (!codec_sys::openh264_api())                                         \
  GTEST_SKIP() << "OpenH264 library not usable (package libopenh264-7): " \
               << codec_sys::openh264_api().error().message()

#define ZV_REQUIRE_FFMPEG()                                                                        \
  if (!::zv::host::agent::testing::have("ffmpeg") || !::zv::host::agent::testing::have("ffprobe")) \
  GTEST_SKIP() << "ffmpeg/ffprobe not installed (package ffmpeg)"

inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct Output {
  int status = -1;
  std::string text;
};
inline Output run(const std::string& cmd) {
  Output o;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  o.status = ::pclose(p);
  return o;
}

// Lines logged on this thread while it lives, for the targets of `filter`.
struct LogLines {
  explicit LogLines(const char* filter = "zv_host=trace")
      : d(app::log::make_dispatcher(*app::log::Filter::parse(filter),
                                    [this](std::string_view l) { lines.emplace_back(l); })),
        scope(d) {}
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d;
  app::log::ScopedDispatch scope;

  // The lines that contain `text`.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

// A capture pool on a frame device; `capture` stores a frame the way capture does and returns
// its event with the pool token.
struct CapturePool {
  std::shared_ptr<capture::FrameDevice> device = capture::FrameDevice::create();
  std::shared_ptr<capture::TexturePool> pool = std::make_shared<capture::TexturePool>();
  std::uint32_t sequence = 0;

  StageDevices devices() const { return {device, pool}; }

  template <typename Draw>
  capture::FrameEvent capture(std::uint32_t w, std::uint32_t h, Draw draw) {
    const capture::TextureDesc desc{w, h, capture::PixelFormat::Bgra8};
    const std::uint64_t token =
        pool->store(
                desc,
                [&](std::uint32_t, const capture::TextureDesc& d) {
                  return device->create_texture(d.width, d.height, d.format);
                },
                [&](std::uint32_t, capture::FrameTexture& t,
                    bool) -> std::expected<void, capture::CaptureError> {
                  auto lock = capture::lock_device(*device);
                  draw(t.data(), t.row_pitch(), w, h);
                  return {};
                })
            .value();
    capture::FrameEvent f;
    f.backing = capture::TextureBacking::opaque(token);
    f.width = w;
    f.height = h;
    f.sequence = ++sequence;
    f.full_damage = true;
    // What the capture thread does after storing a frame (nothing while following is off).
    pool->follow(token, f.sequence, {}, {}, true);
    return f;
  }
  // The synthetic desktop's picture number `n`.
  capture::FrameEvent desktop(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
    return capture(w, h,
                   [n](std::uint8_t* p, std::size_t pitch, std::uint32_t cw, std::uint32_t ch) {
                     zv::testing::draw_desktop(p, pitch, cw, ch, n);
                   });
  }
};

// The Annex-B bytes of a list of slices.
inline void append_slices(std::string& stream, const SliceList& list) {
  for (const auto& s : list.slices())
    stream.append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
}

}  // namespace zv::host::agent::testing
