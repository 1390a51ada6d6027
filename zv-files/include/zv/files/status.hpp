#pragma once
// The status of a file job as it travels to the viewer and is printed in the job's log lines,
// and the mapping of the block reader's errors onto it.
#include <cstdint>
#include <string_view>
#include <variant>

#include "zv/files/io_error.hpp"

namespace zv::files {

enum class FilesStatusCode : std::uint16_t {
  FileNotFound = 0x0100,
  FileAccessDenied = 0x0101,
  FileExists = 0x0102,
  DiskFull = 0x0103,
  DigestMismatch = 0x0104,
  JobCancelled = 0x0105,
  FileNameInvalid = 0x0106,
  FileSourceChanged = 0x0107,
  FileReceiverUnavailable = 0x0108,
  FileJobTooLarge = 0x0109,
  FileJobInvalid = 0x010A,
  FileAccessTimeout = 0x010B,
};

// The name under which the desktop application's pages find the code's message
// ("file_not_found", …, "receiver_unavailable" for FileReceiverUnavailable).
std::string_view catalogue_name(FilesStatusCode code) noexcept;

// Why a block plan cannot be made; the value is carried on.
enum class PlanError : std::uint8_t { Invalid = 0, TooLarge = 1 };

// The error of the host-side block reader.
struct SourceChanged {};  // a source file changed while it was being sent
struct JobInvalid {};     // the job's numbers do not fit the files
using FilesError = std::variant<IoError, SourceChanged, JobInvalid, PlanError>;

FilesStatusCode files_status_code(const FilesError& error) noexcept;

}  // namespace zv::files
