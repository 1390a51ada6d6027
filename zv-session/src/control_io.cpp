#include "zv/session/control_io.hpp"

#include <fmt/format.h>

#include <variant>

#include "zv/app/log.hpp"
#include "zv/proto/control.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/channel_id.hpp"

namespace zv::session {

namespace {

constexpr const char* kLog = "zv_session::transport";
namespace asio = boost::asio;

runtime::Task<void> delayed_close(std::shared_ptr<ConnectionCloser> connection, std::uint32_t code,
                                  std::string reason) {
  // The close is not given up when the owner's scope closes: the scope waits for it.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await runtime::timer(kControlCloseDelay);
  connection->close(code, reason);
}

// What reaches the I/O task: a chunk of the stream (or its end), a frame to write, or the end
// of the outgoing queue.
namespace io_event {
struct Chunk {
  std::expected<SharedBytes, std::string> received;
};
struct Frame {
  SharedBytes bytes;
};
struct OutgoingEnded {};
}  // namespace io_event
using IoEvent = std::variant<io_event::Chunk, io_event::Frame, io_event::OutgoingEnded>;
using IoEvents = runtime::Channel<IoEvent>;

// Waits for room. The item is a named local: GCC 12 destroys a braced temporary passed into a
// co_await'd call twice.
runtime::Task<bool> put(IoEvents& to, IoEvent item) {
  auto sent = co_await to.async_send(std::move(item), asio::use_awaitable);
  co_return static_cast<bool>(sent);
}

// Reads the stream only when the task asks for the next chunk, so that no chunk is read while
// the task waits for room in the inbound queue.
runtime::Task<void> forward_stream(ControlStream& stream, IoEvents& to,
                                   runtime::Channel<bool>& wanted) {
  for (;;) {
    if (!co_await wanted.async_receive(asio::use_awaitable)) co_return;
    auto received = co_await stream.receive();
    const bool ended = !received;
    IoEvent event{io_event::Chunk{std::move(received)}};
    if (!co_await put(to, std::move(event)) || ended) co_return;
  }
}

runtime::Task<void> forward_outgoing(ControlQueue& from, IoEvents& to) {
  for (;;) {
    auto r = co_await from.async_receive(asio::use_awaitable);
    if (!r) {
      if (r.status == runtime::RecvStatus::closed) {
        IoEvent ended{io_event::OutgoingEnded{}};
        (void)co_await put(to, std::move(ended));
      }
      co_return;
    }
    IoEvent frame{io_event::Frame{std::move(*r)}};
    if (!co_await put(to, std::move(frame))) co_return;
  }
}

}  // namespace

std::string ControlIoError::message() const {
  const auto name = transport::channel_name(static_cast<transport::Channel>(channel));
  switch (kind) {
    case Kind::WrongMsgKind:
      return fmt::format("канал {} не принимает сообщения вида {}", name, "control-only io");
    case Kind::ChannelClosed:
      return fmt::format("канал {} закрыт", name);
    case Kind::QueueFull:
      return fmt::format("очередь control-стрима полна ({} кадров)", kControlOutgoingFrames);
  }
  return {};
}

ControlIoQueues spawn_control_io(runtime::TaskScope& scope, std::unique_ptr<ControlStream> stream) {
  auto inbound = std::make_shared<ControlQueue>(kControlInboundCapacity);
  auto outgoing = std::make_shared<ControlQueue>(kControlOutgoingFrames);
  ControlIoQueues queues{InboundReceiver(inbound), FrameSender(outgoing)};
  if (!scope.spawn(run_control_io(std::move(stream), outgoing, inbound))) {
    // The owner is closing: the queues end at once.
    outgoing->close();
    inbound->close();
  }
  return queues;
}

runtime::Task<void> run_control_io(std::unique_ptr<ControlStream> stream,
                                   std::shared_ptr<ControlQueue> outgoing,
                                   std::shared_ptr<ControlQueue> inbound) {
  // However the task ends (also when it is cancelled): the stream goes first, then the
  // outgoing queue's receiving side, then the inbound queue's sending side.
  struct End {
    std::unique_ptr<ControlStream>& stream;
    ControlQueue& outgoing;
    ControlQueue& inbound;
    ~End() {
      stream.reset();
      outgoing.close();
      inbound.close();
    }
  } end{stream, *outgoing, *inbound};

  // The stream's chunks and the outgoing frames reach the task through one small queue, each
  // from a forwarding task of its own, in the order they came; neither side can starve the
  // other. The task takes one event at a time: while it waits for room in the inbound queue
  // it takes none, so nothing is read and nothing is written meanwhile.
  auto events = std::make_shared<IoEvents>(1);
  auto chunk_wanted = std::make_shared<runtime::Channel<bool>>(1);
  (void)chunk_wanted->try_send(true);
  runtime::Strand strand = runtime::make_strand(co_await asio::this_coro::executor);
  co_await runtime::with_task_scope(strand, [&](runtime::TaskScope& scope) -> runtime::Task<void> {
    scope.spawn(forward_stream(*stream, *events, *chunk_wanted));
    scope.spawn(forward_outgoing(*outgoing, *events));
    for (;;) {
      auto next = co_await events->async_receive();
      if (!next) co_return;
      if (auto* chunk = std::get_if<io_event::Chunk>(&*next)) {
        if (!chunk->received) {
          ZV_DEBUG(kLog, "control-стрим закрыт", app::log::text("error", chunk->received.error()));
          co_return;
        }
        auto sent = co_await inbound->async_send(std::move(*chunk->received));
        if (!sent) co_return;  // the consumer is gone (the chunk is dropped), or cancelled
        (void)chunk_wanted->try_send(true);
        continue;
      }
      if (std::holds_alternative<io_event::OutgoingEnded>(*next)) co_return;  // no sender left
      auto& frame = std::get<io_event::Frame>(*next);
      if (auto r = stream->send(std::move(frame.bytes)); !r) {
        ZV_WARN(kLog, "control-сообщение не отправлено", app::log::text("error", r.error()));
        co_return;
      }
    }
  });
}

ControlIo new_control_io(std::shared_ptr<ConnectionCloser> connection, FrameSender outgoing,
                         OpenRequestSender open_requests, runtime::TaskScope& scope) {
  return ControlIo{std::move(connection), std::move(outgoing), std::move(open_requests),
                   new_session_epoch(), &scope};
}

std::optional<std::uint64_t> session_config_epoch(std::span<const std::uint8_t> frame) {
  constexpr std::size_t kHead = proto::kControlEnvelopeHeaderLen;
  if (frame.size() < kHead || frame[0] != proto::kControlEnvelopeTag) return std::nullopt;
  const std::uint32_t body =
      static_cast<std::uint32_t>(frame[3]) | static_cast<std::uint32_t>(frame[4]) << 8 |
      static_cast<std::uint32_t>(frame[5]) << 16 | static_cast<std::uint32_t>(frame[6]) << 24;
  if (body > proto::kMaxControlBodyLen || frame.size() < std::size_t{body} + kHead)
    return std::nullopt;
  const std::uint16_t type = static_cast<std::uint16_t>(frame[1] | frame[2] << 8);
  if (type != proto::msg_type_of(proto::ControlMessage(proto::SessionConfig{})))
    return std::nullopt;
  auto decoded = proto::decode_control_envelope(type, frame.subspan(kHead, body));
  if (!decoded) return std::nullopt;
  const auto* config = std::get_if<proto::SessionConfig>(&*decoded);
  if (!config) return std::nullopt;
  return config->epoch_ns;
}

std::expected<void, ControlIoError> send_on_control_io(ControlIo& io, std::uint8_t channel,
                                                       std::span<const std::uint8_t> frame) {
  if (channel != kControlChannel)
    return std::unexpected(ControlIoError{ControlIoError::Kind::WrongMsgKind, channel});
  if (auto epoch = session_config_epoch(frame)) {
    io.epoch->store(*epoch);
    ZV_DEBUG(kLog, "epoch сессии зафиксирован", app::log::field("epoch_ns", *epoch));
  }
  SharedBytes copy = frame.empty()
                         ? SharedBytes{}
                         : SharedBytes(std::vector<std::uint8_t>(frame.begin(), frame.end()));
  switch (io.outgoing.push(std::move(copy))) {
    case FrameSender::Push::Queued:
      return {};
    case FrameSender::Push::Full:
      return std::unexpected(ControlIoError{ControlIoError::Kind::QueueFull, kControlChannel});
    case FrameSender::Push::Closed:
      break;
  }
  return std::unexpected(ControlIoError{ControlIoError::Kind::ChannelClosed, kControlChannel});
}

void close_control_io(ControlIo& io, std::uint32_t code, std::string_view reason) {
  if (io.connection) io.connection->close_pending(code, reason);
  if (io.scope && io.scope->spawn(delayed_close(io.connection, code, std::string(reason)))) return;
  if (io.connection) io.connection->close(code, reason);
}

std::expected<void, std::string> ControlIoPort::send_frame(std::uint8_t channel,
                                                           std::span<const std::uint8_t> frame) {
  auto r = send_on_control_io(io_, channel, frame);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

std::expected<void, std::string> ControlIoPort::close_connection(std::uint32_t code,
                                                                 std::string_view reason) {
  close_control_io(io_, code, reason);
  return {};
}

bool ControlIoPort::request_stream(std::uint8_t channel) {
  return io_.open_requests.push(channel) == OpenRequestSender::Push::Queued;
}

bool ControlIoPort::push_frame(Bytes frame) {
  return io_.outgoing.push(SharedBytes(std::move(frame))) == FrameSender::Push::Queued;
}

}  // namespace zv::session
