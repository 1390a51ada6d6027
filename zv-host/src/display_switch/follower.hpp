#pragma once
// Which display capture follows. The follower runs on the display-mode thread and
//  - carries out a viewer's request for another display, named by its number in the display
//    table (0 names the start display: the one captured when the follower started);
//  - notices on every check when the followed display shows up under another output index
//    (capture moves with it), when it has gone (capture falls back to the start display or to
//    the primary one after 0.5 s), and when the start display has come back after a fallback
//    (capture returns to it after 0.5 s, backing off after failures: 1, 2, 4 s, then no more
//    tries; none within 30 s of a successful return);
//  - after a move, has the display-mode worker put back the mode of the display it left and
//    re-apply the session's stream resolution on the new one;
//  - after every change publishes the display table and the shared display snapshot.
// Displays are recognised by their output name within one follower's life.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display_mode/display_events.hpp"
#include "display_mode/worker.hpp"
#include "display_table/table.hpp"
#include "zv/capture/switch_slot.hpp"

namespace zv::host::display {

// The display operations the follower uses.
class DisplayService {
 public:
  virtual ~DisplayService() = default;
  virtual std::optional<proto::DisplayList> poll_table(bool light, CaptureMark mark) = 0;
  virtual std::vector<DisplaySnapshotEntry> snapshot() = 0;
  // The output index capture uses, or none.
  virtual std::optional<std::uint8_t> current_output() = 0;
  // Moves capture to the output; the error text when it did not move.
  virtual std::expected<void, std::string> switch_output(std::uint8_t output) = 0;
};

// What the capture thread offers the display side: its display-switch slot. Installed
// process-wide by the media pipeline while its capture thread runs.
struct DisplayModeHandle {
  std::shared_ptr<capture::SwitchRequestSlot> slot;
};
void install_display_mode_handle(std::shared_ptr<DisplayModeHandle> handle);
std::shared_ptr<DisplayModeHandle> display_mode_handle_get();

// The display service over the display-mode handle and a display table: the current output
// is the process-wide value; a switch stores the new index first, posts it to the capture
// thread (waiting at most 3 s, plus the slot's own extension for a taken request) and puts the
// previous index back when that fails; a table poll first picks up a switch that the capture
// thread completed after the requester stopped waiting.
class HandleDisplayService final : public DisplayService {
 public:
  HandleDisplayService(std::shared_ptr<DisplayModeHandle> handle, DisplayTable& table,
                       std::chrono::nanoseconds switch_timeout = std::chrono::seconds(3));
  std::optional<proto::DisplayList> poll_table(bool light, CaptureMark mark) override;
  std::vector<DisplaySnapshotEntry> snapshot() override;
  std::optional<std::uint8_t> current_output() override;
  std::expected<void, std::string> switch_output(std::uint8_t output) override;

 private:
  std::shared_ptr<DisplayModeHandle> handle_;
  DisplayTable& table_;
  std::chrono::nanoseconds switch_timeout_;
};

// The display service over the installed display-mode handle and the process's table; none
// when no handle is installed.
std::shared_ptr<DisplayService> make_display_service();

// The display layout shared with the rest of the capturing process.
struct DisplayLayoutEntry {
  std::int32_t origin_x = 0, origin_y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t refresh_mhz = 0;
  std::uint8_t number = 0;
  bool operator==(const DisplayLayoutEntry&) const = default;
};
class DisplaySnapshot {
 public:
  struct Content {
    std::vector<DisplayLayoutEntry> displays;
    std::optional<std::uint8_t> captured;  // the number of the captured display
    bool operator==(const Content&) const = default;
  };
  // Stores new content unless it equals the stored one; the change counter counts stores.
  void store(Content c);
  Content read() const;
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  void bump() { changes_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  mutable std::mutex mu_;
  Content content_;
  std::atomic<std::uint64_t> changes_{0};
};

// When the last display switch began and to which display, for the latency of its first
// frame (process-wide).
class FirstFrameMark {
 public:
  void begin(MonoNs start_ns, std::uint8_t number);
  void clear();
  // The encode side noticed the changed capture output while a switch is marked.
  void arm_if_marked();
  // The encode loop, for every frame it hands on: the first frame after an armed mark logs
  // the switch latency.
  void log_first_frame(MonoNs now_ns);
  bool armed() const { return armed_.load(std::memory_order_acquire); }

  static FirstFrameMark& process();

 private:
  std::mutex mu_;
  std::optional<std::pair<MonoNs, std::uint8_t>> mark_;
  std::atomic<bool> armed_{false};
};
void log_first_frame_of_new_display();

class DisplayFollower {
 public:
  DisplayFollower(std::shared_ptr<DisplayService> service, std::shared_ptr<DisplaySnapshot> snap,
                  DisplayClock clock = process_display_clock(),
                  FirstFrameMark& mark = FirstFrameMark::process());

  // Once after building: a full table poll, then the followed display becomes the start one.
  void start(DisplayEventSink& events);

  SwitchOutcome handle_switch_display(std::uint32_t request_id, std::uint32_t display_id,
                                      DisplayEventSink& events);
  // Light checks do nothing before the next check time (2 s after the last one, or sooner
  // while a display settles).
  std::optional<SwitchOutcome> follow_output_change(DisplayEventSink& events, bool light);
  // After a move: the left display's mode back, the session's resolution on the new one (when
  // `apply`). The failure to send, and whether the worker changed a mode.
  std::pair<std::optional<ResolutionResult>, bool> retarget_session_resolution(
      DisplayModeWorker& worker, DisplayEventSink& events, bool apply);

  void poll_and_publish_display_table(DisplayEventSink& events, bool light);
  void publish_display_snapshot();
  void remember_current_display_name();

  // The number of the captured display in the table, or 0.
  std::uint32_t current_number();

  void set_resolution_target(std::optional<ResolutionRequest> r) { resolution_target_ = r; }
  const std::optional<ResolutionRequest>& resolution_target() const { return resolution_target_; }
  const std::optional<std::string>& start_name() const { return start_name_; }
  const std::optional<std::string>& current_name() const { return current_name_; }
  bool follow_start() const { return follow_start_; }
  bool has_service() const { return service_ != nullptr; }

 private:
  SwitchOutcome apply_capture_switch(const DisplaySnapshotEntry& entry, std::uint8_t output,
                                     std::uint32_t request_id, std::string detail, MonoNs start,
                                     DisplayEventSink& events);
  std::optional<SwitchOutcome> return_to_start(const std::vector<DisplaySnapshotEntry>& snap,
                                               DisplayEventSink& events, MonoNs now);
  const DisplaySnapshotEntry* start_entry(const std::vector<DisplaySnapshotEntry>& snap) const;

  std::optional<std::string> start_name_;
  std::optional<std::string> current_name_;
  std::optional<ResolutionRequest> resolution_target_;
  MonoNs next_check_ = 0;
  std::optional<MonoNs> gone_since_;
  std::optional<MonoNs> start_seen_since_;
  std::optional<MonoNs> next_retry_;
  std::optional<MonoNs> last_return_;
  std::shared_ptr<DisplaySnapshot> snap_;
  std::shared_ptr<DisplayService> service_;
  std::uint32_t attempts_ = 0;
  std::optional<std::uint8_t> start_output_;
  bool follow_start_ = true;
  bool switch_pending_ = false;
  DisplayClock clock_;
  FirstFrameMark& mark_;
};

}  // namespace zv::host::display
