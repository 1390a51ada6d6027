#pragma once
// Whether a settings plan leaves the host open to connections without a PIN.
#include <optional>
#include <string>
#include <string_view>

#include "corvane/host_admin/plan.hpp"

namespace corvane::host_admin {

// The warning when applying `plan` to the configuration `config_text` leaves a host that
// takes connections without a PIN (allow_no_pin, no PIN, and neither the rendezvous server
// nor the port mapping on after the change while one was on before); none otherwise, and for
// no text or one that does not parse.
std::optional<std::string> no_pin_warning(std::optional<std::string_view> config_text,
                                          const CheckedPlan& plan);

}  // namespace corvane::host_admin
