#include "corvane/host_admin/binary_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "dialog_text.hpp"
#include "zv/codec_sys/runtime.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/write_rights.hpp"
#include "zv/text/ascii.hpp"

namespace corvane::host_admin {

namespace fs = std::filesystem;
namespace pf = zv::platform;

namespace {

bool is_root(const fs::path& p) {
  return p == p.root_path();
}

// A library or program beside the examined one: what the host could load or start (the
// library suffix in any ASCII case).
bool is_program_file(const fs::path& entry, const struct stat& st) {
  const std::string name = zv::text::ascii_lower(entry.filename().string());
  return name.ends_with(".so") || name.find(".so.") != std::string::npos ||
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool same_ascii_name(std::string_view a, std::string_view b) {
  return zv::text::ascii_iequals(a, b);
}

// The codec release's file name (the release table's, else the name the host loads).
std::string_view codec_file_name() {
  const auto releases = zv::codec_sys::openh264_releases();
  return releases.empty() ? zv::codec_sys::kOpenH264FileName : releases.front().file_name;
}

}  // namespace

std::expected<std::optional<UnsafeReason>, std::string> check_object_security(const fs::path& path,
                                                                              ObjectRole role) {
  auto rights = pf::read_write_rights(path);
  if (!rights)
    return std::unexpected(dialog_text("admin.win.security_info",
                                       {{"path", path.string()}, {"rc", rights.error().value()}}));
  if (rights->owner_uid != 0) return UnsafeReason::Owner;
  if (rights->others_may_write && (role != ObjectRole::UpperFolder || !rights->sticky))
    return UnsafeReason::Dacl;
  return std::nullopt;
}

std::expected<std::optional<BinaryFinding>, std::string> check_binary_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return BinaryFinding{path, UnsafeReason::Missing};

  for (fs::path p = path; !p.empty() && !is_root(p); p = p.parent_path()) {
    struct stat lst {};
    if (::lstat(p.c_str(), &lst) != 0)
      return std::unexpected("lstat(" + p.string() +
                             "): " + pf::os_error_text(pf::last_os_error()));
    if (S_ISLNK(lst.st_mode)) return BinaryFinding{p, UnsafeReason::Reparse};
  }

  const fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(dialog_text("admin.win.no_bin_dir"));

  // The path first, then the folder's program files in the listing's order; entries that
  // cannot be read are passed over. A link among them is judged by what it leads to.
  std::vector<fs::path> files{path};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& p = entry.path();
    struct stat est {};
    if (p == path || ::stat(p.c_str(), &est) != 0 || !S_ISREG(est.st_mode) ||
        !is_program_file(p, est))
      continue;
    files.push_back(p);
  }
  for (const auto& f : files) {
    std::error_code rc;
    const fs::path target = fs::is_symlink(f, rc) ? fs::canonical(f, rc) : f;
    if (rc) continue;
    auto reason = check_object_security(target, ObjectRole::ProgramFile);
    if (!reason) return std::unexpected(reason.error());
    if (*reason) return BinaryFinding{f, **reason};
  }

  auto reason = check_object_security(folder, ObjectRole::ProgramFolder);
  if (!reason) return std::unexpected(reason.error());
  if (*reason) return BinaryFinding{folder, **reason};
  for (fs::path up = folder; !is_root(up);) {
    up = up.parent_path();
    if (up.empty()) break;
    reason = check_object_security(up, ObjectRole::UpperFolder);
    if (!reason) return std::unexpected(reason.error());
    if (*reason) return BinaryFinding{up, **reason};
  }
  return std::nullopt;
}

std::string unsafe_reason_text(UnsafeReason reason) {
  switch (reason) {
    case UnsafeReason::Missing:
      return dialog_text("admin.unsafe.missing");
    case UnsafeReason::Reparse:
      return dialog_text("admin.unsafe.reparse");
    case UnsafeReason::Owner:
      return dialog_text("admin.unsafe.owner");
    case UnsafeReason::Dacl:
      return dialog_text("admin.unsafe.dacl");
  }
  return dialog_text("admin.unsafe.dacl");
}

std::string unsafe_binary_text(const fs::path& path, const BinaryFinding& finding) {
  const std::string reason = unsafe_reason_text(finding.reason);
  const bool sibling = finding.path.parent_path() == path.parent_path() && finding.path != path;
  std::string_view key = "admin.unsafe.service";
  if (sibling)
    key = same_ascii_name(finding.path.filename().string(), codec_file_name())
              ? "admin.unsafe.codec"
              : "admin.unsafe.extra";
  return dialog_text(key, {{"reason", reason}, {"path", finding.path.string()}});
}

}  // namespace corvane::host_admin
