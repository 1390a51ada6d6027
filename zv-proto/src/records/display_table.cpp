// Building and caching the display table.

#include "zv/proto/records/display_table.hpp"

namespace zv::proto {
namespace {

// The high half must be widened before the shift, because shifting a 32-bit value by 32 is
// undefined.
std::uint64_t pack(std::uint32_t lo, std::uint32_t hi) {
  return (std::uint64_t{hi} << 32) | lo;
}

}  // namespace

// Takes no lock itself: callers must already hold mutex_ while outputs_ is read.
std::vector<OutputEntry> DisplayTableSource::build_entries() const {
  std::vector<OutputEntry> entries;
  for (const auto& o : outputs_) {
    if (!o.attached) continue;
    // Origins can be negative. Going through uint32_t keeps the sign bits of x out of the half
    // that holds y: -1920 packs as 0xFFFFF880.
    entries.push_back(OutputEntry{
        o.name,
        pack(static_cast<std::uint32_t>(o.origin_x), static_cast<std::uint32_t>(o.origin_y)),
        pack(o.width, o.height), true, o.index, o.display_id});
  }
  return entries;
}

std::optional<DisplayTable> DisplayTableSource::table_if_changed(
    std::optional<std::uint8_t> selected) {
  std::lock_guard lock(mutex_);
  const std::uint8_t sel = selected.value_or(default_selected_);
  auto entries = build_entries();
  // With nothing cached yet the first call returns a table, even an empty one.
  if (cached_ && *cached_ == entries && cached_selected_ == sel) return std::nullopt;

  cached_ = entries;
  cached_selected_ = sel;
  // The number moves only when a table is handed out, so unchanged polls leave no gaps.
  ++generation_;

  DisplayTable table;
  table.generation = generation_;
  for (const auto& e : entries) {
    DisplayInfo d;
    d.name = e.name;
    d.display_id = e.display_id;
    d.origin_x = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.origin));
    d.origin_y = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.origin >> 32));
    d.width = static_cast<std::uint32_t>(e.size);
    d.height = static_cast<std::uint32_t>(e.size >> 32);
    d.primary = d.origin_x == 0 && d.origin_y == 0;
    d.captured = e.present && e.index == sel;
    table.displays.push_back(std::move(d));
  }
  return table;
}

std::vector<OutputEntry> DisplayTableSource::current_entries() const {
  std::lock_guard lock(mutex_);
  return build_entries();
}

std::uint8_t DisplayTableSource::default_selected() const {
  std::lock_guard lock(mutex_);
  return default_selected_;
}

// The cache is left alone; the next table_if_changed finds any difference by comparing entries.
void DisplayTableSource::set_outputs(std::vector<CaptureOutput> outputs) {
  std::lock_guard lock(mutex_);
  outputs_ = std::move(outputs);
}

}  // namespace zv::proto
