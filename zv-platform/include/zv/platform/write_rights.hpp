#pragma once
// Who may change a file or folder: the owner, and whether anybody but root is granted write,
// in the mode bits (group or other) or in an entry of the access ACL (a named user or group,
// or the owning group when it is not root's). A folder's default ACL is not read: it shapes
// only what is made in the folder later, not the folder or what it holds now.
//
//   auto r = read_write_rights("/opt/zv/zv-host");
//   if (r && (r->owner_uid != 0 || r->others_may_write)) ...  // not root's alone
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace zv::platform {

struct WriteRights {
  std::uint32_t owner_uid = 0;
  bool others_may_write = false;
  // The sticky bit: in a folder, only an entry's owner (or root) may remove or rename it.
  bool sticky = false;
};

// The entry itself is examined (a symbolic link is not followed).
std::expected<WriteRights, std::error_code> read_write_rights(const std::filesystem::path& path);

}  // namespace zv::platform
