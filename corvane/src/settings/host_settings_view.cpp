#include "corvane/settings/host_settings_view.hpp"

#include <utility>

namespace corvane::settings {

HostSettingsView host_settings_fixed_keys(zv::control::HostMode mode) {
  HostSettingsView view;
  view.mode = mode;
  view.live_keys = {"video.fps"};
  view.read_only = {"log.dir"};
  return view;
}

HostSettingsView host_settings_with_message(std::optional<HostSettingsView> view,
                                            i18n::UiMessage message) {
  HostSettingsView out =
      view ? std::move(*view) : host_settings_fixed_keys(zv::control::HostMode::Service);
  out.message = std::move(message);
  return out;
}

}  // namespace corvane::settings
