#pragma once
// The commands the dispatcher runs itself before it returns: the window's state and bundle, the
// language and the advanced-settings switch, the favourite star, the viewer's stream window and
// the panel's actions; and the viewer's settings screen, whose map joins client.toml with the
// panel's three keys of app.toml. Attached by register_application().
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/application.hpp"
#include "corvane/i18n/message.hpp"
#include "corvane/settings/client_settings.hpp"
#include "corvane/settings/known_hosts.hpp"
#include "corvane/settings/store.hpp"
#include "zv/control/wipe.hpp"

namespace corvane {

// favorite_toggle: the settings read again, then the host with `key` starred (`on` true),
// unstarred (false) or toggled (none); a star already as asked changes nothing. A new favourite
// takes the known-hosts entry's target and fingerprint, with no name and no PIN; a key in no
// list is fav.err.no_host. Failed writes are not reported: the list answered shows what holds.
std::expected<std::vector<settings::HostListEntry>, i18n::UiMessage> toggle_favorite(
    settings::AppState& state, std::string_view key, std::optional<bool> on);

// get_client_settings: the map of `client_toml` (a missing file reads as empty text) with the
// panel's three keys, under the client settings lock.
std::expected<settings::ClientSettingsValues, i18n::UiMessage> client_settings_map(
    settings::AppState& state, const std::filesystem::path& client_toml);

// save_client_settings: the patch split by key order into the panel's three keys (checked
// before anything is written: err.client.autohide_bool, err.client.delay_int,
// err.client.panel_bool, the first in key order) and the client's keys (to the writer, which
// runs even for none); the three overlay values stored together when one of them was given.
// The answer is the map after both writes.
std::expected<settings::ClientSettingsValues, i18n::UiMessage> save_client_settings_map(
    settings::AppState& state, const std::filesystem::path& client_toml,
    const zv::control::Json& patch);

// Attaches the inline commands and the client settings commands.
void attach_inline_commands(Application& app);

}  // namespace corvane
