#pragma once
// Where the host program lies: the folder the codec features act on (the service's program, or
// the zv-host beside this application in app host mode) and a class that tells whether and how
// it may be written to. Blocking (file system and service manager): for blocking tasks.
//
//   auto found = find_host_exe_dir(app, probes);  // {folder, class} or the UiMessage to show
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "corvane/core/application.hpp"
#include "corvane/i18n/message.hpp"

namespace corvane {

// What the host's folder is to the codec features.
//   0  the check found nothing, and it is the service's folder (or no service is registered)
//   1  the check found something of a class other than 0 and 1
//   2  the check found something of class 1
//   3  the check found something of class 0
//   4  the check found nothing, and the service uses another folder
struct HostFolder {
  std::filesystem::path folder;
  std::uint8_t placement = 0;
  bool operator==(const HostFolder&) const = default;
};

// What the search asks of the machine. `service_image_path`: the registered service's program
// (none without a service) or the message of its failure; `check_host_folder`: the class of a
// finding about the host program at that path, none for no finding (a failed check counts as
// none); `current_exe`: this program's path or the system's error text.
struct HostFolderProbes {
  std::function<std::expected<std::filesystem::path, std::string>()> current_exe;
  std::function<std::expected<std::optional<std::filesystem::path>, i18n::UiMessage>()>
      service_image_path;
  std::function<std::optional<std::uint8_t>(const std::filesystem::path& host_exe)>
      check_host_folder;
};

// The folder and whether it is "the same folder" as the service's.
struct PickedFolder {
  std::filesystem::path folder;
  bool same_folder = true;
};
// Host mode app: the folder beside this program, the same when no service is registered or
// the service's folder equals it component by component. Otherwise the service's folder when
// one is registered, else the one beside this program. None for a path without a parent.
std::optional<PickedFolder> pick_host_folder(const std::filesystem::path& own_host_exe,
                                             bool host_mode_app,
                                             const std::optional<std::filesystem::path>& service);
std::uint8_t host_folder_class(std::optional<std::uint8_t> finding, bool same_folder) noexcept;

// The search: "current_exe: " and the error when this program's path cannot be read, the
// service table's failure as it is, err.no_host_dir without a folder.
std::expected<HostFolder, i18n::UiMessage> find_host_exe_dir(Application& app,
                                                             const HostFolderProbes& probes);

// This program's path (/proc/self/exe).
std::expected<std::filesystem::path, std::string> current_exe_path();

}  // namespace corvane
