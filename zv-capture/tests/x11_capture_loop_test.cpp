// The capture loop on a real X server: a lost server or a resized screen is announced,
// recovered and recorded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "zv/capture/capture_loop.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::capture {
namespace {

using namespace std::chrono_literals;
using Ev = CaptureEvent;

// Takes every event and lets the test wait for one of a kind.
struct CollectingSender : CaptureSender {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Ev> events;
  Result try_send(Ev& e) override {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    cv.notify_all();
    return Result::Sent;
  }
  Result send_until(Ev& e, MonoNs) override { return try_send(e); }

  // The first event of type T after position `from` (moved past it), within the time limit.
  template <typename T>
  std::optional<Ev> wait_for(std::size_t& from, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu);
    std::optional<Ev> found;
    cv.wait_for(lock, limit, [&] {
      for (; from < events.size(); ++from)
        if (events[from].is<T>()) {
          found = events[from++];
          return true;
        }
      return false;
    });
    return found;
  }
};

std::string seen(CollectingSender& s) {
  std::lock_guard lock(s.mu);
  std::string out;
  for (const Ev& e : s.events) {
    out += std::string(e.name());
    if (e.is<Ev::Lost>()) out += "(" + e.as<Ev::Lost>().text + ")";
    out += " ";
  }
  return out;
}

struct LoopOnThread {
  CaptureShared shared;
  CollectingSender sender;
  CaptureLossRegistry losses;
  CaptureRegistry registry;
  std::jthread thread;

  // Opens on the loop's thread, as the capture thread does (the input desktop it remembers
  // is its own).
  void start(const CaptureOpts& opts) {
    std::promise<std::string> opened;
    auto result = opened.get_future();
    thread = std::jthread([this, opts, &opened](std::stop_token stop) {
      CaptureLoopEnv env{opts, shared, sender, process_capture_clock(), stop, {}, registry, losses};
      auto dup = open_with_retries(env);
      if (!dup) {
        opened.set_value(dup.error().message());
        return;
      }
      shared.set_geometry((*dup)->geometry());
      opened.set_value({});
      run_capture_loop(env, std::move(*dup));
    });
    ASSERT_EQ(result.get(), "");
  }
};

TEST(X11CaptureLoop, ServerLossAndScreenResizeAreRecoveredAndRecorded) {
  ZV_REQUIRE_XVFB(x, {.width = 1024, .height = 768});
  const int number = x.number();
  CaptureOpts opts;
  opts.x_display = x.display();
  LoopOnThread loop;
  loop.start(opts);
  std::size_t at = 0;
  ASSERT_TRUE(loop.sender.wait_for<Ev::Frame>(at).has_value());

  // The screen shrinks: lost, re-created at once, frames again in the new size.
  ASSERT_EQ(
      x.run({"xrandr", "--newmode", "small", "0", "800", "0", "0", "0", "600", "0", "0", "0"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--addmode", "screen", "small"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--output", "screen", "--mode", "small", "--fb", "800x600"}), 0);
  auto lost = loop.sender.wait_for<Ev::Lost>(at);
  ASSERT_TRUE(lost.has_value());
  auto id = parse_capture_loss_id(lost->as<Ev::Lost>().text);
  ASSERT_TRUE(id.has_value()) << lost->as<Ev::Lost>().text;
  ASSERT_TRUE(loop.sender.wait_for<Ev::Frame>(at).has_value());
  // The output took its new size (announced before or after the loss, as the server's events
  // came).
  std::size_t from_start = 0;
  auto changed = loop.sender.wait_for<Ev::OutputChanged>(from_start);
  ASSERT_TRUE(changed.has_value()) << seen(loop.sender);
  EXPECT_EQ(changed->as<Ev::OutputChanged>().geometry.width, 800u);
  EXPECT_EQ(loop.shared.geometry().width, 800u);
  auto resized = loop.losses.take(*id);
  ASSERT_TRUE(resized.has_value());
  EXPECT_TRUE(resized->recovered);
  EXPECT_EQ(resized->attempts, 1u);
  EXPECT_EQ(resized->desktop_before, "Default");

  // The server dies and comes back on the same display with another size.
  x.kill();
  lost = loop.sender.wait_for<Ev::Lost>(at);
  ASSERT_TRUE(lost.has_value()) << seen(loop.sender);
  id = parse_capture_loss_id(lost->as<Ev::Lost>().text);
  ASSERT_TRUE(id.has_value()) << lost->as<Ev::Lost>().text;
  auto again = zv::testing::Xvfb::start({.width = 640, .height = 480, .display_number = number});
  ASSERT_TRUE(again.has_value());
  changed = loop.sender.wait_for<Ev::OutputChanged>(at);
  ASSERT_TRUE(changed.has_value()) << seen(loop.sender);
  EXPECT_EQ(changed->as<Ev::OutputChanged>().geometry.width, 640u);
  ASSERT_TRUE(loop.sender.wait_for<Ev::Frame>(at).has_value());
  auto restarted = loop.losses.take(*id);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_TRUE(restarted->recovered);
  EXPECT_GE(restarted->attempts, 1u);
  EXPECT_EQ(loop.shared.stats->recoveries, 2u);
  EXPECT_EQ(loop.shared.geometry().width, 640u);

  // Stop ends the loop promptly.
  const auto t0 = std::chrono::steady_clock::now();
  loop.thread.request_stop();
  loop.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace zv::capture
