#pragma once
// The service data directory guard: the folder and every folder of its "logs" and "runs"
// subtrees is a real folder (never a link), owned by the service's user and owner-only, and
// the configuration file and its backup are owner-only files. A link directly inside the
// folder stops the guard; a link inside the subtrees is moved aside under a quarantine name,
// never followed and never deleted.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zv/proto/diag.hpp"

namespace zv::host {

struct DirGuardError {
  enum class Kind : std::uint8_t { ReparsePoint, NotFile, NotDirectory, Os };
  Kind kind = Kind::Os;
  std::filesystem::path path;
  std::string_view call;   // Os: the step that failed
  std::error_code source;  // Os

  // The path, then what is wrong with it.
  std::string message() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
};

// What the guard changed.
struct DirGuardReport {
  std::vector<std::filesystem::path> owner_reset;  // folders that had a foreign owner
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> quarantined;  // (from, to)
  bool created = false;  // the data directory did not exist and was created now
};

// Creates the data directory with its missing parents, refuses it when it is a link, makes
// it owner-only, refuses a link directly inside it (other than "logs", "runs" and their
// quarantine names), makes "config.toml" and "config.toml.bak" owner-only when they exist,
// and secures the "logs" and "runs" subtrees. Neither logs nor prints. The first failure
// ends it; what was changed until then stays changed.
std::expected<DirGuardReport, DirGuardError> secure_service_data_dir(
    const std::filesystem::path& dir);

// Writes what the guard changed to the log: a warning per folder whose owner was reset and
// per entry moved aside, then one record for the data directory. For the service start,
// once its logging runs.
void guard_service_data_dir(const DirGuardReport& report, const std::filesystem::path& dir);

// The steps of the guard, each adding what it changed to `report`.
//
// "logs" (created when missing) and "runs" (only when present) of `dir`: a link or a folder
// that cannot be secured is moved aside, and "logs" is then made afresh; then each is scanned.
std::expected<void, DirGuardError> secure_logs_and_runs_dirs(const std::filesystem::path& dir,
                                                             DirGuardReport& report);
// The entries of `folder`, at `depth` below the data directory ("logs" is 1): names holding
// ".quarantine-" are left alone, links are moved aside, files are not touched, and folders are
// secured and, down to depth 8, scanned in turn.
std::expected<void, DirGuardError> scan_data_dir_entries(const std::filesystem::path& folder,
                                                         int depth, DirGuardReport& report);
// Moves the entry itself (a link moves, its target is untouched) to its quarantine name in the
// same folder: "<name>.quarantine-<seconds since 1970>", then "-1", "-2", … while the name
// is taken.
std::expected<void, DirGuardError> quarantine_path(
    const std::filesystem::path& path, DirGuardReport& report,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whole seconds since 1970-01-01 00:00 UTC; 0 for a clock set before then.
std::uint64_t quarantine_seconds(std::chrono::system_clock::time_point now);

}  // namespace zv::host
