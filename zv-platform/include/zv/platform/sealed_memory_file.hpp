#pragma once
// A file that lives only in memory and can be sealed: once sealed, its bytes can be neither
// written nor cut nor grown by anyone holding it, so what was copied into it is what every
// later reader, and every program started from it, sees. It can be run (SpawnRequest's
// `program_fd`).
//
//   auto copy = SealedMemoryFile::create("installer");
//   copy->append(chunk);                  // as often as needed
//   copy->seal();
//   request.program_fd = copy->descriptor();
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include "zv/platform/unique_fd.hpp"

namespace zv::platform {

class SealedMemoryFile {
 public:
  // An empty, executable, not yet sealed file; `name` only labels it (/proc/<pid>/fd shows
  // "/memfd:<name>").
  static std::expected<SealedMemoryFile, std::error_code> create(const std::string& name);

  // Adds the bytes at the end; fails once sealed.
  std::expected<void, std::error_code> append(std::span<const std::uint8_t> bytes);
  // Seals the file against writes, shrinking and growing.
  std::expected<void, std::error_code> seal();
  // Whether all three seals are in place (read from the file itself).
  bool sealed() const;

  int descriptor() const noexcept { return fd_.get(); }

 private:
  explicit SealedMemoryFile(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zv::platform
