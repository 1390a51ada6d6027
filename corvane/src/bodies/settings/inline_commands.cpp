#include "corvane/bodies/settings/inline_commands.hpp"

#include <limits>
#include <map>
#include <mutex>

#include "corvane/bodies/panel/panel_bodies.hpp"
#include "corvane/bodies/session/session_bodies.hpp"
#include "corvane/core/command_body.hpp"
#include "corvane/core/tray_actions.hpp"
#include "corvane/core/ui_state.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/i18n/bundle.hpp"
#include "corvane/session/viewer_commands.hpp"
#include "corvane/session/viewer_process.hpp"
#include "corvane/tray/tray_menu.hpp"

namespace corvane {

namespace {

using i18n::UiMessage;
using settings::AppState;
using settings::ClientSettingsValues;
using zv::control::Json;
using HostList = std::vector<settings::HostListEntry>;

// The settings map as the pages receive it: its keys in ascending order.
using SettingsMap = std::map<std::string, nlohmann::json>;
SettingsMap as_settings_map(const ClientSettingsValues& values) {
  SettingsMap out;
  for (auto it = values.begin(); it != values.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

struct OverlayValues {
  bool panel = true;
  bool autohide = true;
  std::uint32_t delay_ms = 0;
};

OverlayValues overlay_of(const AppState& state) {
  return state.read([](const settings::Settings& s) {
    return OverlayValues{s.app.overlay_panel, s.app.overlay_autohide, s.app.overlay_hide_delay_ms};
  });
}

std::optional<std::uint32_t> delay_value(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;  // a fraction, a string, null, a negative or too large number
}

// The panel's three keys out of the patch; every other key goes to `client`.
std::expected<bool, UiMessage> split_patch(const settings::SettingsPatch& patch,
                                           OverlayValues& overlay,
                                           settings::SettingsPatch& client) {
  bool overlay_changed = false;
  for (const auto& [key, value] : patch) {  // ascending key order
    if (key == "app.overlay_panel") {
      if (!value.is_boolean()) return std::unexpected(UiMessage::key("err.client.panel_bool"));
      overlay.panel = value.get<bool>();
      overlay_changed = true;
    } else if (key == "app.overlay_autohide") {
      if (!value.is_boolean()) return std::unexpected(UiMessage::key("err.client.autohide_bool"));
      overlay.autohide = value.get<bool>();
      overlay_changed = true;
    } else if (key == "app.overlay_hide_delay_ms") {
      const auto delay = delay_value(value);
      if (!delay) return std::unexpected(UiMessage::key("err.client.delay_int"));
      overlay.delay_ms = *delay;
      overlay_changed = true;
    } else {
      client.insert_or_assign(key, value);
    }
  }
  return overlay_changed;
}

CommandResult answer_bundle(const i18n::I18nBundle& bundle) {
  return answer_json(i18n::serialize_i18n_bundle(bundle));
}

}  // namespace

std::expected<HostList, UiMessage> toggle_favorite(AppState& state, std::string_view key,
                                                   std::optional<bool> on) {
  settings::reload_settings(state);
  const bool favorite = settings::find_favorite(state, key).has_value();
  if (on && *on == favorite) return settings::host_list(state);
  if (favorite) {
    settings::settings_remove_favorite(state, key);
    return settings::host_list(state);
  }
  const HostList hosts = settings::host_list(state);
  const settings::HostListEntry* entry = nullptr;
  for (const auto& h : hosts) {
    if (h.key == key) {
      entry = &h;
      break;
    }
  }
  if (!entry) return std::unexpected(UiMessage::key("fav.err.no_host"));
  settings::Favorite added;
  added.mode = entry->mode;
  added.address = entry->address;
  added.server = entry->server;
  added.id = entry->id;
  added.fingerprint = entry->fingerprint;
  settings::settings_add_favorite(state, added);
  return settings::host_list(state);
}

std::expected<ClientSettingsValues, UiMessage> client_settings_map(
    AppState& state, const std::filesystem::path& client_toml) {
  std::lock_guard lock(settings::client_toml_lock());
  auto text = settings::read_client_toml(client_toml);
  if (!text) return std::unexpected(text.error());
  auto values = settings::client_settings_values(*text);
  if (!values) return std::unexpected(values.error());
  return settings::add_overlay_settings(std::move(*values), state);
}

std::expected<ClientSettingsValues, UiMessage> save_client_settings_map(
    AppState& state, const std::filesystem::path& client_toml, const Json& patch_arg) {
  auto patch = settings::deserialize_settings_patch(patch_arg);
  if (!patch) return std::unexpected(UiMessage::text("patch: a JSON object was expected"));
  // The client settings lock first; the settings' own lock only briefly inside it.
  std::lock_guard lock(settings::client_toml_lock());
  OverlayValues overlay = overlay_of(state);
  settings::SettingsPatch client;
  auto overlay_changed = split_patch(*patch, overlay, client);
  if (!overlay_changed) return std::unexpected(overlay_changed.error());
  auto values = settings::write_client_toml(client_toml, client);
  if (!values) return std::unexpected(values.error());
  if (*overlay_changed) {
    if (auto stored = settings::update_app_settings(
            state, settings::OverlaySettings{overlay.panel, overlay.autohide, overlay.delay_ms});
        !stored)
      return std::unexpected(UiMessage::text(stored.error()));
  }
  return settings::add_overlay_settings(std::move(*values), state);
}

void attach_inline_commands(Application& app) {
  Application* a = &app;
  Dispatcher& d = app.dispatcher;

  d.attach<CommandId::get_state>(sync_body([](State<"state", AppState> s) -> CommandResult {
    return answer_json(serialize_ui_state(settings::ui_state(*s, build_id())));
  }));
  d.attach<CommandId::i18n_bundle>(sync_body([](State<"state", AppState> s) -> CommandResult {
    return answer_bundle(settings::current_i18n_bundle(*s, false));
  }));
  d.attach<CommandId::set_language>(
      sync_body([a](Window, State<"state", AppState> s,
                    Arg<"language", std::string> language) -> CommandResult {
        // The app.toml lock and the settings' lock are held inside the store only.
        auto choice = settings::settings_set_language(*s, language.value);
        if (!choice) return reject_text(choice.error());
        if (a->shell) {
          a->shell->emit("language-changed",
                         i18n::serialize_i18n_bundle(settings::current_i18n_bundle(*s, false)),
                         kMainLabel);
          a->shell->emit("language-changed",
                         i18n::serialize_i18n_bundle(settings::current_i18n_bundle(*s, true)),
                         kPanelLabel);
        }
        // The language read under the settings' lock, released before the session's.
        const i18n::Lang lang = settings::language_in_force(*s);
        if (auto session = a->states.find<session::Session>())
          session::set_viewer_ui_text(*session, session::viewer_ui_text_lines(lang));
        if (a->shell) a->shell->post([a] { tray::relabel_tray_menu(*a); });
        return answer_bundle(settings::current_i18n_bundle(*s, false));
      }));
  d.attach<CommandId::set_show_advanced>(
      sync_body([](State<"state", AppState> s, Arg<"on", bool> on) -> CommandResult {
        settings::settings_set_show_advanced(*s, on.value);
        return answer_bool(on.value);
      }));
  d.attach<CommandId::favorite_toggle>(
      sync_body([](State<"state", AppState> s, Arg<"key", std::string> key,
                   OptArg<"on", bool> on) -> CommandResult {
        return answer_result(toggle_favorite(*s, key.value, on.value));
      }));
  d.attach<CommandId::show_stream_window>(
      sync_body([a](Window, State<"session", session::Session> s) -> CommandResult {
        // The session is locked only to see whether a viewer runs.
        if (!s->lock()->viewer) return answer_bool(false);
        return answer_result(a->show_viewer_window ? a->show_viewer_window()
                                                   : std::expected<bool, UiMessage>(false));
      }));
  d.attach<CommandId::panel_action>(sync_body(
      [a](Window window, State<"session", session::Session> s, State<"state", AppState> st,
          Arg<"action", std::string> action, OptArg<"lag", std::uint64_t> lag,
          OptArg<"at", std::uint64_t> at) -> CommandResult {
        // No panel attached (attach_panel sets it): the action is not carried out.
        if (!a->panel_action) return answer_bool(false);
        auto handled = a->panel_action(PanelActionCall{
            window.window, s.state, st.state, std::move(action.value), lag.value, at.value});
        if (!handled) return reject_text(handled.error());
        return answer_bool(*handled);
      }));
  attach_row<CommandId::set_theme>(
      d, [a](Window, AppState& s, std::string theme) -> std::expected<std::string, UiMessage> {
        auto set = settings::settings_set_theme(s, theme);
        if (!set) return std::unexpected(set.error());
        tray::broadcast_theme(*a, *set);
        // The bar's height follows the theme: the panel is placed again at once.
        if (auto panel = a->states.find<panel::Runtime>()) panel->place_panel_window();
        return std::string(theme_letter(*set));
      });

  attach_row<CommandId::get_client_settings>(
      d, [](AppState& s) -> std::expected<SettingsMap, UiMessage> {
        auto path = settings::client_toml_path();
        if (!path) return std::unexpected(path.error());
        auto map = client_settings_map(s, *path);
        if (!map) return std::unexpected(map.error());
        return as_settings_map(*map);
      });
  attach_row<CommandId::save_client_settings>(
      d, [](AppState& s, Json patch) -> std::expected<SettingsMap, UiMessage> {
        auto path = settings::client_toml_path();
        if (!path) return std::unexpected(path.error());
        auto map = save_client_settings_map(s, *path, patch);
        if (!map) return std::unexpected(map.error());
        return as_settings_map(*map);
      });
}

}  // namespace corvane
