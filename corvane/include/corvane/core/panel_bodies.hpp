#pragma once
// The session panel in the application: its managed `panel::Runtime` with the worker, started at
// set-up on the shell's panel window, the three page commands of the panel window, and the
// session's events handed to it.
//
//   if (auto started = attach_panel(app, shell.panel_layer()); !started) fail(started.error());
#include <expected>
#include <memory>
#include <string>

#include "corvane/core/application.hpp"
#include "corvane/panel/runtime.hpp"
#include "corvane/session/session.hpp"

namespace corvane {

// Starts the runtime, registers it, attaches panel_ready, panel_visible and panel_extent, and
// ends it on the exit path; the thread's error when the worker cannot run.
std::expected<void, std::string> attach_panel(Application& app,
                                              std::shared_ptr<panel::PanelWindowLayer> layer);

// The session's events for the panel: window reports, UI kinds and the statuses that close it.
void forward_to_panel(panel::Runtime& panel, const session::SessionSinkEvent& event);

}  // namespace corvane
