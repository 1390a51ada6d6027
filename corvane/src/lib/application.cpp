#include "corvane/core/application.hpp"

#include <exception>

#include "corvane/i18n/language.hpp"
#include "zv/app/log.hpp"

namespace corvane {

void ExitPath::add(std::string name, std::function<void()> step) {
  steps_.push_back(Step{std::move(name), std::move(step)});
}

void ExitPath::run() {
  if (ran_) return;
  ran_ = true;
  ZV_INFO("corvane_lib", "выход: завершение приложения",
          zv::app::log::field("шагов", steps_.size()));
  for (auto& step : steps_) {
    try {
      step.run();
      ZV_INFO("corvane_lib", "выход: шаг выполнен", zv::app::log::text("шаг", step.name));
    } catch (const std::exception& e) {
      ZV_WARN("corvane_lib", "выход: шаг не выполнен", zv::app::log::text("шаг", step.name),
              zv::app::log::text("error", e.what()));
    }
  }
}

std::vector<std::string> ExitPath::names() const {
  std::vector<std::string> out;
  for (const auto& s : steps_) out.push_back(s.name);
  return out;
}

bool keep_open_on_close(std::string_view label, const CloseProbes& probes) {
  if (label != "main") return false;
  if (probes.viewer_running && probes.viewer_running()) return true;
  if (probes.host_mode_app && probes.host_mode_app()) return true;
  if (probes.host_role) {
    const auto role = probes.host_role();
    if (role && (*role == HostRole::app || *role == HostRole::unattended)) return true;
  }
  return false;
}

void register_application(Application& app) {
  // The shared states of start-up join here in their order (AppState, Session, InFlight,
  // PendingRestart, TrayHub), then the command bodies, as the parts that own them land.

  // Until the settings store substitutes its own: a fresh installation's state, in the language
  // detected now.
  if (!app.ui_state || !app.current_bundle) {
    const i18n::Lang detected = i18n::detect_ui_language();
    app.ui_state = [detected] { return fresh_ui_state(detected); };
    app.current_bundle = [detected](bool panel_only) {
      return i18n::build_i18n_bundle("auto", detected, panel_only);
    };
  }
}

}  // namespace corvane
