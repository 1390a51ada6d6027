#pragma once
// What PlainFs and RootedFs share: the metadata form of an entry, the unchanged-file rule and
// the time conversion.
#include <cstdint>
#include <optional>
#include <string_view>

#include "zv/files/fs_ops.hpp"
#include "zv/platform/handle_fs.hpp"

namespace zv::files::detail {

template <typename T>
IoResult<T> fail(const std::error_code& ec) {
  return std::unexpected(os_io_error(ec));
}
template <typename T>
IoResult<T> fail(IoError e) {
  return std::unexpected(std::move(e));
}

FileMeta meta_of(const platform::EntryInfo& info, std::string_view name);

// Whether an open file still is what the caller expects.
bool unchanged(const platform::EntryInfo& info, std::uint64_t size, std::uint64_t mtime_ns);

std::uint64_t mtime_ns_of(const platform::EntryInfo& info) noexcept;

struct SplitTime {
  std::int64_t sec;
  std::int64_t nsec;
};
SplitTime split_ns(std::uint64_t ns) noexcept;

IoResult<void> write_mark(int fd);

}  // namespace zv::files::detail

namespace zv::files::detail {
// A writer at `offset` of the open file, cut there; a shorter file is an invalid-data error.
IoResult<FileWriter> resume_writer(platform::UniqueFd fd, std::uint64_t offset);
}  // namespace zv::files::detail
