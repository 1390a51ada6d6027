#pragma once
// The streams the host opens on a session's connection, among them the pointer-shape channel
// (CursorShape, 6). One task per session opens the streams the session's state machine asks
// for (their channel numbers come through the request queue of the session's ControlIo);
// when the pointer-shape channel opens, it is installed where the cursor sender finds it and
// the shape that waited for it is sent.
//
//   scope.spawn(open_cursor_channel(connection, requests, cursor_state));
//
// Until the channel is open only the newest shape waits; installing the channel and sending
// that shape happen under one hold of the cursor sender's lock, so a shape that comes at the
// same moment is either sent here or by the sender on the new channel, never lost between.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "service/connection/session_connection.hpp"
#include "zv/cursor/pointer_shape.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

// What the host-opened streams touch of the session's cursor sender.
struct CursorSenderState {
  std::mutex mutex;
  // The pointer-shape stream, once open (under the mutex).
  SessionStreamPtr installed;
  // The newest shape that came while no stream was installed (under the mutex).
  std::optional<cursor::PointerShape> waiting;
  // Puts one shape on the stream in the viewer's form (the cursor sender's shape cache and
  // wire encoding); called under the mutex, must not wait.
  std::function<void(SessionStream& stream, const cursor::PointerShape& shape)> write;
};

// With the state's mutex held by the caller: sends the shape on the installed stream, or,
// while there is none, keeps it as the one waiting shape (replacing an older one).
void send_cursor_shape(CursorSenderState& state, const cursor::PointerShape& shape);

using OpenRequests = runtime::Channel<std::uint8_t>;

// Serves the requests until their queue is closed and empty; then the streams it kept open
// for other channels are released. A stream that does not open is logged and forgotten.
runtime::Task<void> open_cursor_channel(SessionConnection connection,
                                        std::shared_ptr<OpenRequests> requests,
                                        std::shared_ptr<CursorSenderState> cursor);

}  // namespace zv::host::service
