#pragma once
// Mode dispatch of zv-host: picks exactly one mode from the command line and runs it.
#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

#include "lib/cli.hpp"
#include "lib/host_error.hpp"
#include "lib/startup_checks.hpp"

namespace zv::host {

inline constexpr std::uint16_t kDefaultServicePort = 47989;
inline constexpr std::string_view kServiceName = "ZV-Host";

// Success, an error for the report, or an exit code the mode chose itself.
struct ExitCode {
  int code;
};
using HostOutcome = std::variant<std::monostate, HostError, ExitCode>;
HostOutcome host_main(const Cli& cli);

// The program's entry after the parse: runs the mode and returns the process exit code,
// writing the error report to standard error on failure.
int run_host_entry(const Cli& cli);

}  // namespace zv::host
