#pragma once
// zv-host --set-pin: computes the PIN record of a new PIN, stores it as [auth] pin_hash in
// the configuration file and tells on standard output where it went.
#include <expected>

#include "mode/cli.hpp"
#include "mode/host_error.hpp"
#include "mode/startup_checks.hpp"

namespace zv::host {

std::expected<void, HostError> run_set_pin(const Cli& cli, const ConfigLocation& location);

}  // namespace zv::host
