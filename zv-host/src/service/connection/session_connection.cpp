// The session's connection over the transport's stream channels, through the channel
// layer's awaitable forms: accepting, reading and opening are waits of the task that asks,
// moved by the engine's events, so no stream or connection has a thread of its own.
#include "service/connection/session_connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <utility>

#include "zv/transport/channel/async.hpp"
#include "zv/transport/quic.hpp"

namespace zv::host::service {

using transport::TransportError;

// ---- stream ----

struct SessionStream::State {
  transport::StreamChannel channel;

  explicit State(transport::StreamChannel ch) : channel(std::move(ch)) {}
};

namespace {

SessionStreamPtr make_stream(transport::StreamChannel ch) {
  return std::make_unique<SessionStream>(std::make_unique<SessionStream::State>(std::move(ch)));
}

}  // namespace

SessionStream::SessionStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
SessionStream::~SessionStream() = default;

transport::Channel SessionStream::channel() const {
  return state_->channel.channel();
}
std::optional<std::uint16_t> SessionStream::tag() const {
  return state_->channel.tag();
}
void SessionStream::stop(std::uint32_t code) {
  transport::stop_stream_channel(state_->channel, code);
}
bool SessionStream::can_receive() const {
  return state_->channel.can_receive();
}
bool SessionStream::can_send() const {
  return state_->channel.can_send();
}

runtime::Task<std::expected<SharedBytes, std::string>> SessionStream::receive() {
  std::expected<transport::quic::Bytes, TransportError> r =
      std::unexpected(TransportError::channel_closed(channel()));
  try {
    r = co_await transport::async_recv_on_stream_channel(state_->channel);
  } catch (const boost::system::system_error& e) {
    // A receive cut short ends as the stream's end does, which is what the session's readers
    // act on; the chunks it did not take stay queued for the next one.
    if (e.code() != boost::asio::error::operation_aborted) throw;
  }
  if (!r) co_return std::unexpected(r.error().message());
  co_return SharedBytes(std::move(*r));
}

std::expected<void, TransportError> SessionStream::send_bytes(SharedBytes bytes) {
  auto copy =
      std::make_shared<const transport::quic::Bytes>(bytes.data(), bytes.data() + bytes.size());
  return transport::send_on_stream_channel(state_->channel,
                                           {transport::MessageKind::Stream, std::move(copy)});
}

void SessionStream::close_with(std::uint32_t code) {
  transport::reset_stream_channel(state_->channel, code);
  transport::stop_stream_channel(state_->channel, code);
}

std::optional<std::string> SessionStream::failure() const {
  return state_->channel.failure();
}

std::expected<void, std::string> SessionStream::send(SharedBytes bytes) {
  auto r = send_bytes(std::move(bytes));
  if (!r) return std::unexpected(r.error().message());
  return {};
}

// ---- connection ----

struct SessionConnection::State {
  transport::TransportConnectionPtr connection;
  std::mutex mutex;
  std::optional<StreamAcceptError> ended;  // why no stream can come any more, under the mutex
  // The close that a delayed close will make, under the mutex: every close keeps to it.
  std::optional<std::pair<std::uint32_t, std::string>> pending_close;

  explicit State(transport::TransportConnectionPtr c) : connection(std::move(c)) {}
};

SessionConnection::SessionConnection(transport::TransportConnectionPtr connection)
    : state_(std::make_shared<State>(std::move(connection))) {}

std::string SessionConnection::remote_address() const {
  return transport::quic::address_text(state_->connection->quic.remote_address());
}

std::optional<session::IpAddress> SessionConnection::remote_ip() const {
  const auto a = state_->connection->quic.remote_address();
  return session::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&a));
}

bool SessionConnection::closed() const {
  return state_->connection->quic.is_closed();
}

void SessionConnection::close(std::uint32_t code, std::string_view reason) {
  std::optional<std::pair<std::uint32_t, std::string>> pending;
  {
    std::lock_guard lock(state_->mutex);
    pending = state_->pending_close;
  }
  if (pending) {
    state_->connection->quic.close(pending->first, pending->second);
    return;
  }
  state_->connection->quic.close(code, reason);
}

void SessionConnection::close_pending(std::uint32_t code, std::string_view reason) {
  std::lock_guard lock(state_->mutex);
  if (!state_->pending_close) state_->pending_close.emplace(code, std::string(reason));
}

const transport::TransportConnectionPtr& SessionConnection::transport() const {
  return state_->connection;
}

runtime::Task<std::expected<SessionStreamPtr, StreamAcceptError>>
SessionConnection::accept_stream() {
  auto state = state_;  // the wait holds the connection
  {
    std::lock_guard lock(state->mutex);
    if (state->ended) co_return std::unexpected(*state->ended);
  }
  std::expected<transport::StreamChannel, TransportError> r =
      std::unexpected(TransportError::channel_closed(transport::Channel::Control));
  bool cut_short = false;
  try {
    r = co_await transport::async_accept_stream_channel(*state->connection);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    cut_short = true;
  }
  // Cut short, the wait tells its caller that no stream comes any more, as at the end.
  if (cut_short) co_return std::unexpected(StreamAcceptError{std::move(r.error()), true});
  if (r) co_return make_stream(std::move(*r));
  // A stream whose preamble does not read or names no channel the viewer may open is
  // refused alone; any other failure is the connection's end.
  const auto kind = r.error().kind();
  const bool ended = state->connection->quic.is_closed() ||
                     kind == TransportError::Kind::EndpointClosed ||
                     kind == TransportError::Kind::Connection;
  StreamAcceptError failure{std::move(r.error()), ended};
  if (ended) {
    std::lock_guard lock(state->mutex);
    state->ended = failure;
  }
  co_return std::unexpected(std::move(failure));
}

runtime::Task<std::expected<SessionStreamPtr, TransportError>> SessionConnection::open_stream(
    transport::Channel channel) {
  auto state = state_;
  // Waits for the viewer's stream credit if it has none left.
  auto opened = co_await transport::async_open_stream_channel(*state->connection, channel);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return make_stream(std::move(*opened));
}

}  // namespace zv::host::service
