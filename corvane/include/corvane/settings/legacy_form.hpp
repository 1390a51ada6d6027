#pragma once
// The older single-host file `client-gui.toml`, which held the connect form's last target before
// the application kept `app.toml`. It is read once at start when app.toml cannot be read.
#include <optional>
#include <string_view>

#include "corvane/settings/app_settings.hpp"

namespace corvane::settings {

// The top-level keys mode, address, server, id, fingerprint (strings, trimmed; mode "id" gives
// ID mode) and local_cursor (a boolean) as a recent host. None when the text is not TOML, a key
// has another type, or neither an address nor an ID remains; other keys are ignored.
std::optional<RecentHost> read_legacy_connect_form(std::string_view text);

}  // namespace corvane::settings
