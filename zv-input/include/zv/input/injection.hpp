#pragma once
// The injection thread "zv-input-inject": it receives the viewer's input batches from a
// bounded channel, turns their events into input records with the injector, hands each
// batch to the desktop's input in one call, keeps itself bound to the input desktop and the
// geometry current, counts what it did, and releases every key and button it still holds
// when it stops.
//
// InjectionWorker is the thread's body without the thread: it is driven turn by turn (a
// batch, or a timed-out wait) and reads time only through its clock, so it is tested with a
// recording sender and a scripted clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zv/input/desktop.hpp"
#include "zv/input/display_table.hpp"
#include "zv/input/event.hpp"
#include "zv/input/geometry.hpp"
#include "zv/input/geometry_follow.hpp"
#include "zv/input/injection_stats.hpp"
#include "zv/input/injector.hpp"

namespace zv::app {
class MetricsHub;
}

namespace zv::input {

// The caller's start record.
struct InjectionConfig {
  // Period of the input-desktop check (while batches arrive) and of the layout poll.
  std::chrono::nanoseconds check_interval = std::chrono::milliseconds(250);
  std::uint64_t queue_capacity = 256;  // requested; the channel holds at least 8
  std::shared_ptr<InjectTracker> inject_tracker;
  std::shared_ptr<std::atomic<std::uint64_t>> display_mode;  // the display-mode word
  std::uint8_t host_display = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> origin_cell;
  std::shared_ptr<AgentDisplayTable> display_table;
  std::function<VirtualScreen()> virtual_screen_source;  // none: the system's
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t rotation = 0;  // degrees
};

// What the thread needs of the desktop.
struct InjectionPlatform {
  InputSender send;
  std::function<VirtualScreen()> system_virtual_screen;
  DesktopBinder bind_input_desktop;
  OutputLocator locate_output;
  std::function<std::uint32_t()> captured_display_number;  // ≥ 256: no switch
  std::function<std::uint64_t()> clock_ns;                 // the process clock
  // Ends at once, and for good, any wait of `send` (and of the desktop's closing): the thread
  // calls it when it is asked to stop. Optional.
  std::function<void()> interrupt_waits;
};

// The channel's capacity for a requested one: at least 8.
constexpr std::size_t injection_channel_capacity(std::uint64_t requested) noexcept {
  return requested < 8 ? 8 : static_cast<std::size_t>(requested);
}

// Flags shared between the thread and its owner.
struct InjectionFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> desktop_recheck{true};  // the first turn binds the thread
};

// Looks up the output capture follows and, when found, starts injection from its position,
// with `cell` receiving it; else returns `config` unchanged (origin as preset, no cell).
InjectionConfig input_origin_for_capture(InjectionConfig config, std::uint8_t host_display,
                                         std::shared_ptr<std::atomic<std::uint64_t>> cell,
                                         const OutputLocator& locate);

class InjectionWorker {
 public:
  static constexpr std::chrono::milliseconds kWait{100};
  static constexpr std::chrono::seconds kStatsInterval{5};

  InjectionWorker(InjectionConfig config, InjectionPlatform platform,
                  std::shared_ptr<InjectionStats> stats, std::shared_ptr<InjectionFlags> flags,
                  std::shared_ptr<app::MetricsHub> metrics);

  // Logs the start; the first turn follows.
  void start();
  // One turn after the wait: `batch` is the batch received, or none when the wait timed out.
  void turn(std::optional<InputBatch> batch);
  // Releases what is still held and logs the stop line.
  void finish();

  const Injector& injector() const noexcept { return injector_; }
  const InputDesktopState& desktop() const noexcept { return desktop_; }

 private:
  void inject(const InputBatch& batch);
  void flush_failed(const InjectError& e);

  InjectionConfig config_;
  InjectionPlatform platform_;
  std::shared_ptr<InjectionStats> stats_;
  std::shared_ptr<InjectionFlags> flags_;
  std::shared_ptr<app::MetricsHub> metrics_;
  Injector injector_;
  InputDesktopState desktop_;
  GeometryFollower geometry_;
  std::uint64_t last_poll_ns_ = 0;
  std::uint64_t last_stats_ns_ = 0;
  bool failed_before_ = false;
};

}  // namespace zv::input
