#pragma once
// The app-mode host as the application holds it: the one `AppHost` (the shared state "host"),
// its status going to the pages and the tray as "app-host-status", its replies to the tray's
// event sink, the page commands that act on it, and its stop on the application's exit.
//
//   attach_app_host(app);            // register_application(), after the settings store
//
// The bodies of app_host_status, app_host_refresh and app_host_disconnect are the module's own.
// app_host_start and app_host_stop are bare calls of the manager until the start command with
// its host.toml and PIN checks replaces them.
#include <memory>

#include "corvane/app_host/app_host.hpp"
#include "corvane/core/answer.hpp"
#include "corvane/core/application.hpp"

namespace corvane {

template <>
struct AnswerJson<app_host::AppHostView> {
  static void write(JsonWriter& w, const app_host::AppHostView& view) {
    w.raw(app_host::view_json(view));
  }
};

// Registers `host` (the application's own from new_app_host when none is given) with the
// tray's sinks, the command bodies and the exit step; returns it.
std::shared_ptr<app_host::AppHost> attach_app_host(
    Application& app, std::shared_ptr<app_host::AppHost> host = nullptr);

}  // namespace corvane
