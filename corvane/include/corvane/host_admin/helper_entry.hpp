#pragma once
// The elevated helper's entry: `Corvane --host-admin ACTION [--lang L]` ends with the code this
// returns. The process language is set before it is called; `dialogs` start the toolkit only
// when one is shown.
//
//   0 done, 3 not root, 4 another helper runs, 5 no platform or an unreadable plan,
//   6 cancelled in a dialog, 10–19 the action's failure (shown first), 20 done and restarted.
#include "corvane/host_admin/admin_action.hpp"
#include "corvane/host_admin/service_actions.hpp"

namespace corvane::host_admin {

int run_host_admin_helper(AdminAction action, AdminDialogs& dialogs);

}  // namespace corvane::host_admin
