/*
 * Turns a failure of the X layer into a CaptureError, choosing by the failure's kind and, for
 * protocol errors, by the X error code as well. Failures that a changed screen can cause become
 * access losses, while protocol codes without a rule stay OS errors that keep their number.
 */
#include "zv/capture/x11_errors.hpp"

namespace zv::capture {

namespace {
// X protocol error codes.
constexpr std::uint32_t kBadValue = 2, kBadWindow = 3, kBadMatch = 8, kBadDrawable = 9,
                        kBadAccess = 10;
}  // namespace

CaptureError from_x11(std::string_view op, const platform::x11::X11Error& e) {
  using K = platform::x11::X11Error::Kind;
  switch (e.kind) {
    case K::NoServer:
      return CaptureError::display_gone(op, e.message());
    case K::ConnectionLost:
      return CaptureError::access_lost(op, hresult::kAccessLost, e.message());
    // Every branch of the inner switch returns, so control cannot fall through into
    // MissingExtension. Code 11, for example, reaches the default.
    case K::Protocol:
      switch (e.code) {
        case kBadValue:
        case kBadWindow:
        case kBadMatch:
        case kBadDrawable:
          // The rectangle no longer lies on the screen: its size or monitors changed.
          return CaptureError::access_lost(op, hresult::kAccessLost, e.message());
        case kBadAccess:
          return CaptureError::unavailable(op, e.message());
        default:
          return CaptureError::os_x11(op, e.code, e.message());
      }
    case K::MissingExtension:
      return CaptureError::unavailable(op, e.message());
    case K::UnsupportedVisual:
      return CaptureError::unsupported_format(e.code);
    case K::System:
      return CaptureError::os_errno(op, static_cast<int>(e.code), e.message());
    case K::InvalidArgument:
      return CaptureError::os_x11(op, 0, e.message());
  }
  // Reached only if kind holds none of the enumerators above.
  return CaptureError::os_x11(op, 0, e.message());
}

}  // namespace zv::capture
