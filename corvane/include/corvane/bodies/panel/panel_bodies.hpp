#pragma once
// The session panel in the application: its managed `panel::Runtime` with the worker, started at
// set-up on the shell's panel window, the three page commands of the panel window, and the
// session's events handed to it.
//
//   if (auto started = attach_panel(app, shell.panel_layer()); !started) fail(started.error());
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/core/application.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/panel/runtime.hpp"
#include "corvane/session/session.hpp"
#include "corvane/session/status.hpp"
#include "corvane/settings/store.hpp"

namespace corvane {

// Starts the runtime, registers it, attaches panel_ready, panel_visible and panel_extent, and
// ends it on the exit path; the thread's error when the worker cannot run.
std::expected<void, std::string> attach_panel(Application& app,
                                              std::shared_ptr<panel::PanelWindowLayer> layer);

// What the panel page starts with, for the panel window and a viewer that shows the page alike:
// sets the panel's `ready` and takes its queued UI kinds.
PanelStart<session::SessionStatus> build_panel_start(Application& app, session::Session& session,
                                                     settings::AppState& state,
                                                     panel::Runtime& panel);
// The same as the sorted value a viewer that shows the page is answered with.
nlohmann::json panel_start_value(const PanelStart<session::SessionStatus>& start);

// The session's events for the panel: window reports, UI kinds and the statuses that close it.
void forward_to_panel(panel::Runtime& panel, const session::SessionSinkEvent& event);

}  // namespace corvane
