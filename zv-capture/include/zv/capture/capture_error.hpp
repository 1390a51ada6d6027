#pragma once
// Failure of desktop duplication, of the capture thread, or of choosing the display to
// capture. `op` names the call or phase that failed, `hr` is the HRESULT it returned and
// `detail` the system's message or a description.
#include <cstdint>
#include <string>
#include <string_view>

#include "zv/proto/diag.hpp"

namespace zv::capture {

struct CaptureError {
  enum class Kind : std::uint8_t {
    AccessLost,
    SecureDesktop,
    DeviceLost,
    NotCurrentlyAvailable,
    Unavailable,
    DisplayNotFound,
    UnsupportedFormat,
    RecoverExhausted,
    Os,
    // Kept in the order for the capture back ends of other systems and for builds where the
    // duplication back end is not available.
    Unsupported,
    StreamStopped,
    PermissionDenied,
    DisplayGone,
    ThreadGone,
  };
  Kind kind = Kind::ThreadGone;
  std::string_view op;       // also `what` of PermissionDenied
  std::int32_t hr = 0;       // HRESULT; also `code` of StreamStopped
  std::string detail;        // also `last` of RecoverExhausted
  std::uint32_t number = 0;  // `display`, `format` or `attempts`
  std::uint32_t available = 0;

  static CaptureError access_lost(std::string_view op, std::int32_t hr, std::string detail) {
    return {Kind::AccessLost, op, hr, std::move(detail)};
  }
  static CaptureError secure_desktop(std::string_view op, std::string detail) {
    return {Kind::SecureDesktop, op, 0, std::move(detail)};
  }
  static CaptureError device_lost(std::string_view op, std::int32_t hr, std::string detail) {
    return {Kind::DeviceLost, op, hr, std::move(detail)};
  }
  static CaptureError not_currently_available(std::string_view op, std::string detail) {
    return {Kind::NotCurrentlyAvailable, op, 0, std::move(detail)};
  }
  static CaptureError unavailable(std::string_view op, std::string detail) {
    return {Kind::Unavailable, op, 0, std::move(detail)};
  }
  static CaptureError display_not_found(std::uint8_t display, std::uint32_t available) {
    return {Kind::DisplayNotFound, {}, 0, {}, display, available};
  }
  static CaptureError unsupported_format(std::uint32_t format) {
    return {Kind::UnsupportedFormat, {}, 0, {}, format};
  }
  static CaptureError recover_exhausted(std::uint32_t attempts, std::string last) {
    return {Kind::RecoverExhausted, {}, 0, std::move(last), attempts};
  }
  static CaptureError os(std::string_view op, std::int32_t hr, std::string detail) {
    return {Kind::Os, op, hr, std::move(detail)};
  }
  static CaptureError unsupported() { return {Kind::Unsupported}; }
  static CaptureError stream_stopped(std::int32_t code, std::string detail) {
    return {Kind::StreamStopped, {}, code, std::move(detail)};
  }
  static CaptureError permission_denied(std::string_view what) {
    return {Kind::PermissionDenied, what};
  }
  static CaptureError display_gone(std::string_view op, std::string detail) {
    return {Kind::DisplayGone, op, 0, std::move(detail)};
  }
  static CaptureError thread_gone() { return {Kind::ThreadGone}; }

  std::string message() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
};

}  // namespace zv::capture
