#include "zv/files/io_error.hpp"

#include "zv/platform/os_error.hpp"

namespace zv::files {

std::string IoError::message() const {
  if (!text.empty()) return text;
  if (code) return platform::os_error_text(code);
  return "I/O error";
}

IoKind io_kind_of(const std::error_code& ec) noexcept {
  using std::errc;
  if (ec == errc::no_such_file_or_directory) return IoKind::NotFound;
  if (ec == errc::permission_denied || ec == errc::operation_not_permitted)
    return IoKind::PermissionDenied;
  if (ec == errc::file_exists) return IoKind::AlreadyExists;
  if (ec == errc::not_a_directory) return IoKind::NotADirectory;
  if (ec == errc::is_a_directory) return IoKind::IsADirectory;
  if (ec == errc::invalid_argument || ec == errc::filename_too_long) return IoKind::InvalidInput;
  if (ec == errc::not_supported || ec == errc::operation_not_supported ||
      ec == errc::function_not_supported)
    return IoKind::Unsupported;
  if (ec == errc::timed_out) return IoKind::TimedOut;
  if (ec == platform::FileErrc::write_zero) return IoKind::WriteZero;
  return IoKind::Other;
}

IoError os_io_error(const std::error_code& ec) {
  return {.kind = io_kind_of(ec), .code = ec, .text = {}};
}

IoError io_error(IoKind kind, std::string_view text) {
  return {.kind = kind, .code = {}, .text = std::string(text)};
}

IoError link_refused(std::string_view reason) {
  return io_error(IoKind::Other, std::string(reason) + " in the receiver folder: not followed");
}

}  // namespace zv::files
