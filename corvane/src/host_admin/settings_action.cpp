#include "corvane/host_admin/settings_action.hpp"

#include "corvane/host_admin/t2_calls.hpp"
#include "dialog_text.hpp"

namespace corvane::host_admin {

std::string plan_value_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::expected<AdminOutcome, AdminError> run_settings_action(AdminPlatform& platform,
                                                            AdminDialogs& dialogs,
                                                            std::string_view plan_text,
                                                            const ServiceTimings& timings) {
  auto start = platform.service_state();
  if (!start) return std::unexpected(AdminError::scm(start.error()));
  const auto run_state_of = [](const std::optional<ServiceInfo>& s) {
    return s ? std::optional(s->run_state) : std::nullopt;
  };
  const auto starting = run_state_of(*start);

  auto plan = parse_plan(plan_text);
  if (!plan) return std::unexpected(AdminError::plan(plan.error()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan->set) keys.push_back(key);
  keys.insert(keys.end(), plan->unset.begin(), plan->unset.end());

  auto current = platform.read_service_config(keys);
  if (!current) return std::unexpected(AdminError::scm(current.error()));
  const auto old_text = [&](const std::string& key) {
    const auto it = current->find(key);
    return it != current->end() && it->second ? *it->second : std::string("\u2014");
  };
  std::vector<SettingChange> changes;
  for (const auto& [key, value] : plan->set)
    changes.push_back({key, old_text(key), plan_value_text(value)});
  for (const auto& key : plan->unset)
    changes.push_back({key, old_text(key), dialog_text("admin.change.reset")});

  bool restart = false;
  if (starting == ServiceRunState::Running)
    for (const auto& key : keys) restart = restart || key != "video.fps";
  if (restart) {
    auto objection = platform.check_service_binary(false);
    if (!objection) return std::unexpected(AdminError::scm(objection.error()));
    if (*objection) return std::unexpected(AdminError::unsafe_binary(**objection));
  }

  auto text = platform.read_service_config_text();
  const std::optional<std::string> config_text = text ? *text : std::nullopt;
  std::string warnings;
  if (no_pin_warning(config_text, *plan)) warnings = dialog_text("admin.warning.no_pin");
  if (restart) {
    if (!warnings.empty()) warnings += "\n\n";
    warnings += dialog_text("admin.warning.restart");
  }
  if (!dialogs.confirm_settings(dialog_text("admin.dialog.settings.title"), changes, warnings))
    return AdminOutcome::Cancelled;

  auto now = platform.service_state();
  if (!now) return std::unexpected(AdminError::scm(now.error()));
  if (run_state_of(*now) != starting) return std::unexpected(AdminError::conflict());
  auto applied = platform.apply_config(plan->set, plan->unset);
  if (!applied && applied.error() == kConflictText) return std::unexpected(AdminError::conflict());
  if (!applied) return std::unexpected(AdminError::scm(applied.error()));

  if (!restart || applied->empty()) return AdminOutcome::Done;
  const std::vector<AdminStep> steps{{.kind = AdminStep::Kind::StopService},
                                     {.kind = AdminStep::Kind::WaitStopped},
                                     {.kind = AdminStep::Kind::StartService},
                                     {.kind = AdminStep::Kind::WaitRunning}};
  auto restarted = run_service_steps(platform, steps, nullptr, timings);
  if (!restarted) return std::unexpected(AdminError::restart_after_apply(restarted.error()));
  return AdminOutcome::Restarted;
}

}  // namespace corvane::host_admin
