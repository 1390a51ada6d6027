// A host-like process for the floor's process tests.
//   gpu-floor-probe load                 prints how the system's NVIDIA library loads
//   gpu-floor-probe load-by-name         prints whether a plain library search finds it
//   gpu-floor-probe hold <dir> <library> starts the floor on that library with its marker in
//                                        <dir>, begins a session, prints "started" and runs
//                                        until its standard input closes
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "service/gpu_floor/gpu_floor.hpp"
#include "service/nvml/nvml_api.hpp"
#include "zv/platform/module.hpp"

using namespace zv::host::service;

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "load") {
    const auto r = load_nvml();
    std::cout << (r ? std::string("ok") : std::string(r.error().reason) + ": " + r.error().detail)
              << std::endl;
    return 0;
  }
  if (mode == "load-by-name") {
    const auto m = zv::platform::LoadedModule::open(std::string(kNvmlLibraryName));
    std::cout << (m ? "found" : "absent") << std::endl;
    return 0;
  }
  if (mode == "hold" && argc == 4) {
    const std::string library = argv[3];
    GpuFloorDeps deps;
    deps.backend =
        std::make_unique<NvmlClockBackend>([library] { return load_nvml_from(library); });
    deps.marker_store = FloorMarkerStore::in_dir(argv[2]);
    deps.backend_name = [] { return std::string("nvenc"); };
    auto floor = start_gpu_floor({{60'000'000'000ull, 0, 0, false}}, std::move(deps));
    if (!floor) return 2;
    floor->board()->note_session_start();
    std::cout << "started" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
  }
  std::cerr << "usage: gpu-floor-probe load | load-by-name | hold <dir> <library>\n";
  return 64;
}
