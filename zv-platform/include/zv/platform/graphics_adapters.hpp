#pragma once
// The machine's graphics adapters, as the encoder back ends and start-up see them.
//
// The real table lists the DRM render nodes of sysfs (`/sys/class/drm/renderD*`) in the
// order of their numbers: PCI vendor and device ids from the node's `device/` folder, the
// kernel driver's name as the description and a locally unique id built from the node's
// device number. The frame device is memory, not an adapter: in the real table it is on none.
//
// A simulated table replaces the real one for the whole process: tests fill it directly, and
// a `zv-host` started by a test reads it from the TOML file that `ZV_TEST_ADAPTERS` names:
//
//   frame_device = 0          # index of the adapter the frame device is on (optional)
//   [[adapter]]
//   name = "AMD Radeon RX 7600"
//   vendor_id = 0x1002
//   device_id = 0x7480
//   driver = "31.0.24033.1003"   # optional
//   luid_low = 0x1001            # optional; otherwise 0x1000 + the index
//   luid_high = 0                # optional
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

struct GraphicsAdapter {
  std::string name;
  std::optional<std::string> driver;  // driver version, four numbers joined by dots
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t luid_low = 0;
  std::int32_t luid_high = 0;
  std::string render_node;  // "/dev/dri/renderD128"; empty in a simulated table
  bool operator==(const GraphicsAdapter&) const = default;
};

struct AdapterTable {
  std::vector<GraphicsAdapter> adapters;    // in enumeration order
  std::optional<std::size_t> frame_device;  // index of the frame device's adapter
  // Why the table is empty although one was asked for (a ZV_TEST_ADAPTERS file that could
  // not be read or parsed); empty otherwise.
  std::string error;
  bool operator==(const AdapterTable&) const = default;
};

// The table from a TOML text in the form above. Errors name the file's problem.
std::expected<AdapterTable, std::string> parse_adapter_table(std::string_view toml_text);

// The render nodes under a sysfs DRM folder (the real one by default).
AdapterTable read_drm_adapters(const std::filesystem::path& drm_folder = "/sys/class/drm");

// The process's table: the simulated one when set, else the file of ZV_TEST_ADAPTERS when
// that is set (read once; a file that cannot be used gives an empty table with its `error`),
// else the render nodes of sysfs (read on each call).
AdapterTable graphics_adapters();

// Tests: replaces the table for the process; none returns to the default.
void set_simulated_adapters(std::optional<AdapterTable> table);

}  // namespace zv::platform
