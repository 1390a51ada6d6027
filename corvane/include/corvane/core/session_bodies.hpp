#pragma once
// The viewer session in the application: its managed `Session` state and the bodies of the
// session's commands, attached by register_application().
#include "corvane/core/application.hpp"

namespace corvane {

// Registers the `Session` state and attaches `session_status`.
void attach_session(Application& app);

}  // namespace corvane
