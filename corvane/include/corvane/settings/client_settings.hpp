#pragma once
// The viewer's settings file `client.toml` (in the folder of app.toml): the 24 settings the
// application shows, read as the viewer will use them, and edited in place.
//
//   auto path = client_toml_path();                               // or err.no_localappdata
//   auto values = client_settings_values(*read_client_toml(*path));  // 24 keys, sorted
//   write_client_toml(*path, {{"client.scale", Json("stretch")}});   // one rename
//
// A patch changes exactly the keys it names inside the parsed document, so comments, unknown
// keys and tables stay byte for byte and a replaced value keeps the comment behind it; the
// result is checked by the host configuration's own loader before anything is written.
// Every failure is a UiMessage: a key of the err.client family, or a ready text ("client.toml: "
// and the system's or the TOML reader's text, or the configuration loader's message).
#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/i18n/language.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/app/config.hpp"
#include "zv/control/wipe.hpp"
#include "zv/toml/toml.hpp"

namespace corvane::settings {

class AppState;

// In their fixed order. `client.window_size` stands for `client.window_width` and
// `client.window_height` ("WIDTHxHEIGHT"), which cannot be written themselves.
inline constexpr std::array<std::string_view, 24> kClientSettingKeys = {
    "client.present",
    "client.resolution",
    "client.scale",
    "client.window_size",
    "client.local_cursor",
    "client.relative_auto",
    "client.system_keys",
    "client.ctrl_as_cmd",
    "client.clipboard_sync",
    "client.smoothing",
    "client.smoothing_max_ms",
    "client.allow_tearing",
    "client.max_bitrate_bps",
    "client.decoder",
    "client.chroma",
    "rendezvous.server",
    "rendezvous.relay_override",
    "log.dir",
    "log.filter",
    "metrics.frames_csv",
    "clipboard.direction",
    "files.direction",
    "audio.enabled",
    "audio.volume",
};
// The settings a patch may remove with null.
bool client_setting_unsettable(std::string_view key) noexcept;

// Dotted key → JSON value, applied in ascending key order; null removes the key.
using SettingsPatch = std::map<std::string, zv::control::Json, std::less<>>;
// Dotted key → value, members in ascending key order.
using ClientSettingsValues = nlohmann::json;

// The patch of a command argument: the members of a JSON object; none for anything else.
std::optional<SettingsPatch> deserialize_settings_patch(const zv::control::Json& argument);

// Serialises the client settings edits of this process (not re-entrant: code that holds it never
// calls client_toml_set_key).
std::mutex& client_toml_lock() noexcept;

std::expected<std::filesystem::path, i18n::UiMessage> client_toml_path();
std::expected<std::filesystem::path, i18n::UiMessage> client_toml_path(const i18n::EnvLookup& env);
// The file's text; a missing file is the empty text.
std::expected<std::string, i18n::UiMessage> read_client_toml(const std::filesystem::path& path);
// "windowed" or "borderless" as `client.present` holds it exactly; "borderless" when missing.
std::expected<std::string, i18n::UiMessage> read_client_present(std::string_view text);
// The window mode for a viewer start (without the lock).
std::expected<std::string, i18n::UiMessage> load_client_present();

// Sets `section.name` to the TOML value `value_text`: an existing value keeps its place and the
// text around it on its line; a new key goes to the end of its table, a new table to the end of
// the file.
std::expected<void, i18n::UiMessage> set_dotted_key(zv::toml::Document& doc,
                                                    std::string_view dotted_key,
                                                    std::string_view value_text);
// The whole new text of the file with the patch applied and checked.
std::expected<std::string, i18n::UiMessage> patch_client_toml(std::string_view text,
                                                              const SettingsPatch& patch);
// The effective configuration of the 24 settings of `doc` (nothing else of it is read).
std::expected<zv::app::ResolvedConfig, i18n::UiMessage> resolve_client_config(
    const zv::toml::Document& doc);
// The 24 settings as the viewer will use them.
std::expected<ClientSettingsValues, i18n::UiMessage> client_settings_values(std::string_view text);
// Applies the patch to the file and replaces it in one rename ("client.toml.<pid>.<n>.tmp"); an
// empty patch writes nothing. The values of the file as written.
std::expected<ClientSettingsValues, i18n::UiMessage> write_client_toml(
    const std::filesystem::path& path, const SettingsPatch& patch);
// One setting, under client_toml_lock(); the failure rendered in Russian.
std::expected<void, std::string> client_toml_set_key(std::string_view key,
                                                     const zv::control::Json& value);
// The values with app.overlay_panel, app.overlay_autohide and app.overlay_hide_delay_ms from
// one snapshot of the application's settings.
ClientSettingsValues add_overlay_settings(ClientSettingsValues values, const AppState& state);

// The resolution in its text form: "host", "client" or "WxH" with "@Hz.mmm" when a rate is set.
std::string resolution_text(const zv::app::ClientResolution& resolution);

}  // namespace corvane::settings
