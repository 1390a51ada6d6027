#pragma once
// The host settings pages' side of the host configuration, in either host mode: the service's
// settings read from the running service (GetConfig) and changed through it (SetConfig); the
// app-mode host's read from and written to its host.toml, with every comment and blank line the
// edit does not touch kept byte for byte; a submitted form turned into one validated edit or
// per-key errors; and the keys changed in the service that wait until it has really restarted.
//
//   auto mode = deserialize_host_mode(arg);                  // "service" | "app"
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

#include "corvane/app_host/host_toml.hpp"
#include "corvane/control/client.hpp"
#include "corvane/control/view.hpp"
#include "corvane/i18n/message.hpp"
#include "corvane/settings/client_settings.hpp"
#include "corvane/settings/host_settings_view.hpp"
#include "zv/control/reply.hpp"
#include "zv/control/wipe.hpp"
#include "zv/runtime/task.hpp"

namespace corvane::host_settings {

using i18n::UiMessage;
using settings::HostSettingsView;
using zv::control::HostMode;
// Dotted key → the value the host uses, by key.
using HostSettingsValues = std::map<std::string, nlohmann::json>;

// The 26 keys the pages show, in their fixed order (the control protocol's).
const std::vector<std::string_view>& host_setting_keys();

// The mode argument: exactly "service" or "app", or an object whose one member is one of them
// with null; the refusal text otherwise (naming the two words for an unknown word).
std::expected<HostMode, std::string> deserialize_host_mode(const zv::control::Json& argument);

// The blank view of a mode: live_keys ["video.fps"], read_only ["log.dir"], nothing loaded.
HostSettingsView host_settings_fixed_keys(HostMode mode);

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
std::expected<std::string, UiMessage> read_host_toml_or_default(
    const std::filesystem::path& path, const std::optional<std::string>& server);

// The 26 values of a host.toml text resolved as the host would resolve it, without any
// environment and with the built-in rendezvous server as the default server.
std::expected<HostSettingsValues, UiMessage> host_settings_values(std::string_view text);

// host.settings.err.value {field} for a value refused under a named key; host.settings.err.toml
// for everything else.
UiMessage config_error_message(const zv::app::AppError& error);

// The app-mode host's view, from its host.toml (or the default document for `server`).
std::expected<HostSettingsView, UiMessage> load_app_host_settings(
    const std::filesystem::path& path, const std::optional<std::string>& server);

// True when the key, in ASCII lower case, begins with "auth." or has a dot-separated segment
// "pin", "pin_hash" or "allow_no_pin", or one that begins with "totp", "allowlist" or
// "allow_list": keys that open access to the host, never changed from the pages.
bool is_protected_config_key(std::string_view key);

// The checks an edit of the host configuration passes before it is written or sent, refused in
// this order: a version other than 1 (admin.plan.version {v}), nothing to do (admin.plan.empty),
// more than 32 keys (admin.plan.too_many {max, n}); then each key to set, ascending: protected
// (admin.plan.access_opening {key}), not settable (admin.plan.not_writable {key}), also reset
// (admin.plan.conflict {key}), a refused value (admin.plan.invalid_value {key}); then each key
// to reset: protected, not settable.
std::optional<UiMessage> validate_config_edit(std::uint32_t version,
                                              const std::map<std::string, nlohmann::json>& set,
                                              const std::vector<std::string>& unset);

// A validated change of the host configuration: the keys to set and those to reset, never both.
struct HostConfigEdit {
  std::uint32_t version = 1;
  std::map<std::string, nlohmann::json> set;
  std::vector<std::string> unset;  // ascending
  bool operator==(const HostConfigEdit&) const = default;
};
struct NoChanges {
  bool operator==(const NoChanges&) const = default;
};
// Key → why its value was refused; "" for a refusal of the edit as a whole.
using FieldErrors = std::map<std::string, UiMessage>;
using EditBuild = std::variant<NoChanges, FieldErrors, HostConfigEdit>;

// A form (key → new value, null for the default) as one edit: any protected or unsettable key
// is host.settings.err.not_allowed, a refused value host.settings.err.invalid, and an error
// leaves no edit; a value equal to `current`'s is no change.
EditBuild build_host_config_edit(const settings::SettingsPatch& form,
                                 const HostSettingsValues* current);

// The text with the edit made in place (new sections appended in key order, inline sections
// edited where they are) and resolved as the host would before it is returned.
std::expected<std::string, UiMessage> edit_host_toml(std::string_view text,
                                                     const HostConfigEdit& edit);

// host.toml read, edited and written under host.toml.lock, the whole read-modify-write held, so
// two applies at once both end up in the file. No write when the text is unchanged and the file
// exists; a missing file is always written. The keys whose values changed, in table order.
std::expected<std::vector<std::string>, UiMessage> apply_app_host_edit(
    const std::filesystem::path& path, const HostConfigEdit& edit,
    const std::optional<std::string>& server, const app_host::HostTomlWriter& writer);

// The keys of HOST_SETTING_KEYS present in only one of the two or with unequal values, in the
// keys' order.
std::vector<std::string> changed_host_setting_keys(const HostSettingsValues& before,
                                                   const HostSettingsValues& after);
// `keys` without those in `removed`, in `keys`' order.
std::vector<std::string> keys_except(const std::vector<std::string>& keys,
                                     const std::vector<std::string>& removed);

// What the pages are told about a SetConfig's answer: applied (keys wait for a restart, which
// are recorded with `stamp`) or applied_live; none when it was denied or did not go through;
// host.settings.conflict.not_applied; ctl.service_error {code} for the other refusals.
std::optional<UiMessage> host_settings_apply_outcome(
    const std::expected<zv::control::Reply, UiMessage>& answer, std::optional<std::uint64_t> stamp,
    PendingRestart& pending);

}  // namespace corvane::host_settings
