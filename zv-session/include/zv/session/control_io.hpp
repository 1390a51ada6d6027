#pragma once
// The control-stream I/O of one viewer connection. One task per connection owns the Control
// stream (channel 2, the bidirectional stream the viewer opens): it moves every chunk that
// arrives into the inbound queue (64 chunks; while it is full the task waits and does nothing
// else) and writes every frame that producers queue onto the stream. `ControlIo` is the handle
// through which the session's control logic queues the frames of the state machine, schedules
// the closing of the connection, and fixes the session epoch when the host's SessionConfig
// leaves.
//
//   auto queues = spawn_control_io(session_scope, std::move(control_stream));
//   ControlIo io = new_control_io(connection, queues.outgoing, open_requests, session_scope);
//   auto chunk = co_await queues.inbound->async_receive();      // the viewer's bytes
//   (void)send_on_control_io(io, 2, frame);                      // never waits
//   close_control_io(io, 22, "flow violation");                  // 250 ms later
//
// The task never frames or parses what it moves; the outgoing queue never makes a producer
// wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zv/base/shared_bytes.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/control_port.hpp"
#include "zv/session/epoch.hpp"

namespace zv::session {

inline constexpr std::uint8_t kControlChannel = 2;
// The outgoing queue is bounded only to keep a stuck connection from eating the memory: the
// task moves frames on to the stream's writer as they come, so the queue fills only while
// the inbound side is held up by a consumer that does not read.
inline constexpr std::size_t kControlOutgoingFrames = 4096;
inline constexpr std::size_t kOpenRequestSlots = 64;
// How long a scheduled close waits, so that frames queued before it can still leave.
inline constexpr std::chrono::milliseconds kControlCloseDelay{250};

// The inbound queue (control_port.hpp) and the outgoing one carry the same buffers.
using ControlQueue = ControlInbound;

// The Control stream as the I/O task uses it: the transport's stream channel.
class ControlStream {
 public:
  virtual ~ControlStream() = default;
  // The next chunk as it arrived; the transport's error text once the stream's inbound side
  // failed or ended. A wait that is cancelled loses no chunk.
  virtual runtime::Task<std::expected<SharedBytes, std::string>> receive() = 0;
  // Queues the bytes to the stream's writer without waiting for them to leave.
  virtual std::expected<void, std::string> send(SharedBytes bytes) = 0;
};

// The connection as far as the control I/O closes it.
class ConnectionCloser {
 public:
  virtual ~ConnectionCloser() = default;
  // Closes at once with an application close code and reason; nothing on a closed connection.
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
  // Tells the connection that it is to close shortly with this code and reason (once the last
  // frames have had time to leave). A close asked for meanwhile, by the end of the session for
  // one, uses these instead of its own, so that the viewer learns the first reason the host
  // gave and not whichever close happened to run first. The first such call holds.
  virtual void close_pending(std::uint32_t code, std::string_view reason) {
    (void)code;
    (void)reason;
  }
};

// A sending end of a queue; copies share it, and when the last copy is gone the queue closes
// (its receiver takes what is left, then sees the end).
template <class T>
class QueueSender {
 public:
  enum class Push : std::uint8_t { Queued, Full, Closed };

  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<runtime::Channel<T>> queue)
      : queue_(queue), end_(std::make_shared<End>(std::move(queue))) {}

  // Never waits.
  Push push(T value) const {
    if (!queue_) return Push::Closed;
    const auto r = queue_->try_send(std::move(value));
    if (r) return Push::Queued;
    return r.status == runtime::SendStatus::full ? Push::Full : Push::Closed;
  }
  bool closed() const { return !queue_ || queue_->closed(); }
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  struct End {
    std::shared_ptr<runtime::Channel<T>> queue;
    explicit End(std::shared_ptr<runtime::Channel<T>> q) : queue(std::move(q)) {}
    ~End() { queue->close(); }
  };
  std::shared_ptr<runtime::Channel<T>> queue_;
  std::shared_ptr<End> end_;
};

using FrameSender = QueueSender<SharedBytes>;
// Channel numbers of the streams the host is to open (the state machine's requests).
using OpenRequestSender = QueueSender<std::uint8_t>;

// The receiving end of the inbound queue. Letting it go closes the queue: the I/O task ends
// when it next has a chunk to deliver.
class InboundReceiver {
 public:
  InboundReceiver() = default;
  explicit InboundReceiver(std::shared_ptr<ControlQueue> q) : queue_(std::move(q)) {}
  InboundReceiver(InboundReceiver&&) noexcept = default;
  InboundReceiver& operator=(InboundReceiver&& o) noexcept {
    if (this != &o) {
      InboundReceiver gone(std::move(*this));
      queue_ = std::move(o.queue_);
    }
    return *this;
  }
  ~InboundReceiver() {
    if (queue_) queue_->close();
  }
  ControlQueue* operator->() const { return queue_.get(); }
  ControlQueue& operator*() const { return *queue_; }
  explicit operator bool() const { return queue_ != nullptr; }
  // The queue itself, for a consumer that takes it as a shared pointer; the queue still closes
  // when this receiver goes.
  const std::shared_ptr<ControlQueue>& shared() const noexcept { return queue_; }

 private:
  std::shared_ptr<ControlQueue> queue_;
};

struct ControlIoQueues {
  InboundReceiver inbound;
  FrameSender outgoing;
};

// Creates the two queues and starts `run_control_io` in `scope`, which owns the task (it ends
// by itself, or when the scope closes).
ControlIoQueues spawn_control_io(runtime::TaskScope& scope, std::unique_ptr<ControlStream> stream);

// The task. It ends when the stream's inbound side fails or ends, when a frame cannot be
// queued to the stream's writer, when every outgoing sender is gone, or when the inbound
// queue's receiver is gone as a chunk is to be delivered. At its end it lets the stream go,
// then closes the outgoing queue (later pushes fail) and the inbound queue (the consumer takes
// what was queued, then sees the end).
runtime::Task<void> run_control_io(std::unique_ptr<ControlStream> stream,
                                   std::shared_ptr<ControlQueue> outgoing,
                                   std::shared_ptr<ControlQueue> inbound);

// Why send_on_control_io refused a frame.
struct ControlIoError {
  enum class Kind : std::uint8_t { WrongMsgKind, ChannelClosed, QueueFull };
  Kind kind = Kind::ChannelClosed;
  std::uint8_t channel = kControlChannel;

  // "канал Input не принимает сообщения вида control-only io", "канал Control закрыт",
  // "очередь control-стрима полна (4096 кадров)".
  std::string message() const;
  friend bool operator==(const ControlIoError&, const ControlIoError&) = default;
};

struct ControlIo {
  std::shared_ptr<ConnectionCloser> connection;
  FrameSender outgoing;
  OpenRequestSender open_requests;
  SharedSessionEpoch epoch;
  // Where a scheduled close waits its 250 ms; it outlives the ControlIo.
  runtime::TaskScope* scope = nullptr;
};

ControlIo new_control_io(std::shared_ptr<ConnectionCloser> connection, FrameSender outgoing,
                         OpenRequestSender open_requests, runtime::TaskScope& scope);

// Queues one frame (one control envelope or one hot-path message, byte for byte) for the
// Control stream. A frame for another channel is refused with nothing queued. An outgoing
// SessionConfig envelope fixes the session epoch before it is queued (and stays fixed when
// the queue turns out to be closed); a malformed one is queued all the same.
std::expected<void, ControlIoError> send_on_control_io(ControlIo& io, std::uint8_t channel,
                                                       std::span<const std::uint8_t> frame);

// Closes the connection 250 ms from now, so that frames queued before can still leave.
// Nothing cancels it: when the scope closes meanwhile, its close waits for the rest of the
// delay. Without a scope that still takes tasks it closes at once.
void close_control_io(ControlIo& io, std::uint32_t code, std::string_view reason);

// The control-stream logic's port over a ControlIo: frames through send_on_control_io, closes
// through close_control_io, stream requests into the open-request queue, and direct pushes
// into the outgoing queue.
class ControlIoPort final : public ControlPort {
 public:
  explicit ControlIoPort(ControlIo io) : io_(std::move(io)) {}

  std::expected<void, std::string> send_frame(std::uint8_t channel,
                                              std::span<const std::uint8_t> frame) override;
  std::expected<void, std::string> close_connection(std::uint32_t code,
                                                    std::string_view reason) override;
  bool request_stream(std::uint8_t channel) override;
  bool push_frame(Bytes frame) override;

  ControlIo& io() noexcept { return io_; }

 private:
  ControlIo io_;
};

// The epoch of a SessionConfig envelope at the front of `frame`, if it is one.
std::optional<std::uint64_t> session_config_epoch(std::span<const std::uint8_t> frame);

}  // namespace zv::session
