#include "corvane/core/app_host_bodies.hpp"

#include "corvane/app_host/requests.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/tray/host_sinks.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

using app_host::AppHost;
using app_host::AppHostView;
using i18n::UiMessage;
using zv::runtime::Task;

std::shared_ptr<AppHost> attach_app_host(Application& app, std::shared_ptr<AppHost> host) {
  Application* at = &app;
  if (!host)
    host = app_host::new_app_host(
        [at](AppHostView view) { tray::emit_app_host_status(*at, std::move(view)); });
  host->set_reply_listener(
      [at](const zv::control::Reply& reply) { tray::app_host_event_sink(*at, reply); });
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
  // The manager's own start and stop: both block (the stop up to ~4 s), so the pool runs them.
  attach_row<CommandId::app_host_start>(app.dispatcher, [](AppHost& h) -> Task<AppHostView> {
    co_return co_await zv::runtime::run_blocking([&h] { return h.start(); });
  });
  attach_row<CommandId::app_host_stop>(app.dispatcher, [](AppHost& h) -> Task<AppHostView> {
    co_return co_await zv::runtime::run_blocking([&h] {
      h.stop();
      return h.view();
    });
  });

  // After the viewer session's end: the child is stopped and every thread of the manager joined
  // before the windows go.
  app.exit_path.add("хост режима приложения", [host] { host->shutdown(); });
  return host;
}

}  // namespace corvane
