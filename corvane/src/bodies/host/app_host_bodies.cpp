#include "corvane/bodies/host/app_host_bodies.hpp"

#include "corvane/app_host/host_toml.hpp"
#include "corvane/app_host/requests.hpp"
#include "corvane/core/blocking_answer.hpp"
#include "corvane/core/page_events.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

using app_host::AppHost;
using app_host::AppHostView;
using i18n::UiMessage;
using zv::runtime::Task;
namespace fs = std::filesystem;

std::expected<AppHostView, UiMessage> start_app_host_checked(
    AppHost& host, const std::expected<fs::path, UiMessage>& path,
    const std::optional<std::string>& server) {
  if (!path) return std::unexpected(path.error());
  auto prepared = app_host::ensure_app_host_toml(*path, server);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!app_host::host_toml_pin_hash(*path))
    return std::unexpected(UiMessage::key("err.app_pin_required"));
  return host.start();
}

std::expected<AppHostView, UiMessage> set_app_host_pin_checked(
    AppHost& host, const std::expected<fs::path, UiMessage>& path, std::string_view pin,
    const std::optional<std::string>& server) {
  if (!path) return std::unexpected(path.error());
  auto set = app_host::set_app_host_pin(*path, pin, server);
  if (!set) return std::unexpected(std::move(set.error()));
  if (auto back = host.restart_if_running(); !back) return std::unexpected(back.error());
  return host.view();
}

std::shared_ptr<AppHost> attach_app_host(Application& app, std::shared_ptr<AppHost> host) {
  Application* at = &app;
  if (!host)
    host = app_host::new_app_host([at](AppHostView view) {
      emit_app_host_status(*at, std::move(view));
      if (at->after_app_host_status) at->after_app_host_status();
    });
  host->set_reply_listener(
      [at](const zv::control::Reply& reply) { app_host_event_sink(*at, reply); });
  app.states.manage(host);
  // Quitting asks first while the app-mode host serves viewers.
  app.close_probes.app_host_clients =
      [weak = std::weak_ptr<AppHost>(host)]() -> std::optional<std::uint64_t> {
    const auto h = weak.lock();
    if (!h) return std::nullopt;
    const AppHostView v = h->view();
    const bool live = v.state == app_host::AppHostState::starting ||
                      v.state == app_host::AppHostState::running ||
                      v.state == app_host::AppHostState::restarting;
    if (!live) return std::nullopt;
    return v.host.status ? static_cast<std::uint64_t>(v.host.status->clients.size()) : 0;
  };

  attach_row<CommandId::app_host_status>(app.dispatcher, [](const AppHost& h) { return h.view(); });
  attach_row<CommandId::app_host_refresh>(
      app.dispatcher, [](const AppHost& h) -> Task<std::expected<AppHostView, UiMessage>> {
        co_return co_await app_host::app_host_refresh(h);
      });
  attach_row<CommandId::app_host_disconnect>(
      app.dispatcher,
      [](const AppHost& h, std::uint64_t session) -> Task<std::expected<AppHostView, UiMessage>> {
        co_return co_await app_host::app_host_disconnect(h, session);
      });
  // Each of the three blocks (file access, Argon2id, the stop up to ~4 s): the pool runs them.
  attach_row<CommandId::app_host_start>(
      app.dispatcher, [](AppHost& h) -> Task<std::expected<AppHostView, UiMessage>> {
        co_return co_await blocking_or_key("err.host_start", [&h] {
          return start_app_host_checked(h, app_host::host_toml_path(),
                                        app_host::client_rendezvous_server());
        });
      });
  attach_row<CommandId::app_host_stop>(
      app.dispatcher, [](AppHost& h) -> Task<std::expected<AppHostView, UiMessage>> {
        co_return co_await blocking_or_key("err.host_stop",
                                           [&h]() -> std::expected<AppHostView, UiMessage> {
                                             h.stop();
                                             return h.view();
                                           });
      });
  attach_row<CommandId::app_host_set_pin>(
      app.dispatcher,
      [](AppHost& h, zv::control::WipedString pin) -> Task<std::expected<AppHostView, UiMessage>> {
        // The task's own copy of the PIN; its allocator zeroes the whole capacity when it goes,
        // and it is wiped here first, whatever the outcome.
        auto result = co_await blocking_or_key("err.pin_write", [&h, &pin] {
          return set_app_host_pin_checked(h, app_host::host_toml_path(), zv::control::view_of(pin),
                                          app_host::client_rendezvous_server());
        });
        zv::control::wipe_string(pin);
        co_return result;
      });

  // After the viewer session's end: the child is stopped and every thread of the manager joined
  // before the windows go.
  app.exit_path.add("хост режима приложения", [host] { host->shutdown(); });
  // The end of the user's session leaves little time: the host's viewers hear its Quit first,
  // before the application's own viewer is waited for.
  app.session_end.insert(app.session_end.begin(), [host] { host->shutdown(); });
  return host;
}

}  // namespace corvane
