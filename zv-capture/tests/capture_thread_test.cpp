// The capture thread on a real X server, through the real capture channel.
#include <gtest/gtest.h>

#include "zv/capture/capture_thread.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::capture {
namespace {

using namespace std::chrono_literals;
using Ev = CaptureEvent;

// Receives until an event of type T (or the channel's end, or ten seconds).
template <typename T>
std::optional<Ev> receive(CaptureChannel& ch, std::vector<std::string>* names = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (auto r = ch.recv(deadline)) {
    if (names) names->emplace_back(r->name());
    if (r->is<T>()) return std::move(*r);
  }
  return std::nullopt;
}

TEST(CaptureThread, AnUnreachableDisplayIsReportedToTheStarter) {
  CaptureOpts opts;
  opts.x_display = ":989";
  auto r = CaptureThread::start(opts, std::make_shared<CaptureShared>(), make_capture_channel());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CaptureError::Kind::DisplayGone);
}

TEST(CaptureThread, DeliversFramesRecoversFromLossesAndEndsTheChannel) {
  ZV_REQUIRE_XVFB(x, {.width = 800, .height = 600, .restartable = true});
  const int number = x.number();
  zv::testing::XPaint paint(x.display());
  ASSERT_TRUE(paint.ready());
  CaptureOpts opts;
  opts.x_display = x.display();
  auto shared = std::make_shared<CaptureShared>();
  auto events = make_capture_channel();
  auto streaming = std::make_shared<StreamingFlag>();
  auto r = CaptureThread::start(opts, shared, events, streaming);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->started.geometry.width, 800u);
  ASSERT_NE(r->started.pool, nullptr);
  bool named = false;
  for (const auto& t : runtime::live_edge_threads()) named = named || t.name == "zv-capture";
  EXPECT_TRUE(named);

  auto first = receive<Ev::Frame>(*events);
  ASSERT_TRUE(first.has_value());
  const std::uint64_t token =
      std::get<TextureBacking::Opaque>(first->as<Ev::Frame>().backing.v).value;
  ASSERT_NE(r->started.pool->resolve(token), nullptr);

  // Nobody reads for a while: the thread does not wait for the channel; older frames are
  // evicted and the newest one arrives.
  for (int i = 0; i < 12; ++i) {
    const std::uint64_t before = shared->stats->frames;
    ASSERT_EQ(paint.command(fmt::format("fill 0 0 800 600 {:06x}", 0x101010 * (i + 1))), "ok");
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (shared->stats->frames == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_GT(shared->stats->frames, before) << "frame " << i;
  }
  // At most two frames wait in the channel and two in the backlog; the rest were evicted
  // (counted just after the frame itself).
  const auto counted = std::chrono::steady_clock::now() + 2s;
  while (shared->stats->evicted_frames < 8 && std::chrono::steady_clock::now() < counted)
    std::this_thread::yield();
  EXPECT_GE(shared->stats->evicted_frames.load(), 8u);
  // Reading again: what waited in the channel and the backlog, the newest frame last.
  const auto n = static_cast<std::uint32_t>(shared->stats->frames.load());
  std::vector<std::uint32_t> queued;
  while (auto e = events->recv(2s)) {
    if (!e->is<Ev::Frame>()) continue;
    queued.push_back(e->as<Ev::Frame>().sequence);
    if (queued.back() == n) break;
  }
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back(), n);
  EXPECT_LE(queued.size(), 4u);
  EXPECT_TRUE(std::is_sorted(queued.begin(), queued.end()));

  // The screen shrinks: lost, re-created at once (one attempt), frames in the new size.
  ASSERT_EQ(
      x.run({"xrandr", "--newmode", "small", "0", "640", "0", "0", "0", "480", "0", "0", "0"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--addmode", "screen", "small"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--output", "screen", "--mode", "small", "--fb", "640x480"}), 0);
  auto resized = receive<Ev::Lost>(*events);
  ASSERT_TRUE(resized.has_value());
  const auto resize_id = parse_capture_loss_id(resized->as<Ev::Lost>().text);
  ASSERT_TRUE(resize_id.has_value()) << resized->as<Ev::Lost>().text;
  auto small = receive<Ev::Frame>(*events);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->as<Ev::Frame>().width, 640u);
  EXPECT_EQ(shared->geometry().width, 640u);
  auto rec = take_capture_loss(*resize_id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->recovered);
  EXPECT_EQ(rec->attempts, 1u);
  EXPECT_EQ(rec->streaming, StreamingState::False);

  // The server dies and comes back with another size: a loss with its id, the new geometry,
  // frames again; the record says the session was streaming.
  streaming->streaming = true;
  x.kill();
  auto lost = receive<Ev::Lost>(*events);
  ASSERT_TRUE(lost.has_value());
  const auto id = parse_capture_loss_id(lost->as<Ev::Lost>().text);
  ASSERT_TRUE(id.has_value()) << lost->as<Ev::Lost>().text;
  EXPECT_NE(lost->as<Ev::Lost>().text.find("capture_loss_streaming=true"), std::string::npos);
  auto again = zv::testing::Xvfb::start({.width = 1024, .height = 768, .display_number = number});
  ASSERT_TRUE(again.has_value());
  auto changed = receive<Ev::OutputChanged>(*events);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->as<Ev::OutputChanged>().geometry.width, 1024u);
  ASSERT_TRUE(receive<Ev::Frame>(*events).has_value());
  rec = take_capture_loss(*id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->recovered);
  EXPECT_EQ(rec->streaming, StreamingState::True);
  EXPECT_EQ(rec->desktop_before, "Default");

  // Stopping: the thread ends promptly and closes the channel after its last events.
  const auto t0 = std::chrono::steady_clock::now();
  r->capture.thread = {};
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  while (events->try_recv()) {
  }
  EXPECT_TRUE(events->closed());
}

}  // namespace
}  // namespace zv::capture
