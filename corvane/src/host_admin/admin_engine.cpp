#include "corvane/host_admin/admin_engine.hpp"

#include "corvane/host_admin/settings_action.hpp"

namespace corvane::host_admin {

std::expected<AdminOutcome, AdminError> run_admin_action(AdminPlatform& platform,
                                                         AdminDialogs& dialogs, AdminAction action,
                                                         std::optional<std::string_view> plan_text,
                                                         const ServiceTimings& timings) {
  switch (action) {
    case AdminAction::ApplySettings:
      // Without a plan nothing is looked at: the plan counts as empty.
      if (!plan_text) return std::unexpected(AdminError::plan(PlanError{}));
      return run_settings_action(platform, dialogs, *plan_text, timings);
    case AdminAction::InstallOpenH264:
    case AdminAction::RemoveOpenH264:
      return std::unexpected(AdminError::codec("handled by run_codec_action"));
    case AdminAction::Pin:
    case AdminAction::Restart:
    case AdminAction::UnattendedOn:
    case AdminAction::UnattendedOff:
    case AdminAction::Install:
      break;
  }
  return run_service_action(platform, dialogs, action, timings);
}

}  // namespace corvane::host_admin
