#pragma once
// What the host's start-up gives the GPU clock floor: its configuration from [video] and its
// dependencies for the host's data folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "service/gpu_floor/gpu_floor.hpp"
#include "zv/app/config.hpp"

namespace zv::host::service {

// The floor's configuration when [video] warm is "nvml" and warm_window_ms is not 0; none
// when the floor is not to run (the caller then runs the one-shot reset instead).
std::optional<GpuFloorConfig> gpu_floor_config(const app::ResolvedVideo& video);

// The floor's dependencies: a closed NVML backend that loads the system library when first
// needed, the marker "gpu-floor.json" in `data_dir`, the encoder-backend name provider, and
// the battery check of the power supply. The interactive host and the service each build
// them once at start-up.
GpuFloorDeps gpu_floor_marker_path(const std::filesystem::path& data_dir,
                                   std::function<std::string()> backend_name);

}  // namespace zv::host::service
