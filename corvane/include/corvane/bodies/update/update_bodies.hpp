#pragma once
// The updater in the application: its state (registered at start-up, with update.check of the
// settings), the application's UpdateHost (settings, salt, "update-status" to every window,
// the viewer session, the host's viewers, the exit and the tray's announcement), the six
// update commands, and the "update-check" thread started by the set-up.
#include <expected>
#include <memory>
#include <string>

#include "corvane/core/application.hpp"
#include "corvane/update/update_flow.hpp"

namespace corvane {

// Registers the state and attaches update_status, update_set_check, update_check_now,
// update_prepare, update_install and update_cancel; the exit path stops the updater's threads.
void attach_updater(Application& app);

// Starts the schedule of checks (the set-up, once the windows can take events); the failure's
// text when the thread cannot be made.
std::expected<void, std::string> start_app_updater(Application& app);

// The tray's announcement of an offered version: update.notified saved (a failure only
// warned), then, once the tray is set up, its notice queued and shown.
void announce_update(Application& app, const std::string& version);

}  // namespace corvane
