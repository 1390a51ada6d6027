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
#include "zv/control/wipe.hpp"

namespace corvane::control {

zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> mac_host_request(
    ControlOpener& opener, ctl::Request request, zv::runtime::TaskClock& clock);

// The host PIN changed over the control channel: `pin` exactly six ASCII digits as given (no
// trimming; host.role.exit.pin_len before anything is opened), then SetPin through
// mac_host_request. PinSet is the message mac.pin_set; another reply mac.err.bad_reply; the
// request's own failures (ctl.*, mac.err.need_t2, mac.err.denied {code}) as they are. Every copy
// of the PIN is wiped before the call returns, `pin` included.
zv::runtime::Task<std::expected<UiMessage, UiMessage>> set_host_pin(ControlOpener& opener,
                                                                    zv::control::WipedString pin,
                                                                    zv::runtime::TaskClock& clock);

}  // namespace corvane::control
