#pragma once
// The app-mode host as the application holds it: the one `AppHost` (the shared state "host"),
// its status going to the pages and the tray as "app-host-status", its replies to the tray's
// event sink, the page commands that act on it, and its stop on the application's exit.
//
//   attach_app_host(app);            // register_application(), after the settings store
//
// The bodies of app_host_status, app_host_refresh and app_host_disconnect are the module's own;
// app_host_start, app_host_stop and app_host_set_pin run as one blocking task each.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// app_host_start's work: host.toml at `path` (its resolution's failure answers as it is) written
// with the default document for `server` when missing (apphost.toml_write {error}), then a
// usable PIN record required (err.app_pin_required, nothing started), then the manager's start.
// Blocks.
std::expected<app_host::AppHostView, i18n::UiMessage> start_app_host_checked(
    app_host::AppHost& host, const std::expected<std::filesystem::path, i18n::UiMessage>& path,
    const std::optional<std::string>& server);

// app_host_set_pin's work: the record of `pin` stored in host.toml (set_app_host_pin's checks
// and messages; the PIN first, before the file is touched), then the host restarted when it
// runs, so that it takes the new record. Blocks for the Argon2id computation.
std::expected<app_host::AppHostView, i18n::UiMessage> set_app_host_pin_checked(
    app_host::AppHost& host, const std::expected<std::filesystem::path, i18n::UiMessage>& path,
    std::string_view pin, const std::optional<std::string>& server);

// Registers `host` (the application's own from new_app_host when none is given) with the
// tray's sinks, the command bodies and the exit step; returns it.
std::shared_ptr<app_host::AppHost> attach_app_host(
    Application& app, std::shared_ptr<app_host::AppHost> host = nullptr);

}  // namespace corvane
