// The encode loop with the OpenH264 stage on frames captured from a real X server: an
// animated desktop is streamed at the frame rate and its slices decode with ffmpeg; a static
// desktop gets keep-alive repeats at the keep-alive period, not an encode per frame interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/encode_loop.hpp"
#include "agent/openh264_stage.hpp"
#include "zv/capture/capture_thread.hpp"
#include "zv/capture/clock.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::host::agent {
namespace {

using namespace std::chrono_literals;
namespace cmd = proto::agent_cmd;
namespace frame_flag = ipc::frame_flag;

// Everything the loop sent, taken as the writer thread would.
struct Collected {
  std::mutex mu;
  std::vector<ipc::EncodedSlice> slices;
  std::vector<ipc::EncodedSlice> take() {
    std::lock_guard g(mu);
    return slices;
  }
};

// Runs a program and returns what it wrote to standard output (and its exit status).
std::pair<int, std::string> run_reading(const std::vector<std::string>& argv) {
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  auto child = zv::testing::ChildProcess::spawn(argv, opt);
  if (!child) return {-1, {}};
  std::string out;
  while (auto line = child->read_line(20000ms)) out += *line + "\n";
  return {child->wait(20000ms).value_or(-1), out};
}

TEST(XvfbStream, AnimatedDesktopStreamsAtTheFrameRateAndAStaticOneGetsKeepAlives) {
  if (!zv::testing::have_program("ffprobe"))
    GTEST_SKIP() << "ffprobe (Debian package ffmpeg) is missing";
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  zv::testing::XPaint paint(x.display());
  ASSERT_TRUE(paint.ready());
  ASSERT_EQ(paint.command("fill 0 0 320 240 202020"), "ok");

  auto captures = capture::make_capture_channel();
  auto slices = std::make_shared<SliceChannel>(256);
  auto commands = std::make_shared<CommandChannel>(kCommandChannelCapacity);
  auto events = std::make_shared<EventChannel>(1024);
  auto streaming = std::make_shared<capture::StreamingFlag>();

  capture::CaptureOpts opts;
  opts.x_display = x.display();
  opts.acquire_timeout = capture::acquire_timeout_for(60, nullptr);
  auto started = capture::CaptureThread::start(opts, std::make_shared<capture::CaptureShared>(),
                                               captures, streaming);
  ASSERT_TRUE(started) << started.error().message();
  const capture::CaptureStart& cap = started->started;

  StageParams params{.width = cap.geometry.width,
                     .height = cap.geometry.height,
                     .fps = 60,
                     .bitrate_bps = 2'000'000,
                     .slices = 2};
  auto stage = create_openh264_stage({cap.device, cap.pool}, params, 15, {});
  ASSERT_TRUE(stage) << stage.error().message();

  EncodeLoopInputs in;
  in.slices = slices;
  in.captures = captures;
  in.commands = commands;
  in.events = events;
  in.stage = std::move(*stage);
  in.streaming = streaming;
  in.settings.fps = 60;
  auto stats = in.stats;
  auto encode = start_encode_thread(std::move(in));
  ASSERT_TRUE(encode) << encode.error().message();

  Collected got;
  auto writer = runtime::EdgeThread::start({.name = "zv-test-writer"}, [&](std::stop_token stop) {
    while (true) {
      auto s = slices->recv(stop);
      if (!s) return;
      std::lock_guard g(got.mu);
      got.slices.push_back(std::move(*s));
    }
  });
  ASSERT_TRUE(writer);
  ASSERT_TRUE(commands->send(proto::AgentCommand{cmd::SetStreaming{true}}, 5s));

  // Ten seconds of a desktop that changes 60 times a second.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) {
    const unsigned grey = 0x30 + static_cast<unsigned>(i % 160);
    ASSERT_EQ(paint.command(fmt::format("fill {} 0 40 240 {:02x}{:02x}{:02x}", (i * 7) % 280, grey,
                                        255 - grey, (i * 3) % 256)),
              "ok");
    runtime::pause_until({}, t0 + std::chrono::nanoseconds(1'000'000'000LL * (i + 1) / 60));
  }
  const std::size_t animated = got.take().size();
  // Then two seconds of a static one.
  runtime::pause_until({}, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(commands->send(proto::AgentCommand{cmd::Stop{}}, 5s));
  encode->join();
  writer->join();
  started->capture.thread.join();  // the loop closed the capture channel: capture ends

  const auto all = got.take();
  ASSERT_GT(all.size(), animated);
  std::vector<ipc::FrameBlock> frames;
  for (const auto& s : all)
    if (s.block) frames.push_back(*s.block);
  std::size_t fresh = 0, repeats_after = 0;
  std::vector<std::uint64_t> repeat_stamps;
  for (const auto& b : frames) {
    if (b.flags & frame_flag::kRepeated)
      repeat_stamps.push_back(b.t_capture);
    else
      ++fresh;
  }
  // About 600 captured frames in ten seconds.
  EXPECT_GE(fresh, 510u);
  EXPECT_LE(fresh, 615u);
  // The static desktop: keep-alives about 33.8 ms apart in their fast phase (1.5 s), then a
  // few slow ones; far fewer than 120 encodes in two seconds.
  const std::uint64_t static_from =
      repeat_stamps.empty() ? 0 : repeat_stamps.back() - 2'000'000'000;
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < repeat_stamps.size(); ++i) {
    if (repeat_stamps[i - 1] < static_from) continue;
    ++repeats_after;
    gaps.push_back(repeat_stamps[i] - repeat_stamps[i - 1]);
  }
  EXPECT_GE(repeats_after, 30u);
  EXPECT_LE(repeats_after, 60u);
  ASSERT_FALSE(gaps.empty());
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(static_cast<double>(gaps[gaps.size() / 2]) / 1e6, 33.833, 3.0) << "median gap, ms";

  // Every slice, in order, is a stream ffmpeg decodes: one picture per frame sent.
  zv::testing::TempDir dir;
  const auto path = dir.path() / "stream.h264";
  {
    std::ofstream f(path, std::ios::binary);
    for (const auto& s : all) f.write(reinterpret_cast<const char*>(s.data.data()), s.data.size());
  }
  const auto [rc, out] =
      run_reading({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                   "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path.string()});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(std::stoul(out), frames.size()) << out;
  const auto [drc, dout] =
      run_reading({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "null", "-"});
  EXPECT_EQ(drc, 0);
  EXPECT_EQ(dout, "") << "decode errors";
  // Frames encoded as a repeat because capture reused their pool slot first count as issued.
  EXPECT_GE(stats->frames_issued.load(), fresh);
  EXPECT_LE(stats->frames_issued.load(), fresh + stats->pool_misses.load());
}

}  // namespace
}  // namespace zv::host::agent
