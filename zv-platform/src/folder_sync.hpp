#pragma once
// Making a rename durable: the folder that holds the new name is flushed to the disk.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace zv::platform::detail {

// A folder that cannot be flushed does not undo the rename; nothing is reported.
inline void flush_folder_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace zv::platform::detail
