#pragma once
// How failures of the X display connection become capture errors: a lost connection or a
// read refused because the screen changed under it is a lost capture (as an access loss of
// desktop duplication), an unreachable server is a display that has gone, a missing
// extension leaves capture unavailable, an unreadable pixel layout is an unsupported format,
// and anything else is an OS error carrying the X or system error code.
#include <string_view>

#include "zv/capture/capture_error.hpp"
#include "zv/platform/x11_display.hpp"

namespace zv::capture {

CaptureError from_x11(std::string_view op, const platform::x11::X11Error& e);

}  // namespace zv::capture
