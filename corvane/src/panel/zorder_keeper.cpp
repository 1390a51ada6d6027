#include "corvane/panel/zorder_keeper.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "log_target.hpp"
#include "zv/app/log.hpp"

namespace corvane::panel {

namespace {

namespace log = zv::app::log;
namespace x11 = zv::platform::x11;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRecheck[] = {std::chrono::milliseconds(50),
                                                  std::chrono::milliseconds(250)};

}  // namespace

void ZOrderKeeper::sync() {
  const Runtime* rt = runtime_.load();
  if (!rt) return;
  const XWindowId panel = rt->panel_hwnd();
  const XWindowId viewer = rt->viewer_hwnd();
  if (panel == 0 || viewer == 0) return;
  std::lock_guard lock(mutex_);
  if (!stacking_ || stacking_->lost()) {
    auto opened = x11::Stacking::open("");
    if (!opened) return;
    stacking_.emplace(std::move(*opened));
  }
  x11::Stacking& st = *stacking_;
  if (!st.exists(panel) || !st.exists(viewer)) return;
  // The window manager keeps a window that belongs to the viewer's directly above it: what the
  // user raises over the stream goes over both.
  if (std::exchange(linked_, std::pair{panel, viewer}) != std::pair{panel, viewer})
    st.set_transient_for(panel, viewer);
  ZOrderFacts facts;
  facts.panel = panel;
  facts.above = st.window_above(viewer);
  facts.front = st.active_window() == viewer;
  facts.panel_topmost = st.kept_above(panel);
  facts.above_topmost = facts.above && st.kept_above(*facts.above);
  const ZOrderStep step = decide_zorder(facts);
  if (std::holds_alternative<zorder::Keep>(step)) return;
  ZV_INFO(kTarget, "панель: порядок окон", log::field("step", zorder_step_text(step)),
          log::field("front", facts.front));
  for (const InsertAfter& target : zorder_plan(step)) {
    if (std::holds_alternative<zorder::Topmost>(target)) {
      st.set_kept_above(panel, true);
      st.raise(panel);
    } else if (std::holds_alternative<zorder::NoTopmost>(target)) {
      // Out of the kept-above band; the link to the viewer's window keeps it over that.
      st.set_kept_above(panel, false);
    } else {
      // Directly below the window over the viewer, that is directly above the viewer: the link
      // puts it there once it is no longer kept above (a sibling restack is not honoured by
      // every window manager).
      st.set_kept_above(panel, false);
    }
  }
  st.flush();
}

void ZOrderKeeper::start() {
  if (tried_.exchange(true)) return;
  auto thread = zv::runtime::EdgeThread::start(
      {.name = "corvane-panel-zorder"}, [this](std::stop_token stop) { watch_foreground(stop); });
  if (!thread) {
    ZV_WARN(kTarget, "панель: поток порядка окон не запущен",
            log::field("error", thread.error().message()));
    return;
  }
  thread_ = std::move(*thread);
}

void ZOrderKeeper::stop() {
  thread_ = {};
}

void ZOrderKeeper::watch_foreground(std::stop_token stop) {
  auto opened = x11::Stacking::open("");
  if (!opened || !opened->watch_active()) {
    ZV_WARN(kTarget, "панель: хук переднего окна не поставлен");
    return;
  }
  x11::Stacking& st = *opened;
  std::stop_callback wake(stop, [&st] { st.wake(); });
  // The one-shot re-checks after each change, soonest first.
  std::vector<Clock::time_point> rechecks;
  while (!stop.stop_requested()) {
    auto wait = std::chrono::milliseconds(60'000);
    if (!rechecks.empty()) {
      wait = std::max(
          std::chrono::milliseconds(0),
          std::chrono::duration_cast<std::chrono::milliseconds>(rechecks.front() - Clock::now()));
    }
    const bool changed = st.wait_active(wait);
    if (stop.stop_requested() || st.lost()) return;
    const auto now = Clock::now();
    if (changed) {
      sync();
      for (const auto d : kRecheck) rechecks.push_back(now + d);
      std::sort(rechecks.begin(), rechecks.end());
    }
    while (!rechecks.empty() && rechecks.front() <= Clock::now()) {
      rechecks.erase(rechecks.begin());
      sync();
    }
  }
}

}  // namespace corvane::panel
