#pragma once
// Running one step of a thread as another user: the thread's file-system identity (the user,
// group and supplementary groups the kernel checks file access against) is switched for the
// step and given back afterwards. Only the calling thread changes; the rest of the process
// keeps its own identity. A root thread that takes a user's identity also loses root's
// file-system overrides until the guard ends.
//
//   auto guard = FsIdentityGuard::take(user);
//   if (!guard) return guard.error();
//   auto fd = ::open(path, O_RDONLY);      // checked against the user's rights
//   if (auto back = guard->end(); !back) { ::close(fd); return back.error(); }
//
// Guards nest: a guard taken under another restores the outer identity when it ends. When the
// identity saved by a guard cannot be put back, the thread is poisoned: it keeps an identity
// nobody asked for, so every later guard on it refuses, and `end()` reports the failure so that
// the step that used the guard fails instead of going on under the wrong rights.
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace zv::platform {

struct FsIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups
  bool operator==(const FsIdentity&) const = default;
};

// The calls a guard makes; the kernel's by default, replaceable in tests.
class FsIdentityCalls {
 public:
  virtual ~FsIdentityCalls() = default;
  virtual std::expected<FsIdentity, std::error_code> current() const = 0;
  // Each sets the calling thread's value and fails when it does not hold afterwards.
  virtual std::expected<void, std::error_code> set_uid(std::uint32_t uid) const = 0;
  virtual std::expected<void, std::error_code> set_gid(std::uint32_t gid) const = 0;
  virtual std::expected<void, std::error_code> set_groups(
      std::span<const std::uint32_t> groups) const = 0;
};
const FsIdentityCalls& kernel_fs_identity_calls() noexcept;

// The calling thread's file-system identity as the kernel holds it.
std::expected<FsIdentity, std::error_code> current_fs_identity();

// Whether a guard on the calling thread could not restore the identity it had saved.
bool fs_identity_poisoned() noexcept;

class FsIdentityGuard {
 public:
  // Saves the thread's identity and takes `as`. Fails (and leaves the identity as it was) when
  // `as` cannot be taken, and with EPERM on a poisoned thread.
  static std::expected<FsIdentityGuard, std::error_code> take(
      const FsIdentity& as, const FsIdentityCalls& calls = kernel_fs_identity_calls());

  FsIdentityGuard(FsIdentityGuard&& other) noexcept;
  FsIdentityGuard& operator=(FsIdentityGuard&&) = delete;
  FsIdentityGuard(const FsIdentityGuard&) = delete;
  FsIdentityGuard& operator=(const FsIdentityGuard&) = delete;
  // Ends the guard if `end()` was not called; a failure poisons the thread.
  ~FsIdentityGuard();

  // Puts the saved identity back. On failure the thread is poisoned and the error returned:
  // the caller must fail its step. Ending twice does nothing.
  std::expected<void, std::error_code> end();

  const FsIdentity& saved() const noexcept { return saved_; }

 private:
  FsIdentityGuard(FsIdentity saved, const FsIdentityCalls& calls) noexcept;
  FsIdentity saved_;
  const FsIdentityCalls* calls_ = nullptr;
  std::thread::id thread_;
  bool active_ = false;
};

}  // namespace zv::platform
