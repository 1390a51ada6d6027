// The QUIC connection to a rendezvous server: one address, one door (with the fallback to
// its last working address), and the staggered race between the doors of one server.

#include <fmt/format.h>

#include <algorithm>

#include "internal.hpp"
#include "zv/app/log.hpp"
#include "zv/rendezvous/addr_cache.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/congestion_controller.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/notifier_async.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::rendezvous {
namespace {

namespace asio = boost::asio;
using runtime::Task;

ConnectionResult connect_failure(const sockaddr_storage& address, std::string_view detail) {
  return std::unexpected(
      RendezvousError::connect(fmt::format("{}: {}", quic::address_text(address), detail)));
}

sockaddr_storage unspecified_of(const sockaddr_storage& remote) {
  sockaddr_storage local{};
  local.ss_family = remote.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
  return local;
}

// Waits for the handshake: none once it completed, the close's text when it failed.
Task<std::optional<std::string>> handshake_done(const quic::Connection& conn,
                                                const ConnectionWatch& watch) {
  for (;;) {
    const auto seen = watch.changed.generation();
    if (conn.is_established()) co_return std::nullopt;
    if (auto closed = conn.close_info())
      co_return quic::Error{closed->kind, closed->code, closed->reason}.message();
    co_await transport::async_wait(watch.changed, seen);
  }
}

bool alive(const RendezvousConnection& c) {
  return c.connection.handshake_confirmed() || c.watch->stream_seen.load(std::memory_order_acquire);
}

// Ends once the server has shown that it is alive.
Task<void> server_alive(const RendezvousConnection& c) {
  for (;;) {
    const auto seen = c.watch->changed.generation();
    if (alive(c)) co_return;
    co_await transport::async_wait(c.watch->changed, seen);
  }
}

struct AttemptEnd {
  std::uint32_t attempt = 0;
  ConnectionResult result;
  bool abnormal = false;
};

}  // namespace

std::shared_ptr<ConnectionWatch> watch_connection(quic::Connection& conn) {
  auto w = std::make_shared<ConnectionWatch>();
  const auto poke = [w] { w->changed.notify_waiters(); };
  const auto stream = [w] {
    w->stream_seen.store(true, std::memory_order_release);
    w->changed.notify_waiters();
  };
  conn.set_events({.readable = [stream](std::int64_t) { stream(); },
                   .stream_opened = stream,
                   .writable = [poke](std::int64_t) { poke(); },
                   .stream_credit = poke,
                   .established = poke,
                   .confirmed = poke,
                   .alarm = poke,
                   .closed = [poke](const quic::CloseInfo&) { poke(); }});
  return w;
}

transport::TransportSettings rendezvous_transport_settings() {
  transport::TransportSettings s;
  s.max_idle_timeout = std::chrono::milliseconds(60'000);
  s.keep_alive_interval = std::chrono::seconds(10);
  s.initial_rtt = std::chrono::milliseconds(100);
  s.max_concurrent_bidi_streams = 8;
  s.max_concurrent_uni_streams = 8;
  s.datagram_receive_buffer = 0;
  // The library's own controller, as it is (it changes nothing): its feed counts the packets
  // the library declares lost, for the connection's statistics.
  static const auto controller = std::make_shared<const transport::LibraryControllerFactory>(
      std::make_shared<const transport::BbrConfig>());
  s.congestion_controller = controller;
  return s;
}

RendezvousConnection::~RendezvousConnection() {
  if (connection) connection.clear_events();
  if (endpoint) endpoint->shutdown(0);
}

void RendezvousConnection::close_bye() {
  if (connection) connection.close(0, "bye");
  if (endpoint) endpoint->shutdown(0);
}

std::string format_connection_stats(const RendezvousConnection& c) {
  std::uint64_t tx = 0, rx = 0, sent = 0;
  if (c.endpoint) {
    const auto& k = *c.endpoint->counters();
    tx = k.bytes_sent.load();
    rx = k.bytes_received.load();
    sent = k.packets_sent.load();
  }
  const auto rtt = c.connection ? c.connection.path_stats().smoothed_rtt : Clock::duration{};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  const std::uint64_t lost = c.connection ? c.connection.lost_packets() : 0;
  return fmt::format("udp_tx={} udp_rx={} sent_packets={} lost_packets={} rtt_ms={}", tx, rx, sent,
                     lost, ms);
}

Task<ConnectionResult> rendezvous_quic_connect(
    sockaddr_storage address, Clock::duration limit,
    std::shared_ptr<const identity::DeviceIdentity> identity) {
  transport::IdentityResult<transport::EndpointIdentity> tls_identity = [&] {
    auto pkcs8 = identity::ed25519_pkcs8_der(identity->secret_key());
    // The document is wiped when `pkcs8` goes, on success and on failure alike.
    return transport::generate_self_signed_identity(pkcs8.span(), false);
  }();
  if (!tls_identity) co_return connect_failure(address, tls_identity.error().message());
  auto observer = std::make_shared<transport::HostKeyObserver>();
  auto tls = transport::build_unpinned_client_config(*tls_identity, observer, kRendezvousAlpn);
  identity::secure_wipe(tls_identity->private_key_pkcs8.data(),
                        tls_identity->private_key_pkcs8.size());
  if (!tls) co_return connect_failure(address, tls.error().message());
  auto endpoint =
      transport::Endpoint::client(unspecified_of(address), rendezvous_transport_settings());
  if (!endpoint) co_return connect_failure(address, endpoint.error().message());
  RendezvousConnection c;
  c.endpoint = std::move(*endpoint);
  c.identity = std::move(identity);
  auto conn = c.endpoint->start_connect(address, *tls, kRendezvousServerName);
  if (!conn) co_return connect_failure(address, conn.error().message());
  c.connection = std::move(*conn);
  c.watch = watch_connection(c.connection);
  auto done = co_await runtime::wait_at_most(limit, handshake_done(c.connection, *c.watch));
  if (!done) {
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    co_return connect_failure(
        address, fmt::format("нет ответа за {:.1f} с", static_cast<double>(tenths) / 1000.0));
  }
  if (*done) co_return connect_failure(address, **done);
  const auto fp = observer->get();
  if (!fp) co_return connect_failure(address, "ключ сервера не наблюдался");
  c.server_fingerprint = *fp;
  ZV_INFO(kClientLog, "rendezvous: соединение установлено (ключ сервера не закрепляется)",
          app::log::text("server", quic::address_text(address)),
          app::log::text("server_fingerprint", identity::format_spki_fingerprint(*fp)));
  co_return std::move(c);
}

std::optional<sockaddr_storage> fallback_to_last_working(const RendezvousDoor& door,
                                                         const RendezvousError& error) {
  if (!error.tries_last_working() || !door.last_working) return std::nullopt;
  ZV_WARN(kClientLog, "rendezvous: адрес из DNS не отвечает — пробую последний рабочий адрес",
          app::log::text("name", door.cache ? door.cache->name : std::string()),
          app::log::text("fresh", quic::address_text(door.address)),
          app::log::text("addr", quic::address_text(*door.last_working)),
          app::log::text("error", fmt_rendezvous_error(error)));
  return door.last_working;
}

Task<ConnectionResult> connect_door(RendezvousDoor door, Clock::duration limit,
                                    std::shared_ptr<const identity::DeviceIdentity> identity) {
  auto first = co_await rendezvous_quic_connect(door.address, limit, identity);
  if (first) {
    if (door.cache)
      co_await async_remember_working_address(door.cache->path, door.cache->name, door.address);
    co_return first;
  }
  const auto fallback = fallback_to_last_working(door, first.error());
  if (!fallback) co_return first;
  auto second = co_await rendezvous_quic_connect(*fallback, limit, std::move(identity));
  if (second) {
    second->fresh_address = door.address;
    co_return second;
  }
  ZV_DEBUG(kClientLog, "rendezvous: последний рабочий адрес тоже не отвечает",
           app::log::text("addr", quic::address_text(*fallback)),
           app::log::text("error", fmt_rendezvous_error(second.error())));
  co_return first;
}

Clock::duration watch_window(Clock::duration rtt) {
  return std::clamp<Clock::duration>(2 * rtt, kWatchMin, kWatchMax);
}

Task<ConnectionResult> run_door_attempt(RendezvousDoor door, std::uint32_t attempt,
                                        std::string label,
                                        std::shared_ptr<const identity::DeviceIdentity> identity) {
  auto c = co_await connect_door(std::move(door), kHandshakeLimit, std::move(identity));
  if (!c) co_return c;
  c->label = std::move(label);
  const auto window = watch_window(c->connection.path_stats().smoothed_rtt);
  if (co_await runtime::wait_at_most(window, server_alive(*c))) co_return c;
  const auto server = c->remote_address();
  ZV_INFO(kClientLog, "rendezvous: сервер молчит после рукопожатия",
          app::log::field("attempt", attempt), app::log::text("stage", "connect"),
          app::log::text("server", quic::address_text(server)),
          app::log::field("window_ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(window).count()),
          app::log::text("stats", format_connection_stats(*c)));
  c->close_bye();
  co_return connect_failure(server, "сервер молчит после рукопожатия");
}

namespace {

// One attempt's task: its end goes to `ends`.
Task<void> attempt_into(RendezvousDoor door, std::uint32_t attempt, std::string label,
                        std::shared_ptr<const identity::DeviceIdentity> id,
                        std::shared_ptr<runtime::Channel<AttemptEnd>> ends) {
  AttemptEnd end{.attempt = attempt, .result = std::unexpected(RendezvousError{})};
  try {
    end.result =
        co_await run_door_attempt(std::move(door), attempt, std::move(label), std::move(id));
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) throw;
    end.result = std::unexpected(RendezvousError::connect(ex.what()));
    end.abnormal = true;
  } catch (const std::exception& ex) {
    end.result = std::unexpected(RendezvousError::connect(ex.what()));
    end.abnormal = true;
  }
  (void)ends->try_send(std::move(end));
}

}  // namespace

Task<ConnectionResult> rendezvous_connect(
    std::vector<ServerDoor> entries, std::optional<std::filesystem::path> cache_path,
    std::shared_ptr<const identity::DeviceIdentity> identity) {
  if (entries.size() == 1) {
    auto door = co_await resolve_server_entry(entries[0], 0, cache_path);
    if (!door) co_return std::unexpected(std::move(door.error()));
    auto c = co_await connect_door(std::move(*door), kHandshakeLimit, std::move(identity));
    if (c) c->label = entries[0].text;
    co_return c;
  }
  auto doors = co_await resolve_rendezvous_servers(entries, cache_path);
  if (!doors) co_return std::unexpected(std::move(doors.error()));
  const auto strand = runtime::make_strand(co_await asio::this_coro::executor);
  co_return co_await runtime::with_task_scope(
      strand, [&](runtime::TaskScope& scope) -> Task<ConnectionResult> {
        auto ends = std::make_shared<runtime::Channel<AttemptEnd>>(doors->size());
        std::size_t next = 0, running = 0;
        std::uint32_t attempt = 0;
        auto next_start = Clock::now();
        std::optional<RendezvousError> first;
        for (;;) {
          if (next < doors->size() && (running == 0 || Clock::now() >= next_start)) {
            auto& door = (*doors)[next];
            scope.spawn(attempt_into(door, ++attempt, entries[door.entry].text, identity, ends));
            ++next;
            ++running;
            next_start = Clock::now() + kDoorStagger;
            continue;
          }
          if (running == 0) co_return std::unexpected(std::move(*first));
          std::optional<AttemptEnd> end;
          if (next < doors->size()) {
            const auto left = std::max<Clock::duration>(next_start - Clock::now(), {});
            auto got = co_await runtime::wait_at_most(left, ends->async_receive());
            if (got && *got) end = std::move(**got);
          } else if (auto got = co_await ends->async_receive()) {
            end = std::move(*got);
          }
          if (!end) continue;
          --running;
          if (end->result) {
            if (end->attempt > 1)
              ZV_INFO(kClientLog, "rendezvous: соединение через запасной вход сервера",
                      app::log::text("door", end->result->label.value_or("")),
                      app::log::text("server", quic::address_text(end->result->remote_address())),
                      app::log::field("attempt", end->attempt));
            co_return std::move(end->result);
          }
          if (!end->abnormal)
            ZV_DEBUG(kClientLog, "rendezvous: вход сервера не ответил",
                     app::log::text("error", fmt_rendezvous_error(end->result.error())));
          if (!first) first = std::move(end->result.error());
          next_start = Clock::now();
        }
      });
}

}  // namespace zv::rendezvous
