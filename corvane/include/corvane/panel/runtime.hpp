#pragma once
// The session panel's runtime: one record per process with the viewer's latest window report
// and the panel's flags under one mutex, the decision counter beside it, and the worker
// `corvane-panel` that runs the panel's jobs one at a time. Jobs create, place, slide and close
// the panel window through `PanelWindowLayer` (the shell's, on the windows' thread); slides and
// drags run on threads of their own and hand their end back to the worker.
//
//   auto rt = Runtime::start(layer, env);            // set-up; an error when no worker runs
//   rt->queue_window_report(report);                  // each WINDOW line of the viewer
//   rt->queue_panel_visible(true);                    // the page's wish
//   rt->queue_panel_close(status.state, has_contract) // each published status
//
// Lock order: the runtime's mutex before the session's, the settings' and the updater's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/panel/placement.hpp"
#include "corvane/panel/zorder.hpp"
#include "corvane/session/status.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace corvane::panel {

// The panel window, found by its label `panel`. Calls come from the worker, the slide and drag
// threads; the shell carries them to the windows' thread. Failures of the moving calls are
// dropped; a call on a window that does not exist does nothing.
class PanelWindowLayer {
 public:
  virtual ~PanelWindowLayer() = default;
  virtual bool exists() = 0;
  // Creates the hidden, transparent, undecorated, kept-above panel window that never takes the
  // focus, with the page's init script; the toolkit's error text on failure.
  virtual std::expected<void, std::string> create() = 0;
  virtual void destroy() = 0;
  virtual std::optional<XWindowId> native_handle() = 0;
  virtual void set_position(std::int32_t x, std::int32_t y) = 0;
  virtual void set_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual void show_without_activation() = 0;
  virtual void hide() = 0;
  virtual std::optional<bool> visible() = 0;
  virtual std::optional<std::int32_t> y() = 0;
  // Mouse input passes through the window (on) or reaches it again (off).
  virtual void set_click_through(bool on) = 0;
  virtual std::vector<DisplayScale> displays() = 0;
  // The event "panel-ui" with the kind to the panel window's page.
  virtual void emit_ui(std::string_view kind) = 0;
  // The pointer on the screen in physical pixels, and whether the primary button (the right
  // one when the buttons are swapped) is held; none when they cannot be read.
  virtual std::optional<std::pair<double, double>> pointer() = 0;
  virtual bool primary_button_held() = 0;
  // The file chooser, shown without an owner on the windows' thread, waited for by the caller
  // (the dialog's own thread): the chosen paths, none when cancelled; the error text when it
  // could not be shown.
  virtual std::expected<std::vector<std::string>, std::string> choose_files(
      bool folders, const std::string& title) = 0;
  // The event "panel-notice" with a catalogue key to the panel window's page.
  virtual void emit_notice(std::string_view key) = 0;
};

// What the panel reads of the application, each call under the owner's own lock.
struct PanelEnv {
  std::function<bool()> enabled;      // app.overlay_panel
  std::function<bool()> compact_bar;  // the theme is c
  // The window-order sync: one decision on each report, show and foreground change (none: the
  // order is left alone).
  std::function<void()> sync_zorder;
  // Called once per process with the first report that gives both handles.
  std::function<void()> start_zorder_thread;
  // A viewer that shows the panel page itself: its `panel_action` carried out (the action's
  // result or error text), its `panel_ready` answer built as the panel window's is (which sets
  // `ready` and takes `pending`), and one line written to its standard input (false when none
  // was).
  std::function<std::expected<bool, std::string>(std::string action)> hosted_action;
  std::function<std::expected<nlohmann::json, std::string>()> hosted_ready;
  std::function<bool(std::string_view line)> write_line;
};

// Time as the slides and drags see it: the monotonic clock and a pause that ends early on stop.
class MotionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~MotionClock() = default;
  virtual TimePoint now() = 0;
  // False when stopped.
  virtual bool pause(std::stop_token stop, std::chrono::milliseconds d) = 0;
};
MotionClock& system_motion_clock();

// Starts a motion thread named `name` running `body`; the error text when it cannot start. The
// runtime keeps the thread until the next one of its kind starts or the runtime ends.
using MotionSpawner = std::function<std::expected<zv::runtime::EdgeThread, std::string>(
    std::string name, std::move_only_function<void(std::stop_token)> body)>;
MotionSpawner edge_thread_spawner();

struct PanelFields {
  std::optional<ViewerWindow> window;
  std::vector<std::string> pending;
  double extent = 0;
  bool want_visible = false;
  bool ready = false;
  bool dragging = false;
  bool shown = false;
  bool click_through = false;
  bool hosted = false;
};

inline constexpr std::size_t kPendingLimit = 32;
inline constexpr std::size_t kJobQueueCapacity = 1024;
inline constexpr std::chrono::milliseconds kSlideFrame{10};
inline constexpr std::chrono::milliseconds kDragStep{8};
inline constexpr std::chrono::seconds kLongestDrag{60};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Copyable: the blocking receive of the channel hands its results on by copy.
  using Job = std::function<void()>;

  // The runtime with its worker thread running.
  static std::expected<std::shared_ptr<Runtime>, std::string> start(
      std::shared_ptr<PanelWindowLayer> layer, PanelEnv env);
  // Without a worker: queued jobs run when `run_queued` is called (tests), and the motion
  // threads come from `spawner` with `clock`.
  static std::shared_ptr<Runtime> manual(std::shared_ptr<PanelWindowLayer> layer, PanelEnv env,
                                         MotionClock& clock, MotionSpawner spawner);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();
  // Ends the motion threads and the worker (the application's exit); jobs still queued are
  // dropped. Once only.
  void stop();
  // Runs the queued jobs on the calling thread until the queue is empty; how many ran.
  std::size_t run_queued();

  // ---- the entry points: each only queues ----
  void queue_window_report(ViewerWindow report);
  void queue_panel_close(session::ViewerSessionState state, bool has_contract);
  void queue_panel_ui(std::string kind);
  void queue_panel_extent(double height);
  void queue_panel_visible(bool visible);
  // Each PANEL line of a viewer that shows the panel page itself: answered by `panel_ipc`.
  void queue_viewer_panel_call(std::uint64_t id, std::string name, std::string payload);
  // A job of the caller's; a full queue or a gone worker: WARN "Не удалось обновить панель".
  void queue_panel_job(Job job);

  // `panel_ready`: sets `ready` and, still under the lock, hands `under_lock` the pending kinds
  // (taken out, oldest first).
  template <typename F>
  auto take_ready(F&& under_lock) {
    std::unique_lock lock(mutex_);
    fields_.ready = true;
    std::vector<std::string> pending = std::move(fields_.pending);
    fields_.pending.clear();
    return std::forward<F>(under_lock)(std::move(pending));
  }

  // ---- the jobs and window steps (on the worker unless said otherwise) ----
  void create_panel_window(ViewerWindow report);
  void close_panel_window(std::chrono::steady_clock::time_point queued);
  void deliver_panel_ui(std::string kind);
  // One call of a viewer-hosted page, answered with one reply line.
  void panel_ipc(std::uint64_t id, std::string_view name, std::string_view payload);
  // A line to the viewer; false (and a DEBUG record) when it was not written. Not kept.
  bool send_panel_line(std::string_view line);
  void panel_slide();
  // Any thread: moves and sizes the window to its shown or hidden place unless a drag or a slide
  // owns it.
  void place_panel_window();
  void set_panel_click_through(bool on);
  void reposition_panel(bool visible);
  void set_panel_dragging(bool on);
  // The move action's drag: `dragging` set and a drag thread following the pointer from
  // `pointer_start` with the window from `window_start`; false when the thread cannot start.
  bool start_panel_drag(Point pointer_start, Point window_start);
  std::optional<PanelGeometry> panel_geometry_now();

  // ---- read access ----
  PanelFields fields() const;
  std::uint64_t generation() const noexcept { return generation_.load(); }
  XWindowId panel_hwnd() const noexcept { return panel_hwnd_.load(); }
  XWindowId viewer_hwnd() const noexcept { return viewer_hwnd_.load(); }

 private:
  Runtime(std::shared_ptr<PanelWindowLayer> layer, PanelEnv env, MotionClock& clock,
          MotionSpawner spawner);
  void run_panel_updates(std::stop_token stop);
  void run_panel_slide(std::stop_token stop, std::uint64_t decision, PanelGeometry g,
                       std::int32_t start, bool want);
  void finish_panel_slide(std::uint64_t decision, bool want);
  void run_panel_drag(std::stop_token stop, Point pointer_start, Point window_start);
  void finish_panel_drag();
  bool enabled() const { return env_.enabled ? env_.enabled() : true; }

  std::shared_ptr<PanelWindowLayer> layer_;
  PanelEnv env_;
  MotionClock& clock_;
  MotionSpawner spawner_;
  std::shared_ptr<zv::runtime::Channel<Job>> updates_;
  mutable std::mutex mutex_;
  PanelFields fields_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<XWindowId> panel_hwnd_{0};
  std::atomic<XWindowId> viewer_hwnd_{0};
  std::atomic<bool> zorder_started_{false};
  std::mutex motion_mutex_;  // the motion threads' handles
  zv::runtime::EdgeThread slide_;
  zv::runtime::EdgeThread drag_;
  zv::runtime::EdgeThread worker_;
  bool stopped_ = false;
};

}  // namespace corvane::panel
