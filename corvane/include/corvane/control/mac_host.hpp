#pragma once
// One privileged request on a connection of its own: open, Hello, the highest access level, the
// request, its reply; the connection closes with the call, whatever the outcome.
//
//   auto r = co_await mac_host_request(*control_pipe_opener(), ctl::SetPin{2, pin}, clock);
//   // PinSet (the caller checks the kind), or mac.err.need_t2, mac.err.denied {code}, or the
//   // opener's, the Hello's and the call's own messages
//
// Nothing is sent below level t2; an Error reply becomes mac.err.denied with its code's name
// ("Conflict"). Several calls may run at once, each on its own connection.
#include <expected>

#include "corvane/control/hello.hpp"
#include "corvane/control/pipe.hpp"

namespace corvane::control {

zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> mac_host_request(
    ControlOpener& opener, ctl::Request request, zv::runtime::TaskClock& clock);

}  // namespace corvane::control
