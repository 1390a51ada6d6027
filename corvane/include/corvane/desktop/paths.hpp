#pragma once
// Folders of the application.
#include "corvane/session/viewer_log.hpp"

namespace corvane {

// The viewer's and the application's log folder (the session module's, below the core).
using session::client_logs_dir;

}  // namespace corvane
