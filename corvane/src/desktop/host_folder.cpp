/*
 * Finds the folder that holds the host program and grades it with a small class number.
 * find_host_exe_dir gathers the inputs through the probes and the stored settings,
 * pick_host_folder chooses between the service's folder and the program's own, and
 * host_folder_class turns the check's finding and the folder match into the number.
 */
#include "corvane/desktop/host_folder.hpp"

#include <system_error>

#include "corvane/settings/store.hpp"
#include "zv/platform/os_error.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHostProgram = "zv-host";

// A bare file name has no parent and a root is its own parent; both give none.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
  return p.parent_path();
}

// Component by component, as the paths are written.
bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia != *ib) return false;
  }
  // Both paths must be used up: /a/b against /a/b/c leaves the loop without a difference and is
  // still unequal.
  return ia == a.end() && ib == b.end();
}

}  // namespace

// Outside app mode a known service decides the folder, and the flag is true because there is no
// second folder to differ from. In app mode the program's own folder is used, and the flag tells
// whether the service, if there is one, has the same folder.
std::optional<PickedFolder> pick_host_folder(const fs::path& own_host_exe, bool host_mode_app,
                                             const std::optional<fs::path>& service) {
  const auto own = parent_of(own_host_exe);
  if (!host_mode_app) {
    const auto folder = service ? parent_of(*service) : own;
    if (!folder) return std::nullopt;
    return PickedFolder{*folder, true};
  }
  if (!own) return std::nullopt;
  bool same = true;
  if (service) {
    const auto theirs = parent_of(*service);
    same = theirs && same_components(*theirs, *own);
  }
  return PickedFolder{*own, same};
}

// A finding outranks the folder match: 0 gives 3, 1 gives 2 and other values give 1. The match
// counts only when there is no finding.
std::uint8_t host_folder_class(std::optional<std::uint8_t> finding, bool same_folder) noexcept {
  if (!finding) return same_folder ? 0 : 4;
  if (*finding == 0) return 3;
  if (*finding == 1) return 2;
  return 1;
}

std::expected<HostFolder, i18n::UiMessage> find_host_exe_dir(Application& app,
                                                             const HostFolderProbes& probes) {
  auto exe = probes.current_exe ? probes.current_exe() : current_exe_path();
  if (!exe) return std::unexpected(i18n::UiMessage::text("current_exe: " + exe.error()));
  // The program installs its host in "binaries" beside itself, where the app-mode host is
  // started from too; a program path without a folder has no host folder either.
  const fs::path own_host =
      parent_of(*exe) ? exe->parent_path() / "binaries" / kHostProgram : fs::path(kHostProgram);
  // Stays false when no settings are registered, so the service's folder is then preferred.
  bool host_mode_app = false;
  if (auto state = app.states.find<settings::AppState>()) {
    host_mode_app = state->read(
        [](const settings::Settings& s) { return s.app.host_mode == settings::HostMode::app; });
  }
  std::optional<fs::path> service;
  if (probes.service_image_path) {
    auto image = probes.service_image_path();
    if (!image) return std::unexpected(image.error());
    service = std::move(*image);
  }
  const auto picked = pick_host_folder(own_host, host_mode_app, service);
  if (!picked) return std::unexpected(i18n::UiMessage::key("err.no_host_dir"));
  const std::optional<std::uint8_t> finding =
      probes.check_host_folder ? probes.check_host_folder(picked->folder / kHostProgram)
                               : std::nullopt;
  return HostFolder{picked->folder, host_folder_class(finding, picked->same_folder)};
}

std::expected<fs::path, std::string> current_exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(zv::platform::os_error_text(ec));
  return p;
}

}  // namespace corvane
