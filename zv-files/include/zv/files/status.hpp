#pragma once
// The status of a file job as it travels to the viewer and is printed in the job's log lines,
// and the mapping of the block reader's errors onto it.
#include <cstdint>
#include <string_view>
#include <variant>

#include "zv/files/io_error.hpp"
#include "zv/proto/error_code.hpp"

namespace zv::files {

// The file-job members of the protocol's error codes (0x0100 FileNotFound … 0x010B
// FileAccessTimeout); a job may also end with the general PermissionDenied or Internal.
using FilesStatusCode = proto::ErrorCode;

// The name under which the desktop application's pages find a job code's message
// ("file_not_found", …, "receiver_unavailable" for FileReceiverUnavailable); empty for a code
// no file job ends with.
std::string_view catalogue_name(FilesStatusCode code) noexcept;

// Why a block plan cannot be made; the value is carried on.
enum class PlanError : std::uint8_t { Invalid = 0, TooLarge = 1 };

// The error of the host-side block reader.
struct SourceChanged {};  // a source file changed while it was being sent
struct JobInvalid {};     // the job's numbers do not fit the files
using FilesError = std::variant<IoError, SourceChanged, JobInvalid, PlanError>;

FilesStatusCode files_status_code(const FilesError& error) noexcept;

}  // namespace zv::files
