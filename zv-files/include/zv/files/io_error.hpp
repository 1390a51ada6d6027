#pragma once
// The error of every file-system operation of file transfer: a kind (what the job layer
// decides on), the operating system's code when it came from a call, and a fixed text for the
// refusals of our own.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::files {

enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  NotADirectory,
  IsADirectory,
  Unsupported,
  TimedOut,
  WriteZero,
  UnexpectedEof,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::error_code code;  // the system's, when the error came from a call
  std::string text;      // fixed text of our own refusals; empty for a system error

  // The text as shown: the fixed text, or the system's message with its code.
  std::string message() const;
};

// The kind of a system error code.
IoKind io_kind_of(const std::error_code& ec) noexcept;
IoError os_io_error(const std::error_code& ec);
IoError io_error(IoKind kind, std::string_view text);

// The refusals of the receiver folder: "<reason> in the receiver folder: not followed", kind
// other.
inline constexpr std::string_view kReasonLink = "reparse point (link)";
inline constexpr std::string_view kReasonNotPlain = "not a plain file";
inline constexpr std::string_view kReasonHardLink = "a file with several names (hard link)";
inline constexpr std::string_view kReasonOtherVolume = "another volume";
inline constexpr std::string_view kReasonFolderLink = "reparse point (junction or link)";
IoError link_refused(std::string_view reason);

}  // namespace zv::files
