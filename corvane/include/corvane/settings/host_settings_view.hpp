#pragma once
// The host settings of one host mode as the pages draw and edit them (the answer of
// `host_settings` and `host_settings_apply`). The host-settings code fills it; its JSON form is
// written by serialize_host_settings_view (corvane/core/views.hpp), members in the order below.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/i18n/message.hpp"
#include "zv/control/reply.hpp"

namespace corvane::settings {

struct HostSettingsView {
  zv::control::HostMode mode = zv::control::HostMode::Service;  // "service" or "app"
  bool loaded = false;                                          // the settings could be read
  // Dotted setting key ("rendezvous.server") → its current value, by key.
  std::map<std::string, nlohmann::json> values;
  std::vector<std::string> live_keys;   // applied without a restart
  std::vector<std::string> overridden;  // set by the host's environment
  std::vector<std::string> read_only;   // never offered for editing
  std::vector<std::string> restart_required;
  bool pin_set = false;
  std::optional<i18n::UiMessage> message;  // a note for the whole view
  // Setting key → the message that refused its value; "" for one that concerns no single key.
  std::map<std::string, i18n::UiMessage> errors;
};

// The blank view of `mode`: not loaded, no values, "video.fps" the only live key and "log.dir"
// the only read-only one, everything else empty.
HostSettingsView host_settings_fixed_keys(zv::control::HostMode mode);

// `view` (the blank service-mode view without one) with `message` as its message, every other
// member kept; a message it carried is dropped. The host-settings apply command answers so.
HostSettingsView host_settings_with_message(std::optional<HostSettingsView> view,
                                            i18n::UiMessage message);

}  // namespace corvane::settings
