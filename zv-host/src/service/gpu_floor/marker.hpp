#pragma once
// The crash marker of the GPU clock floor, "gpu-floor.json" in the host's data folder: it is
// written before the clocks are locked for the first time and removed once no floor is held,
// so that the next start can reset clocks that a dead process left locked.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::host::service {

inline constexpr std::string_view kFloorMarkerFile = "gpu-floor.json";

struct FloorMarker {
  std::string bus_id;  // PCI bus id of the locked device (may be empty)
  std::uint32_t min_mhz = 0;
  std::uint32_t max_mhz = 0;
  std::uint32_t pid = 0;     // the host process that wrote it
  std::uint64_t unix_s = 0;  // when, in whole seconds since 1970 (UTC)
  friend bool operator==(const FloorMarker&, const FloorMarker&) = default;
};

// A marker of this process, written now.
FloorMarker make_floor_marker(std::string_view bus_id, std::uint32_t min_mhz,
                              std::uint32_t max_mhz);

// The file's text: a JSON object with the five keys in order, two-space indents, LF line ends.
// Quotation marks and backslashes in the bus id are escaped; control characters are left out.
std::string format_gpu_floor_marker(const FloorMarker& marker);

// Reads a marker tolerantly: each key is looked up on its own (first occurrence), so order
// and white space do not matter; a missing or malformed value reads as empty or 0. Numbers
// take their leading digits; a value out of its type's range reads as 0.
FloorMarker parse_gpu_floor_marker(std::string_view text);

// A failed step of the marker file.
struct MarkerError {
  std::string_view step;  // what was being done ("создание каталога", "запись", …)
  std::filesystem::path path;
  std::error_code error;

  // "<path>: <step>: <system text>".
  std::string message() const;
};

// Reads, writes and removes the marker file at one path.
class FloorMarkerStore {
 public:
  // The marker in `data_dir`.
  static FloorMarkerStore in_dir(const std::filesystem::path& data_dir) {
    return FloorMarkerStore(data_dir / kFloorMarkerFile);
  }
  explicit FloorMarkerStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  // The temporary file of a write: the marker's name with ".tmp" added.
  std::filesystem::path temp_path() const;

  // None when there is no file; a file that cannot be read or is not UTF-8 reads as the
  // zero marker (empty bus id), so a reset of the only device still happens.
  std::optional<FloorMarker> read() const;
  // Creates the folder (owner-only) when it is missing, writes an owner-only temporary file
  // beside the marker and renames it over the marker, so readers see the old marker or the
  // complete new one.
  std::expected<void, MarkerError> write(const FloorMarker& marker) const;
  // A file that is already gone counts as removed.
  std::expected<void, MarkerError> remove() const;

 private:
  std::filesystem::path path_;
};

}  // namespace zv::host::service
