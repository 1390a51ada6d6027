#pragma once
// The service's host as the application follows it: the one control client, started at set-up
// with the two sinks it reports to, kept as the shared state `ControlClient`, and the page
// command `host_status` that answers its current view.
//
//   auto client = start_control_client(app, runtime.context().get_executor(),
//                                      tray_host_status_sinks(app));
//   ...
//   client->stop();   // at the exit, before the windows go
//
// The sinks: `status` receives every view the client publishes (a copy, in publication order,
// never merged); `event` every reply it handles as an event, before it is applied. Both are
// called on the client's task and must not block.
#include <functional>
#include <memory>

#include "corvane/control/client.hpp"
#include "corvane/control/pipe.hpp"
#include "corvane/core/answer.hpp"
#include "corvane/core/application.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

// The host card's view answers as the "host-status" payload does.
template <>
struct AnswerJson<control::View> {
  static void write(JsonWriter& w, const control::View& v) { w.raw(control::view_json(v)); }
};

struct HostStatusSinks {
  std::function<void(control::View)> status;
  std::function<void(const zv::control::Reply&)> event;  // may be empty
};

// The tray's sinks of the service: every view keeps the tray's service tracker up or down and
// goes to every window as "host-status"; every event becomes the tray's counts and notices.
HostStatusSinks tray_host_status_sinks(Application& app);

// Starts the control client once, with the product's opener and a first retry delay of
// 250 ms, and registers it as the shared state `ControlClient`; returns at once, without
// waiting for the service.
std::shared_ptr<control::ControlClient> start_control_client(Application& app,
                                                             const zv::runtime::Executor& executor,
                                                             HostStatusSinks sinks);

// The bodies of the commands answered from the control client: `host_status` (the current
// view), `status` (GetStatus through the request queue, then the view), `disconnect_client`
// (DisconnectClient through the request queue, then the view, which the page keeps as it keeps
// every answer of the host card), and the macOS host's three: `mac_host_set_pin` (SetPin on a
// connection of its own through `opener`, the product's pipe when none is given;
// {key "mac.pin_set"}), `mac_host_permissions` and `mac_host_agent` (err.only_macos here).
// A failure answers with its message.
void attach_host_status_commands(Dispatcher& dispatcher,
                                 std::shared_ptr<control::ControlOpener> opener = nullptr);

}  // namespace corvane
