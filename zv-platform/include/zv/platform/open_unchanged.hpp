#pragma once
// Opening a file for reading only when it is still the file the caller looked at earlier (the
// file transfer's resume: the partial file must be the same one). The file is opened first,
// without following a symbolic link and without waiting on a pipe, and then judged through
// the open descriptor, so a file swapped between a check and the open cannot get through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "zv/platform/fs_identity.hpp"
#include "zv/platform/unique_fd.hpp"

namespace zv::platform {

struct FileExpectation {
  std::uint64_t size = 0;
  // Last modification, ns since 1970 (0 for a time before 1970); none: not compared.
  std::optional<std::uint64_t> mtime_ns;
};

// The modification time of a stat record as FileExpectation counts it.
std::uint64_t mtime_ns_since_1970(std::int64_t sec, std::int64_t nsec) noexcept;

// The one judgement of every unchanged-open (this one, and the file transfer's file systems
// on their open descriptors): a plain file of the expected size and, when one is expected,
// modification time.
bool file_is_unchanged(bool plain_file, std::uint64_t size, std::uint64_t mtime_ns,
                       const FileExpectation& expected) noexcept;

// The open file when `path` is a plain file of the expected size (and time); nothing when it
// is a link, a folder or another kind of entry, or its size or time differ; the error when it
// cannot be opened (a missing file, no right to read it). With `as`, the file is opened under
// that identity (FsIdentityGuard); a guard that cannot be ended fails the call and the file
// is closed again.
std::expected<std::optional<UniqueFd>, std::error_code> open_if_unchanged(
    const std::filesystem::path& path, const FileExpectation& expected,
    const FsIdentity* as = nullptr);

}  // namespace zv::platform
