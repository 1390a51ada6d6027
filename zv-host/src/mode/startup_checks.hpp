#pragma once
// Decisions taken the same way by several modes before their real work: where the
// configuration file is and how to name that choice, whether a file about to be written
// lies in the service's data directory, and which PIN the host enforces.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mode/cli.hpp"
#include "mode/host_error.hpp"
#include "zv/app/config.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/session/pin.hpp"

namespace zv::host {

// Where a mode's configuration file is.
struct ConfigLocation {
  enum class State {
    Explicit,  // --config names something that exists
    Default,   // no --config, and the default file is a regular file
    Absent,    // no file to load; the path (when known) is where --set-pin writes
  };
  State state = State::Absent;
  std::optional<std::filesystem::path> path;
};

// With --config: its path (a path that does not exist is `Absent` for --set-pin and
// --set-config, an error otherwise). Without: "config.toml" in the per-user data folder.
std::expected<ConfigLocation, HostError> resolve_config_path(const Cli& cli);

// How the log and the console name the choice ("… (--config)", "… (по умолчанию)", …).
std::string describe_config_source(const ConfigLocation& location);

// The service data directory that commands writing the service's files use: ZV_DATA_DIR
// when set and not empty, else the machine-wide data folder.
std::filesystem::path chosen_service_data_dir();

// When `target` names a file directly inside `data_dir` (the folders compared by identity,
// following links, or by their normalized texts when neither exists), that file's path
// inside `data_dir`; none otherwise. A relative target is taken from `current_dir`.
std::optional<std::filesystem::path> check_config_target(const std::filesystem::path& target,
                                                         const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& current_dir);

// The PIN the host enforces: from [auth] pin_hash (a record that does not parse is a `Pin`
// error, never a fall-back), else from the deprecated plain [auth] pin (hashed afresh,
// with a warning logged), else none.
std::expected<std::optional<session::SharedAuthState>, HostError> check_pin_policy(
    const app::ResolvedConfig& config);

// Whether the PIN in force is a plain one given to this run in its environment (ZV_AUTH_PIN):
// it is stored nowhere, so no file holds it in the clear.
bool pin_given_in_environment(const app::ResolvedConfig& config);

// One warning, once logging runs, when ZV_RUN_DIR is set but not taken: it names the folder
// and why, and that the run folder is /run/zv instead.
void warn_refused_run_dir();

// The device key: from --identity (as given), else [auth] identity_path, else the host's
// default key file; created when it does not exist yet.
std::expected<identity::SharedIdentity, HostError> load_device_identity(
    const Cli& cli, const app::ResolvedConfig& config);

}  // namespace zv::host
