// Ping and Pong as they travel on the Control stream, and the event for one received frame.

#include <cstring>

#include "zv/proto/control.hpp"
#include "zv/proto/hotpath/records.hpp"
#include "zv/session/fsm.hpp"

namespace zv::session {
namespace {

template <class R>
Bytes bytes_of(const R& record) {
  Bytes b(sizeof(R));
  std::memcpy(b.data(), &record, sizeof(R));
  return b;
}

template <class R>
std::optional<R> record_of(std::span<const std::uint8_t> f) {
  if (f.size() != sizeof(R) || f[0] != R::tag_value) return std::nullopt;
  R r{};
  std::memcpy(&r, f.data(), sizeof(R));
  return r;
}

}  // namespace

static_assert(sizeof(proto::Ping) == kPingLen && proto::Ping::tag_value == kPingTag);
static_assert(sizeof(proto::Pong) == kPongLen && proto::Pong::tag_value == kPongTag);

Bytes encode_ping(const PingFrame& ping) {
  proto::Ping r{};
  r.tag = kPingTag;
  r.flags = ping.flags;
  r.seq.set(ping.seq);
  r.t1_ns.set(ping.t1_ns);
  r.epoch_ns.set(ping.epoch_ns);
  return bytes_of(r);
}

Bytes encode_pong(const PongFrame& pong) {
  proto::Pong r{};
  r.tag = kPongTag;
  r.flags = pong.flags;
  r.seq.set(pong.seq);
  r.t1_ns.set(pong.t1_ns);
  r.t2_ns.set(pong.t2_ns);
  r.t3_ns.set(pong.t3_ns);
  r.epoch_ns.set(pong.epoch_ns);
  return bytes_of(r);
}

std::optional<PingFrame> decode_ping(std::span<const std::uint8_t> f) {
  auto r = record_of<proto::Ping>(f);
  if (!r) return std::nullopt;
  return PingFrame{r->flags, r->seq.get(), r->t1_ns.get(), r->epoch_ns.get()};
}

std::optional<PongFrame> decode_pong(std::span<const std::uint8_t> f) {
  auto r = record_of<proto::Pong>(f);
  if (!r) return std::nullopt;
  return PongFrame{r->flags,       r->seq.get(),   r->t1_ns.get(),
                   r->t2_ns.get(), r->t3_ns.get(), r->epoch_ns.get()};
}

std::expected<SessionEvent, std::string> event_from_frame(std::span<const std::uint8_t> frame,
                                                          std::uint64_t received_ns) {
  if (frame.empty()) return std::unexpected(std::string{"пустой кадр"});
  if (frame[0] == kPingTag) {
    auto ping = decode_ping(frame);
    if (!ping) return std::unexpected(fmt::format("Ping длиной {} байт", frame.size()));
    return event::RecvPing{ping->t1_ns, received_ns, ping->seq, (ping->flags & kPingFlagReply) != 0,
                           ping->flags};
  }
  if (frame[0] == kPongTag) {
    if (!decode_pong(frame))
      return std::unexpected(fmt::format("Pong длиной {} байт", frame.size()));
    return event::RecvPong{};
  }
  auto view = proto::read_control_envelope(frame);
  if (!view) return std::unexpected(view.error().message());
  if (view->consumed != frame.size()) {
    return std::unexpected(
        fmt::format("после конверта лишние {} байт", frame.size() - view->consumed));
  }
  auto message = proto::decode_control_envelope(view->msg_type, view->payload);
  if (!message) return std::unexpected(message.error().message());
  return event::Recv{std::move(*message)};
}

}  // namespace zv::session
