#pragma once
// The service data directory guard: the folder is a real folder (never a link), owned by
// the service's user and owner-only, and the configuration file and its backup are
// owner-only files; a link directly inside the folder stops the guard.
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
// quarantine names), and makes "config.toml" and "config.toml.bak" owner-only when they
// exist. Neither logs nor prints.
//
// The "logs" and "runs" subtrees (their creation, scan and quarantine of links) are the
// service start's part of the guard and are not handled here yet.
std::expected<DirGuardReport, DirGuardError> secure_service_data_dir(
    const std::filesystem::path& dir);

}  // namespace zv::host
