#include "corvane/host_settings/host_settings.hpp"

#include <algorithm>

#include "corvane/control/pipe.hpp"
#include "corvane/i18n/language.hpp"
#include "zv/app/config.hpp"
#include "zv/control/config_keys.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/control/request.hpp"
#include "zv/toml/toml.hpp"

namespace corvane::host_settings {

namespace fs = std::filesystem;
namespace ctl = zv::control;

namespace {

constexpr std::string_view kLiveKey = "video.fps";
constexpr std::string_view kReadOnlyKey = "log.dir";

UiMessage keyed(std::string key) {
  return UiMessage::key(std::move(key));
}

// The same JSON type (the two integer kinds are one) and the same value.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  const bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (ai != bi) return false;
  if (!ai && a.type() != b.type()) return false;
  return a == b;
}

// The user's language, detected once (the language of the elevated helper's texts).
i18n::Lang plan_language() {
  static const i18n::Lang lang = i18n::detect_ui_language();
  return lang;
}

}  // namespace

std::optional<UiMessage> validate_config_edit(std::uint32_t version,
                                              const std::map<std::string, nlohmann::json>& set,
                                              const std::vector<std::string>& unset) {
  const auto about = [](const char* key, const std::string& name) {
    return UiMessage::key(key, {{"key", name}});
  };
  if (version != 1) return UiMessage::key("admin.plan.version", {{"v", version}});
  if (set.empty() && unset.empty()) return keyed("admin.plan.empty");
  const std::size_t n = set.size() + unset.size();
  if (n > ctl::kMaxConfigKeysPerRequest)
    return UiMessage::key("admin.plan.too_many",
                          {{"max", ctl::kMaxConfigKeysPerRequest}, {"n", n}});
  for (const auto& [key, value] : set) {
    if (ctl::is_access_opening_key(key)) return about("admin.plan.access_opening", key);
    if (!ctl::is_settable_config_key(key)) return about("admin.plan.not_writable", key);
    if (std::ranges::find(unset, key) != unset.end()) return about("admin.plan.conflict", key);
    if (ctl::validate_config_value(key, value)) return about("admin.plan.invalid_value", key);
  }
  for (const auto& key : unset) {
    if (ctl::is_access_opening_key(key)) return about("admin.plan.access_opening", key);
    if (!ctl::is_settable_config_key(key)) return about("admin.plan.not_writable", key);
  }
  return std::nullopt;
}

std::optional<HostSettingsView> host_settings_from_config(
    const ctl::Reply& reply, std::vector<std::string> restart_required) {
  const auto* config = std::get_if<ctl::Config>(&reply);
  if (config == nullptr) return std::nullopt;
  HostSettingsView v = host_settings_fixed_keys(HostMode::Service);
  v.loaded = true;
  v.values = config->values;
  v.live_keys = config->live_keys;
  v.overridden = config->overridden;
  v.pin_set = config->pin_set;
  v.restart_required = std::move(restart_required);
  return v;
}

void PendingRestart::forget_if_restarted(std::optional<std::uint64_t> stamp) {
  if (!stamp) return;
  if (stamp_ && *stamp_ != *stamp) keys_.clear();
  stamp_ = stamp;
}

void PendingRestart::record(std::optional<std::uint64_t> stamp,
                            const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  forget_if_restarted(stamp);
  keys_.insert(keys.begin(), keys.end());
}

std::vector<std::string> PendingRestart::keys(std::optional<std::uint64_t> stamp) {
  std::lock_guard lock(mutex_);
  forget_if_restarted(stamp);
  return {keys_.begin(), keys_.end()};
}

std::optional<std::uint64_t> service_start_stamp(const control::View& view) {
  if (!view.status || !view.status->service) return std::nullopt;
  return view.status->service->started_unix;
}

HostSettingsView service_host_settings(const std::expected<ctl::Reply, UiMessage>& answer,
                                       std::optional<std::uint64_t> stamp,
                                       PendingRestart& pending) {
  if (!answer) {
    HostSettingsView v = host_settings_fixed_keys(HostMode::Service);
    v.message = UiMessage::key("host.settings.service_unavailable",
                               {{"detail", i18n::message_to_string(answer.error())}});
    return v;
  }
  auto view = host_settings_from_config(*answer, pending.keys(stamp));
  if (view) return std::move(*view);
  HostSettingsView v = host_settings_fixed_keys(HostMode::Service);
  v.message = keyed("host.settings.service_bad_reply");
  return v;
}

zv::runtime::Task<HostSettingsView> fetch_service_host_settings(control::ControlClient& client,
                                                                PendingRestart& pending) {
  auto answer = co_await control::query_service(client);
  // query_service's own word for an answer that is no Config.
  if (!answer && answer.error() == UiMessage::key("ctl.bad_reply"))
    answer = ctl::Reply{ctl::Lagged{}};
  const auto stamp = service_start_stamp(control::snapshot_host_view(client.view()));
  co_return service_host_settings(answer, stamp, pending);
}

std::expected<HostSettingsView, UiMessage> load_app_host_settings(
    const fs::path& path, const std::optional<std::string>& server) {
  auto text = read_host_toml_or_default(path, server);
  if (!text) return std::unexpected(std::move(text.error()));
  auto values = host_settings_values(*text);
  if (!values) return std::unexpected(std::move(values.error()));
  HostSettingsView v = host_settings_fixed_keys(HostMode::App);
  v.loaded = true;
  v.values = std::move(*values);
  v.pin_set = app_host::host_toml_pin_hash(path);
  return v;
}

EditBuild build_host_config_edit(const settings::SettingsPatch& form,
                                 const HostSettingsValues* current) {
  HostConfigEdit edit;
  FieldErrors errors;
  for (const auto& [key, raw] : form) {  // ascending keys
    if (ctl::is_access_opening_key(key) || !ctl::is_settable_config_key(key)) {
      errors.insert_or_assign(key, keyed("host.settings.err.not_allowed"));
      continue;
    }
    if (raw.is_null()) {
      edit.unset.push_back(key);
      continue;
    }
    nlohmann::json value = ctl::to_plain_json(raw);
    if (current != nullptr) {
      const auto it = current->find(key);
      if (it != current->end() && same_value(it->second, value)) continue;
    }
    if (ctl::validate_config_value(key, raw)) {
      errors.insert_or_assign(key, keyed("host.settings.err.invalid"));
      continue;
    }
    edit.set.insert_or_assign(key, std::move(value));
  }
  if (!errors.empty()) return errors;
  if (edit.set.empty() && edit.unset.empty()) return NoChanges{};
  if (auto refusal = validate_config_edit(edit.version, edit.set, edit.unset)) {
    // As plain text in the user's language, the way the elevated helper words its refusals.
    FieldErrors whole;
    whole.insert_or_assign("", UiMessage::text(i18n::render_message(*refusal, plan_language())));
    return whole;
  }
  return edit;
}

std::expected<std::vector<std::string>, UiMessage> apply_app_host_edit(
    const fs::path& path, const HostConfigEdit& edit, const std::optional<std::string>& server,
    const app_host::HostTomlWriter& writer) {
  // The whole read-edit-write under host.toml.lock: two applies at once (or an apply beside a
  // PIN set) read each other's result instead of the same old text. An unchanged text of an
  // existing file is not written again; a missing file always is.
  std::vector<std::string> changed;
  auto done = app_host::edit_host_toml(
      path, server,
      [&](zv::toml::Document& doc) -> std::expected<void, UiMessage> {
        auto before = host_settings_values(doc.text);
        if (!before) return std::unexpected(std::move(before.error()));
        auto after = edit_host_toml_document(doc, edit);
        if (!after) return std::unexpected(std::move(after.error()));
        changed = changed_host_setting_keys(*before, *after);
        return {};
      },
      writer);
  if (!done) return std::unexpected(std::move(done.error()));
  return changed;
}

std::optional<UiMessage> host_settings_apply_outcome(
    const std::expected<ctl::Reply, UiMessage>& answer, std::optional<std::uint64_t> stamp,
    PendingRestart& pending) {
  if (!answer) return std::nullopt;
  if (const auto* applied = std::get_if<ctl::ConfigApplied>(&*answer)) {
    pending.record(stamp, applied->restart_required);
    return keyed(applied->restart_required.empty() ? "host.settings.applied_live"
                                                   : "host.settings.applied");
  }
  if (const auto* error = std::get_if<ctl::ErrorRecord>(&*answer)) {
    if (error->code == ctl::ControlErrorCode::Denied) return std::nullopt;
    if (error->code == ctl::ControlErrorCode::Conflict)
      return keyed("host.settings.conflict.not_applied");
    return UiMessage::key("ctl.service_error",
                          {{"code", std::string(ctl::variant_name(error->code))}});
  }
  return keyed("host.settings.service_bad_reply");
}

zv::runtime::Task<std::optional<UiMessage>> apply_service_edit(control::ControlClient& client,
                                                               std::string base_revision,
                                                               HostConfigEdit edit,
                                                               PendingRestart& pending) {
  control::ServiceJob job = control::ServiceJob::set_config(
      {std::move(base_revision), std::move(edit.set), std::move(edit.unset)});
  control::JobAnswer sent = co_await control::request_service(client, std::move(job));
  std::expected<ctl::Reply, UiMessage> answer =
      !sent    ? std::expected<ctl::Reply, UiMessage>(std::unexpected(std::move(sent.error())))
      : !*sent ? std::expected<ctl::Reply, UiMessage>(ctl::Reply{ctl::Lagged{}})
               : std::expected<ctl::Reply, UiMessage>(std::move(**sent));
  const auto stamp = service_start_stamp(control::snapshot_host_view(client.view()));
  co_return host_settings_apply_outcome(answer, stamp, pending);
}

std::vector<HostMode> running_host_modes(zv::platform::ServiceManager& services,
                                         app_host::AppHostState app_host) {
  std::vector<HostMode> modes;
  const auto service = services.query(control::kServiceName);
  if (service && service->state == zv::platform::service_state::kRunning)
    modes.push_back(HostMode::Service);
  if (app_host == app_host::AppHostState::running) modes.push_back(HostMode::App);
  return modes;
}

}  // namespace corvane::host_settings
