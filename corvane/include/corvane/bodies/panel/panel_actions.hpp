#pragma once
// The session panel's buttons: each action line becomes one viewer command when the session
// allows it, and the choices meant to last land in client.toml and app.toml.
//
//   auto done = handle_panel_action(app, *session, state.get(), call, hooks);
//   // true: carried out; false: refused or not sent; error: "unknown panel action" and the like
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "corvane/core/application.hpp"
#include "corvane/panel/placement.hpp"
#include "corvane/session/session.hpp"
#include "corvane/settings/store.hpp"

namespace corvane {

// What the actions need of the windows: the pointer in physical pixels, the panel's drag from
// the pointer's place, and the file dialog (true when it opened).
struct PanelActionHooks {
  std::function<std::expected<std::pair<double, double>, std::string>()> cursor;
  std::function<void(panel::Point at)> start_drag;
  std::function<bool(bool folder)> pick_files;
};

std::expected<bool, std::string> handle_panel_action(Application& app, session::Session& s,
                                                     settings::AppState* state,
                                                     const PanelActionCall& call,
                                                     const PanelActionHooks& hooks);

}  // namespace corvane
