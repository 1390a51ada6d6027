// The panel's runtime on its real threads: the worker `corvane-panel` and the slide thread with
// the steady clock, against a window layer that only records (from any thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../core/thread_warnings.hpp"
#include "corvane/panel/runtime.hpp"

namespace corvane::panel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What was done to the window, under a lock: the slide thread and the worker both call it.
class SharedLayer final : public PanelWindowLayer {
 public:
  template <typename F>
  auto locked(F f) {
    std::lock_guard lock(mu);
    return f();
  }

  bool exists() override {
    return locked([&] { return made; });
  }
  std::expected<void, std::string> create() override {
    locked([&] { made = true; });
    return {};
  }
  void destroy() override {
    locked([&] {
      made = false;
      calls.push_back("destroy");
    });
  }
  std::optional<XWindowId> native_handle() override { return std::nullopt; }
  void set_position(std::int32_t, std::int32_t y) override {
    locked([&] { ys.push_back(y); });
  }
  void set_size(std::uint32_t, std::uint32_t) override {}
  void show_without_activation() override {
    locked([&] {
      shown = true;
      calls.push_back("show");
    });
  }
  void hide() override {
    locked([&] {
      shown = false;
      calls.push_back("hide");
    });
  }
  std::optional<bool> visible() override {
    return locked([&] { return shown; });
  }
  std::optional<std::int32_t> y() override {
    return locked([&] { return ys.empty() ? std::optional<std::int32_t>() : ys.back(); });
  }
  void set_click_through(bool on) override {
    locked([&] { through = on; });
  }
  std::vector<DisplayScale> displays() override { return {}; }
  void emit_ui(std::string_view kind) override {
    locked([&] { emitted.emplace_back(kind); });
  }
  std::expected<std::vector<std::string>, std::string> choose_files(bool,
                                                                    const std::string&) override {
    return std::vector<std::string>{};
  }
  void emit_notice(std::string_view) override {}
  std::optional<std::pair<double, double>> pointer() override { return std::nullopt; }
  bool primary_button_held() override { return false; }

  std::mutex mu;
  bool made = false, shown = false, through = false;
  std::vector<std::int32_t> ys;
  std::vector<std::string> emitted, calls;
};

// Whether a warning of the test's thread holds `text` (the entry points warn on the caller's).
bool has(testlog::ThreadWarnings& warnings, std::string_view text) {
  std::lock_guard lock(warnings.mu);
  for (const auto& l : warnings.lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

ViewerWindow viewer() {
  ViewerWindow w;
  w.monitor = zv::client_shell::ViewerRect{0, 0, 1920, 1080};
  w.state = zv::client_shell::ViewerWindowState::Shown;
  return w;
}

// Waits on a condition the worker makes true, at most `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PanelThreads, TheWorkerRunsJobsOneAtATimeInOrderOnItsOwnThread) {
  testlog::ThreadWarnings warnings;
  auto started = Runtime::start(std::make_shared<SharedLayer>(), PanelEnv{});
  ASSERT_TRUE(started) << started.error();
  auto rt = std::move(*started);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<std::string> names;
  std::atomic<int> running{0}, most{0};
  for (int i = 0; i < 50; ++i) {
    rt->queue_panel_job([&, i] {
      const int now = ++running;
      most = std::max(most.load(), now);
      {
        std::lock_guard lock(mu);
        order.push_back(i);
        names.push_back(zv::runtime::current_thread_name());
      }
      --running;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 50; }));
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(most.load(), 1) << "never two at once";
  EXPECT_EQ(names.front(), "corvane-panel");

  // A full queue and a gone worker drop the job with the same warning.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false, holding = false;
  rt->queue_panel_job([&] {
    std::unique_lock lock(gate_mu);
    holding = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
  });
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 5s, [&] { return holding; }));
  }
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < kJobQueueCapacity; ++i) rt->queue_panel_job([&] { ++ran; });
  EXPECT_FALSE(has(warnings, "Не удалось обновить панель")) << "1024 wait";
  rt->queue_panel_job([&] { ++ran; });
  EXPECT_TRUE(has(warnings, "очередь панели полна"));
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(eventually([&] { return ran.load() == static_cast<int>(kJobQueueCapacity); }));
  rt->stop();
  rt->queue_panel_job([&] { ++ran; });
  EXPECT_TRUE(has(warnings, "поток панели завершён"));
  EXPECT_EQ(ran.load(), static_cast<int>(kJobQueueCapacity));
}

// The slide on its own thread with the steady clock: it eases from the hidden place to the shown
// one in about 0.15 s and hands its end to the worker, which shows the window for good.
TEST(PanelThreads, ASlideOnItsThreadEndsAtTheShownPlaceAfterItsTime) {
  auto layer = std::make_shared<SharedLayer>();
  auto started = Runtime::start(layer, PanelEnv{});
  ASSERT_TRUE(started) << started.error();
  auto rt = std::move(*started);
  rt->queue_window_report(viewer());
  rt->queue_panel_job(
      [r = rt.get()] { r->take_ready([](std::vector<std::string>) { return 0; }); });
  ASSERT_TRUE(eventually([&] { return layer->exists(); }));
  layer->locked([&] { layer->ys.clear(); });
  const auto began = Clock::now();
  rt->queue_panel_visible(true);
  // The end: click-through off again once the worker has run the slide's finish.
  ASSERT_TRUE(eventually([&] { return layer->locked([&] { return layer->ys.size() > 2; }); }));
  ASSERT_TRUE(eventually([&] { return !layer->locked([&] { return layer->through; }); }));
  const auto took = Clock::now() - began;
  const auto g = rt->panel_geometry_now();
  ASSERT_TRUE(g);
  const auto ys = layer->locked([&] { return layer->ys; });
  EXPECT_EQ(ys.back(), g->y_shown);
  EXPECT_GE(took, 140ms) << "the slide takes its time";
  for (std::size_t i = 1; i < ys.size(); ++i) EXPECT_LE(ys[i - 1], ys[i]) << "downwards only";
  EXPECT_TRUE(rt->fields().shown);

  // Out again, and a close while it runs: the slide stops at its next frame and hands no end
  // to the worker (one queued after the stop would be warned about as a gone worker).
  testlog::ThreadWarnings warnings;
  rt->queue_panel_visible(false);
  ASSERT_TRUE(eventually([&] { return layer->locked([&] { return layer->through; }); }));
  rt->queue_panel_job([r = rt.get()] { r->close_panel_window(Clock::now()); });
  ASSERT_TRUE(eventually([&] { return !layer->exists(); }));
  rt->stop();  // joins the slide thread
  const auto calls = layer->locked([&] { return layer->calls; });
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "destroy") << "nothing shown or hidden after the close";
  EXPECT_FALSE(has(warnings, "Не удалось обновить панель"));
  EXPECT_FALSE(rt->fields().shown);
}

}  // namespace
}  // namespace corvane::panel
