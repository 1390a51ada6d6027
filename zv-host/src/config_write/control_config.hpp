#pragma once
// The configuration file as the control channel sees it: read whole with its revision,
// reported key by key with its effective values, and patched key by key while its comments
// and layout stay. Every operation reads the file again and does blocking file work; the
// caller runs it off the asynchronous workers.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_write/config_file.hpp"
#include "config_write/set_config.hpp"
#include "zv/app/config.hpp"
#include "zv/control/request.hpp"
#include "zv/identity/pin_record.hpp"

namespace zv::host {

// What the configuration work needs of the process: the file, the layers over it as the
// start builds them, the writer's file operations, and whether the running process follows
// the file (a changed `video.fps` then applies without a restart).
struct ConfigStore {
  std::filesystem::path path;
  app::PartialConfig cli;
  app::EnvSnapshot env;
  bool use_builtin_rendezvous = false;
  const ConfigFileOps* ops = &production_config_file_ops();
  bool live_reload = false;

  app::LoadArgs load_args() const;
};

// One state of the file: its revision, and its text (none: no file).
struct ConfigSnapshot {
  std::string revision;
  std::optional<std::string> text;
};
std::expected<ConfigSnapshot, ControlError> read_config_for_control(const ConfigStore& store);

// The reply content of GetConfig.
struct ConfigReport {
  std::string revision;
  nlohmann::json values;  // the 26 keys with their effective values
  std::vector<std::string> overridden;
  std::vector<std::string> live_keys;
  bool pin_set = false;
};
std::expected<ConfigReport, ControlError> get_config(const ConfigStore& store);

// The keys of the control key list that the environment or the command-line layer sets,
// sorted.
std::vector<std::string> overridden_config_keys(const ConfigStore& store);
// True when [auth] pin_hash or [auth] pin holds more than whitespace.
bool config_pin_is_set(const app::ResolvedConfig& config);

// The TOML text of an edit's JSON value for `key`: a boolean, a whole number from 0 to
// 2^63 - 1, or a basic string. Anything else (null, a negative or fractional number, 5.0,
// an array, an object) has no TOML form: ValueNotRepresentable naming the key.
std::expected<std::string, ConfigEditError> json_to_toml_value(std::string_view key,
                                                               const nlohmann::json& value);

// The checks of a patch that need no file: at most 32 keys, every value acceptable, every
// unset key settable. Every refused key is listed.
std::expected<void, ControlError> validate_config_patch(const nlohmann::json& set,
                                                        const std::vector<std::string>& unset);
// The keys of `set` then `unset`, sorted by bytes, without duplicates.
std::vector<std::string> config_patch_keys(const nlohmann::json& set,
                                           const std::vector<std::string>& unset);

struct ConfigPatch {
  std::string base_revision;
  nlohmann::json set = nlohmann::json::object();
  std::vector<std::string> unset;
  // The caller's level is below the administrators': its write keeps a backup of its own.
  bool below_t2 = false;
};
struct ConfigPatchResult {
  std::string revision_before;
  std::string revision;
  std::vector<std::string> changed;     // in the control key list's order
  std::vector<std::string> overridden;  // patch keys an override layer sets, sorted
  bool pin_set = false;
};
// Applies `patch` to the file, which must still be at `base_revision`. The file's
// "<path>.lock" is held from the read to the write unless the caller holds it (`locked`).
std::expected<ConfigPatchResult, ControlError> apply_config_patch(const ConfigStore& store,
                                                                  const ConfigPatch& patch,
                                                                  bool locked = false);

// Writes `text` with the backup ".t1.bak" (below t2) or ".bak"; a folder that is a link is
// refused.
std::expected<void, ControlError> write_config_for_control(const ConfigStore& store,
                                                           std::string_view text, bool existed,
                                                           bool below_t2);

// SetPin's hashing: a new record for `pin` (16 random salt bytes, Argon2id to 32 bytes). The
// PIN is wiped whatever the result.
std::expected<identity::PinRecord, identity::AuthError> hash_pin_for_control(
    control::SecretText pin, const identity::PinParams& params);

// SetPin's write: `record` (its stored text) as [auth] pin_hash, a plain [auth] pin removed,
// the result built as the start builds it and written with the ".bak" backup. The record
// text is wiped on every path. `existed` tells whether there was a file before, for
// `undo_pin_record_write`.
struct PinRecordWrite {
  std::string revision;
  app::ResolvedConfig config;
  bool existed = false;
};
std::expected<PinRecordWrite, ControlError> write_pin_record(const ConfigStore& store,
                                                             identity::SecretText record,
                                                             bool locked = false);
// Takes back a write of `write_pin_record` while the caller still holds the file's lock: the
// backup becomes the file again, or the file it created goes.
std::expected<void, ControlError> undo_pin_record_write(const ConfigStore& store, bool existed);

// `--set-config`'s apply: the pre-check, then the patch over the file as it is now.
std::expected<std::vector<std::string>, ControlError> run_set_config_command(
    const ConfigStore& store, const nlohmann::json& set, const std::vector<std::string>& unset,
    bool locked = false);

}  // namespace zv::host
