#pragma once
// The host settings pages' two commands: `host_settings` (the view of either host mode) and
// `host_settings_apply` (a form of touched keys applied: in app mode to host.toml, with the
// running app-mode host restarted when a changed key needs it; in service mode a change of the
// frame rate alone straight to the service with SetConfig), with the shared states they use:
// the keys waiting for the service's restart (`PendingRestart`) and the flag of an open
// administrator window (`InFlight`).
//
//   attach_host_settings(app);       // register_application(), after attach_app_host
//
// Every other service-mode change goes through the elevated helper's settings action, with a
// plan file, one administrator window at a time.
#include <memory>
#include <optional>

#include "corvane/core/application.hpp"
#include "corvane/host_admin/in_flight.hpp"
#include "corvane/host_settings/host_settings.hpp"

namespace corvane {

using host_admin::InFlight;

// True when the edit may go to the service with SetConfig itself: it touches `video.fps` alone
// (set or unset, at least once) and the connection's level is not t0 (t1, t2 or not known yet).
bool direct_service_edit(const host_settings::HostConfigEdit& edit,
                         std::optional<zv::control::AccessLevel> level);

// Registers PendingRestart (unless registered) and the two commands' bodies; InFlight is a
// state of the start-up.
void attach_host_settings(Application& app);

}  // namespace corvane
