#include "zv/platform/write_rights.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>

#include "zv/platform/os_error.hpp"

namespace zv::platform {
namespace {

// Whether an access ACL entry grants write to an account other than root. A file system
// without ACLs has none beyond the mode bits.
std::expected<bool, std::error_code> acl_grants_write(const std::filesystem::path& path,
                                                      gid_t owning_group) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    if (errno == ENOTSUP) return false;
    return std::unexpected(last_os_error());
  }
  bool grants = false;
  acl_entry_t entry = nullptr;
  for (int r = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); r == 1 && !grants;
       r = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t perms = nullptr;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0) continue;
    if (::acl_get_perm(perms, ACL_WRITE) != 1) continue;
    bool root = true;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* qualifier = ::acl_get_qualifier(entry);
      // An entry whose account cannot be read is taken as somebody else's.
      root = qualifier && (tag == ACL_USER ? *static_cast<uid_t*>(qualifier) == 0
                                           : *static_cast<gid_t*>(qualifier) == 0);
      if (qualifier) ::acl_free(qualifier);
    } else if (tag == ACL_GROUP_OBJ) {
      root = owning_group == 0;
    }
    grants = !root;
  }
  ::acl_free(acl);
  return grants;
}

}  // namespace

std::expected<WriteRights, std::error_code> read_write_rights(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  WriteRights rights{.owner_uid = st.st_uid,
                     .others_may_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0,
                     .sticky = (st.st_mode & S_ISVTX) != 0};
  // A link has no ACL of its own (the call would read its target's).
  if (!rights.others_may_write && !S_ISLNK(st.st_mode)) {
    auto acl = acl_grants_write(path, st.st_gid);
    if (!acl) return std::unexpected(acl.error());
    rights.others_may_write = *acl;
  }
  return rights;
}

}  // namespace zv::platform
