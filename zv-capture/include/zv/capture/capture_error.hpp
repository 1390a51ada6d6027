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
  // What the code in `hr` of `Os` is: an HRESULT, the error of an X request (the X error code;
  // `detail` names the request), or a system error number.
  enum class Code : std::uint8_t { HResult, X11, Errno };

  Kind kind = Kind::ThreadGone;
  std::string_view op;       // also `what` of PermissionDenied
  std::int32_t hr = 0;       // HRESULT; also `code` of StreamStopped
  std::string detail;        // also `last` of RecoverExhausted, `what` of StreamStopped
  std::uint32_t number = 0;  // `display`, `format` or `attempts`
  std::uint32_t available = 0;
  Code code = Code::HResult;  // of `Os`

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
  // `Os` from the X server or the X layer: `x_code` is the X error code (0 without one), and
  // `detail` the layer's text, which names the X request or call and the code.
  static CaptureError os_x11(std::string_view op, std::uint32_t x_code, std::string detail) {
    return {Kind::Os, op, static_cast<std::int32_t>(x_code), std::move(detail), 0, 0, Code::X11};
  }
  // `Os` from a system call that set `errno`.
  static CaptureError os_errno(std::string_view op, int error, std::string detail) {
    return {Kind::Os, op, error, std::move(detail), 0, 0, Code::Errno};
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

// HRESULTs that the classification and the loss texts name.
namespace hresult {
inline constexpr std::int32_t kUnsupported = static_cast<std::int32_t>(0x887A0004u);
inline constexpr std::int32_t kDeviceRemoved = static_cast<std::int32_t>(0x887A0005u);
inline constexpr std::int32_t kDeviceReset = static_cast<std::int32_t>(0x887A0007u);
inline constexpr std::int32_t kDriverInternalError = static_cast<std::int32_t>(0x887A0020u);
inline constexpr std::int32_t kNotCurrentlyAvailable = static_cast<std::int32_t>(0x887A0022u);
inline constexpr std::int32_t kAccessLost = static_cast<std::int32_t>(0x887A0026u);
inline constexpr std::int32_t kWaitTimeout = static_cast<std::int32_t>(0x887A0027u);
inline constexpr std::int32_t kSessionDisconnected = static_cast<std::int32_t>(0x887A0028u);
inline constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0x80070005u);
}  // namespace hresult

// The variant of a failed call's HRESULT; `detail` is the system's text for the error (trailing
// blanks and control characters are dropped).
CaptureError from_hresult(std::string_view op, std::int32_t hr, std::string_view detail);

// How a capture loss is reported to the encode loop.
enum class LossKind : std::uint8_t { AccessLost, DeviceLost, Unavailable };
std::string_view name_of(LossKind k) noexcept;

struct LossNotice {
  LossKind kind = LossKind::Unavailable;
  std::string text;  // the error's display text
};
LossNotice loss_kind(const CaptureError& e);

// The fixed word for the error's variant in the `reason` field of the capture thread's logs.
std::string_view reason_name(const CaptureError& e) noexcept;

}  // namespace zv::capture
