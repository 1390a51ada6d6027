#include "zv/platform/fs_identity.hpp"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace zv::platform {
namespace {

thread_local bool t_poisoned = false;

std::error_code fs_identity_errc(int e) {
  return {e, std::system_category()};
}

// Field `index` (0 real, 1 effective, 2 saved, 3 file system) of a "Uid:"/"Gid:" line.
std::expected<std::uint32_t, std::error_code> id_field(const std::string& rest, int index) {
  std::istringstream in(rest);
  std::uint64_t v = 0;
  for (int i = 0; i <= index; ++i)
    if (!(in >> v)) return std::unexpected(fs_identity_errc(EIO));
  return static_cast<std::uint32_t>(v);
}

class KernelCalls final : public FsIdentityCalls {
 public:
  std::expected<FsIdentity, std::error_code> current() const override {
    return current_fs_identity();
  }
  std::expected<void, std::error_code> set_uid(std::uint32_t uid) const override {
    // The call answers the previous value whether or not it succeeded; -1 changes nothing and
    // answers the current one.
    ::setfsuid(static_cast<uid_t>(uid));
    if (static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != uid)
      return std::unexpected(fs_identity_errc(EPERM));
    return {};
  }
  std::expected<void, std::error_code> set_gid(std::uint32_t gid) const override {
    ::setfsgid(static_cast<gid_t>(gid));
    if (static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))) != gid)
      return std::unexpected(fs_identity_errc(EPERM));
    return {};
  }
  std::expected<void, std::error_code> set_groups(
      std::span<const std::uint32_t> groups) const override {
    // The system call itself: the C library's setgroups changes every thread of the process.
    std::vector<gid_t> list(groups.begin(), groups.end());
    if (::syscall(SYS_setgroups, list.size(), list.data()) != 0)
      return std::unexpected(fs_identity_errc(errno));
    return {};
  }
};

}  // namespace

const FsIdentityCalls& kernel_fs_identity_calls() noexcept {
  static const KernelCalls calls;
  return calls;
}

std::expected<FsIdentity, std::error_code> current_fs_identity() {
  std::ifstream in("/proc/thread-self/status");
  if (!in) return std::unexpected(fs_identity_errc(errno ? errno : EIO));
  FsIdentity id;
  bool uid = false, gid = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      auto v = id_field(line.substr(4), 3);
      if (!v) return std::unexpected(v.error());
      id.uid = *v;
      uid = true;
    } else if (line.rfind("Gid:", 0) == 0) {
      auto v = id_field(line.substr(4), 3);
      if (!v) return std::unexpected(v.error());
      id.gid = *v;
      gid = true;
    } else if (line.rfind("Groups:", 0) == 0) {
      std::istringstream groups(line.substr(7));
      std::uint64_t g = 0;
      while (groups >> g) id.groups.push_back(static_cast<std::uint32_t>(g));
    }
  }
  if (!uid || !gid) return std::unexpected(fs_identity_errc(EIO));
  return id;
}

bool fs_identity_poisoned() noexcept {
  return t_poisoned;
}

namespace {

// Restores `saved` in the reverse order of taking: the user first (a root thread gets its
// file-system overrides back, which it may need for the rest), then the group, then the
// groups. Every step is tried even after a failure.
std::expected<void, std::error_code> restore(const FsIdentity& saved, const FsIdentityCalls& c) {
  std::error_code first;
  if (auto r = c.set_uid(saved.uid); !r) first = r.error();
  if (auto r = c.set_gid(saved.gid); !r && !first) first = r.error();
  if (auto r = c.set_groups(saved.groups); !r && !first) first = r.error();
  if (first) return std::unexpected(first);
  return {};
}

}  // namespace

FsIdentityGuard::FsIdentityGuard(FsIdentity saved, const FsIdentityCalls& calls) noexcept
    : saved_(std::move(saved)),
      calls_(&calls),
      thread_(std::this_thread::get_id()),
      active_(true) {}

std::expected<FsIdentityGuard, std::error_code> FsIdentityGuard::take(
    const FsIdentity& as, const FsIdentityCalls& calls) {
  if (t_poisoned) return std::unexpected(fs_identity_errc(EPERM));
  auto saved = calls.current();
  if (!saved) return std::unexpected(saved.error());
  // Groups and group while the thread still has its own user's rights to change them.
  std::error_code failed;
  if (auto r = calls.set_groups(as.groups); !r) failed = r.error();
  if (!failed)
    if (auto r = calls.set_gid(as.gid); !r) failed = r.error();
  if (!failed)
    if (auto r = calls.set_uid(as.uid); !r) failed = r.error();
  if (failed) {
    if (!restore(*saved, calls)) t_poisoned = true;
    return std::unexpected(failed);
  }
  return FsIdentityGuard(std::move(*saved), calls);
}

FsIdentityGuard::FsIdentityGuard(FsIdentityGuard&& other) noexcept
    : saved_(std::move(other.saved_)),
      calls_(other.calls_),
      thread_(other.thread_),
      active_(std::exchange(other.active_, false)) {}

FsIdentityGuard::~FsIdentityGuard() {
  (void)end();
}

std::expected<void, std::error_code> FsIdentityGuard::end() {
  if (!active_) return {};
  active_ = false;
  if (thread_ != std::this_thread::get_id()) {
    // The identity belongs to the thread that took it; ending elsewhere would change the
    // wrong thread. A programming error: stop rather than run on under a foreign identity.
    std::fputs("zv: FsIdentityGuard ended on another thread\n", stderr);
    std::abort();
  }
  if (auto r = restore(saved_, *calls_); !r) {
    t_poisoned = true;
    return r;
  }
  return {};
}

}  // namespace zv::platform
