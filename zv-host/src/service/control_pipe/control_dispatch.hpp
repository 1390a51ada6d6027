#pragma once
// What a control-pipe connection asks of the request handler. The connection (connection.hpp)
// owns the greeting, the caller's level, the request window, the idle limit, the event
// forwarding and the reply writer; every request after Hello goes to one `ControlDispatch`,
// which answers it:
//
//   class Handler final : public ControlDispatch {
//     runtime::Task<RequestOutcome> handle(RequestItem item, ConnectionContext& ctx) override;
//   };
//
// - `item` is what the reader decoded from one frame at the connection's level: a request, or
//   the error record of a frame that held an object but no acceptable request (answer it as
//   the `Error` reply).
// - `ctx` persists from one item to the next. The handler may set `ctx.subscription` (serving
//   Subscribe: `ctx.hub->subscribe_events()`) and change `ctx.hello_state` (a second Hello);
//   it changes nothing else. Once a subscription is set the connection forwards its events
//   between replies and has no idle limit.
// - `close` true: the reply, if any, is written unfiltered and the connection closes.
//   Otherwise the reply passes the level filter and the connection goes on.
// - Each item is awaited to completion before the next one is taken.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "service/control_pipe/pipe_client.hpp"
#include "service/hub/control_hub.hpp"
#include "zv/control/hello.hpp"
#include "zv/control/reply.hpp"
#include "zv/control/request.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

using RequestItem = std::expected<zv::control::Request, zv::control::ErrorRecord>;

struct RequestOutcome {
  bool close = false;
  std::optional<zv::control::Reply> reply;
};

struct ConnectionContext {
  zv::control::HelloConnectionInfo info;
  std::string version;  // the hub's version text
  std::shared_ptr<ControlHub> hub;
  PipeClientIdentity identity;
  zv::control::AccessLevel level = zv::control::AccessLevel::T0;
  std::shared_ptr<EventSubscription> subscription;
  std::uint8_t hello_state = zv::control::kHelloAccepted;
};

class ControlDispatch {
 public:
  virtual ~ControlDispatch() = default;
  virtual runtime::Task<RequestOutcome> handle(RequestItem item, ConnectionContext& ctx) = 0;
};

}  // namespace zv::host::service
