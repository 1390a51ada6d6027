#pragma once
// Key-by-key edits of the configuration file: the keys a caller may change and the rule each
// new value must pass, and the edit itself, which keeps the file's comments and layout,
// validates the result as a whole configuration and writes it atomically with a backup.
// The edit holds an advisory lock beside the file from its read to its write, and checks
// under it that the file is still the one it read, so no edit of another writer is lost.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_write/config_file.hpp"
#include "zv/control/config_keys.hpp"
#include "zv/control/errors.hpp"

namespace zv::host {

// The keys the control channel shows and the rules of their values.
using control::control_config_keys;
using control::is_settable_config_key;
using control::validate_config_value;
using control::validate_rendezvous_server_list;

// The refusal of an edit.
struct ControlError {
  // The control protocol's own error codes: an edit refused here reads as the Error reply
  // the control channel sends.
  using Code = control::ControlErrorCode;
  Code code = Code::Internal;
  std::string message;
  std::map<std::string, std::string> fields;  // key → "not_allowed" | "invalid_value" | …

  // "<Code>: <message> [\"field\", …]"
  std::string text() const;
};
std::string_view control_error_code_name(ControlError::Code code);

// The edit: `set` (an object of dotted keys, taken in the order of their names) and
// `unset` (in its order). Returns the keys of the control key list whose effective value
// changed, in that list's order. The file is judged with no environment or command-line
// layer; the store form of `control_config.hpp` takes them.
std::expected<std::vector<std::string>, ControlError> run_set_config_command(
    const std::filesystem::path& path, const nlohmann::json& set,
    const std::vector<std::string>& unset, const ConfigFileOps& ops = production_config_file_ops(),
    bool locked = false);

// The advisory lock of the configuration file `path`: "<path>.lock" beside it. The edit takes
// it unless its caller holds it already (`locked`).
std::filesystem::path config_lock_path(const std::filesystem::path& path);

}  // namespace zv::host
