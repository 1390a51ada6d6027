#pragma once
// Datagram channels of a session connection, the per-connection demultiplexer and the
// connection wrapper that all channels of one connection share.
//
// The demultiplexer has no thread: the datagram link hands it every received datagram (the
// engine's datagram callback, on its I/O thread); it checks the datagram and puts it into
// its channel's bounded queue, a `zv::Channel` in drop-oldest mode, so receiving never
// waits: a full queue discards its oldest entry. Sending never waits either: a datagram
// that does not fit the peer's maximum or the send buffer (with a fixed reserve) is refused
// at once, so the pacing thread can send from its cadence.
//
// Readers take entries from a thread with `recv_channel_datagram(ch, deadline, stop)`, from
// a task with `async_recv_channel_datagram` (channel/async.hpp) or the queue's own
// `async_receive`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "zv/proto/records/scalars.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/transport/channel_id.hpp"
#include "zv/transport/counters.hpp"
#include "zv/transport/error.hpp"
#include "zv/transport/quic.hpp"

namespace zv::transport {

// Largest number of waiting entries per datagram channel (0 for stream channels).
std::size_t datagram_queue_bound(Channel c);

// The datagram operations of a QUIC connection that channels use. The engine's connection
// is adapted by `quic_datagram_link`; tests may supply their own.
class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  // None while the peer has not offered datagrams.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;
  virtual std::size_t datagram_send_space() const = 0;
  // Queues one datagram; never waits. A non-zero `departure_id` asks a link that
  // `reports_departures` to report when the datagram left (`take_departures`); a link that
  // cannot tell ignores it.
  virtual quic::Result<void> send_datagram(std::span<const std::uint8_t> payload,
                                           std::uint64_t departure_id) = 0;
  virtual bool reports_departures() const { return false; }
  // Appends the departures of tracked datagrams since the last call, in the order they left.
  virtual void take_departures(std::vector<quic::DatagramDeparture>& out) { (void)out; }
  // Hands every received datagram to `events.datagram` in arrival order (those received
  // before the call first), then calls `events.ended` once when the connection has ended;
  // one call at a time. Called once. A link that only sends keeps the default: nothing
  // arrives, and its channels end with the connection.
  virtual void start_receiving(quic::DatagramEvents events) { (void)events; }
  // After it returns, nothing is handed over any more (unless it is called from a handler).
  virtual void stop_receiving() {}
  // A waiting receive for tools that read a link themselves; the channels never call it.
  virtual quic::Result<quic::Bytes> recv_datagram(quic::Clock::time_point deadline) {
    (void)deadline;
    return std::unexpected(quic::Error{quic::ErrorKind::DatagramUnsupported, 0, {}});
  }
};

std::shared_ptr<DatagramLink> quic_datagram_link(quic::Connection conn);

struct DatagramEntry {
  quic::Bytes payload;        // the whole datagram as received
  proto::MonoNs received_at;  // 0 when the monotonic anchor lies after the receive instant
};

// A datagram channel's receive queue: written only by the demultiplexer, closed when the
// connection ends (its readers take what is left, then see the end) or when the reader
// goes (later datagrams count as dropped).
using DatagramQueue = runtime::Channel<DatagramEntry>;

struct DatagramRouter;
struct StreamHub;

// The transport's wrapper of one QUIC connection, shared by all its channels: each channel
// handle keeps it alive. When the last holder lets go, the connection ends: the QUIC
// connection is closed with application code 0 (unless it was closed already), the engine's
// callbacks are taken back and every channel's work ends before the destructor returns.
class TransportConnection : public std::enable_shared_from_this<TransportConnection> {
 public:
  proto::MonoNs created_at;
  quic::Connection quic;
  std::shared_ptr<DatagramLink> link;
  std::shared_ptr<TransportCounters> counters;
  bool is_client = false;

  TransportConnection(quic::Connection q, std::shared_ptr<DatagramLink> l, bool client,
                      std::shared_ptr<TransportCounters> c);
  ~TransportConnection();

  DatagramRouter& router() { return *router_; }
  // The stream channels of this connection and the engine's stream events.
  StreamHub& streams() { return *hub_; }
  // A handle that keeps this connection alive; empty when it is not owned by a shared
  // pointer.
  std::shared_ptr<TransportConnection> holder() { return weak_from_this().lock(); }

 private:
  std::unique_ptr<DatagramRouter> router_;
  std::shared_ptr<StreamHub> hub_;
};

using TransportConnectionPtr = std::shared_ptr<TransportConnection>;

TransportConnectionPtr new_transport_connection(quic::Connection conn, bool is_client,
                                                std::shared_ptr<TransportCounters> counters);
// Over a supplied datagram link (the QUIC handle may be empty when no streams are used).
TransportConnectionPtr new_transport_connection(quic::Connection conn,
                                                std::shared_ptr<DatagramLink> link, bool is_client,
                                                std::shared_ptr<TransportCounters> counters);

class DatagramChannel {
 public:
  DatagramChannel(std::shared_ptr<DatagramLink> link, std::shared_ptr<TransportCounters> counters,
                  std::shared_ptr<DatagramQueue> queue, Channel channel,
                  std::shared_ptr<TransportConnection> connection = nullptr);
  DatagramChannel(DatagramChannel&&) noexcept = default;
  DatagramChannel& operator=(DatagramChannel&&) noexcept;
  ~DatagramChannel();

  Channel channel() const { return channel_; }
  const std::shared_ptr<DatagramQueue>& queue() const { return queue_; }
  const std::shared_ptr<TransportCounters>& counters() const { return counters_; }
  const std::shared_ptr<DatagramLink>& link() const { return link_; }

 private:
  std::shared_ptr<DatagramLink> link_;
  std::shared_ptr<TransportCounters> counters_;
  std::shared_ptr<DatagramQueue> queue_;
  Channel channel_;
  std::shared_ptr<TransportConnection> connection_;  // released after the queue is closed
};

// Starts the connection's demultiplexer on the first successful call.
std::expected<DatagramChannel, TransportError> open_datagram_channel(TransportConnection& conn,
                                                                     Channel channel);

// The next entry, oldest first; `ChannelClosed` once the connection has ended and the
// queue is empty. With a deadline, none is returned when it passes (or `stop` is
// requested) first.
std::expected<DatagramEntry, TransportError> recv_channel_datagram(DatagramChannel& ch);
std::expected<std::optional<DatagramEntry>, TransportError> recv_channel_datagram(
    DatagramChannel& ch, quic::Clock::time_point deadline, std::stop_token stop = {});

// Hands the datagram to QUIC or refuses it at once; callable from any thread. A non-zero
// `departure_id` asks the link to report when the datagram left (`take_departures`).
std::expected<void, TransportError> send_channel_datagram(const DatagramChannel& ch,
                                                          std::span<const std::uint8_t> payload,
                                                          std::uint64_t departure_id = 0);

}  // namespace zv::transport
