/*
 * Replaces a configuration file by writing the new text to a temporary sibling, swapping that in
 * while the old text takes a backup name, and then restricting access to the result. The changes
 * go through the `ConfigFileOps` the caller passes in, in the order create, write, close, swap,
 * secure, while cleanup and undo call the file system directly. A failed step cleans up after the
 * earlier ones and names itself in the returned error. Restoring runs the other way, moving a
 * backup to the missing file's name. The TOML edits at the end work purely on text in memory and
 * leave storing it to the caller.
 */
#include "config_write/config_file.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "platform/io_text.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/owner_only_path.hpp"
#include "zv/platform/random.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "zv_host::config_write";

class ProductionOps final : public ConfigFileOps {
 public:
  std::expected<platform::PrivateFile, std::error_code> create_new(
      const fs::path& path) const override {
    return platform::PrivateFile::create_new(path);
  }
  std::expected<void, std::error_code> write_all(
      platform::PrivateFile& file, std::span<const std::uint8_t> bytes) const override {
    // The sync result is part of the write result, so text that did not reach the disk stops the
    // writer before the old file is touched.
    if (auto r = file.write_all(bytes); !r) return r;
    return file.sync();
  }
  std::expected<void, ReplaceFailure> replace(const fs::path& target, const fs::path& replacement,
                                              const fs::path& backup) const override {
    // The previous file gets its backup name before the rename, so it is never moved away
    // from the target's name on a failure.
    if (auto r = platform::replace_keeping_backup(target, replacement, backup); !r) {
      // False tells `write_config_atomic` that the target still has its own name, so it only drops
      // the temporary file.
      return std::unexpected(ReplaceFailure{r.error(), false});
    }
    return {};
  }
  std::expected<void, std::error_code> move_new(const fs::path& from,
                                                const fs::path& to) const override {
    return platform::rename_no_replace(from, to);
  }
  // Link and wrong-type refusals become standard error codes, so callers deal with one error type;
  // the remaining kinds pass on the system error they carry.
  std::expected<void, std::error_code> secure(const fs::path& path) const override {
    auto r = platform::secure_owner_only_file(path);
    if (r) return {};
    using K = platform::SecurePathError::Kind;
    switch (r.error().kind) {
      case K::Link:
        return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
      case K::NotFile:
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
      case K::NotDirectory:
      case K::Os:
        break;
    }
    return std::unexpected(r.error().source);
  }
};

// A missing temporary file is fine; another failure is only logged, the write's own
// result stands.
void remove_temporary(const fs::path& tmp) {
  // `fs::remove` returns false with a clear `ec` for a missing file, so both conditions are needed
  // to tell a failure from nothing to delete.
  std::error_code ec;
  if (!fs::remove(tmp, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    ZV_WARN(kTarget, "временный файл конфига не удалён", app::log::text("tmp", tmp.string()),
            app::log::text("error", io_text(ec)));
  }
}

// Puts the previous text back after a failed securing step.
void undo_write(const fs::path& path, const fs::path& backup, bool existed) {
  // With a previous file, one rename both overwrites the new text and uses up the backup name.
  // Without one, the new file is deleted so that the path is absent again. A failure here is only
  // logged, because the caller already returns the securing error.
  std::error_code ec;
  if (existed) {
    fs::rename(backup, path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec)
    ZV_ERROR(kTarget, "откат конфига после сбоя прав доступа не удался",
             app::log::text("error", io_text(ec)));
}

}  // namespace

const ConfigFileOps& production_config_file_ops() {
  // A function-local static is initialised once even with concurrent callers, so the returned
  // reference can be kept for the life of the process.
  static const ProductionOps ops;
  return ops;
}

fs::path config_backup_path(const fs::path& config) {
  // `+=` appends to the file name without a separator: "/etc/zv/host.toml" becomes
  // "/etc/zv/host.toml.bak". `/=` would name a child of the file instead.
  fs::path out = config;
  out += ".bak";
  return out;
}

fs::path config_t1_backup_path(const fs::path& config) {
  fs::path p = config;
  p += ".t1.bak";
  return p;
}

std::expected<bool, ConfigWriteError> restore_config_from_backup(const fs::path& path,
                                                                 const ConfigFileOps& ops) {
  // `symlink_status` does not follow links, so even a dangling link at `path` counts as present
  // and is left alone.
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (!ec) return false;  // the file is there
  // An error such as denied access does not prove that the file is missing, so it is reported
  // instead of starting a restore.
  if (ec != std::errc::no_such_file_or_directory)
    return std::unexpected(ConfigWriteError::io(WriteStep::Move, ec));
  std::optional<fs::path> chosen;
  fs::file_time_type chosen_time{};
  for (const fs::path& backup : {config_backup_path(path), config_t1_backup_path(path)}) {
    std::error_code bec;
    const auto status = fs::symlink_status(backup, bec);
    // A missing backup just leaves the other candidate; any other status error ends the restore,
    // since the newer backup could no longer be told.
    if (bec == std::errc::no_such_file_or_directory || (!bec && !fs::exists(status))) continue;
    if (bec) return std::unexpected(ConfigWriteError::io(WriteStep::Move, bec));
    // The time of a link is the link's own: it is refused when secured below.
    const auto time =
        fs::is_symlink(status) ? fs::file_time_type{} : fs::last_write_time(backup, bec);
    if (bec) return std::unexpected(ConfigWriteError::io(WriteStep::Move, bec));
    // The strict comparison together with the loop order settles ties: the ".t1.bak" candidate
    // comes second and wins only with a later time.
    if (!chosen || time > chosen_time) {
      chosen = backup;
      chosen_time = time;
    }
  }
  if (!chosen) return false;
  // A file created at `path` since the check above is not overwritten; it surfaces as
  // `file_exists` and becomes a conflict.
  if (auto moved = ops.move_new(*chosen, path); !moved) {
    if (moved.error() == std::errc::file_exists)
      return std::unexpected(ConfigWriteError::conflict());
    return std::unexpected(ConfigWriteError::io(WriteStep::Move, moved.error()));
  }
  // Securing follows the move, so a failure has to rename the file back, which keeps the backup
  // available for another attempt.
  if (auto secured = ops.secure(path); !secured) {
    std::error_code back;
    fs::rename(path, *chosen, back);
    if (back)
      ZV_ERROR(kTarget,
               "восстановленный конфиг не возвращён в .bak после сбоя прав только для владельца",
               app::log::text("error", io_text(back)));
    return std::unexpected(ConfigWriteError::io(WriteStep::Secure, secured.error()));
  }
  return true;
}

std::expected<void, ConfigWriteError> write_config_atomic(const fs::path& path,
                                                          std::string_view text, bool existed,
                                                          const ConfigFileOps& ops,
                                                          const fs::path& backup) {
  std::array<std::uint8_t, 8> random{};
  if (auto r = platform::system_random(random); !r) {
    return std::unexpected(ConfigWriteError::io(WriteStep::CreateTmp, r.error()));
  }
  std::uint64_t suffix = 0;
  // Folds the bytes most significant first: 00 00 00 00 00 00 01 02 gives 0x102, printed below as
  // "0000000000000102".
  for (std::uint8_t b : random) suffix = (suffix << 8) | b;
  // The temporary file shares the target's folder so that the later move is a rename within one
  // folder, not a copy between file systems.
  const fs::path tmp =
      path.parent_path() / fmt::format("{}.tmp-{:016x}", path.filename().string(), suffix);

  auto file = ops.create_new(tmp);
  if (!file) return std::unexpected(ConfigWriteError::io(WriteStep::CreateTmp, file.error()));
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()};
  auto written = ops.write_all(*file, bytes);
  // Closing can report a write error that was held back, so its result counts as part of the write
  // and is checked before any rename.
  if (written) written = file->close();
  if (!written) {
    (void)file->close();
    remove_temporary(tmp);
    return std::unexpected(ConfigWriteError::io(WriteStep::Write, written.error()));
  }

  if (existed) {
    std::error_code ec;
    // The caller built the text from an existing file. If that file is gone by now, writing would
    // bring back something another party removed, so this is a conflict.
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) {
      remove_temporary(tmp);
      return std::unexpected(ConfigWriteError::conflict());
    }
    if (auto r = ops.replace(path, tmp, backup); !r) {
      // In this case nothing has the target's name any more, so the backup goes back first. If
      // that rename fails too, it is logged and the replacement error is still the one returned.
      if (r.error().target_moved_to_backup) {
        std::error_code back;
        fs::rename(backup, path, back);
        if (back) {
          ZV_ERROR(kTarget, "конфиг не возвращён из .bak после сбоя ReplaceFileW",
                   app::log::text("error", io_text(back)));
        }
      }
      remove_temporary(tmp);
      return std::unexpected(ConfigWriteError::io(WriteStep::Replace, r.error().error));
    }
  } else if (auto r = ops.move_new(tmp, path); !r) {
    remove_temporary(tmp);
    if (r.error() == std::errc::file_exists) return std::unexpected(ConfigWriteError::conflict());
    return std::unexpected(ConfigWriteError::io(WriteStep::Move, r.error()));
  }

  // From here the new text is already in place, so a failure needs `undo_write` rather than
  // removal of the temporary file.
  if (auto r = ops.secure(path); !r) {
    undo_write(path, backup, existed);
    return std::unexpected(ConfigWriteError::io(WriteStep::Secure, r.error()));
  }
  if (existed) {
    // The backup holds the previous text, which may include a PIN or its hash, so it gets the same
    // restriction. If that fails, the whole write is undone.
    if (auto r = ops.secure(backup); !r) {
      undo_write(path, backup, true);
      return std::unexpected(ConfigWriteError::io(WriteStep::Secure, r.error()));
    }
  }
  return {};
}

std::expected<void, ConfigEditError> ensure_config_section(toml::Document& doc,
                                                           std::string_view section,
                                                           std::string_view key,
                                                           std::string_view value_text) {
  // The error names what the user has to look at: the section when it is not a table, otherwise
  // the key whose value was refused.
  auto r = toml::set_table_key(doc, section, key, value_text);
  if (r) return {};
  if (r.error() == toml::EditError::NotTable) {
    return std::unexpected(
        ConfigEditError{ConfigEditError::Kind::SectionNotTable, std::string(section)});
  }
  return std::unexpected(
      ConfigEditError{ConfigEditError::Kind::ValueNotRepresentable, std::string(key)});
}

std::expected<std::string, ConfigEditError> set_auth_pin_hash(std::string_view text,
                                                              std::string_view record) {
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(ConfigEditError{ConfigEditError::Kind::NotToml, {}});
  // The record is turned into a quoted TOML string first, because `ensure_config_section` takes a
  // value exactly as it is written in the file.
  if (auto r = ensure_config_section(*doc, "auth", "pin_hash", toml::basic_string_literal(record));
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = toml::remove_table_key(*doc, "auth", "pin"); !r) {
    return std::unexpected(ConfigEditError{ConfigEditError::Kind::ValueNotRepresentable, "pin"});
  }
  return std::move(doc->text);
}

}  // namespace zv::host
