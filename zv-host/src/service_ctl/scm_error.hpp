#pragma once
// The host's error for a failure of the service table layer.
#include "mode/service_error.hpp"
#include "zv/platform/service_manager.hpp"

namespace zv::host::service_ctl {

// Access denied is `NotElevated`; every other failure is `Scm` with the layer's text (and the
// system error of a failed call).
inline ServiceCtlError scm_error(const platform::ServiceMgrError& e) {
  if (e.kind == platform::ServiceMgrError::Kind::AccessDenied)
    return ServiceCtlError{.kind = ServiceCtlError::Kind::NotElevated};
  if (e.kind == platform::ServiceMgrError::Kind::Os)
    return ServiceCtlError::scm_call(e.message(), e.code);
  return ServiceCtlError::scm(e.message());
}

}  // namespace zv::host::service_ctl
