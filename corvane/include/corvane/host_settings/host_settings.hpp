#pragma once
// The host settings pages' side of the host configuration, in either host mode: the service's
// settings read from the running service (GetConfig) and changed through it (SetConfig); the
// app-mode host's read from and written to its host.toml, with every comment and blank line the
// edit does not touch kept byte for byte; a submitted form turned into one validated edit or
// per-key errors; and the keys changed in the service that wait until it has really restarted.
//
//   HostSettingsView v = co_await fetch_service_host_settings(client, pending);
//   auto app = load_app_host_settings(path, server);         // blocking: a worker's
//   auto edit = build_host_config_edit(form, &app->values);  // none, errors or an edit
//   auto changed = apply_app_host_edit(path, edit, server, secret_file_writer());
//   auto note = host_settings_apply_outcome(reply, stamp, pending);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/app_host/app_host.hpp"
#include "corvane/app_host/host_toml.hpp"
#include "corvane/control/client.hpp"
#include "corvane/control/view.hpp"
#include "corvane/host_settings/host_edit.hpp"
#include "corvane/i18n/message.hpp"
#include "corvane/settings/client_settings.hpp"
#include "corvane/settings/host_settings_view.hpp"
#include "zv/control/reply.hpp"
#include "zv/control/wipe.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/runtime/task.hpp"

namespace corvane::host_settings {

using i18n::UiMessage;
using settings::HostSettingsView;
using zv::control::HostMode;
// The blank view of a mode: live_keys ["video.fps"], read_only ["log.dir"], nothing loaded.
using settings::host_settings_fixed_keys;

// The service's view from its Config reply; none for any other reply.
std::optional<HostSettingsView> host_settings_from_config(
    const zv::control::Reply& reply, std::vector<std::string> restart_required);

// The keys changed in the service that wait for its restart, by the start time of the service
// they were recorded for: a service seen with another start time has restarted, and its keys go.
class PendingRestart {
 public:
  // A new stamp drops the keys of the old one; an absent stamp changes nothing but adds.
  void record(std::optional<std::uint64_t> stamp, const std::vector<std::string>& keys);
  // The keys waiting for the service of `stamp`, ascending.
  std::vector<std::string> keys(std::optional<std::uint64_t> stamp);

 private:
  void forget_if_restarted(std::optional<std::uint64_t> stamp);
  std::mutex mutex_;
  std::optional<std::uint64_t> stamp_;
  std::set<std::string> keys_;
};

// The start time of the service in the host view, when it has one.
std::optional<std::uint64_t> service_start_stamp(const control::View& view);

// The service's view: GetConfig through the control client. Always a view: a failed request
// gives the blank one with host.settings.service_unavailable {detail: the client's text}, an
// answer that is no Config the blank one with host.settings.service_bad_reply.
zv::runtime::Task<HostSettingsView> fetch_service_host_settings(control::ControlClient& client,
                                                                PendingRestart& pending);
// The same from the answer of a GetConfig (for the caller that already has it).
HostSettingsView service_host_settings(const std::expected<zv::control::Reply, UiMessage>& answer,
                                       std::optional<std::uint64_t> stamp, PendingRestart& pending);

// host.toml's text, or the default document for `server` when the file does not exist (nothing
// is written); "host.toml: " and the system's text when it cannot be read or is not UTF-8.
using app_host::read_host_toml_or_default;

// The app-mode host's view, from its host.toml (or the default document for `server`).
std::expected<HostSettingsView, UiMessage> load_app_host_settings(
    const std::filesystem::path& path, const std::optional<std::string>& server);

// The checks an edit of the host configuration passes before it is written or sent, refused in
// this order: a version other than 1 (admin.plan.version {v}), nothing to do (admin.plan.empty),
// more than 32 keys (admin.plan.too_many {max, n}); then each key to set, ascending: protected
// (admin.plan.access_opening {key}), not settable (admin.plan.not_writable {key}), also reset
// (admin.plan.conflict {key}), a refused value (admin.plan.invalid_value {key}); then each key
// to reset: protected, not settable.
std::optional<UiMessage> validate_config_edit(std::uint32_t version,
                                              const std::map<std::string, nlohmann::json>& set,
                                              const std::vector<std::string>& unset);

// A form (key → new value, null for the default) as one edit: any protected or unsettable key
// is host.settings.err.not_allowed, a refused value host.settings.err.invalid, and an error
// leaves no edit; a value equal to `current`'s is no change.
EditBuild build_host_config_edit(const settings::SettingsPatch& form,
                                 const HostSettingsValues* current);

// host.toml read, edited and written under host.toml.lock, the whole read-modify-write held, so
// two applies at once both end up in the file. No write when the text is unchanged and the file
// exists; a missing file is always written. The keys whose values changed, in table order.
std::expected<std::vector<std::string>, UiMessage> apply_app_host_edit(
    const std::filesystem::path& path, const HostConfigEdit& edit,
    const std::optional<std::string>& server, const app_host::HostTomlWriter& writer);

// What the pages are told about a SetConfig's answer: applied (keys wait for a restart, which
// are recorded with `stamp`) or applied_live; none when it was denied or did not go through;
// host.settings.conflict.not_applied; ctl.service_error {code} for the other refusals.
std::optional<UiMessage> host_settings_apply_outcome(
    const std::expected<zv::control::Reply, UiMessage>& answer, std::optional<std::uint64_t> stamp,
    PendingRestart& pending);

// The edit sent to the service as one SetConfig on `base_revision` (the revision of the Config
// the edit was made against), and what its answer tells the pages (host_settings_apply_outcome,
// with the start time of the service in the client's view): none when it did not go through.
zv::runtime::Task<std::optional<UiMessage>> apply_service_edit(control::ControlClient& client,
                                                               std::string base_revision,
                                                               HostConfigEdit edit,
                                                               PendingRestart& pending);

// The host modes whose host runs, "service" before "app": the service when the service manager
// reports the host's service installed and running (a failed query leaves it out), the app-mode
// host when its state is running.
std::vector<HostMode> running_host_modes(zv::platform::ServiceManager& services,
                                         app_host::AppHostState app_host);

}  // namespace corvane::host_settings
