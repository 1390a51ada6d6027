#pragma once
// The elevated helper's one action, from the command line's word to its outcome: the settings
// action with the plan's text, the five service actions, and the two codec actions, which
// have an engine of their own (run_codec_action) because they also need the codec files.
//
//   auto done = run_admin_action(platform, dialogs, AdminAction::Restart, std::nullopt, {});
//   int code = done ? outcome_exit_code(*done) : done.error().exit_code();
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "corvane/host_admin/admin_action.hpp"
#include "corvane/host_admin/admin_error.hpp"
#include "corvane/host_admin/admin_platform.hpp"
#include "corvane/host_admin/service_actions.hpp"
#include "zv/codec_sys/runtime.hpp"

namespace corvane::host_admin {

// `settings` (without a plan text it is a rejected, empty plan) or a service action; a codec
// action is refused with Codec "handled by run_codec_action".
std::expected<AdminOutcome, AdminError> run_admin_action(AdminPlatform& platform,
                                                         AdminDialogs& dialogs, AdminAction action,
                                                         std::optional<std::string_view> plan_text,
                                                         const ServiceTimings& timings);

// install-openh264 or remove-openh264: the staged library, when it is exactly one of `releases`,
// placed beside the service's program (or every release's file removed there). A running
// service is checked, the staged file matched and the folder checked before it is stopped; it
// is started again whatever the change came to (Restarted; RestartAfterApply when only the
// start failed; CodecAndRestart when both did). Any other action is Codec "not a codec action".
std::expected<AdminOutcome, AdminError> run_codec_action(
    AdminPlatform& platform, CodecPlatform& codec, AdminAction action,
    std::span<const zv::codec_sys::CodecDescriptor> releases, const ServiceTimings& timings);

}  // namespace corvane::host_admin
