// The service main's decisions taken from the configuration alone.
#include <gtest/gtest.h>

#include "service_ctl/service_main.hpp"

namespace zv::host::service_ctl {
namespace {

TEST(ServiceMain, SliceQueueHoldsThePacersQueueTimeOfFramesWithinItsBounds) {
  struct Case {
    std::uint32_t queue_ms, fps, slices;
    bool yuv444;
    std::size_t capacity;
  };
  for (const Case c : {Case{100, 60, 4, false, 24}, Case{100, 60, 4, true, 48},
                       Case{1001, 1, 1, false, 2},      // 1.001 frames round up to 2
                       Case{0, 60, 4, false, 8},        // never fewer than two frames
                       Case{15, 60, 0, false, 2},       // no slices count as one
                       Case{1000, 100, 4, true, 256}})  // 800 held at 256
    EXPECT_EQ(slice_queue_capacity(c.queue_ms, c.fps, c.slices, c.yuv444), c.capacity)
        << c.queue_ms << " ms, " << c.fps << " fps, " << c.slices << " slices";
}

TEST(ServiceMain, TheSoftwareEncoderIsAnnouncedAsH264In420) {
  app::ResolvedConfig config;
  config.video.codec = app::ConfigCodec::Hevc;
  config.video.chroma = app::ConfigChroma::Yuv444;
  config.encoder.backend = app::EncoderBackend::Software;
  auto d = initial_stream_description(config, 1920, 1080);
  EXPECT_EQ(d.codec, 1);
  EXPECT_EQ(d.chroma, 1);
  config.encoder.backend = app::EncoderBackend::Nvenc;
  d = initial_stream_description(config, 800, 600);
  EXPECT_EQ(d.codec, 2);
  EXPECT_EQ(d.chroma, 2);
  EXPECT_EQ(d.width, 800u);
  EXPECT_EQ(d.height, 600u);
}

}  // namespace
}  // namespace zv::host::service_ctl
