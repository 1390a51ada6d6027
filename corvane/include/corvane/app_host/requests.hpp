#pragma once
// Requests to the running app-mode host and the two page commands built on them. Each request
// takes the child's next id, is written as one "ZVCTL " line, and waits on a timer of the run
// time (no thread is blocked) for the reply the output reader hands over:
//
//   auto reply = co_await request_app_host(host, zv::control::GetStatus{});
//   auto view = co_await app_host_refresh(host);               // the view after any answer
//   auto after = co_await app_host_disconnect(host, session);  // Disconnected, or its message
//
// Failures: apphost.not_running (not in state running, or no child: a starting child counts as
// not running), the line writer's failure, apphost.no_answer (no reply within the reply
// timeout), apphost.finished (the child ended or was replaced first). None changes the state.
#include <cstdint>
#include <expected>

#include "corvane/app_host/app_host.hpp"
#include "zv/control/reply.hpp"
#include "zv/control/request.hpp"
#include "zv/runtime/task.hpp"

namespace corvane::app_host {

// `request` with its id filled in here. On a task of the run time.
zv::runtime::Task<std::expected<zv::control::Reply, UiMessage>> request_app_host(
    const AppHost& host, zv::control::Request request);

// GetStatus; any reply is success. The view afterwards.
zv::runtime::Task<std::expected<AppHostView, UiMessage>> app_host_refresh(const AppHost& host);

// DisconnectClient of `session`: Disconnected gives the view afterwards; an Error is
// apphost.host_error {code: the code's variant name}; any other reply apphost.unexpected.
zv::runtime::Task<std::expected<AppHostView, UiMessage>> app_host_disconnect(const AppHost& host,
                                                                             std::uint64_t session);

// Requests of the running child still waiting for their replies (diagnostics, tests).
std::size_t waiting_requests(const AppHost& host);

}  // namespace corvane::app_host
