#pragma once
// What the GPU clock floor asks of the graphics driver: open the one NVIDIA device with its
// clock range, lock and reset its graphics clocks, close it, and reset the clocks of a device
// named by its PCI bus id when no device is open. Failures say how long the floor stays off.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zv::host::service {

// How long a failure switches the floor off.
enum class FailureKind : std::uint8_t {
  Permanent,   // until the floor worker ends
  PerSession,  // until the next session starts
  Transient,   // counted; the next window opens the driver afresh
};
std::string_view name_of(FailureKind kind) noexcept;

// A failed operation of the clock backend (or of the floor's own steps, such as writing its
// marker file). `reason` is one of the fixed words the floor logs ("no_nvml", "init_failed",
// "marker_write", …).
struct NvmlFailure {
  std::string detail;
  std::string_view reason;
  FailureKind kind = FailureKind::Transient;

  // "<reason>: <detail>".
  std::string message() const;
  friend bool operator==(const NvmlFailure&, const NvmlFailure&) = default;
};

// The device that `open_device` selected and the clock range to lock on it.
struct DeviceInfo {
  const void* handle = nullptr;  // the driver's device handle while the backend is open
  std::string name;
  std::string bus_id;  // PCI bus id, as the driver reports it
  std::string driver;  // driver version
  std::uint32_t min_mhz = 0;
  std::uint32_t max_mhz = 0;
  std::string_view min_src;  // "app_default", "supported_75" or "config"
};

// The driver access of the floor. One thread uses a backend at a time; it holds no locks.
class ClockBackend {
 public:
  virtual ~ClockBackend() = default;
  // Opens the single NVIDIA device and chooses the clock range; 0 = not configured.
  virtual std::expected<DeviceInfo, NvmlFailure> open_device(std::uint32_t min_mhz,
                                                             std::uint32_t max_mhz) = 0;
  virtual std::expected<void, NvmlFailure> lock_clocks(std::uint32_t min_mhz,
                                                       std::uint32_t max_mhz) = 0;
  virtual std::expected<void, NvmlFailure> reset_clocks() = 0;
  virtual void close_device() = 0;
  // Resets the clocks of the device with that bus id (empty: the only device), with the
  // backend's open device when there is one, else with a short-lived session of its own.
  virtual std::expected<void, NvmlFailure> reset_clocks_by_bus_id(std::string_view bus_id) = 0;
};

}  // namespace zv::host::service
