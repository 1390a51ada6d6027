#include "corvane/host_admin/helper_entry.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "corvane/host_admin/admin_engine.hpp"
#include "corvane/host_admin/admin_temp.hpp"
#include "corvane/host_admin/helper_guards.hpp"
#include "corvane/host_admin/plan.hpp"
#include "corvane/update/codec.hpp"
#include "dialog_text.hpp"

namespace corvane::host_admin {

namespace {

constexpr int kNotElevated = 3;
constexpr int kAnotherHelper = 4;
constexpr int kNoPlatform = 5;

// The actions that ask the user something before they change anything.
bool asks(AdminAction action) {
  return action == AdminAction::Pin || action == AdminAction::UnattendedOn ||
         action == AdminAction::ApplySettings;
}

int finish(const std::expected<AdminOutcome, AdminError>& result, AdminDialogs& dialogs) {
  if (result) return outcome_exit_code(*result);
  dialogs.show_error(plan_failure_text(result.error()));
  return result.error().exit_code();
}

}  // namespace

int run_host_admin_helper(AdminAction action, AdminDialogs& dialogs) {
  if (::geteuid() != 0) return kNotElevated;
  scrub_helper_environment();
  auto lock = acquire_admin_lock(kAdminLockFolder);
  if (!lock) return kAnotherHelper;
  auto platform = locate_helper_paths();
  if (!platform) return kNoPlatform;
  const ServiceTimings timings;
  // Without its windows the helper cannot ask; that is no answer of the user's.
  if (asks(action)) {
    if (auto why = dialogs.unavailable()) {
      dialogs.show_error(*why);
      return kNoPlatform;
    }
  }

  if (action == AdminAction::InstallOpenH264 || action == AdminAction::RemoveOpenH264)
    return finish(
        run_codec_action(**platform, **platform, action, update::codec_table().releases, timings),
        dialogs);

  std::optional<std::string> plan_text;
  if (action == AdminAction::ApplySettings) {
    auto folder = checked_admin_temp_dir();
    auto text = folder ? read_plan_text(*folder / kPlanFileName)
                       : std::expected<std::string, std::string>(std::unexpected(folder.error()));
    if (!text) {
      dialogs.show_error(dialog_text("admin.plan.unreadable", {{"detail", text.error()}}));
      return kNoPlatform;
    }
    plan_text = std::move(*text);
  }
  // The lock is released as it goes out of scope, after the last dialog.
  const auto plan = plan_text ? std::optional<std::string_view>(*plan_text) : std::nullopt;
  return finish(run_admin_action(**platform, dialogs, action, plan, timings), dialogs);
}

}  // namespace corvane::host_admin
