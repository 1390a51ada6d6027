#pragma once
// A session's QUIC connection and its stream channels as the session's tasks use them:
// awaitable and cancellation-safe (a wait that is cancelled loses nothing), on the session's
// strand. This is the one place that knows how the transport delivers streams and bytes.
//
//   SessionConnection conn(transport_connection);
//   auto s = co_await conn.accept_stream();            // the viewer's next stream
//   auto chunk = co_await (*s)->receive();             // its next chunk
//   conn.close(22, "input stream before AuthResult");

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zv/base/shared_bytes.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/control_io.hpp"
#include "zv/session/ip_address.hpp"
#include "zv/transport/channel/stream_channel.hpp"
#include "zv/transport/error.hpp"

namespace zv::host::service {

// One stream channel of the session: its channel, the preamble's tag, its bytes in and out.
class SessionStream : public session::ControlStream {
 public:
  ~SessionStream() override;

  transport::Channel channel() const;
  std::optional<std::uint16_t> tag() const;
  bool can_receive() const;
  bool can_send() const;
  // Ends the stream in both directions with an application code (stop and reset).
  void stop(std::uint32_t code);

  // The next chunk as it arrived; the transport's text (`ChannelClosed`) once the stream's
  // inbound side has ended or failed, or when this side cannot read it.
  runtime::Task<std::expected<SharedBytes, std::string>> receive() override;
  // Queues the bytes to the stream's writer without waiting for them to leave.
  std::expected<void, std::string> send(SharedBytes bytes) override;
  // The same with the transport's error.
  std::expected<void, transport::TransportError> send_bytes(SharedBytes bytes);
  // Ends the stream both ways with an application code: the sending side is reset and the
  // peer is asked to stop sending.
  void close_with(std::uint32_t code);
  // Why reading or writing the stream failed (a reset by the peer, say); none after an
  // orderly end.
  std::optional<std::string> failure() const;

  struct State;
  explicit SessionStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

using SessionStreamPtr = std::unique_ptr<SessionStream>;

// Why accepting a stream failed: for one bad stream (a preamble that does not read, an
// unknown channel; the stream is refused and accepting can go on) or for the connection
// (it has ended: no stream can come any more).
struct StreamAcceptError {
  transport::TransportError error;
  bool connection_ended = false;
};

// The cloneable handle of a session's connection; copies share it. The connection closes
// (with code 0) when the last holder of it, handles and streams alike, is gone.
class SessionConnection : public session::ConnectionCloser {
 public:
  explicit SessionConnection(transport::TransportConnectionPtr connection);

  // The viewer's socket address as the connection currently sees it ("192.0.2.7:50123").
  std::string remote_address() const;
  std::optional<session::IpAddress> remote_ip() const;
  bool closed() const;
  // At once, with an application close code and a reason; nothing on a closed connection.
  // With a close pending (below) it closes with the pending code and reason instead.
  void close(std::uint32_t code, std::string_view reason) override;
  // Records the code and reason of a close that is to come shortly (the control I/O's
  // delayed close after a last frame); the first one recorded holds.
  void close_pending(std::uint32_t code, std::string_view reason) override;

  // The next stream the viewer opened, with its channel read from the preamble.
  runtime::Task<std::expected<SessionStreamPtr, StreamAcceptError>> accept_stream();
  // Opens a stream of this side for `channel` and writes its preamble.
  runtime::Task<std::expected<SessionStreamPtr, transport::TransportError>> open_stream(
      transport::Channel channel);

  const transport::TransportConnectionPtr& transport() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv::host::service
