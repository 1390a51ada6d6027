#include "zv/transport/channel/async.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "channel/stream_hub.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/notifier_async.hpp"

namespace zv::transport {
namespace {

namespace asio = boost::asio;
using runtime::Task;

[[noreturn]] void cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Waits for the next notification after `seen`; a cancelled task ends here.
Task<void> next(const Notifier& n, std::uint64_t seen) {
  co_await async_wait(n, seen);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) cancelled();
}

}  // namespace

Task<std::expected<TransportConnectionPtr, TransportError>> async_accept_incoming(
    const Endpoint& endpoint) {
  const Notifier& ready = endpoint.quic()->accept_ready();
  for (;;) {
    const auto seen = ready.generation();
    auto r = try_accept_incoming(endpoint);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r) co_return std::move(**r);
    co_await next(ready, seen);
  }
}

Task<std::expected<StreamChannel, TransportError>> async_open_stream_channel(
    TransportConnection& conn, Channel channel, std::optional<std::uint16_t> tag,
    StreamChannelOptions options) {
  using namespace runtime::operators;
  auto& hub = conn.streams();
  const auto deadline = quic::Clock::now() + kStreamCreditWait;
  for (;;) {
    const auto seen = hub.credit.generation();
    auto r = open_step(conn, channel, tag, options);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r) co_return std::move(**r);
    if (quic::Clock::now() >= deadline) co_return std::unexpected(no_stream_credit());
    (void)co_await (next(hub.credit, seen) || runtime::timer_until(deadline));
  }
}

Task<std::expected<StreamChannel, TransportError>> async_accept_stream_channel(
    TransportConnection& conn, StreamChannelOptions options) {
  auto& hub = conn.streams();
  AcceptAttempt a;
  // A cancelled accept gives back nothing half-read: the stream it took is stopped.
  struct StopUnfinished {
    TransportConnection& conn;
    AcceptAttempt& a;
    ~StopUnfinished() {
      if (a.stream) (void)conn.quic.stop_sending(a.stream->first, 0);
    }
  } guard{conn, a};
  for (;;) {
    const auto seen_stream = hub.opened.generation();
    const auto seen_preamble = hub.preamble.generation();
    auto step = accept_step(conn, a, options);
    if (auto* done = std::get_if<1>(&step)) co_return std::move(*done);
    if (std::get<0>(step) == AcceptWait::Stream)
      co_await next(hub.opened, seen_stream);
    else
      co_await next(hub.preamble, seen_preamble);
  }
}

Task<std::expected<quic::Bytes, TransportError>> async_recv_on_stream_channel(StreamChannel& ch) {
  auto& s = *ch.shared();
  if (!ch.can_receive()) co_return std::unexpected(TransportError::channel_closed(ch.channel()));
  auto inbound = stream_inbound(s);
  auto r = co_await inbound->async_receive();
  if (r) {
    pump_reader(s);  // there is room for the next chunk
    co_return std::move(*r);
  }
  if (r.status == runtime::RecvStatus::stopped) cancelled();
  co_return std::unexpected(TransportError::channel_closed(ch.channel()));
}

Task<std::expected<DatagramEntry, TransportError>> async_recv_channel_datagram(
    DatagramChannel& ch) {
  if (!ch.queue()) co_return std::unexpected(TransportError::channel_closed(ch.channel()));
  auto queue = ch.queue();
  auto r = co_await queue->async_receive();
  if (r) co_return std::move(*r);
  if (r.status == runtime::RecvStatus::stopped) cancelled();
  co_return std::unexpected(TransportError::channel_closed(ch.channel()));
}

}  // namespace zv::transport
