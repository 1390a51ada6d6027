#include "zv/files/status.hpp"

namespace zv::files {

std::string_view catalogue_name(FilesStatusCode code) noexcept {
  switch (code) {
    case FilesStatusCode::FileNotFound:
      return "file_not_found";
    case FilesStatusCode::FileAccessDenied:
      return "file_access_denied";
    case FilesStatusCode::FileExists:
      return "file_exists";
    case FilesStatusCode::DiskFull:
      return "disk_full";
    case FilesStatusCode::DigestMismatch:
      return "digest_mismatch";
    case FilesStatusCode::JobCancelled:
      return "job_cancelled";
    case FilesStatusCode::FileNameInvalid:
      return "file_name_invalid";
    case FilesStatusCode::FileSourceChanged:
      return "file_source_changed";
    case FilesStatusCode::FileReceiverUnavailable:
      return "receiver_unavailable";
    case FilesStatusCode::FileJobTooLarge:
      return "file_job_too_large";
    case FilesStatusCode::FileJobInvalid:
      return "file_job_invalid";
    case FilesStatusCode::FileAccessTimeout:
      return "file_access_timeout";
  }
  return "internal";
}

FilesStatusCode files_status_code(const FilesError& error) noexcept {
  struct Map {
    FilesStatusCode operator()(const IoError& e) const noexcept {
      if (e.kind == IoKind::NotFound) return FilesStatusCode::FileNotFound;
      if (e.kind == IoKind::TimedOut) return FilesStatusCode::FileAccessTimeout;
      return FilesStatusCode::FileAccessDenied;
    }
    FilesStatusCode operator()(SourceChanged) const noexcept {
      return FilesStatusCode::FileSourceChanged;
    }
    FilesStatusCode operator()(JobInvalid) const noexcept {
      return FilesStatusCode::FileJobInvalid;
    }
    FilesStatusCode operator()(PlanError p) const noexcept {
      return static_cast<FilesStatusCode>(0x010A - static_cast<std::uint16_t>(p));
    }
  };
  return std::visit(Map{}, error);
}

}  // namespace zv::files
