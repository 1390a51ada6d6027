#include "zv/input/display_table.hpp"

namespace zv::input {

void AgentDisplayTable::publish(std::vector<DisplayEntry> entries, bool valid,
                                std::uint8_t current_display_id) {
  std::lock_guard lk(mu_);
  table_.entries = std::move(entries);
  table_.valid = valid;
  table_.current_display_id = current_display_id;
  ++version_;
}

std::optional<DisplayTableSnapshot> AgentDisplayTable::snapshot_if_changed(
    std::uint64_t& last_version) const {
  std::lock_guard lk(mu_);
  if (version_ == last_version) return std::nullopt;
  last_version = version_;
  return table_;
}

}  // namespace zv::input
