/*
 * Maps the errors of file work to a single status code, and a status code to the text name it has
 * in the catalogue. The error is a variant, so a visitor picks the code from the alternative it
 * holds; the name lookup is a separate step that needs only the code.
 */
#include "zv/files/status.hpp"

namespace zv::files {

std::string_view catalogue_name(FilesStatusCode code) noexcept {
  using C = FilesStatusCode;
  switch (code) {
    case C::FileNotFound:
      return "file_not_found";
    case C::FileAccessDenied:
      return "file_access_denied";
    case C::FileExists:
      return "file_exists";
    case C::DiskFull:
      return "disk_full";
    case C::DigestMismatch:
      return "digest_mismatch";
    case C::JobCancelled:
      return "job_cancelled";
    case C::FileNameInvalid:
      return "file_name_invalid";
    case C::FileSourceChanged:
      return "file_source_changed";
    case C::FileReceiverUnavailable:
      return "receiver_unavailable";
    case C::FileJobTooLarge:
      return "file_job_too_large";
    case C::FileJobInvalid:
      return "file_job_invalid";
    case C::FileAccessTimeout:
      return "file_access_timeout";
    case C::PermissionDenied:
      return "permission_denied";
    case C::Internal:
      return "internal";
    // A code outside the list gives an empty view, so a caller can tell it has no name here.
    default:
      return {};
  }
}

FilesStatusCode files_status_code(const FilesError& error) noexcept {
  struct Map {
    FilesStatusCode operator()(const IoError& e) const noexcept {
      if (e.kind == IoKind::NotFound) return FilesStatusCode::FileNotFound;
      if (e.kind == IoKind::TimedOut) return FilesStatusCode::FileAccessTimeout;
      // The remaining I/O kinds, IoKind::Other among them, end up here, so this code does not
      // prove that permission was refused.
      return FilesStatusCode::FileAccessDenied;
    }
    FilesStatusCode operator()(SourceChanged) const noexcept {
      return FilesStatusCode::FileSourceChanged;
    }
    FilesStatusCode operator()(JobInvalid) const noexcept {
      return FilesStatusCode::FileJobInvalid;
    }
    // 0x010A - n: Invalid (0) is FileJobInvalid, TooLarge (1) FileJobTooLarge.
    FilesStatusCode operator()(PlanError p) const noexcept {
      // The numeric values of both enums take part in this sum: TooLarge is 1, so 0x010A - 1 gives
      // 0x0109. Renumbering either enum changes the result without a compile error.
      return static_cast<FilesStatusCode>(0x010A - static_cast<std::uint32_t>(p));
    }
  };
  return std::visit(Map{}, error);
}

}  // namespace zv::files
