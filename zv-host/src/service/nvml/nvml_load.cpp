// Loading the NVIDIA management library. The host may run as a service with full rights, so
// the library is taken from the system's own library folders only, by full path, never
// through a search that the environment (LD_LIBRARY_PATH) or the working folder can steer; the
// module loaded is the very file that was opened there.
#include <fmt/format.h>

#include <array>

#include "service/nvml/nvml_api.hpp"
#include "zv/platform/module.hpp"
#include "zv/platform/os_error.hpp"

#ifndef ZV_LIBRARY_ARCHITECTURE
#define ZV_LIBRARY_ARCHITECTURE "x86_64-linux-gnu"
#endif

namespace zv::host::service {

namespace {

constexpr std::string_view kSystemFolders = "системных каталогах библиотек";

// Where the driver installs its libraries: the multiarch folder (Debian's driver packages
// keep theirs in a subfolder of it), then the folders of other installers.
const std::array<std::filesystem::path, 5>& system_library_folders() {
  static const std::array<std::filesystem::path, 5> folders{
      std::filesystem::path("/usr/lib") / ZV_LIBRARY_ARCHITECTURE,
      std::filesystem::path("/usr/lib") / ZV_LIBRARY_ARCHITECTURE / "nvidia" / "current",
      std::filesystem::path("/lib") / ZV_LIBRARY_ARCHITECTURE,
      std::filesystem::path("/usr/lib64"),
      std::filesystem::path("/usr/lib"),
  };
  return folders;
}

NvmlFailure no_nvml(std::string_view where, std::string_view why) {
  return NvmlFailure{fmt::format("{} в {}: {}", kNvmlLibraryName, where, why), "no_nvml",
                     FailureKind::Permanent};
}

std::expected<std::unique_ptr<NvmlApi>, NvmlFailure> from_file(const platform::ModuleFile& file,
                                                               std::string_view where) {
  auto module = platform::LoadedModule::open_file(file);
  if (!module) return std::unexpected(no_nvml(where, module.error()));
  auto owned = std::make_shared<platform::LoadedModule>(std::move(*module));
  auto api = NvmlApi::resolve([&](const char* name) { return owned->symbol(name); }, owned);
  if (!api) {
    return std::unexpected(
        NvmlFailure{std::string(api.error()), "no_symbol", FailureKind::Permanent});
  }
  return std::make_unique<NvmlApi>(std::move(*api));
}

}  // namespace

std::expected<std::unique_ptr<NvmlApi>, NvmlFailure> load_nvml() {
  std::error_code first_error;
  for (const auto& folder : system_library_folders()) {
    auto file = platform::ModuleFile::open(folder / kNvmlLibraryName);
    if (!file) {
      if (!first_error) first_error = file.error();
      continue;
    }
    return from_file(*file, kSystemFolders);
  }
  return std::unexpected(no_nvml(kSystemFolders, platform::os_error_text(first_error)));
}

std::expected<std::unique_ptr<NvmlApi>, NvmlFailure> load_nvml_from(
    const std::filesystem::path& path) {
  auto file = platform::ModuleFile::open(path);
  if (!file) {
    return std::unexpected(
        NvmlFailure{fmt::format("{}: {}", path.string(), platform::os_error_text(file.error())),
                    "no_nvml", FailureKind::Permanent});
  }
  return from_file(*file, path.parent_path().string());
}

}  // namespace zv::host::service
