#pragma once
// Mode dispatch of zv-host: picks exactly one mode from the command line and runs it.
#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

#include "mode/cli.hpp"
#include "mode/host_error.hpp"
#include "mode/startup_checks.hpp"

namespace zv::host {

inline constexpr std::uint16_t kDefaultServicePort = 47989;
inline constexpr std::string_view kServiceName = "ZV-Host";

HostOutcome host_main(const Cli& cli);

// The program's entry after the parse: runs the mode and returns the process exit code,
// writing the error report to standard error on failure.
int run_host_entry(const Cli& cli);

}  // namespace zv::host
