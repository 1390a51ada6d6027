/*
 * Brings the service's data directory into an owner-only, link-free layout and reports what it had
 * to change. secure_service_data_dir drives the steps in a fixed order: the directory itself, a
 * link check of its direct entries, the configuration files, then the "logs" and "runs" subtrees,
 * which scan_data_dir_entries walks recursively. The steps share one DirGuardReport, filled as
 * they go, and guard_service_data_dir turns it into log records afterwards. Links are refused at
 * the top level but renamed by quarantine_path inside the subtrees.
 */
#include "dir_guard/dir_guard.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/io_text.hpp"
#include "zv/app/log.hpp"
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

// The error keeps `call` as a view, so the text must outlive the error; the steps of this guard
// pass string literals.
DirGuardError os(const fs::path& path, std::string_view call, std::error_code source) {
  return DirGuardError{DirGuardError::Kind::Os, path, call, source};
}

// Only the Os kind carries the platform's call and error code over; the other kinds are fully told
// by the path and leave both empty.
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

// Looks at the entry itself, so a link with a missing target still counts as existing. A status
// that cannot be read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// names stay as they are.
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
    // The dot and the dash belong to the prefix: "runs.quarantine-5" is left to the subtree step,
    // while "runs.old" gets the link check.
    if (lower.starts_with(std::string(name) + ".quarantine-")) return true;
  }
  return false;
}

constexpr std::string_view kGuardLog = "zv_host::dir_guard";
constexpr int kDeepestListed = 8;  // "logs" and "runs" are 1

// A folder of the subtrees made (or opened) without following a link, then given this
// process's user as owner and mode 0700; a foreign owner found on the way is reported.
std::expected<void, DirGuardError> secure_folder(const fs::path& folder, DirGuardReport& report) {
  auto secured = platform::secure_owner_only_dir(folder);
  if (!secured) return std::unexpected(from_platform(folder, secured.error()));
  if (secured->foreign_owner) report.owner_reset.push_back(folder);
  return {};
}

// A subtree folder that turned into a link, or that the service may not change, is moved
// aside rather than stopping the start.
bool moved_aside_instead(const DirGuardError& e) {
  if (e.kind == DirGuardError::Kind::ReparsePoint) return true;
  // Comparing with std::errc works across error categories. Other system errors, and an entry of
  // the wrong type, still end the guard.
  return e.kind == DirGuardError::Kind::Os && (e.source == std::errc::permission_denied ||
                                               e.source == std::errc::operation_not_permitted);
}

}  // namespace

std::uint64_t quarantine_seconds(std::chrono::system_clock::time_point now) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::expected<void, DirGuardError> quarantine_path(const fs::path& given, DirGuardReport& report,
                                                   std::chrono::system_clock::time_point now) {
  // With a trailing slash filename() would be empty, and the quarantine name would lose the
  // entry's own name.
  const fs::path path = platform::entry_path(given);
  const std::string base =
      path.filename().string() + ".quarantine-" + std::to_string(quarantine_seconds(now));
  const fs::path folder = path.parent_path();
  // The counter separates moves of the same name within one second: at second 100 a first "a"
  // becomes "a.quarantine-100", the next "a.quarantine-100-1".
  for (std::uint64_t counter = 0;; ++counter) {
    const fs::path candidate =
        folder / (counter == 0 ? base : base + "-" + std::to_string(counter));
    if (exists_no_follow(candidate)) continue;
    // Never replaces: a name taken after the check only moves on to the next counter.
    auto moved = platform::rename_no_replace(path, candidate);
    if (moved) {
      report.quarantined.emplace_back(path, candidate);
      return {};
    }
    if (moved.error() == std::errc::file_exists) continue;
    // Only a taken name is worth another try; any other failure would repeat for the next counter
    // and keep the loop running.
    return std::unexpected(os(path, "rename(quarantine)", moved.error()));
  }
}

std::expected<void, DirGuardError> scan_data_dir_entries(const fs::path& folder, int depth,
                                                         DirGuardReport& report) {
  // Collected during the listing and handled after it, so that securing, renaming and recursing
  // into subfolders do not happen while this folder is still being read.
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(os(folder, "read_dir", ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    // Moved aside by an earlier run (or named so by someone): neither secured, moved nor
    // entered.
    if (entry.filename().string().find(".quarantine-") != std::string::npos) continue;
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) return std::unexpected(os(folder, "read_dir(entry)", st_ec));
    if (fs::is_symlink(st)) {
      // This renames inside the folder being listed, and the listing may or may not show the new
      // name later; the ".quarantine-" check above skips it if it does.
      if (auto q = quarantine_path(entry, report); !q) return q;
    } else if (fs::is_directory(st)) {
      folders.push_back(entry);
    }
    // Files keep their owner and mode.
  }
  // A failed increment(ec) makes the iterator equal to the end, so the loop just stops; this check
  // tells a broken listing from a finished one.
  if (ec) return std::unexpected(os(folder, "read_dir(entry)", ec));

  for (const fs::path& sub : folders) {
    if (auto secured = secure_folder(sub, report); !secured) {
      if (!moved_aside_instead(secured.error())) return secured;
      if (auto q = quarantine_path(sub, report); !q) return q;
      // Nothing is left under this name to scan, and the folder is not made again: only "logs"
      // itself is recreated.
      continue;
    }
    // A folder at depth 8 is still listed and its subfolders secured, but those, at depth 9, are
    // not listed in turn. This bounds the recursion.
    if (depth < kDeepestListed) {
      if (auto scanned = scan_data_dir_entries(sub, depth + 1, report); !scanned) return scanned;
    }
  }
  return {};
}

std::expected<void, DirGuardError> secure_logs_and_runs_dirs(const fs::path& dir,
                                                             DirGuardReport& report) {
  for (std::string_view name : {"logs", "runs"}) {
    const bool logs = name == "logs";
    const fs::path path = dir / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    const bool present = !ec && fs::exists(st);
    // Stays false for a missing folder and after a move aside. A link at "logs" is thus renamed
    // and a new folder made in its place, while a link at "runs" is renamed and its turn ends.
    bool secured = false;
    if (present && fs::is_symlink(st)) {
      if (auto q = quarantine_path(path, report); !q) return q;
    } else if (present) {
      auto r = secure_folder(path, report);
      if (!r && !moved_aside_instead(r.error())) return r;
      // Swapped for a link meanwhile, or not ours to change: moved aside.
      if (!r) {
        if (auto q = quarantine_path(path, report); !q) return q;
      }
      secured = r.has_value();
    }
    // "runs" is only ever secured where it is; "logs" is made (afresh) when it is not.
    if (!secured && !logs) continue;
    if (!secured) {
      // Tried once: a failure here ends the guard instead of moving a second entry aside.
      if (auto made = secure_folder(path, report); !made) return made;
    }
    if (auto scanned = scan_data_dir_entries(path, 1, report); !scanned) return scanned;
  }
  return {};
}

void guard_service_data_dir(const DirGuardReport& report, const fs::path& dir) {
  namespace lg = app::log;
  for (const fs::path& path : report.owner_reset)
    ZV_WARN(kGuardLog, "каталог службы имел чужого владельца — владелец и права сброшены",
            lg::text("path", path.string()));
  for (const auto& [from, to] : report.quarantined)
    ZV_WARN(kGuardLog, "reparse point в каталоге службы переименован в карантин",
            lg::text("from", from.string()), lg::text("to", to.string()));
  // Owner resets show only in the warnings above; this record carries just the number of entries
  // moved aside.
  ZV_INFO(kGuardLog, "каталог данных службы защищён (только владелец, 0700)",
          lg::text("dir", dir.string()), lg::field("created", report.created),
          lg::field("quarantined", report.quarantined.size()));
}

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
  // `path` is present for every kind; `call` and `source` are added for Os alone, as the other
  // kinds leave them empty.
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
  // A bare relative name such as "zv" has an empty parent, meaning the current folder, so there is
  // nothing to create.
  if (!parent.empty() && !exists_no_follow(parent)) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os(parent, "create_dir_all(parent)", ec));
  }

  // Done before the listing: once the folder is owner-only, other ordinary users can no longer add
  // or swap entries while the checks below run.
  auto secured = platform::secure_owner_only_dir(dir);
  if (!secured) return std::unexpected(from_platform(dir, secured.error()));
  report.created = secured->created;
  if (secured->foreign_owner) report.owner_reset.push_back(dir);

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os(dir, "read_dir", ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Without this skip a link at "logs" would end the guard here instead of being moved aside,
    // and its quarantined name would do the same on a later start.
    if (is_subtree_name(ascii_lower(entry.path().filename().string()))) continue;
    std::error_code link_ec;
    const bool link = entry.is_symlink(link_ec);
    if (link_ec) return std::unexpected(os(dir, "read_dir(entry)", link_ec));
    // A link here could send the service's writes elsewhere; an administrator removes it.
    if (link)
      return std::unexpected(
          DirGuardError{DirGuardError::Kind::ReparsePoint, entry.path(), {}, {}});
  }
  // Catches a listing cut short by a failed increment(ec); otherwise entries not yet seen would
  // pass unchecked.
  if (ec) return std::unexpected(os(dir, "read_dir(entry)", ec));

  // Comes after the link check, which has already refused a link under either name. A missing file
  // is no error and is not created.
  for (std::string_view name : {"config.toml", "config.toml.bak"}) {
    const fs::path file = dir / name;
    if (!exists_no_follow(file)) continue;
    if (auto r = platform::secure_owner_only_file(file); !r)
      return std::unexpected(from_platform(file, r.error()));
  }
  if (auto subtrees = secure_logs_and_runs_dirs(dir, report); !subtrees)
    return std::unexpected(subtrees.error());
  return report;
}

}  // namespace zv::host
