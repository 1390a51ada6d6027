#pragma once
// Whether an account other than root could have planted or changed a program the elevated
// helper is about to trust: the file, the libraries and programs beside it, and every folder
// above it.
//
// `check_binary_path`, first finding wins: not a regular file (Missing); a symbolic link at
// the path or a folder above it, "/" aside (Reparse), before any rights are read; then the
// owner and write rights of the program files (the path, then the folder's regular files
// whose names end in ".so", hold ".so." or are executable), of the folder (any write by
// another account), and of each folder above up to "/" (write by another account without the
// sticky bit, which keeps others from moving root's entries). Nothing is cached: every call
// reads the disk as it is.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::host_admin {

enum class UnsafeReason : std::uint8_t { Missing, Reparse, Owner, Dacl };

struct BinaryFinding {
  std::filesystem::path path;  // the file or folder concerned
  UnsafeReason reason = UnsafeReason::Missing;
  bool operator==(const BinaryFinding&) const = default;
};

// What an examined object is to the program, which sets the rights that make it unsafe.
enum class ObjectRole : std::uint8_t {
  ProgramFile,    // the program or a library or program beside it
  ProgramFolder,  // the folder that holds the program
  UpperFolder,    // a folder further up, "/" included
};

// Owner (not root) or Dacl (another account may write), none when safe; a failed read is
// admin.win.security_info {path, rc: the errno}.
std::expected<std::optional<UnsafeReason>, std::string> check_object_security(
    const std::filesystem::path& path, ObjectRole role);

std::expected<std::optional<BinaryFinding>, std::string> check_binary_path(
    const std::filesystem::path& path);

// The reason's words in the dialog language.
std::string unsafe_reason_text(UnsafeReason reason);
// What the user is told of a finding for the examined `path`: a file beside it
// (admin.unsafe.codec when it has the codec release's file name, ASCII case ignored, else
// admin.unsafe.extra), or the program or a folder of it (admin.unsafe.service).
std::string unsafe_binary_text(const std::filesystem::path& path, const BinaryFinding& finding);

}  // namespace corvane::host_admin
