#pragma once
// Writing the host's configuration file: a protected temporary file beside the target, a
// replacement that keeps the previous text as a backup, the owner-only mode on the result,
// and an undo of each step when a later one fails. Also the in-place edits of the text that
// keep its comments and layout.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "config_write/errors.hpp"
#include "zv/platform/private_file.hpp"
#include "zv/toml/toml.hpp"

namespace zv::host {

// The file operations of the writer, in the order it uses them. Tests pass their own to
// make a chosen step fail.
class ConfigFileOps {
 public:
  struct ReplaceFailure {
    std::error_code error;
    // The previous file had already been moved to the backup name when the replacement
    // failed, so the writer has to put it back.
    bool target_moved_to_backup = false;
  };

  virtual ~ConfigFileOps() = default;
  // A new owner-only file that must not exist yet, for writing; never through a link.
  virtual std::expected<platform::PrivateFile, std::error_code> create_new(
      const std::filesystem::path& path) const = 0;
  // Every byte, then flushed to the disk.
  virtual std::expected<void, std::error_code> write_all(
      platform::PrivateFile& file, std::span<const std::uint8_t> bytes) const = 0;
  // `replacement` takes the place of `target`; the previous `target` becomes `backup`.
  virtual std::expected<void, ReplaceFailure> replace(
      const std::filesystem::path& target, const std::filesystem::path& replacement,
      const std::filesystem::path& backup) const = 0;
  // Moves without ever replacing: EEXIST when `to` exists.
  virtual std::expected<void, std::error_code> move_new(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) const = 0;
  // Owner this process's user, mode 0600, on an existing file that is neither a folder nor
  // a link.
  virtual std::expected<void, std::error_code> secure(const std::filesystem::path& path) const = 0;
};

// The operations on the real file system; stateless.
const ConfigFileOps& production_config_file_ops();

// The backup of a configuration file: the same folder, the file name with ".bak".
std::filesystem::path config_backup_path(const std::filesystem::path& config);
// "<path>.t1.bak": the backup of changes made below the administrators' level.
std::filesystem::path config_t1_backup_path(const std::filesystem::path& config);

// Replaces the file at `path` with `text` so that a reader sees the old or the new text.
// `existed` tells whether the caller read an existing file to make the text: then the
// previous text is kept as `backup`, else the file is created and must not appear
// meanwhile. A file that vanished, or appeared, meanwhile is `Conflict`. On failure the
// file keeps its old text (or stays absent).
std::expected<void, ConfigWriteError> write_config_atomic(const std::filesystem::path& path,
                                                          std::string_view text, bool existed,
                                                          const ConfigFileOps& ops,
                                                          const std::filesystem::path& backup);

// Puts a missing configuration file back from its newer backup (".bak" or ".t1.bak", the one
// written later; ".bak" when both have the same time), moved into place and made owner-only.
// True when it restored the file; false when the file is there (nothing is done) or there is
// no backup. A backup that cannot be moved or secured leaves the file missing and every
// backup under its own name.
std::expected<bool, ConfigWriteError> restore_config_from_backup(const std::filesystem::path& path,
                                                                 const ConfigFileOps& ops);

// Sets `key` of the top-level table `section` to the TOML value written as `value_text`,
// creating the section at the end when missing and keeping everything else of the text.
// A section that is not a table is `SectionNotTable`.
std::expected<void, ConfigEditError> ensure_config_section(toml::Document& doc,
                                                           std::string_view section,
                                                           std::string_view key,
                                                           std::string_view value_text);

// The configuration text with [auth] pin_hash set to `record` and the plain [auth] pin
// removed; comments and layout stay. A text that is not TOML is `NotToml`.
std::expected<std::string, ConfigEditError> set_auth_pin_hash(std::string_view text,
                                                              std::string_view record);

}  // namespace zv::host
