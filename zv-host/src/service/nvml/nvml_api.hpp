#pragma once
// The NVIDIA management library, loaded at run time: its entry points, a thin call layer that
// turns its return codes into errors with text, and the loading itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/nvml/clock_backend.hpp"

namespace zv::host::service {

// The library's file name on this platform.
inline constexpr std::string_view kNvmlLibraryName = "libnvidia-ml.so.1";

// Return codes the host acts on.
namespace nvml_code {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidArgument = 2;
inline constexpr std::uint32_t kNotSupported = 3;
inline constexpr std::uint32_t kNoPermission = 4;
inline constexpr std::uint32_t kNotFound = 6;
inline constexpr std::uint32_t kInsufficientSize = 7;
inline constexpr std::uint32_t kFunctionNotFound = 13;
}  // namespace nvml_code

// Clock types and clock ids of the clock queries.
inline constexpr std::uint32_t kNvmlClockGraphics = 0;
inline constexpr std::uint32_t kNvmlClockMem = 2;
inline constexpr std::uint32_t kNvmlClockIdCurrent = 0;
inline constexpr std::uint32_t kNvmlClockIdAppDefault = 2;

// One failed call: the library's text for the code (empty when it gives none) and the code.
struct NvmlError {
  std::string message;
  std::uint32_t code = 0;
  friend bool operator==(const NvmlError&, const NvmlError&) = default;
};

// The library's name of a return code ("NVML_ERROR_NOT_SUPPORTED"); NVML_ERROR_UNKNOWN for
// codes it does not name.
std::string_view nvml_code_name(std::uint32_t code) noexcept;
// "NVML_ERROR_NOT_SUPPORTED (3): Not Supported", or without ": …" when the message is empty.
std::string nvml_error_text(const NvmlError& error);

// The bytes of a driver buffer up to its first zero byte (the whole buffer when it holds
// none) as UTF-8, each invalid byte replaced by U+FFFD.
std::string nvml_buffer_text(std::string_view buffer);

// The entry points, in the order they are resolved. The two list queries are optional.
struct NvmlEntryPoints {
  using Device = void*;
  struct PciInfo {
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;
    unsigned int pci_subsystem_id;
    char bus_id[32];
  };
  int (*init)() = nullptr;
  int (*shutdown)() = nullptr;
  const char* (*error_string)(int) = nullptr;
  int (*system_get_driver_version)(char*, unsigned int) = nullptr;
  int (*device_get_count)(unsigned int*) = nullptr;
  int (*device_get_handle_by_index)(unsigned int, Device*) = nullptr;
  int (*device_get_handle_by_pci_bus_id)(const char*, Device*) = nullptr;
  int (*device_get_name)(Device, char*, unsigned int) = nullptr;
  int (*device_get_pci_info)(Device, PciInfo*) = nullptr;
  int (*device_get_max_clock_info)(Device, int, unsigned int*) = nullptr;
  int (*device_get_clock)(Device, int, int, unsigned int*) = nullptr;
  int (*device_get_supported_memory_clocks)(Device, unsigned int*, unsigned int*) = nullptr;
  int (*device_get_supported_graphics_clocks)(Device, unsigned int, unsigned int*,
                                              unsigned int*) = nullptr;
  int (*device_set_gpu_locked_clocks)(Device, unsigned int, unsigned int) = nullptr;
  int (*device_reset_gpu_locked_clocks)(Device) = nullptr;
};

// The loaded library. The module stays loaded while the api lives.
class NvmlApi {
 public:
  using Device = NvmlEntryPoints::Device;
  // Finds a symbol by its exported name; null when the library lacks it.
  using SymbolLookup = std::function<void*(const char* name)>;

  // Resolves every entry point; the first required name that is missing is the error.
  // `module` keeps the library loaded and is released with the api.
  static std::expected<NvmlApi, std::string_view> resolve(const SymbolLookup& lookup,
                                                          std::shared_ptr<const void> module);
  NvmlApi(NvmlEntryPoints fns, std::shared_ptr<const void> module)
      : fns_(fns), module_(std::move(module)) {}

  std::expected<void, NvmlError> init() const;
  void shutdown() const;  // its result is of no use to the caller
  std::expected<std::string, NvmlError> driver_version() const;
  std::expected<std::uint32_t, NvmlError> device_count() const;
  std::expected<Device, NvmlError> handle_by_index(std::uint32_t index) const;
  // A bus id holding a zero byte is refused as an invalid argument without a call.
  std::expected<Device, NvmlError> handle_by_bus_id(std::string_view bus_id) const;
  std::expected<std::string, NvmlError> device_name(Device d) const;
  // The busId field, or the legacy one when that is empty.
  std::expected<std::string, NvmlError> bus_id(Device d) const;
  std::expected<std::uint32_t, NvmlError> max_clock(Device d, std::uint32_t type) const;
  std::expected<std::uint32_t, NvmlError> clock(Device d, std::uint32_t type,
                                                std::uint32_t id) const;
  std::expected<std::vector<std::uint32_t>, NvmlError> supported_memory_clocks(Device d) const;
  std::expected<std::vector<std::uint32_t>, NvmlError> supported_graphics_clocks(
      Device d, std::uint32_t memory_mhz) const;
  std::expected<void, NvmlError> set_locked_clocks(Device d, std::uint32_t min_mhz,
                                                   std::uint32_t max_mhz) const;
  std::expected<void, NvmlError> reset_locked_clocks(Device d) const;

 private:
  NvmlError error_of(int code) const;
  std::expected<void, NvmlError> check(int code) const;

  NvmlEntryPoints fns_;
  std::shared_ptr<const void> module_;
};

// Runs the loading on first need; the backend keeps what it returns.
using NvmlLoader = std::function<std::expected<std::unique_ptr<NvmlApi>, NvmlFailure>()>;

// The system's NVIDIA library, opened by full path in the system's library folders only (the
// multiarch folder and its "nvidia/current", then /lib, /usr/lib64 and /usr/lib); neither the
// environment nor the working folder changes where it comes from. A missing library is
// "no_nvml", a library without a required entry point "no_symbol"; both are permanent.
std::expected<std::unique_ptr<NvmlApi>, NvmlFailure> load_nvml();
// The library at exactly `path`, with the same failures.
std::expected<std::unique_ptr<NvmlApi>, NvmlFailure> load_nvml_from(
    const std::filesystem::path& path);

// The chosen clock range of a device.
struct ClockRange {
  std::uint32_t min_mhz = 0;
  std::uint32_t max_mhz = 0;
  std::string_view min_src;
};
// Chooses the range from the configured minimum and maximum (0 = not configured), the
// device's application default and maximum clocks, and as a fallback the largest supported
// clock at most three quarters of the maximum.
std::expected<ClockRange, NvmlFailure> clamp_nvml_clock_range(const NvmlApi& api,
                                                              NvmlApi::Device device,
                                                              std::uint32_t min_mhz,
                                                              std::uint32_t max_mhz);

// The clock backend over the library, loaded by `loader` when first needed and kept until
// the backend goes (without a final shutdown call).
class NvmlClockBackend final : public ClockBackend {
 public:
  explicit NvmlClockBackend(NvmlLoader loader) : loader_(std::move(loader)) {}

  std::expected<DeviceInfo, NvmlFailure> open_device(std::uint32_t min_mhz,
                                                     std::uint32_t max_mhz) override;
  std::expected<void, NvmlFailure> lock_clocks(std::uint32_t min_mhz,
                                               std::uint32_t max_mhz) override;
  std::expected<void, NvmlFailure> reset_clocks() override;
  void close_device() override;
  std::expected<void, NvmlFailure> reset_clocks_by_bus_id(std::string_view bus_id) override;

  bool is_open() const { return open_; }

 private:
  std::expected<const NvmlApi*, NvmlFailure> library();

  bool open_ = false;
  NvmlApi::Device device_ = nullptr;
  NvmlLoader loader_;
  std::unique_ptr<NvmlApi> library_;
};

}  // namespace zv::host::service
