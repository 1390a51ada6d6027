#pragma once
// The elevated helper's settings action: the plan against the service's current values, every
// change and warning shown for confirmation, the change written (by the service, or by zv-host
// while it is stopped) and the service restarted when the change needs it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/host_admin/plan.hpp"
#include "corvane/host_admin/service_actions.hpp"

namespace corvane::host_admin {

// The warning when applying `plan` to the configuration `config_text` leaves a host that
// takes connections without a PIN (allow_no_pin, no PIN, and neither the rendezvous server
// nor the port mapping on after the change while one was on before); none otherwise, and for
// no text or one that does not parse.
std::optional<std::string> no_pin_warning(std::optional<std::string_view> config_text,
                                          const CheckedPlan& plan);

// A plan value as the confirmation shows it: a string's bare text, else compact JSON.
std::string plan_value_text(const nlohmann::json& value);

std::expected<AdminOutcome, AdminError> run_settings_action(AdminPlatform& platform,
                                                            AdminDialogs& dialogs,
                                                            std::string_view plan_text,
                                                            const ServiceTimings& timings);

}  // namespace corvane::host_admin
