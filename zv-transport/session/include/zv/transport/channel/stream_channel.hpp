#pragma once
// Stream channels: a QUIC stream that names its channel in a 4-byte preamble, with a
// writer task that writes queued buffers in order and a reader task that hands received
// bytes on in chunks of at most 65536 bytes through a queue of 16 chunks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zv/transport/channel/datagram_channel.hpp"

namespace zv::transport {

using SharedBytes = std::shared_ptr<const quic::Bytes>;

inline constexpr std::size_t kStreamChunkMax = 65536;
inline constexpr std::size_t kInboundChunks = 16;
inline constexpr std::uint32_t kAppCodeUnknownChannel = 17;
inline constexpr std::uint32_t kAppCodeStreamStalled = 23;

struct StreamChannelOptions {
  // Bytes that may wait in the writer queue; a send beyond it is refused so that a peer
  // that stops reading cannot make the queue grow without limit.
  std::size_t max_queued_bytes = 32u << 20;
  // After the handle is dropped, the writer gives up when this passes without progress.
  std::chrono::milliseconds stall_timeout{10000};
  std::function<quic::Clock::time_point()> clock = [] { return quic::Clock::now(); };
};

std::uint8_t stream_priority(Channel c);
// The preamble an opening side writes.
std::array<std::uint8_t, 4> stream_preamble(Channel c, bool is_client,
                                            std::optional<std::uint16_t> tag);

struct StreamShared;

class StreamChannel {
 public:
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
  const std::shared_ptr<StreamShared>& shared() const { return s_; }

 private:
  std::shared_ptr<StreamShared> s_;
  std::shared_ptr<TransportConnection> connection_;  // released after the handle is marked gone
};

enum class MessageKind : std::uint8_t { Datagram, Stream };
struct ChannelMessage {
  MessageKind kind = MessageKind::Stream;
  SharedBytes bytes;
};

std::expected<StreamChannel, TransportError> open_stream_channel(
    TransportConnection& conn, Channel channel, std::optional<std::uint16_t> tag = std::nullopt,
    StreamChannelOptions options = {});
std::expected<StreamChannel, TransportError> accept_stream_channel(
    TransportConnection& conn, quic::Clock::time_point deadline, StreamChannelOptions options = {});
std::expected<void, TransportError> send_on_stream_channel(const StreamChannel& ch,
                                                           ChannelMessage msg);
// Next chunk, oldest first; none when the deadline passes first.
std::expected<std::optional<quic::Bytes>, TransportError> recv_on_stream_channel(
    StreamChannel& ch, quic::Clock::time_point deadline);
void reset_stream_channel(const StreamChannel& ch, std::uint32_t code);
void stop_stream_channel(const StreamChannel& ch, std::uint32_t code);

}  // namespace zv::transport
