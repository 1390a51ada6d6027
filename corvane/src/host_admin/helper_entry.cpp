#include "corvane/host_admin/helper_entry.hpp"

namespace corvane::host_admin {

int run_host_admin_helper(AdminAction) {
  // The helper's actions are not built yet: every run ends as an unelevated one does.
  return 3;
}

}  // namespace corvane::host_admin
