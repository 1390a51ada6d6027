#pragma once
// Keeps the session panel directly above the viewer's window in the desktop's stacking order:
// `sync` decides one step from the window manager's stacking list and the active window and
// asks for it; the thread `corvane-panel-zorder` (started once per process, on the first
// session's window handles) runs it whenever the active window changes, and again about 50 ms
// and 250 ms later.
//
//   auto keeper = std::make_shared<ZOrderKeeper>();
//   env.sync_zorder = [k = keeper.get()] { k->sync(); };
//   env.start_zorder_thread = [k = keeper.get()] { k->start(); };
//   keeper->attach(runtime.get());
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "corvane/panel/runtime.hpp"
#include "zv/platform/x11_stacking.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace corvane::panel {

class ZOrderKeeper {
 public:
  ZOrderKeeper() = default;
  ZOrderKeeper(const ZOrderKeeper&) = delete;
  ZOrderKeeper& operator=(const ZOrderKeeper&) = delete;
  ~ZOrderKeeper() { stop(); }

  // The runtime whose two handles each decision reads.
  void attach(const Runtime* runtime) { runtime_ = runtime; }
  // One decision: nothing with a zero or stale handle; no log for Keep; else INFO
  // "панель: порядок окон" with `step` and `front`, and the step's requests.
  void sync();
  // Starts the watching thread; a second call does nothing, also after a failed start.
  void start();
  // Ends the thread (the application's exit).
  void stop();
  bool started() const noexcept { return tried_.load(); }

 private:
  void watch_foreground(std::stop_token stop);

  std::atomic<const Runtime*> runtime_{nullptr};
  std::mutex mutex_;  // the connection of `sync`, which the worker and the watcher share
  std::optional<zv::platform::x11::Stacking> stacking_;
  std::pair<XWindowId, XWindowId> linked_{0, 0};  // the panel and the viewer's window it belongs to
  std::atomic<bool> tried_{false};
  zv::runtime::EdgeThread thread_;
};

}  // namespace corvane::panel
