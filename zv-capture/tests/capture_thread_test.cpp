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

  // Nobody reads for a while: the thread does not wait for the channel. Once a frame waits
  // behind the full channel it takes no newer one (their pool slots are the queued frames'),
  // and when reading resumes the queued frames come, and then one frame with the screen as it
  // is by then.
  // Fills until three in a row bring no frame (a second each: on a busy machine the thread
  // can be off its processor for some hundred milliseconds).
  std::uint32_t blue = 0;
  for (int i = 0, unseen = 0; unseen < 3 && i < 40; ++i) {
    const std::uint64_t before = shared->stats->frames;
    blue = 0x10 * static_cast<std::uint32_t>(i % 15 + 1);
    ASSERT_EQ(paint.command(fmt::format("fill 0 0 800 600 {:06x}", blue * 0x010101)), "ok");
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (shared->stats->frames == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    unseen = shared->stats->frames == before ? unseen + 1 : 0;
  }
  // The first, the channel's two places (an idle notice sent while nothing changed may hold
  // one of them) and the one waiting.
  const std::uint64_t taken = shared->stats->frames.load();
  EXPECT_GE(taken, 3u) << "the first, one or two in the channel, one waiting";
  EXPECT_LE(taken, 4u) << "the first, two in the channel, one waiting";
  EXPECT_EQ(shared->stats->evicted_frames.load(), 0u);
  // Then the queued frames in order, and one frame more with the screen as it is now.
  std::vector<std::uint32_t> queued, expected;
  for (std::uint32_t s = 2; s <= taken + 1; ++s) expected.push_back(s);
  std::optional<Ev> newest;
  // Idle notices keep coming while nothing changes: the wait for the frames has its own end.
  const auto drain_end = std::chrono::steady_clock::now() + 10s;
  while (auto e = events->recv(drain_end)) {
    if (!e->is<Ev::Frame>()) continue;
    queued.push_back(e->as<Ev::Frame>().sequence);
    if (queued.size() == expected.size()) {
      newest = std::move(*e);
      break;
    }
  }
  EXPECT_EQ(queued, expected);
  ASSERT_TRUE(newest.has_value());
  const auto texture = r->started.pool->resolve(
      std::get<TextureBacking::Opaque>(newest->as<Ev::Frame>().backing.v).value);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->data()[0], blue) << "the last fill";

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
