#pragma once
// Stream channels: a QUIC stream that names its channel in a 4-byte preamble. What the
// handle's owner sends is queued and written in order; what the stream receives is handed
// on in chunks of at most 65536 bytes through a queue of 16 chunks (the stream is read no
// further while the queue is full, so a slow reader holds the peer back by flow control).
//
// No thread serves a channel: the writing and reading are small state machines moved by the
// engine's events (on its I/O thread) and by the owner's calls. A send only queues: the
// bytes are written to the stream on the I/O thread, so a sender never waits for the
// engine (the stream's order, the queue's bound and the end stay as they were). From a
// thread:
//
//   auto ch = accept_stream_channel(*conn, deadline);          // waits
//   send_on_stream_channel(*ch, {MessageKind::Stream, bytes});  // never waits
//   auto chunk = recv_on_stream_channel(*ch, deadline, stop);   // none at the deadline or stop
//
// From a task, the awaitable forms of channel/async.hpp:
//
//   auto ch = co_await async_accept_stream_channel(*conn);
//   auto chunk = co_await async_recv_on_stream_channel(*ch);    // ChannelClosed at the end
//
// When the handle goes, what was queued is still written and the stream finished; while
// that lasts the channel holds its connection open, until the peer has acknowledged
// everything or makes no progress for the stall time-out (then the stream is reset with 23).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "zv/transport/channel/datagram_channel.hpp"

namespace zv::transport {

// A chunk of stream bytes, shared by the caller and the stream's send queue.
using SharedChunk = std::shared_ptr<const quic::Bytes>;

inline constexpr std::size_t kStreamChunkMax = 65536;
inline constexpr std::size_t kInboundChunks = 16;
inline constexpr std::uint32_t kAppCodeUnknownChannel = 17;
inline constexpr std::uint32_t kAppCodeStreamStalled = 23;
// How long opening a stream channel waits for the peer's stream credit.
inline constexpr std::chrono::seconds kStreamCreditWait{10};

struct StreamChannelOptions {
  // Bytes that may wait in the writer queue; a send beyond it is refused so that a peer
  // that stops reading cannot make the queue grow without limit.
  std::size_t max_queued_bytes = 32u << 20;
  // After the handle is dropped, the writer gives up when this passes without progress.
  std::chrono::milliseconds stall_timeout{10000};
  std::function<quic::Clock::time_point()> clock = [] { return quic::Clock::now(); };
  // Ends open_stream_channel's wait for stream credit at once; the open then fails as one
  // that got no credit.
  std::stop_token stop;
};

std::uint8_t stream_priority(Channel c);
// The preamble an opening side writes.
std::array<std::uint8_t, 4> stream_preamble(Channel c, bool is_client,
                                            std::optional<std::uint16_t> tag);

struct StreamShared;
// The chunks a stream channel has received, oldest first; closed at the stream's end.
using StreamInbound = runtime::Channel<quic::Bytes>;

class StreamChannel {
 public:
  // An empty handle, a placeholder for one (the only thing to ask it is whether it holds
  // one); the awaitable forms need their results to have one.
  StreamChannel() = default;
  explicit operator bool() const { return s_ != nullptr; }
  explicit StreamChannel(std::shared_ptr<StreamShared> s,
                         std::shared_ptr<TransportConnection> connection = nullptr);
  StreamChannel(StreamChannel&&) noexcept = default;
  StreamChannel& operator=(StreamChannel&&) noexcept;
  ~StreamChannel();

  Channel channel() const;
  std::optional<std::uint16_t> tag() const;
  bool can_send() const;
  bool can_receive() const;
  std::optional<std::string> failure() const;
  std::uint64_t bytes_written() const;
  // Of the bytes written, those the peer has acknowledged (cumulative, never above
  // `bytes_written`).
  std::uint64_t bytes_acknowledged() const;
  const std::shared_ptr<StreamShared>& shared() const { return s_; }

 private:
  std::shared_ptr<StreamShared> s_;
  std::shared_ptr<TransportConnection> connection_;  // released after the handle is marked gone
};

enum class MessageKind : std::uint8_t { Datagram, Stream };
struct ChannelMessage {
  MessageKind kind = MessageKind::Stream;
  SharedChunk bytes;
};

// Opens a stream channel; waits up to kStreamCreditWait for stream credit.
std::expected<StreamChannel, TransportError> open_stream_channel(
    TransportConnection& conn, Channel channel, std::optional<std::uint16_t> tag = std::nullopt,
    StreamChannelOptions options = {});
// The next stream the peer opened, with its preamble read and checked; a stream with a bad
// preamble is refused (and stopped) and reported as the error of this call.
std::expected<StreamChannel, TransportError> accept_stream_channel(
    TransportConnection& conn, quic::Clock::time_point deadline, StreamChannelOptions options = {});
// Queues `msg` for the writer, which takes it on the endpoint's I/O thread; never waits.
// `bytes_written` counts it once the stream has taken it.
std::expected<void, TransportError> send_on_stream_channel(const StreamChannel& ch,
                                                           ChannelMessage msg);
// Next chunk, oldest first; none when the deadline passes or `stop` is requested first;
// `ChannelClosed` once the stream has ended and every chunk was taken.
std::expected<std::optional<quic::Bytes>, TransportError> recv_on_stream_channel(
    StreamChannel& ch, quic::Clock::time_point deadline, std::stop_token stop = {});
void reset_stream_channel(const StreamChannel& ch, std::uint32_t code);
void stop_stream_channel(const StreamChannel& ch, std::uint32_t code);

}  // namespace zv::transport
