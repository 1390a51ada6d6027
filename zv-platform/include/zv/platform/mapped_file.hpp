#pragma once
// A file's bytes mapped read-only into memory, so that a large file can be read through
// (hashed, compared) without copying it into a buffer first.
//
// The mapping shows the file as it is: a file cut shorter by another process while it is
// mapped makes a read past its new end stop the program with SIGBUS. Meant for files that
// nobody writes meanwhile; read a file that may change through a descriptor instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace zv::platform {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the regular file at `path` whole, with the hint that it is read from start to end.
  // Anything else (a pipe, a device, a folder) is refused with `not_supported`, so that the
  // caller can read it as a stream; a file of no bytes gives an empty view.
  static std::expected<MappedFile, std::error_code> open(const std::filesystem::path& path);

  std::span<const std::uint8_t> bytes() const noexcept {
    return {static_cast<const std::uint8_t*>(base_), size_};
  }

 private:
  MappedFile(void* base, std::size_t size) noexcept : base_(base), size_(size) {}
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zv::platform
