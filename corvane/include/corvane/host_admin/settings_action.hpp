#pragma once
// The elevated helper's settings action: the plan against the service's current values, every
// change and warning shown for confirmation, the change written (by the service, or by zv-host
// while it is stopped) and the service restarted when the change needs it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/host_admin/no_pin_warning.hpp"
#include "corvane/host_admin/plan.hpp"
#include "corvane/host_admin/service_actions.hpp"

namespace corvane::host_admin {

// A plan value as the confirmation shows it: a string's bare text, else compact JSON.
std::string plan_value_text(const nlohmann::json& value);

std::expected<AdminOutcome, AdminError> run_settings_action(AdminPlatform& platform,
                                                            AdminDialogs& dialogs,
                                                            std::string_view plan_text,
                                                            const ServiceTimings& timings);

}  // namespace corvane::host_admin
