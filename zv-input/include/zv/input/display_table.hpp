#pragma once
// The agent's display table as the injection thread reads it: the numbered displays with
// their desktop positions, written by the display side, copied by the reader only when its
// version has changed.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv::input {

struct DisplayEntry {
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rotation = 0;  // degrees
  std::uint8_t display_id = 0;
  bool operator==(const DisplayEntry&) const = default;
};

// A private copy of the table, kept by the reader until the next change.
struct DisplayTableSnapshot {
  std::vector<DisplayEntry> entries;
  bool valid = false;
  std::uint8_t current_display_id = 0;
};

class AgentDisplayTable {
 public:
  // Replaces the table; every update changes the version.
  void publish(std::vector<DisplayEntry> entries, bool valid, std::uint8_t current_display_id);

  // A copy of the table when its version differs from `last_version` (which then takes the
  // new version), else none. Copies under the table's lock.
  std::optional<DisplayTableSnapshot> snapshot_if_changed(std::uint64_t& last_version) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t version_ = 0;
  DisplayTableSnapshot table_;
};

// Where an output of the desktop is, as the display side finds it by display number.
struct OutputPlace {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

}  // namespace zv::input
