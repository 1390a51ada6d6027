#pragma once
// The elevated helper's entry: `Corvane --host-admin ACTION [--lang L]` ends with the code this
// returns. The process language is set before it is called.
#include "corvane/host_admin/admin_action.hpp"

namespace corvane::host_admin {

// Runs the helper for `action` and returns the process's exit code; 3 when the process is not
// elevated.
int run_host_admin_helper(AdminAction action);

}  // namespace corvane::host_admin
