#pragma once
// Datagram channels of a session connection and the per-connection demultiplexer that
// checks every received datagram and hands it to its channel's bounded queue.
//
// Receiving never makes the demultiplexer wait: a full queue discards its oldest entry.
// Sending never waits either: a datagram that does not fit the peer's maximum or the send
// buffer (with a fixed reserve) is refused at once.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "zv/proto/records/scalars.hpp"
#include "zv/transport/channel/task_group.hpp"
#include "zv/transport/channel_id.hpp"
#include "zv/transport/counters.hpp"
#include "zv/transport/endpoint_socket.hpp"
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
  virtual quic::Result<void> send_datagram(std::span<const std::uint8_t> payload) = 0;
  // Waits up to `deadline`; fails with the connection's error once it is closed.
  virtual quic::Result<quic::Bytes> recv_datagram(quic::Clock::time_point deadline) = 0;
};

std::shared_ptr<DatagramLink> quic_datagram_link(quic::Connection conn);

struct DatagramEntry {
  quic::Bytes payload;        // the whole datagram as received
  proto::MonoNs received_at;  // 0 when the monotonic anchor lies after the receive instant
};

// What one poll of a receive queue gives: the oldest entry, the end of the queue (the
// sender is gone and nothing waits), or not ready (the poller's waker is kept and woken by
// the next entry or by the end).
struct RecvQueuePoll {
  enum class State : std::uint8_t { Entry, End, Pending };
  State state = State::Pending;
  std::optional<DatagramEntry> entry;
};

// A bounded queue written only by the demultiplexer and read by the channel's owner.
class RecvQueue {
 public:
  explicit RecvQueue(std::size_t bound) : bound_(bound) {}

  // Appends; drops the oldest entry when full. Returns false when the reader is gone (the
  // entry is discarded). `dropped` tells whether something was discarded.
  bool push(DatagramEntry e, bool& dropped);
  // Waits up to `deadline`; none on time-out; `closed` is set when the sender is gone and
  // nothing waits.
  std::optional<DatagramEntry> pop(quic::Clock::time_point deadline, bool& closed);
  void close_sender();
  void close_receiver();  // discards waiting entries
  std::size_t size() const;
  std::size_t bound() const { return bound_; }

 private:
  friend RecvQueuePoll poll_recv_queue(RecvQueue& queue, PollContext& cx);
  // Under the lock: the oldest entry, or the end, or pending.
  RecvQueuePoll take_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DatagramEntry> entries_;
  std::size_t bound_;
  std::shared_ptr<Waker> waker_;  // of a poller that waits; woken once
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// One non-waiting look at the queue for a task that polls: takes the oldest entry, or
// reports the end, or keeps the task's waker (replacing a different one) and reports not
// ready. The lock is released before it returns; the waker is called outside it.
RecvQueuePoll poll_recv_queue(RecvQueue& queue, PollContext& cx);

struct DatagramRouter;

// The transport's wrapper of one QUIC connection, shared by all its channels: each channel
// handle keeps it alive. When the last holder lets go, the connection ends: the QUIC
// connection is closed with application code 0 (unless it was closed already) and the
// threads of its channel tasks are stopped and joined before the destructor returns.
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
  // The threads of the channel tasks of this connection.
  TaskGroup& tasks() { return tasks_; }
  // A handle that keeps this connection alive; empty when it is not owned by a shared
  // pointer.
  std::shared_ptr<TransportConnection> holder() { return weak_from_this().lock(); }

 private:
  std::unique_ptr<DatagramRouter> router_;
  TaskGroup tasks_;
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
                  std::shared_ptr<RecvQueue> queue, Channel channel,
                  std::shared_ptr<TransportConnection> connection = nullptr);
  DatagramChannel(DatagramChannel&&) noexcept = default;
  DatagramChannel& operator=(DatagramChannel&&) noexcept;
  ~DatagramChannel();

  Channel channel() const { return channel_; }
  const std::shared_ptr<RecvQueue>& queue() const { return queue_; }
  const std::shared_ptr<TransportCounters>& counters() const { return counters_; }
  const std::shared_ptr<DatagramLink>& link() const { return link_; }

 private:
  std::shared_ptr<DatagramLink> link_;
  std::shared_ptr<TransportCounters> counters_;
  std::shared_ptr<RecvQueue> queue_;
  Channel channel_;
  std::shared_ptr<TransportConnection> connection_;  // released after the queue is closed
};

// Starts the connection's demultiplexer on the first successful call.
std::expected<DatagramChannel, TransportError> open_datagram_channel(TransportConnection& conn,
                                                                     Channel channel);

// The next entry, oldest first; `ChannelClosed` once the demultiplexer has ended and the
// queue is empty. With a deadline, none is returned when it passes first.
std::expected<DatagramEntry, TransportError> recv_channel_datagram(DatagramChannel& ch);
std::expected<std::optional<DatagramEntry>, TransportError> recv_channel_datagram(
    DatagramChannel& ch, quic::Clock::time_point deadline);

// Hands the datagram to QUIC or refuses it at once; callable from any thread.
std::expected<void, TransportError> send_channel_datagram(const DatagramChannel& ch,
                                                          std::span<const std::uint8_t> payload);

}  // namespace zv::transport
