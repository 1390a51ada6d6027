#pragma once
// The output index that capture uses, process-wide: written when capture moves to another
// display and at the start of the media pipeline, read by the display-mode operations to find
// the display to change. Values of 256 and more mean none; it starts at 4294967295.
#include <atomic>
#include <cstdint>
#include <optional>

namespace zv::host::display {

inline constexpr std::uint32_t kNoOutput = 4294967295u;

std::atomic<std::uint32_t>& current_output_cell();

inline std::optional<std::uint8_t> current_output() {
  const std::uint32_t v = current_output_cell().load(std::memory_order_acquire);
  if (v >= 256) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

inline void set_current_output(std::optional<std::uint8_t> output) {
  current_output_cell().store(output ? *output : kNoOutput, std::memory_order_release);
}

}  // namespace zv::host::display
