#pragma once
// One control-pipe connection, from its acceptance to its close: the Hello within 5 s, the
// caller's identity and level, the HelloAck, then the requests (through the dispatch, one at
// a time, at most 20 in a one-second window), the events of a subscription filtered by the
// level, the 60 s idle limit without a subscription, and every reply written within 5 s.
// The frame reader runs beside it as a task of its own, handing over one decoded item at a
// time.
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <optional>

#include "service/control_pipe/control_clock.hpp"
#include "service/control_pipe/control_dispatch.hpp"
#include "service/control_pipe/sid_table.hpp"
#include "zv/control/frame.hpp"
#include "zv/control/frame_io.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::service {

using ControlSocket = zv::control::ControlSocket;

inline constexpr std::chrono::seconds kHelloDeadline{5};
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::chrono::seconds kWriteDeadline{5};
inline constexpr std::uint32_t kRequestsPerWindow = 20;

struct ConnectionDeps {
  std::shared_ptr<ControlHub> hub;
  std::shared_ptr<ControlDispatch> dispatch;
  std::shared_ptr<const platform::SessionTable> sessions;
  std::shared_ptr<ControlClock> clock;
};

// Serves the accepted `socket`, whose user already holds `slot`; ends when it is closed.
runtime::Task<void> run_control_connection(ControlSocket socket, SidSlot slot, ConnectionDeps deps);

// The reply as a caller at `level` may see it: none when it must not see it at all.
std::optional<zv::control::Reply> filter_reply_for_level(zv::control::Reply reply,
                                                         zv::control::AccessLevel level);

// Writes one reply frame within the write deadline; false on any failure (already logged).
runtime::Task<bool> write_control_reply(ControlSocket& socket, const zv::control::Reply& reply,
                                        ControlClock& clock);

// One frame: its length, then exactly that many bytes, parsed as one JSON object; the body
// buffer is wiped whatever the outcome.
inline runtime::Task<std::expected<zv::control::Json, zv::control::FrameError>> read_control_frame(
    ControlSocket& socket) {
  return zv::control::read_frame_async(socket);
}

// The frame reader: decodes every frame at `level` and hands the items over one at a time;
// ends (closing `requests`) at the first frame error or the end of the stream.
runtime::Task<void> read_control_requests(ControlSocket& socket,
                                          std::shared_ptr<runtime::Channel<RequestItem>> requests,
                                          zv::control::AccessLevel level);

}  // namespace zv::host::service
