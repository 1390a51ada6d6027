// The push reader of a registration connection.

#include "zv/rendezvous/push.hpp"

#include "internal.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/notifier_async.hpp"

namespace zv::rendezvous {
namespace {

using runtime::Task;

// The next stream the server opened (bidirectional ones are refused), or the connection's
// failure text.
Task<std::expected<std::int64_t, std::string>> next_push_stream(quic::Connection conn,
                                                                const ConnectionWatch& watch) {
  for (;;) {
    const auto seen = watch.changed.generation();
    auto got = conn.try_accept_stream();
    if (!got) co_return std::unexpected(got.error().message());
    if (*got) {
      if ((*got)->second == quic::StreamKind::Uni) co_return (*got)->first;
      (void)conn.stop_sending((*got)->first, 0);
      (void)conn.reset((*got)->first, 0);
      continue;
    }
    if (conn.is_closed()) {
      const auto info = conn.close_info();
      co_return std::unexpected(info ? quic::Error{info->kind, info->code, info->reason}.message()
                                     : std::string("соединение закрыто"));
    }
    co_await transport::async_wait(watch.changed, seen);
  }
}

// The stream's bytes up to its end; "stream too long" past the limit.
Task<std::expected<quic::Bytes, std::string>> read_push(quic::Connection conn,
                                                        const ConnectionWatch& watch,
                                                        std::int64_t id) {
  quic::Bytes out;
  for (;;) {
    const auto seen = watch.changed.generation();
    auto chunk = conn.try_read(id, kMaxPushBytes + 1 - out.size());
    if (!chunk) co_return std::unexpected("read error: " + chunk.error().message());
    if (!*chunk) {
      co_await transport::async_wait(watch.changed, seen);
      continue;
    }
    out.insert(out.end(), (*chunk)->data.begin(), (*chunk)->data.end());
    if (out.size() > kMaxPushBytes) co_return std::unexpected(std::string("stream too long"));
    if ((*chunk)->fin) co_return out;
  }
}

}  // namespace

PushItem offer_of_push(std::span<const std::uint8_t> bytes) {
  auto push = proto::rdv::decode_push(bytes);
  if (!push)
    return std::unexpected(RendezvousError::protocol(
        fmt_envelope_error({.kind = EnvelopeError::Kind::Decode, .text = push.error().message()})));
  const auto* punch = std::get_if<proto::rdv::Punch>(&push->k);
  if (!punch) return std::unexpected(RendezvousError::protocol("пустой push"));
  return connection_offer_from_punch(*punch);
}

Task<void> read_rendezvous_pushes(const RendezvousConnection& c,
                                  std::shared_ptr<PushChannel> pushes) {
  const quic::Connection conn = c.connection;
  const std::shared_ptr<ConnectionWatch> watch = c.watch;
  for (;;) {
    PushItem item;
    auto id = co_await next_push_stream(conn, *watch);
    if (!id) {
      item = std::unexpected(RendezvousError::protocol(std::move(id.error())));
    } else {
      auto bytes = co_await runtime::wait_at_most(kPushReadLimit, read_push(conn, *watch, *id));
      if (!bytes) {
        (void)quic::Connection(conn).stop_sending(*id, 0);
        item = std::unexpected(RendezvousError::protocol("push не дочитан за 5 с"));
      } else if (!*bytes) {
        (void)quic::Connection(conn).stop_sending(*id, 0);
        item = std::unexpected(RendezvousError::protocol(std::move(bytes->error())));
      } else {
        item = offer_of_push(**bytes);
      }
    }
    const bool failed = !item.has_value();
    if (!co_await pushes->async_send(std::move(item))) co_return;
    if (failed) co_return;
  }
}

}  // namespace zv::rendezvous
