#include "service/gpu_floor_deps.hpp"

#include "platform/tuning.hpp"
#include "service/nvml/nvml_api.hpp"

namespace zv::host::service {

std::optional<GpuFloorConfig> gpu_floor_config(const app::ResolvedVideo& video) {
  if (video.warm != app::WarmMode::Nvml || video.warm_window_ms == 0) return std::nullopt;
  return GpuFloorConfig{static_cast<MonoNs>(video.warm_window_ms) * 1'000'000,
                        video.warm_nvml_min_mhz, video.warm_nvml_max_mhz, video.warm_on_battery};
}

GpuFloorDeps gpu_floor_marker_path(const std::filesystem::path& data_dir,
                                   std::function<std::string()> backend_name) {
  GpuFloorDeps deps;
  deps.backend = std::make_unique<NvmlClockBackend>([] { return load_nvml(); });
  deps.marker_store = FloorMarkerStore::in_dir(data_dir);
  deps.backend_name = std::move(backend_name);
  deps.on_battery = [] { return read_power_status(); };
  return deps;
}

}  // namespace zv::host::service
