#pragma once
// The machine's graphics adapters, as the encoder back ends and start-up see them.
//
// The real table lists the DRM render nodes of sysfs (`/sys/class/drm/renderD*`) in the
// order of their numbers: PCI vendor and device ids from the node's `device/` folder, the
// kernel driver's name as the description and a locally unique id built from the node's
// device number. The frame device is put on the adapter that draws the captured screen: the
// render node whose PCI function is that of the capture display's DRI3 device (the X server
// of `DISPLAY` is asked). Without a DRI3 device (Xvfb, the dummy driver), or with no render
// node or two on that function, it is on none, and `frame_device_error` says why.
//
// A simulated table replaces the real one for the whole process: tests fill it directly, and
// a `zv-host` started by a test reads it from the TOML file that `ZV_TEST_ADAPTERS` names:
//
//   drm_root = "/tmp/t/sys"   # the real rule over a sysfs-shaped tree instead of the list below
//   x_device = "226:0"        # with drm_root: the DRI3 answer (absent: the X server is asked)
//   frame_device = 0          # index of the adapter the frame device is on (optional)
//   [[adapter]]
//   name = "AMD Radeon RX 7600"
//   vendor_id = 0x1002
//   device_id = 0x7480
//   driver = "31.0.24033.1003"   # optional
//   luid_low = 0x1001            # optional; otherwise 0x1000 + the index
//   luid_high = 0                # optional
//   vpl_key = "/opt/intel/lib"   # optional: the adapter key's oneVPL driver-store value
//   media_sdk_key = "..."        # optional: the adapter key's Media SDK value
//   driver_store = "/opt/intel/lib"  # optional: the driver's store folder
//   vpl_key_error = "..."        # optional, also media_sdk_key_error, driver_store_error:
//                                # the query of that value fails with this text
//   [[dispatch]]                 # the Media SDK dispatch entries, each field optional
//   vendor_id = 0x8086
//   device_id = 0x46a6
//   merit = 9
//   path = "/opt/intel/lib/libmfx-gen.so.1.2"
//
// The real table has no key values and no dispatch entries; its driver store is the system
// library folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// The system library folder: the driver store of the real adapters.
inline constexpr std::string_view kSystemLibraryFolder = "/usr/lib/x86_64-linux-gnu";

// One value that the adapter's driver gives on request: a text, none, or an error.
struct AdapterValue {
  std::optional<std::string> value;
  std::string error;  // non-empty: the query failed with this text
  bool operator==(const AdapterValue&) const = default;
};

// An entry of the Media SDK dispatch list; a field the entry lacks is none.
struct DispatchRecord {
  std::optional<std::uint32_t> vendor_id;
  std::optional<std::uint32_t> device_id;
  std::optional<std::uint32_t> merit;
  std::optional<std::string> path;
  bool operator==(const DispatchRecord&) const = default;
};

struct GraphicsAdapter {
  std::string name;
  std::optional<std::string> driver;  // driver version, four numbers joined by dots
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t luid_low = 0;
  std::int32_t luid_high = 0;
  std::string render_node;  // "/dev/dri/renderD128"; empty in a simulated table
  // Where the adapter's driver keeps its video runtimes: the two values of its key and its
  // store folder.
  AdapterValue vpl_key;
  AdapterValue media_sdk_key;
  AdapterValue driver_store;
  bool operator==(const GraphicsAdapter&) const = default;
};

// A table file's request for the real rule: the sysfs-shaped tree, and the X server's DRI3
// answer (none: the capture display's server is asked).
struct DrmRule {
  std::filesystem::path root;
  std::optional<std::string> x_device;
  bool operator==(const DrmRule&) const = default;
};

struct AdapterTable {
  std::vector<GraphicsAdapter> adapters;    // in enumeration order
  std::optional<std::size_t> frame_device;  // index of the frame device's adapter
  // Why the frame device is on no adapter; empty when it is on one or nothing was asked.
  std::string frame_device_error;
  std::optional<DrmRule> drm_rule;       // the file's drm_root and x_device
  std::vector<DispatchRecord> dispatch;  // in enumeration order
  // Why the table is empty although one was asked for (a ZV_TEST_ADAPTERS file that could
  // not be read or parsed); empty otherwise.
  std::string error;
  bool operator==(const AdapterTable&) const = default;
};

// The table from a TOML text in the form above. Errors name the file's problem.
std::expected<AdapterTable, std::string> parse_adapter_table(std::string_view toml_text);

// The X server's DRI3 device as "major:minor": the device number of the descriptor that
// DRI3Open on the root window of `display` (empty: DISPLAY) gives, which is only looked at and
// closed; or why there is none.
std::expected<std::string, std::string> x_dri3_device(const std::string& display);

// The render nodes under a sysfs tree (`<sys_root>/class/drm`), the frame device put on the one
// whose PCI function is that of the DRI3 device `x_device` ("major:minor", found under
// `<sys_root>/dev/char`); on none with the reason in `frame_device_error`.
AdapterTable read_drm_adapters(const std::filesystem::path& sys_root,
                               const std::expected<std::string, std::string>& x_device);

// The process's table: the simulated one when set, else the file of ZV_TEST_ADAPTERS when
// that is set (read once; a file that cannot be used gives an empty table with its `error`),
// else the render nodes of sysfs (read on each call).
AdapterTable graphics_adapters();

// Tests: replaces the table for the process; none returns to the default.
void set_simulated_adapters(std::optional<AdapterTable> table);

}  // namespace zv::platform
