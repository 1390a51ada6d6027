#pragma once
// Finding the running viewer's window to bring it forward: the viewer processes among this
// application's children, then their first visible window with a title (else their first
// visible one), in the stacking order from the top.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::panel {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string name;
};

struct TopWindow {
  std::uint64_t window = 0;
  std::size_t title_length = 0;
  std::optional<std::uint32_t> pid;
  bool visible = false;
};

// Children of `self` (not `self`) named "zv-client", ASCII letters compared without case.
std::vector<std::uint32_t> viewer_child_pids(std::span<const ProcessInfo> processes,
                                             std::uint32_t self);
std::optional<std::uint64_t> pick_viewer_window(std::span<const TopWindow> windows,
                                                std::span<const std::uint32_t> viewers);

// show_viewer_window: the viewer's window of this process's children restored and activated;
// false when none is found, err.process_snapshot when the process list cannot be read. True
// whatever the window manager makes of the requests.
std::expected<bool, std::string> show_viewer_window();

}  // namespace corvane::panel
