#include "corvane/bodies/update/codec_bodies.hpp"

#include <unistd.h>

#include <system_error>

#include "corvane/app_host/app_host.hpp"
#include "corvane/core/blocking_answer.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/desktop/codec_license.hpp"
#include "corvane/host_admin/elevated_launch.hpp"
#include "corvane/host_admin/in_flight.hpp"
#include "corvane/host_admin/service_query.hpp"
#include "corvane/host_settings/host_settings.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

namespace fs = std::filesystem;
using i18n::UiMessage;
using update::CodecView;
using update::HostPlacement;

namespace {

// Where this platform keeps the system's shared libraries (the hardware runtimes among them).
constexpr const char* kCodecSystemLibraries = "/usr/lib/x86_64-linux-gnu";

}  // namespace

std::optional<std::uint8_t> check_codec_host_path(const fs::path& host_exe) {
  std::error_code ec;
  fs::path walked;
  for (const auto& part : host_exe) {
    walked /= part;
    if (fs::is_symlink(fs::symlink_status(walked, ec))) return 1;
  }
  if (!fs::is_regular_file(fs::symlink_status(host_exe, ec))) return 0;
  if (::access(host_exe.parent_path().c_str(), W_OK | X_OK) == 0) return 2;
  return std::nullopt;
}

HostFolderProbes codec_folder_probes() {
  HostFolderProbes probes;
  probes.check_host_folder = check_codec_host_path;
  // The installed service's program decides the folder unless the host runs in app mode.
  probes.service_image_path = []() -> std::expected<std::optional<fs::path>, UiMessage> {
    auto manager = zv::platform::system_service_manager();
    auto program = host_admin::service_binary_path(*manager);
    if (!program) return std::unexpected(UiMessage::text(program.error()));
    return *program;
  };
  return probes;
}

HostPlacement codec_placement(const std::expected<HostFolder, UiMessage>& found) {
  if (!found || found->placement > 4) return HostPlacement::no_host_beside;
  return static_cast<HostPlacement>(found->placement);
}

std::optional<zv::codec_sys::OpenH264Found> host_openh264(
    const std::expected<HostFolder, UiMessage>& found) {
  const auto candidates =
      zv::codec_sys::openh264_candidates_beside(found ? found->folder : fs::path());
  return zv::codec_sys::find_openh264(candidates, zv::codec_sys::openh264_accepted_digests());
}

CodecView codec_status_of(const std::expected<HostFolder, UiMessage>& found,
                          update::Releases releases, const fs::path& system_libraries,
                          const std::optional<zv::codec_sys::OpenH264Found>& loadable) {
  CodecView v;
  const HostPlacement placement = codec_placement(found);
  const update::Release* installed =
      found ? update::find_installed_release(found->folder, releases) : nullptr;
  v.installed = installed != nullptr;
  if (installed)
    v.version = installed->version;
  else if (!releases.empty())
    v.version = releases.front().version;
  v.hw_encoder = update::hardware_encoder_present(system_libraries);
  if (loadable) {
    v.source = loadable->system ? "system" : "download";
    v.source_version = loadable->version;
  }
  v.offer = !v.installed && v.source.empty() && !v.hw_encoder;
  v.can_download = !releases.empty();
  v.needs_admin = placement == HostPlacement::elevated;
  v.available = placement == HostPlacement::elevated || placement == HostPlacement::direct;
  v.attribution = kOpenH264Attribution;
  v.license_url = kOpenH264LicenseUrl;
  if (!releases.empty()) v.license_text = releases.front().license_text;
  return v;
}

std::vector<std::string> running_hosts(Application& app) {
  auto state = app_host::AppHostState::off;
  if (auto host = app.states.find<app_host::AppHost>()) state = host->view().state;
  auto manager = zv::platform::system_service_manager();
  std::vector<std::string> words;
  for (const auto mode : host_settings::running_host_modes(*manager, state))
    words.emplace_back(mode == zv::control::HostMode::Service ? "service" : "app");
  return words;
}

namespace {

// An installation or removal on the blocking pool, the administrator window held throughout.
zv::runtime::Task<std::expected<CodecView, UiMessage>> codec_change(Application& app,
                                                                    host_admin::InFlight& flight,
                                                                    bool install) {
  auto guard = flight.try_take();
  if (!guard) co_return std::unexpected(UiMessage::key("err.admin_window_open"));
  const i18n::Lang lang = app.language_in_force ? app.language_in_force() : i18n::Lang::ru;
  Application* at = &app;
  co_return co_await blocking_or_key(install ? "err.codec_install" : "err.codec_remove", [at, lang,
                                                                                          install] {
    const update::CodecTable& table = update::codec_table();
    const update::CodecElevatedRunner elevated = [lang](bool with_library,
                                                        std::span<const std::uint8_t> bytes) {
      const auto action = with_library ? host_admin::AdminAction::InstallOpenH264
                                       : host_admin::AdminAction::RemoveOpenH264;
      auto run = host_admin::launch_codec_helper(
          action, with_library ? std::optional<std::span<const std::uint8_t>>(bytes) : std::nullopt,
          lang);
      update::HelperEnd end;
      if (!run) {
        end.failure = std::move(run.error());
      } else {
        end.declined = run->cancelled;
        if (run->exit_code) end.exit_code = static_cast<int>(*run->exit_code);
        end.reason = run->reason;
      }
      return end;
    };
    const update::CodecDownloader downloader = [&table](std::string_view address,
                                                        std::size_t limit) {
      return update::download_openh264(*update::codec_transport(), address, table.publisher_host,
                                       limit);
    };
    const auto found = find_host_exe_dir(*at, codec_folder_probes());
    update::CodecActionResult result = update::CodecCancelled{};
    if (!found)
      result = update::CodecError::target(found.error());
    else if (install)
      result = update::install_openh264(downloader, found->folder, codec_placement(found),
                                        table.releases, elevated);
    else
      result =
          update::remove_openh264(found->folder, codec_placement(found), table.releases, elevated);
    const auto now = find_host_exe_dir(*at, codec_folder_probes());
    CodecView fresh =
        codec_status_of(now, table.releases, kCodecSystemLibraries, host_openh264(now));
    CodecView answer = update::finish_codec_action(std::move(fresh), result, running_hosts(*at));
    // The page shows what failed; the log keeps the system's own words as well.
    if (std::holds_alternative<update::CodecError>(result) && answer.message)
      ZV_WARN("corvane_lib", install ? "кодек не установлен" : "кодек не удалён",
              zv::app::log::text("error", i18n::message_for_log(*answer.message)));
    return answer;
  });
}

}  // namespace

void attach_codec_commands(Application& app) {
  Application* at = &app;
  attach_row<CommandId::openh264_status>(
      app.dispatcher, [at](Window) -> zv::runtime::Task<std::expected<CodecView, UiMessage>> {
        co_return co_await blocking_or_key("err.codec_check", [at] {
          const auto found = find_host_exe_dir(*at, codec_folder_probes());
          return codec_status_of(found, update::codec_table().releases, kCodecSystemLibraries,
                                 host_openh264(found));
        });
      });
  attach_row<CommandId::openh264_install>(app.dispatcher,
                                          [at](WebviewWindow, host_admin::InFlight& flight) {
                                            return codec_change(*at, flight, true);
                                          });
  attach_row<CommandId::openh264_remove>(app.dispatcher,
                                         [at](WebviewWindow, host_admin::InFlight& flight) {
                                           return codec_change(*at, flight, false);
                                         });
}

}  // namespace corvane
