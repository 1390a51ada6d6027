#include "dir_guard/dir_guard.hpp"

#include <fmt/format.h>

#include "lib/io_text.hpp"
#include "zv/platform/owner_only_path.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;

std::string_view kind_name(DirGuardError::Kind k) {
  switch (k) {
    case DirGuardError::Kind::ReparsePoint:
      return "ReparsePoint";
    case DirGuardError::Kind::NotFile:
      return "NotFile";
    case DirGuardError::Kind::NotDirectory:
      return "NotDirectory";
    case DirGuardError::Kind::Os:
      return "Os";
  }
  return "?";
}

DirGuardError os(const fs::path& path, std::string_view call, std::error_code source) {
  return DirGuardError{DirGuardError::Kind::Os, path, call, source};
}

DirGuardError from_platform(const fs::path& path, const platform::SecurePathError& e) {
  using K = platform::SecurePathError::Kind;
  switch (e.kind) {
    case K::Link:
      return DirGuardError{DirGuardError::Kind::ReparsePoint, path, {}, {}};
    case K::NotFile:
      return DirGuardError{DirGuardError::Kind::NotFile, path, {}, {}};
    case K::NotDirectory:
      return DirGuardError{DirGuardError::Kind::NotDirectory, path, {}, {}};
    case K::Os:
      break;
  }
  return os(path, e.call, e.source);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Entries the guard leaves to the subtree step: "logs", "runs" and their earlier
// quarantine names (which are still links).
bool is_subtree_name(const std::string& lower) {
  for (std::string_view name : {"logs", "runs"}) {
    if (lower == name) return true;
    if (lower.starts_with(std::string(name) + ".quarantine-")) return true;
  }
  return false;
}

}  // namespace

std::string DirGuardError::message() const {
  switch (kind) {
    case Kind::ReparsePoint:
      return path.string() +
             ": reparse point (junction/symlink) — служба через него не пишет; удалите его от "
             "администратора и "
             "запустите службу снова";
    case Kind::NotFile:
      return path.string() + ": не файл";
    case Kind::NotDirectory:
      return path.string() + ": не каталог";
    case Kind::Os:
      break;
  }
  return fmt::format("{}: {}: {}", path.string(), call, io_text(source));
}

proto::diag::Value DirGuardError::diag() const {
  namespace d = proto::diag;
  std::vector<std::pair<std::string, d::Value>> fields{{"path", d::text(path.string())}};
  if (kind == Kind::Os) {
    fields.emplace_back("call", d::text(call));
    fields.emplace_back("source", io_diag(source));
  }
  return d::Value::record(std::string(kind_name(kind)), std::move(fields));
}

std::expected<DirGuardReport, DirGuardError> secure_service_data_dir(const fs::path& given) {
  // "…/zv/" names the folder "…/zv": its parent is the folder above, and a link there is
  // refused, not followed.
  const fs::path dir = platform::entry_path(given);
  DirGuardReport report;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && !exists_no_follow(parent)) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os(parent, "create_dir_all(parent)", ec));
  }

  auto secured = platform::secure_owner_only_dir(dir);
  if (!secured) return std::unexpected(from_platform(dir, secured.error()));
  report.created = secured->created;
  if (secured->foreign_owner) report.owner_reset.push_back(dir);

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os(dir, "read_dir", ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (is_subtree_name(ascii_lower(entry.path().filename().string()))) continue;
    std::error_code link_ec;
    const bool link = entry.is_symlink(link_ec);
    if (link_ec) return std::unexpected(os(dir, "read_dir(entry)", link_ec));
    // A link here could send the service's writes elsewhere; an administrator removes it.
    if (link)
      return std::unexpected(
          DirGuardError{DirGuardError::Kind::ReparsePoint, entry.path(), {}, {}});
  }
  if (ec) return std::unexpected(os(dir, "read_dir(entry)", ec));

  for (std::string_view name : {"config.toml", "config.toml.bak"}) {
    const fs::path file = dir / name;
    if (!exists_no_follow(file)) continue;
    if (auto r = platform::secure_owner_only_file(file); !r)
      return std::unexpected(from_platform(file, r.error()));
  }
  return report;
}

}  // namespace zv::host
