// Ping and Pong as they travel on the Control stream, and the event for one received frame.

#include <algorithm>

#include "zv/proto/control.hpp"
#include "zv/session/fsm.hpp"

namespace zv::session {
namespace {

void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  for (std::size_t i = 0; i < 2; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

}  // namespace

Bytes encode_ping(const PingFrame& ping) {
  Bytes b(kPingLen, 0);
  b[0] = kPingTag;
  b[1] = ping.flags;
  put_u16(b, 2, ping.seq);
  put_u64(b, 8, ping.t1_ns);
  put_u64(b, 16, ping.epoch_ns);
  return b;
}

Bytes encode_pong(const PongFrame& pong) {
  Bytes b(kPongLen, 0);
  b[0] = kPongTag;
  b[1] = pong.flags;
  put_u16(b, 2, pong.seq);
  put_u64(b, 8, pong.t1_ns);
  put_u64(b, 16, pong.t2_ns);
  put_u64(b, 24, pong.t3_ns);
  put_u64(b, 32, pong.epoch_ns);
  return b;
}

std::optional<PingFrame> decode_ping(std::span<const std::uint8_t> f) {
  if (f.size() != kPingLen || f[0] != kPingTag) return std::nullopt;
  return PingFrame{f[1], get_u16(f, 2), get_u64(f, 8), get_u64(f, 16)};
}

std::optional<PongFrame> decode_pong(std::span<const std::uint8_t> f) {
  if (f.size() != kPongLen || f[0] != kPongTag) return std::nullopt;
  return PongFrame{f[1], get_u16(f, 2), get_u64(f, 8), get_u64(f, 16), get_u64(f, 24), get_u64(f, 32)};
}

std::expected<SessionEvent, std::string> event_from_frame(std::span<const std::uint8_t> frame,
                                                          std::uint64_t received_ns) {
  if (frame.empty()) return std::unexpected(std::string{"пустой кадр"});
  if (frame[0] == kPingTag) {
    auto ping = decode_ping(frame);
    if (!ping) return std::unexpected(fmt::format("Ping длиной {} байт", frame.size()));
    return event::RecvPing{ping->t1_ns, received_ns, ping->seq, (ping->flags & kPingFlagReply) != 0, ping->flags};
  }
  if (frame[0] == kPongTag) {
    if (!decode_pong(frame)) return std::unexpected(fmt::format("Pong длиной {} байт", frame.size()));
    return event::RecvPong{};
  }
  auto view = proto::read_control_envelope(frame);
  if (!view) return std::unexpected(view.error().message());
  if (view->consumed != frame.size()) {
    return std::unexpected(fmt::format("после конверта лишние {} байт", frame.size() - view->consumed));
  }
  auto message = proto::decode_control_envelope(view->msg_type, view->payload);
  if (!message) return std::unexpected(message.error().message());
  return event::Recv{std::move(*message)};
}

}  // namespace zv::session
