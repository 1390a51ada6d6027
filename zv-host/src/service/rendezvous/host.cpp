/*
 * Runs one long-lived coroutine per rendezvous server that keeps the host registered there.
 * run_rendezvous_host loops over sessions; each session connects or adopts a prepared connection,
 * registers, then waits in registered_loop for shutdown, a heartbeat deadline, a connection to a
 * newer address or a push. The session's result steers the outer loop: Stopped ends it, Moved
 * feeds the next session its connection, Failed leads to a back-off. The server tasks share the
 * registrations, the accept registry and one RelayedSender, whose last release closes the channel
 * the caller receives from.
 */
#include "service/rendezvous/host.hpp"

#include "service/rendezvous/relay_accept.hpp"
#include "zv/transport/path/path_task.hpp"

#include <fmt/format.h>

#include "zv/app/log.hpp"
#include "zv/identity/spki_fingerprint.hpp"
#include "zv/rendezvous/addr_cache.hpp"
#include "zv/rendezvous/push.hpp"
#include "zv/rendezvous/servers.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service::rendezvous {
namespace {

using app::log::field;
using app::log::text;
using runtime::Task;
using SteadyClock = std::chrono::steady_clock;
namespace quic = zv::transport::quic;
using namespace runtime::operators;

// About a year, used where a wait is meant never to finish.
constexpr auto kFar = std::chrono::hours(24 * 365);
constexpr auto kStopLook = std::chrono::milliseconds(250);

bool loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// A missing flag reads as not set, so such a host runs until its task is cancelled.
bool stop_set(const std::shared_ptr<std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// Ends when the shutdown wake-up closes (at once when it already has); every 250 ms without one.
Task<void> shutdown_or_tick(const std::shared_ptr<runtime::Channel<bool>>& wake) {
  // The bounded wait only brings the caller back to its own look at the flag; this function does
  // not say why it ended.
  if (!wake) {
    co_await runtime::timer(kStopLook);
    co_return;
  }
  (void)co_await wake->async_receive();
}

// Lets an optional channel take part in a `||` race. A null channel must wait rather than
// complete, or it would win every race at once.
template <class T>
Task<runtime::RecvResult<T>> receive_or_never(runtime::Channel<T>* ch) {
  if (!ch) {
    co_await runtime::timer(kFar);
    co_return runtime::RecvResult<T>{runtime::RecvStatus::closed, std::nullopt};
  }
  co_return co_await ch->async_receive();
}

std::chrono::nanoseconds heartbeat_period() {
  return jitter_duration(kHeartbeatPeriod, kHeartbeatSpread);
}

// The cast is needed because the steady clock's own duration may be coarser than nanoseconds,
// which does not convert implicitly.
SteadyClock::time_point after(std::chrono::nanoseconds d) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// Looks at the DNS address of `name` every 300 s and hands over a connection to it once it
// differs from the address in use and answers.
Task<void> recheck_dns_address(std::string name, std::optional<std::filesystem::path> cache,
                               identity::SharedIdentity id, sockaddr_storage in_use,
                               std::shared_ptr<runtime::Channel<rdv::RendezvousConnection>> out) {
  for (;;) {
    // The wait comes first, so the first look happens 300 s into the session; every failure below
    // also costs one full period before the next try.
    co_await runtime::timer(kRecheckPeriod);
    auto resolved = co_await rdv::resolve_server_address(name, kRendezvousPort, cache);
    if (!resolved) continue;
    // Compared before connecting, so an unchanged DNS answer costs no handshake.
    if (rdv::same_address(resolved->address, in_use)) continue;
    auto conn = co_await rdv::rendezvous_quic_connect(resolved->address, rdv::kHandshakeLimit, id);
    if (!conn) continue;
    // Stored only after the handshake succeeded, so an address that did not answer is not
    // remembered here.
    if (resolved->cache && cache)
      co_await rdv::async_remember_working_address(*cache, resolved->cache->name,
                                                   resolved->address);
    (void)co_await out->async_send(std::move(*conn));
    // One hand-over is enough: it ends the session with Moved, and the next session starts its own
    // recheck if it needs one.
    co_return;
  }
}

// Closes the connection with "bye" however the session ends (its task cancelled included).
struct ByeOnExit {
  rdv::RendezvousConnection& conn;
  ~ByeOnExit() { conn.close_bye(); }
};

// Each turn races four waits, and the index follows the operand order: 0 shutdown or tick, 1
// heartbeat, 2 moved connection, 3 push. The deadline is an absolute time kept across turns, so a
// steady flow of pushes cannot postpone the heartbeat.
Task<RegistrationEnd> registered_loop(rdv::RendezvousConnection& conn, const ServerTaskInputs& in,
                                      rdv::PushChannel& pushes,
                                      runtime::Channel<rdv::RendezvousConnection>* recheck) {
  const std::uint64_t device_id = identity::derive_device_id(*in.identity);
  auto wake = in.shutdown_wake;
  auto deadline = after(heartbeat_period());
  for (;;) {
    // The only place that returns Stopped: the shutdown branch below merely loops back to this
    // test.
    if (stop_set(in.shutdown)) co_return Stopped{};
    auto which = co_await (shutdown_or_tick(wake) || runtime::timer_until(deadline) ||
                           receive_or_never(recheck) || pushes.async_receive());
    if (which.index() == 0) {
      // A wake-up that came without the flag falls back to looking every 250 ms.
      if (!stop_set(in.shutdown)) wake = nullptr;
      continue;
    }
    if (which.index() == 2) {
      auto got = std::move(std::get<2>(which));
      if (got) co_return Moved{std::move(*got)};
      // The channel closed without a connection; null turns this operand into the endless wait,
      // where a closed channel would keep winning.
      recheck = nullptr;
      continue;
    }
    if (which.index() == 3) {
      auto got = std::move(std::get<3>(which));
      // Two layers: the outer one is empty when the channel has closed, the inner one carries the
      // reader's error. Both end the session.
      if (!got) co_return Failed{rdv::RendezvousError::protocol("чтение push завершилось")};
      if (!*got) co_return Failed{std::move(got->error())};
      // The loopback fact travels with the offer because check_relay_address relaxes its rules on
      // it.
      const OfferSource source{in.holder, loopback(conn.remote_address())};
      if (in.offers)
        in.offers(**got, source);
      else
        start_relay_accept(in, **got, source, co_await runtime::asio::this_coro::executor);
      continue;
    }
    // The heartbeat.
    auto answer =
        co_await rdv::rendezvous_request(conn, rdv::RendezvousRequest{rdv::Heartbeat{device_id}});
    // The request is awaited outside the race, so pushes arriving meanwhile wait in their channel
    // until the next turn.
    if (answer) {
      if (!std::holds_alternative<proto::rdv::Ack>(*answer))
        co_return Failed{
            rdv::RendezvousError::protocol("неожиданный ответ " + rdv::debug_answer(*answer))};
      ZV_DEBUG(kRendezvousLog, "rendezvous: heartbeat");
      in.registrations->note_heartbeat(wall_unix_seconds());
      // The next period counts from the answer, not from the sending.
      deadline = after(heartbeat_period());
      continue;
    }
    // A rejection still proves the connection works, so only that kind registers again on it;
    // other errors go to the outer loop, which reconnects.
    if (answer.error().kind != rdv::RendezvousError::Kind::Rejected)
      co_return Failed{std::move(answer.error())};
    ZV_INFO(kRendezvousLog, "rendezvous: heartbeat отвергнут, перерегистрация",
            text("code", rdv::fmt_reject_code(answer.error().reason)));
    auto again = co_await rdv::rendezvous_register(conn, {});
    if (!again) co_return Failed{std::move(again.error())};
    // The new registration stands in for a heartbeat, so a full period starts again.
    deadline = after(heartbeat_period());
  }
}

}  // namespace

Task<RegistrationEnd> run_rendezvous_registration(std::optional<rdv::RendezvousConnection> prepared,
                                                  const ServerTaskInputs& in,
                                                  bool& registered_once) {
  rdv::RendezvousConnection conn;
  if (prepared) {
    conn = std::move(*prepared);
  } else {
    auto made =
        co_await rdv::rendezvous_connect(rdv::server_doors(in.server), in.cache_path, in.identity);
    if (!made) co_return Failed{std::move(made.error())};
    conn = std::move(*made);
  }
  auto ack = co_await rdv::rendezvous_register(conn, {});
  if (!ack) co_return Failed{std::move(ack.error())};

  // Set before the long wait, so the caller learns of the Ack even when the session later ends in
  // Failed, and can reset its back-off.
  registered_once = true;
  in.registrations->note_server_registered(in.slot, wall_unix_seconds());
  const std::string server = quic::address_text(conn.remote_address());
  ZV_INFO(kRendezvousLog, "rendezvous: хост зарегистрирован",
          text("device_id", identity::format_device_id(identity::derive_device_id(*in.identity))),
          text("server", server),
          text("host_fingerprint", identity::format_spki_fingerprint(in.identity->fingerprint())),
          text("server_fingerprint", identity::format_spki_fingerprint(conn.server_fingerprint)),
          field("ttl_s", ack->ttl_s));
  if (in.holder) {
    in.holder->server_on_loopback.store(loopback(conn.remote_address()));
    (void)open_warm_relay_leg(in.holder, std::nullopt, co_await runtime::asio::this_coro::executor);
  }

  // Declared after `conn` and therefore destroyed before it, which keeps the reference inside
  // valid.
  ByeOnExit bye{conn};
  // Room for one is enough, as recheck_dns_address sends a single connection and returns.
  auto recheck = std::make_shared<runtime::Channel<rdv::RendezvousConnection>>(1);
  auto pushes = std::make_shared<rdv::PushChannel>(rdv::kPushChannelCapacity);
  const auto executor = co_await runtime::asio::this_coro::executor;
  // The strand keeps the push reader and the loop, which both use `conn`, from running at the same
  // time.
  co_return co_await runtime::with_task_scope(
      runtime::make_strand(executor), [&](runtime::TaskScope& scope) -> Task<RegistrationEnd> {
        runtime::Channel<rdv::RendezvousConnection>* watching = nullptr;
        // A fresh address means the session sits on the remembered one while DNS names another.
        // Without it no recheck is started and `watching` stays null.
        if (conn.fresh_address) {
          ZV_WARN(kRendezvousLog,
                  "rendezvous: хост на последнем рабочем адресе, адрес из DNS проверяется",
                  text("fresh", quic::address_text(*conn.fresh_address)), text("server", server),
                  field("period_s", std::int64_t{300}));
          (void)scope.spawn(recheck_dns_address(conn.label.value_or(in.server), in.cache_path,
                                                in.identity, conn.remote_address(), recheck));
          watching = recheck.get();
        }
        (void)scope.spawn(rdv::read_rendezvous_pushes(conn, pushes));
        auto end = co_await registered_loop(conn, in, *pushes, watching);
        // Closed inside the scope, so tasks still reading or sending are released. A Moved result
        // holds a different connection, which this leaves alone.
        conn.close_bye();
        pushes->close();
        recheck->close();
        co_return end;
      });
}

// Takes the inputs by value: sessions borrow `in` by reference, and this frame outlives each
// session it awaits.
Task<void> run_rendezvous_host(ServerTaskInputs in) {
  // Made once before the first session, so the same holder serves every reconnect of this server.
  if (!in.holder) in.holder = new_warm_leg_holder(in.server, in.relay_override, in.cache_path);
  // Written however the task ends, its cancellation by the accept loop included.
  struct StopLog {
    ~StopLog() { ZV_INFO(kRendezvousLog, "rendezvous: задача хоста остановлена"); }
  } stop_log;
  Backoff backoff;
  std::optional<rdv::RendezvousConnection> prepared;
  for (;;) {
    if (stop_set(in.shutdown)) co_return;
    // A prepared connection is already up, so there is no connecting phase to report.
    if (!prepared) in.registrations->mark_connecting_if_none();
    bool once = false;
    std::optional<rdv::RendezvousConnection> take = std::move(prepared);
    // Moving from an optional leaves it engaged; without the reset the next turn would take the
    // moved-from connection for a prepared one.
    prepared.reset();
    auto end = co_await run_rendezvous_registration(std::move(take), in, once);
    // After any Ack the delays start over, so losing a long-held registration is retried with the
    // first step.
    if (once) backoff.reset();
    if (std::holds_alternative<Stopped>(end)) co_return;
    if (auto* moved = std::get_if<Moved>(&end)) {
      ZV_INFO(kRendezvousLog, "rendezvous: адрес из DNS снова отвечает — хост переходит на него",
              text("server", in.server),
              text("addr", quic::address_text(moved->connection.remote_address())));
      // Goes on without a delay and without reporting the server lost.
      prepared = std::move(moved->connection);
      continue;
    }
    // Stopped and Moved are handled above, so the variant can only hold Failed here.
    const auto& error = std::get<Failed>(end).error;
    in.registrations->note_server_lost(in.slot, error);
    const auto delay = backoff.delay(random_u16());
    ZV_WARN(
        kRendezvousLog, "rendezvous: соединение потеряно, переподключение",
        text("server", in.server), text("error", rdv::fmt_rendezvous_error(error)),
        field("retry_in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    const auto until = after(delay);
    auto wake = in.shutdown_wake;
    // A tick or wake-up may end one wait early, so the loop repeats against the fixed `until`.
    // Without a wake channel a 4 s delay takes about sixteen 250 ms looks.
    while (!stop_set(in.shutdown) && SteadyClock::now() < until) {
      auto which = co_await (shutdown_or_tick(wake) || runtime::timer_until(until));
      if (which.index() == 0 && !stop_set(in.shutdown)) wake = nullptr;
    }
    // Grown after the wait, so the first failure uses the first step and the next one the larger.
    backoff.grow();
  }
}

std::shared_ptr<RelayedChannel> start_rendezvous_host(
    const std::function<bool(runtime::Task<void>)>& spawn, RendezvousHostInputs in) {
  auto channel = std::make_shared<RelayedChannel>(kRelayedCapacity);
  // Every task's inputs copy this pointer and the local one goes on return, so the channel stays
  // open exactly as long as some task or accept holds a copy.
  auto sender = std::make_shared<RelayedSender>(channel);
  const auto servers = rdv::default_rendezvous_servers(in.server_text);
  if (servers.empty()) {
    ZV_ERROR(kRendezvousLog, "rendezvous: не задан ни один сервер встречи",
             text("server", in.server_text));
    if (in.status) in.status->update(RendezvousFailure::ConnectFailed);
    return channel;  // closed once `sender` goes below
  }
  // One slot per server; the index `i` below is that server's slot.
  auto registrations = std::make_shared<ServerRegistrations>(servers.size(), in.status);
  auto accepts = std::make_shared<RelayAcceptRegistry>();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ServerTaskInputs t{.server = servers[i],
                       .slot = i,
                       .relay_override = in.relay_override,
                       .identity = in.identity,
                       .credential = in.credential,
                       .shutdown = in.shutdown,
                       .shutdown_wake = in.shutdown_wake,
                       .relayed = sender,
                       .registrations = registrations,
                       .accepts = accepts,
                       .cache_path = in.cache_path,
                       .offers = in.offers};
    (void)spawn(run_rendezvous_host(std::move(t)));
  }
  return channel;
}

void start_relay_accept(const ServerTaskInputs& in, const rdv::ConnectionOffer& offer,
                        const OfferSource& source, const runtime::Executor& executor) {
  RelayAcceptInputs base;
  base.offer = offer;
  base.relay_override = in.relay_override;
  base.identity = in.identity;
  base.holder = source.holder;
  base.relayed = in.relayed;
  base.registry = in.accepts;
  base.credential = in.credential;
  base.server_on_loopback = source.server_on_loopback;
  // handle_connection_offer locks the registry without testing it, so one must exist. A registry
  // made here counts this offer alone.
  if (!base.registry) base.registry = std::make_shared<RelayAcceptRegistry>();
  // The starter runs with the registry's lock held, so it must not call into the registry: the
  // mutex is not recursive.
  handle_connection_offer(std::move(base), [executor](RelayAcceptInputs i) {
    return std::static_pointer_cast<transport::path::TaskHandle>(
        transport::path::PathLayerTask::spawn(executor, accept_relay_connection(std::move(i))));
  });
}

}  // namespace zv::host::service::rendezvous
