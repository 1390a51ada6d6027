#pragma once
// The display-mode thread "zv-display-mode": the one thread of the capturing process that
// changes what the viewer sees of the host's displays, other than capture itself. It owns the
// display-mode worker, the capture follower, the periodic poll of the display table and the
// check after a mode change, so every display-configuration call of the process is made here
// and a mode change, a display switch and the restore journal never race.
//
//   auto events = std::make_shared<ChannelEventSink>(agent_events);
//   auto thread = spawn_display_mode_thread(std::move(settings), events, progress, snapshot);
//   thread->post_resolution({.id = 7, .mode = 1, .width = 1280, .height = 720});
//   // dropping the handle (or close_resolution) ends it, putting the original modes back
//
// Requests of one kind that queue up are coalesced: each turn carries out the newest
// resolution request and the newest switch request and answers every older one at once as
// superseded. The thread restores the journal when it starts (a journal left by a crash or by
// an earlier boot is handled there) and when it ends.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "display_mode/capture_check.hpp"
#include "display_mode/display_events.hpp"
#include "display_mode/worker.hpp"
#include "display_switch/follower.hpp"
#include "display_table/table.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::display {

using DisplayRequest = std::variant<ResolutionRequest, SwitchRequest>;
// Requests waiting for the thread; the agent's command handling posts at most a few per
// viewer session, and a full queue refuses the post.
inline constexpr std::size_t kDisplayRequestCapacity = 64;

struct DisplayModeSettings {
  WorkerSettings worker;
  // The follower's display operations; none: every switch request is answered "unsupported".
  std::shared_ptr<DisplayService> service;
  // The periodic table poll, for a process whose follower has no display service (the
  // follower polls the table itself otherwise), with the output it reports as captured.
  bool table_poll = false;
  DisplayTable* table = nullptr;  // none: the process's table
  std::uint8_t captured_dxgi = 0;
  DesktopStateProbe desktop_state;        // none: always the user's desktop
  DisplayClock clock;                     // none: the process clock
  FirstFrameMark* first_frame = nullptr;  // none: the process's mark
};

// The thread's work, one turn at a time, without a thread or a wait of its own: the thread
// below drives it, tests drive it with a scripted clock.
class DisplayModeLoop {
 public:
  DisplayModeLoop(DisplayModeSettings settings, std::shared_ptr<DisplayEventSink> events,
                  std::shared_ptr<const CaptureProgress> progress,
                  std::shared_ptr<DisplaySnapshot> snapshot);

  // The start-up: the restore with trigger agent_start, a full table poll, the follower's
  // start.
  void start();
  // The capture check at the start of every turn; false when the event queue was found closed.
  bool check();
  // A turn in which nothing arrived within 200 ms; false when the event queue was closed.
  bool tick();
  // A turn's requests, oldest first; false when the event queue was closed.
  bool handle(std::vector<DisplayRequest> received);
  // The way out: the restore with trigger agent_stop.
  void finish();

  DisplayModeWorker& worker() { return worker_; }
  DisplayFollower& follower() { return follower_; }
  CaptureCheck& capture_check() { return check_; }

 private:
  bool report_switch_outcome(const SwitchOutcome& outcome, bool apply);
  void poll_table_periodically(bool light);
  ResolutionResult superseded(const ResolutionRequest& r) const;

  DisplayClock clock_;
  std::shared_ptr<DisplayEventSink> events_;
  DisplayModeWorker worker_;
  DisplayFollower follower_;
  CaptureCheck check_;
  DisplayTable& table_;
  bool poll_enabled_;
  std::uint8_t captured_dxgi_;
  MonoNs next_poll_ = 0;
};

class DisplayModeThreadHandle {
 public:
  DisplayModeThreadHandle(DisplayModeThreadHandle&&) noexcept = default;
  DisplayModeThreadHandle& operator=(DisplayModeThreadHandle&&) noexcept;
  ~DisplayModeThreadHandle();

  // Posted without waiting; false when the thread has gone, the sender was closed, or the
  // queue is full (the request is not carried out).
  bool post_resolution(const ResolutionRequest& request);
  bool post_switch(const SwitchRequest& request);
  // Drops the resolution sender: the thread carries out what is queued, puts the original
  // modes back and ends. Dropping only the switch sender leaves it running.
  void close_resolution();
  void close_switch();
  // Waits for the thread's end (after close_resolution, or after a stop).
  void join();
  void request_stop();

 private:
  friend std::optional<DisplayModeThreadHandle> spawn_display_mode_thread(
      DisplayModeSettings, std::shared_ptr<DisplayEventSink>,
      std::shared_ptr<const CaptureProgress>, std::shared_ptr<DisplaySnapshot>);
  DisplayModeThreadHandle() = default;
  std::shared_ptr<zv::Channel<DisplayRequest>> requests_;
  std::shared_ptr<std::atomic<bool>> switch_open_;
  runtime::EdgeThread thread_;
};

// Starts the thread; none (logged) when the system refuses to create it.
std::optional<DisplayModeThreadHandle> spawn_display_mode_thread(
    DisplayModeSettings settings, std::shared_ptr<DisplayEventSink> events,
    std::shared_ptr<const CaptureProgress> progress, std::shared_ptr<DisplaySnapshot> snapshot);

}  // namespace zv::host::display
