#pragma once
// The channel layer for tasks on the run time: each operation that would wait is an
// awaitable here, completing on the task's executor. Cancelling the task (its scope
// closing, the loser of `a || timer(T)`) ends the wait; the operation then throws asio's
// operation_aborted, which ends the task. Sending never waits and is the same call for
// threads and tasks (`send_on_stream_channel`, `send_channel_datagram`).
//
//   Task<void> Session::control_io(TransportConnection& conn) {   // on the session's strand
//     auto control = co_await async_accept_stream_channel(conn);
//     if (!control) co_return fail(control.error());
//     for (;;) {
//       auto chunk = co_await async_recv_on_stream_channel(*control);
//       if (!chunk) co_return;                                      // ChannelClosed
//       handle(*chunk);
//     }
//   }
//
// "Wait for A, at most T" is the run time's `wait_at_most(T, async_…(…))`.

#include <expected>
#include <optional>

#include "zv/runtime/task.hpp"
#include "zv/transport/channel/stream_channel.hpp"
#include "zv/transport/endpoint.hpp"

namespace zv::transport {

// The next incoming connection (see accept_incoming).
runtime::Task<std::expected<TransportConnectionPtr, TransportError>> async_accept_incoming(
    const Endpoint& endpoint);
// Opens a stream channel; waits up to kStreamCreditWait for stream credit.
runtime::Task<std::expected<StreamChannel, TransportError>> async_open_stream_channel(
    TransportConnection& conn, Channel channel, std::optional<std::uint16_t> tag = std::nullopt,
    StreamChannelOptions options = {});
// The next stream the peer opened, with its preamble read and checked. A stream taken
// whose preamble had not come when the task was cancelled is stopped.
runtime::Task<std::expected<StreamChannel, TransportError>> async_accept_stream_channel(
    TransportConnection& conn, StreamChannelOptions options = {});
// The next chunk; `ChannelClosed` once the stream has ended and every chunk was taken.
runtime::Task<std::expected<quic::Bytes, TransportError>> async_recv_on_stream_channel(
    StreamChannel& ch);
// The next datagram entry; `ChannelClosed` once the connection has ended and the queue is
// empty.
runtime::Task<std::expected<DatagramEntry, TransportError>> async_recv_channel_datagram(
    DatagramChannel& ch);

}  // namespace zv::transport
