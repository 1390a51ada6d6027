#pragma once
// The display table that the display-mode thread asks for: built from the capture's
// list of outputs and handed out only when it differs from the last one handed out.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zv/proto/messages.hpp"

namespace zv::proto {

// One output of the capture's output list.
struct CaptureOutput {
  std::string name;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool attached = false;
  std::uint8_t index = 0;       // the output's index byte
  std::uint8_t display_id = 0;  // the output's display id byte
};

// An output as the table keeps it; origin and size packed x/width low, y/height high.
struct OutputEntry {
  std::string name;
  std::uint64_t origin = 0;
  std::uint64_t size = 0;
  bool present = false;
  std::uint8_t index = 0;
  std::uint8_t display_id = 0;
  bool operator==(const OutputEntry&) const = default;
};

struct DisplayTable {
  std::vector<DisplayInfo> displays;
  std::uint32_t generation = 0;
};

class DisplayTableSource {
 public:
  explicit DisplayTableSource(std::uint8_t default_selected = 0)
      : default_selected_(default_selected) {}

  // The table when it differs from the last one handed out (outputs or selected output),
  // with the next generation; nothing otherwise. The first call always returns a table.
  std::optional<DisplayTable> table_if_changed(std::optional<std::uint8_t> selected);
  // The entries built from the current output list, without touching the cache.
  std::vector<OutputEntry> current_entries() const;
  std::uint8_t default_selected() const;

  // The capture side replaces its output list.
  void set_outputs(std::vector<CaptureOutput> outputs);

 private:
  std::vector<OutputEntry> build_entries() const;  // caller holds the lock

  mutable std::mutex mutex_;
  std::vector<CaptureOutput> outputs_;
  std::optional<std::vector<OutputEntry>> cached_;
  std::uint8_t cached_selected_ = 0;
  std::uint8_t default_selected_;
  std::uint32_t generation_ = 0;
};

}  // namespace zv::proto
