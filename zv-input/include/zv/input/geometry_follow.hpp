#pragma once
// Keeping the injection geometry in step with the desktop: display-mode changes published
// by the encode loop, monitor-layout changes seen by polling the virtual screen, changes of
// the agent's display table, and single moves addressed to another display. All of it lives
// on the injection thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zv/input/display_table.hpp"
#include "zv/input/event.hpp"
#include "zv/input/geometry.hpp"
#include "zv/input/injection_stats.hpp"
#include "zv/input/injector.hpp"

namespace zv::input {

// Finds the output of a display number; none when the display side does not know it.
using OutputLocator = std::function<std::optional<OutputPlace>(std::uint32_t display_number)>;

struct GeometrySources {
  // The virtual screen as the system reports it (width and height below 2 become 1).
  std::function<VirtualScreen()> system_virtual_screen;
  // A configured provider of the virtual screen, read by the layout poll instead of the system.
  std::function<VirtualScreen()> virtual_screen_source;
  OutputLocator locate_output;
  // The display capture was switched to; 256 or more means no switch was made.
  std::function<std::uint32_t()> captured_display_number;
  std::shared_ptr<std::atomic<std::uint64_t>> display_mode;  // the display-mode word
  std::shared_ptr<std::atomic<std::uint64_t>> origin_cell;   // present: origin follows capture
  std::shared_ptr<AgentDisplayTable> display_table;
  std::uint8_t host_display = 0;  // the display capture followed at start
  std::int32_t origin_x = 0;      // the origin at start
  std::int32_t origin_y = 0;
};

class GeometryFollower {
 public:
  explicit GeometryFollower(GeometrySources sources);

  // Applies a newly published, valid display-mode word.
  void display_mode_check(Injector& injector, InjectionStats& stats);
  // Reads the virtual screen and follows a layout change (the caller keeps the interval).
  void layout_poll(Injector& injector, InjectionStats& stats);
  // Follows a new version of the display table, when one is configured.
  void display_table_check(Injector& injector, InjectionStats& stats);

  // The geometry for one absolute move: none for the injector's own (the captured display,
  // or a display the table does not list).
  std::optional<InjectionGeometry> geometry_for(const MoveAbs& move) const;

  std::uint32_t host_display_number() const;

 private:
  std::optional<OutputPlace> host_output() const;

  GeometrySources src_;
  std::optional<std::uint64_t> last_word_;
  std::optional<VirtualScreen> last_polled_;
  std::uint32_t retries_ = 0;
  std::uint32_t budget_ = 0;
  std::uint64_t table_version_ = 0;
  std::optional<DisplayTableSnapshot> snapshot_;
};

}  // namespace zv::input
