// The media pipeline start-up: the settings it works out from the configuration, and the
// whole pipeline on a real X server (capture, OpenH264, the worker threads), whose slices
// ffmpeg decodes; a capture that never reports fails the start within the bounded wait.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "display_switch/follower.hpp"
#include "run/media_pipeline.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::host {
namespace {

using namespace std::chrono_literals;
namespace cmd = proto::agent_cmd;

TEST(PipelineSettings, AcquireTimeout) {
  struct Case {
    std::uint32_t fps;
    std::optional<std::string_view> env;
    std::int64_t want_us;
  };
  const Case cases[] = {
      {60, std::nullopt, 8333},
      {30, std::nullopt, 16666},
      {125, std::nullopt, 4000},
      {480, std::nullopt, 4000},
      {0, std::nullopt, 500000},  // 0 fps counts as 1
      {60, "0", 1000},            // raised to 1 ms
      {60, "+15", 15000},
      {60, "15", 15000},
      {60, "-5", 8333},
      {60, "15ms", 8333},
      {60, "", 8333},
      {60, " 15", 8333},
      {60, "++15", 8333},
      {60, "18446744073709551616", 8333},  // does not fit 64 bits
      {60, "\xff", 8333},
      // Fits 64 bits but not the clock: held at the longest wait the clock can express.
      {60, "18446744073709551615", (std::numeric_limits<std::int64_t>::max() / 1'000'000) * 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline_acquire_timeout(c.fps, c.env).count(), c.want_us)
        << c.fps << " " << (c.env ? std::string(*c.env) : "(unset)");
  }
}

TEST(PipelineSettings, SliceQueueCapacity) {
  struct Case {
    std::uint32_t slices;
    bool yuv444;
    std::uint32_t pacer_ms, fps;
    std::size_t want;
  };
  const Case cases[] = {
      {4, true, 15, 60, 16},                       // the defaults: n = 2
      {8, false, 15, 240, 32},                     // n = 4
      {8, true, 100, 120, 192},                    // n = 12
      {8, true, 100, 240, 256},                    // 384 cut to 256
      {1, false, 1001, 1, 2},                      // 1.001 rounds up to 2
      {1, false, 1, 1, 2},                         // n at least 2
      {0, false, 15, 60, 2},                       // fewer than 2 slices count as 1
      {1, true, 15, 60, 4},                        // 1 slice doubled for 4:4:4
      {255, true, 4294967295u, 4294967295u, 256},  // no wrap in the product
  };
  for (const auto& c : cases)
    EXPECT_EQ(slice_queue_capacity(c.slices, c.yuv444, c.pacer_ms, c.fps), c.want)
        << c.slices << " " << c.yuv444 << " " << c.pacer_ms << " " << c.fps;
}

TEST(PipelineSettings, WarmSettingsAndTheirLine) {
  app::ResolvedVideo v;
  EXPECT_EQ(warm_settings_line(v), "прогрев GPU: режим warm=off path=full");
  EXPECT_EQ(pipeline_warm_settings(v).window_ns, 0u);
  v.warm = app::WarmMode::Nvml;
  v.warm_window_ms = 3000;
  EXPECT_EQ(pipeline_warm_settings(v).window_ns, 0u);
  v.warm = app::WarmMode::Activity;
  v.warm_path = app::WarmPath::Csc;
  v.warm_skip_below_us = 1500;
  const auto w = pipeline_warm_settings(v);
  EXPECT_EQ(w.window_ns, 3'000'000'000u);
  EXPECT_EQ(w.skip_below_ns, 1'500'000u);
  EXPECT_EQ(w.path, agent::RepeatMode::Csc);
  EXPECT_EQ(warm_settings_line(v), "прогрев GPU: режим warm=activity path=csc");
}

TEST(PipelineSettings, ClipboardDesktopCheckFailsClosed) {
  using D = InputDesktop;
  using L = SessionLock;
  struct Case {
    D desktop;
    std::optional<L> session;
    bool want;
  };
  // Only the default desktop of an unlocked session opens the clipboard.
  const Case cases[] = {
      {D::Default, L::Unlocked, true},  {D::Default, L::Locked, false},
      {D::Other, L::Unlocked, false},   {D::Other, L::Locked, false},
      {D::Unknown, L::Unlocked, false}, {D::Default, std::nullopt, false},  // query failed
      {D::Default, L::Unknown, false},  {D::Other, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clipboard_desktop_allows(c.desktop, c.session), c.want)
        << static_cast<int>(c.desktop) << " " << (c.session ? static_cast<int>(*c.session) : -1);
}

std::pair<int, std::string> run_reading(const std::vector<std::string>& argv) {
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  auto child = zv::testing::ChildProcess::spawn(argv, opt);
  if (!child) return {-1, {}};
  std::string out;
  while (auto line = child->read_line(20000ms)) out += *line + "\n";
  return {child->wait(20000ms).value_or(-1), out};
}

std::set<std::string> live_thread_names() {
  std::set<std::string> names;
  for (const auto& t : runtime::live_edge_threads()) names.insert(t.name);
  return names;
}

TEST(MediaPipelineOnX, StartsEveryThreadAndItsSlicesDecode) {
  if (!zv::testing::have_program("ffmpeg"))
    GTEST_SKIP() << "ffmpeg (Debian package ffmpeg) is missing";
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  zv::testing::XPaint paint(x.display());
  ASSERT_TRUE(paint.ready());
  zv::testing::TempDir dir;

  app::ResolvedConfig config = app::config_defaults();
  config.video.fps = 30;
  PipelineOptions options;
  options.x_display = x.display();
  options.data_dir = dir.path();
  auto p = start_media_pipeline(config, 0, options);
  ASSERT_TRUE(p) << p.error().message();

  EXPECT_EQ(p->width, 320u);
  EXPECT_EQ(p->height, 240u);
  EXPECT_EQ(p->backend, "openh264");
  // A display switch the capture thread has taken gets 10 s more to finish.
  const auto handle = display::display_mode_handle_get();
  ASSERT_TRUE(handle && handle->slot);
  EXPECT_EQ(handle->slot->extension(), std::chrono::seconds(10));
  // The default asks for HEVC 4:4:4; the software stage makes H.264 4:2:0 and says so.
  EXPECT_EQ(p->stream,
            (StreamDescription{
                .codec = 1, .chroma = 1, .width = 320, .height = 240, .fps = 30, .slices = 4}));
  EXPECT_EQ(p->slices->capacity(), 16u);  // 4 slices, 4:4:4 configured, 15 ms at 30 fps
  const auto names = live_thread_names();
  for (const char* name : {"zv-capture", "zv-encode", "zv-pointer-mode", "zv-display-mode"})
    EXPECT_TRUE(names.contains(name)) << name;

  ASSERT_TRUE(p->commands->send(proto::AgentCommand{cmd::SetStreaming{true}}, 5s));
  std::vector<ipc::EncodedSlice> slices;
  std::size_t frames = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  int i = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(paint.command(fmt::format("fill {} 0 40 240 {:02x}40{:02x}", (i * 9) % 280,
                                        (i * 5) % 256, 255 - (i * 5) % 256)),
              "ok");
    ++i;
    while (auto s = p->slices->recv(20ms)) {
      if (s->block) ++frames;
      slices.push_back(std::move(*s));
    }
  }
  // The encode loop's events came out of the handle's event channel.
  bool sequence_header = false;
  while (auto e = p->events->try_recv())
    if (std::holds_alternative<ipc::agent_event::SequenceHeader>(*e)) sequence_header = true;
  EXPECT_TRUE(sequence_header);

  p->stop();
  EXPECT_TRUE(p->slices->closed());  // the encode thread's end closes it
  const auto after = live_thread_names();
  for (const char* name : {"zv-capture", "zv-encode", "zv-pointer-mode", "zv-display-mode"})
    EXPECT_FALSE(after.contains(name)) << name;

  ASSERT_GE(frames, 20u);
  const auto path = dir.path() / "stream.h264";
  {
    std::ofstream f(path, std::ios::binary);
    for (const auto& s : slices)
      f.write(reinterpret_cast<const char*>(s.data.data()),
              static_cast<std::streamsize>(s.data.size()));
  }
  const auto [rc, out] = run_reading({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                      "v:0", "-show_entries", "stream=nb_read_frames,width,height",
                                      "-of", "csv=p=0", path.string()});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, fmt::format("320,240,{}\n", frames));
  const auto [drc, dout] =
      run_reading({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "null", "-"});
  EXPECT_EQ(drc, 0);
  EXPECT_EQ(dout, "") << "decode errors";
}

// An X "server" that takes the connection and never answers: the capture thread's opening
// hangs inside the connection set-up.
struct SilentXServer {
  int fd = -1;
  int display = -1;
  SilentXServer() {
    for (int n = 60; n < 120 && display < 0; ++n) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0) {
        display = n;
      } else {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ~SilentXServer() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(MediaPipelineStart, CaptureThatNeverReportsFailsWithinTheWait) {
  SilentXServer server;
  ASSERT_GE(server.display, 0);
  PipelineOptions options;
  options.x_display = fmt::format("127.0.0.1:{}", server.display);
  options.capture_open_wait = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  auto p = start_media_pipeline(app::config_defaults(), 0, options);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, HostError::Kind::Media);
  EXPECT_EQ(p.error().message(), "источник захвата недоступен в CaptureThread::start: timeout");
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace zv::host
