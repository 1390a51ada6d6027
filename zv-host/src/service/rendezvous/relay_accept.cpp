#include "service/rendezvous/relay_accept.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "zv/app/log.hpp"
#include "zv/identity/secret.hpp"
#include "zv/identity/spki_fingerprint.hpp"
#include "zv/rendezvous/client.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/channel/async.hpp"
#include "zv/transport/notifier_async.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_task.hpp"
#include "zv/transport/path/relay_bind.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::host::service::rendezvous {
namespace {

namespace path = transport::path;
namespace quic = transport::quic;
namespace asio = runtime::asio;
using app::log::field;
using app::log::text;
using runtime::Task;
using namespace runtime::operators;
using BindOutcome = std::expected<std::shared_ptr<path::PathSocket>, rdv::RendezvousError>;

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return false;
}

// A leg that cannot be opened or failed; the bind's own errors are the others.
bool is_leg_error(const transport::RelayError& e) {
  using K = transport::RelayError::Kind;
  return e.kind == K::Unanswered || e.kind == K::LinkLost || e.kind == K::AlpnRefused ||
         e.kind == K::DatagramsTooSmall || e.kind == K::LegFailed;
}
bool is_rejected(const transport::RelayError& e) {
  return e.kind == transport::RelayError::Kind::Rejected;
}

// The session's socket: every BIND goes out from the unspecified address of the relay's
// family with port 0.
path::PendingSessionSocket session_socket(sockaddr_storage relay) {
  sockaddr_storage any{};
  if (relay.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
  } else {
    any = path::ipv4_address(0, 0, 0, 0, 0);
  }
  co_return path::UdpSocket::bind(any);
}

path::RelaySigner signer_of(identity::SharedIdentity id) {
  return [id = std::move(id)](std::span<const std::uint8_t> b) {
    return identity::sign_with_device_key(*id, {}, b);
  };
}

Task<path::BindResult> bind_over_new_leg(path::LegConfig leg, sockaddr_storage relay,
                                         path::BindBody body) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  auto opened = co_await runtime::run_blocking([&] { return path::open_relay_leg(leg, ex); });
  if (!opened) co_return std::unexpected(opened.error());
  co_return co_await path::bind_relay_over_leg(relay, std::move(*opened), session_socket(relay),
                                               body, path::RelaySlot::Host);
}

using Attempt = std::pair<int, path::BindResult>;  // 0: over the warm leg, 1: over a new one

Task<void> attempt_into(Task<path::BindResult> attempt, int which,
                        std::shared_ptr<runtime::Channel<Attempt>> out) {
  auto r = co_await std::move(attempt);
  (void)out->try_send(Attempt{which, std::move(r)});
}

// The BIND over the warm leg alone for 800 ms, then beside a new leg.
Task<path::BindResult> bind_over_warm_leg(std::shared_ptr<path::QuicRelayLeg> warm,
                                          path::LegConfig leg, sockaddr_storage relay,
                                          path::BindBody body) {
  const std::string leg_text = quic::address_text(leg.addr);
  const runtime::Executor ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<runtime::Channel<Attempt>>(2);
  co_return co_await runtime::with_task_scope(
      runtime::make_strand(ex), [&](runtime::TaskScope& scope) -> Task<path::BindResult> {
        (void)scope.spawn(attempt_into(path::bind_relay_over_leg(relay, warm, session_socket(relay),
                                                                 body, path::RelaySlot::Host),
                                       0, results));
        warm.reset();
        auto first = co_await runtime::wait_at_most(kWarmLegAlone, results->async_receive());
        if (first && static_cast<bool>(*first)) {
          auto got = std::move(**first).second;
          if (got || is_rejected(got.error())) co_return got;
          ZV_WARN(kClientLog, "relay: плечо, открытое заранее, не открылось — новое плечо",
                  text("relay", leg_text), text("error", got.error().message()));
          co_return co_await bind_over_new_leg(leg, relay, body);
        }
        ZV_WARN(kClientLog,
                "relay: нет BIND_ACK по плечу, открытому заранее — параллельно новое плечо",
                text("relay", leg_text), field("wait_ms", std::int64_t{800}));
        (void)scope.spawn(attempt_into(bind_over_new_leg(leg, relay, body), 1, results));
        std::optional<transport::RelayError> warm_error, new_error;
        while (!warm_error || !new_error) {
          auto r = co_await results->async_receive();
          if (!r) break;
          auto [which, got] = std::move(*r);
          if (got) co_return got;  // the first success wins; the scope drops the other
          (which == 0 ? warm_error : new_error) = std::move(got.error());
        }
        if (!warm_error || !new_error)
          co_return std::unexpected(transport::RelayError::leg_failed("попытки прерваны"));
        if (is_leg_error(*new_error)) co_return std::unexpected(std::move(*new_error));
        if (is_rejected(*warm_error)) co_return std::unexpected(std::move(*warm_error));
        if (is_rejected(*new_error) &&
            new_error->reason == transport::RelayCloseReason::SlotTaken) {
          ZV_WARN(kClientLog,
                  "relay: слот привязан к плечу, открытому заранее, но его BIND_ACK не дошли; "
                  "новое плечо получило SlotTaken",
                  text("relay", leg_text), text("error", warm_error->message()));
          co_return std::unexpected(std::move(*warm_error));
        }
        co_return std::unexpected(std::move(*new_error));
      });
}

// Gives a closed connection's last packets a moment to leave before its endpoint goes.
Task<void> let_close_leave(const std::shared_ptr<transport::Endpoint>& endpoint) {
  const auto until = quic::Clock::now() + std::chrono::seconds(1);
  (void)co_await runtime::run_blocking(
      [&] { return transport::wait_endpoint_idle(*endpoint, until); });
}

// The end of waiting for the relay state: a change or the deadline.
Task<void> state_change_or(const path::RelayState& st, std::uint64_t seen,
                           std::chrono::steady_clock::time_point deadline) {
  (void)co_await (transport::async_wait(st.notify, seen) || runtime::timer_until(deadline));
}

// The accept on a bound socket: the viewer's seat, its connection, its key, the hand-over.
// Whether the connection was handed to the accept loop (the socket goes with it).
Task<bool> accept_on_socket(const RelayAcceptInputs& in,
                            const std::shared_ptr<path::PathSocket>& socket, bool overridden);

}  // namespace

std::shared_ptr<WarmLegHolder> new_warm_leg_holder(std::string_view server,
                                                   std::string_view relay_override,
                                                   std::optional<std::filesystem::path> cache) {
  auto h = std::make_shared<WarmLegHolder>();
  h->server_host = lower_trimmed(server);
  h->cache = std::move(cache);
  h->no_override = lower_trimmed(relay_override).empty();
  return h;
}

bool warm_legs_switched_off() {
  return std::getenv(std::string(kNoWarmLegSwitch).c_str()) != nullptr;
}

std::optional<rdv::LegEndpoint> leg_endpoint_of(const rdv::ConnectionOffer& offer) {
  if (offer.relay_quic_port == 0) return std::nullopt;
  return rdv::LegEndpoint{offer.relay_host, offer.relay_quic_port, offer.relay_server_name};
}

bool open_warm_relay_leg(const std::shared_ptr<WarmLegHolder>& holder,
                         std::optional<rdv::LegEndpoint> endpoint, const runtime::Executor& ex) {
  if (!holder || !holder->no_override || warm_legs_switched_off()) return false;
  {
    std::lock_guard lock(holder->mutex);
    if (holder->leg && path::leg_is_live(*holder->leg)) return false;
  }
  if (!endpoint) {
    if (!holder->cache) return false;
    const auto cache = rdv::load_addr_cache(*holder->cache);
    const auto it = cache.legs.find(holder->server_host);
    if (it == cache.legs.end()) return false;
    endpoint = it->second;
  }
  if (holder->opening.exchange(true)) return false;
  // Not awaited: the task ends by itself once its leg is opened or has failed.
  (void)path::PathLayerTask::spawn(ex, preopen_relay_leg_task(std::move(*endpoint), holder));
  return true;
}

Task<void> preopen_relay_leg_task(rdv::LegEndpoint endpoint,
                                  std::shared_ptr<WarmLegHolder> holder) {
  struct Done {
    WarmLegHolder& h;
    ~Done() { h.opening.store(false); }
  } done{*holder};
  std::shared_ptr<path::QuicRelayLeg> leg;
  auto addr = co_await rdv::resolve_one_address(endpoint.host, endpoint.quic_port);
  if (addr && check_relay_address(*addr, false, holder->server_on_loopback.load()))
    addr = std::unexpected(rdv::RendezvousError::address_error("local"));
  if (addr) {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    path::LegConfig cfg{*addr, endpoint.server_name};
    auto opened = co_await runtime::run_blocking([&] { return path::open_relay_leg(cfg, ex); });
    if (!opened) {
      ZV_DEBUG(kClientLog, "relay: плечо QUIC заранее не открылось",
               text("relay", quic::address_text(*addr)), text("error", opened.error().message()));
    } else {
      leg = std::move(*opened);
      ZV_DEBUG(kRendezvousLog, "rendezvous: плечо relay открыто заранее",
               text("relay", quic::address_text(leg->cfg.addr)));
    }
  }
  std::shared_ptr<path::QuicRelayLeg> old;
  {
    std::lock_guard lock(holder->mutex);
    old = std::exchange(holder->leg, std::move(leg));
  }
}

Task<BindOutcome> bind_relay_leg(std::shared_ptr<WarmLegHolder> holder, rdv::ConnectionOffer offer,
                                 identity::SharedIdentity identity, bool local_relays_allowed) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<path::QuicRelayLeg> warm;
  if (holder && !warm_legs_switched_off()) {
    std::lock_guard lock(holder->mutex);
    warm = std::move(holder->leg);
    holder->leg.reset();
  }
  const auto fail = [&](rdv::RendezvousError e) -> BindOutcome {
    warm.reset();
    (void)open_warm_relay_leg(holder, leg_endpoint_of(offer), ex);
    return std::unexpected(std::move(e));
  };
  const auto refused = [&](const sockaddr_storage& a) -> std::optional<rdv::RendezvousError> {
    if (auto why = check_relay_address(a, false, local_relays_allowed))
      return rdv::RendezvousError::address_error(*why);
    return std::nullopt;
  };

  auto relay = co_await rdv::resolve_one_address(offer.relay_host, offer.relay_port);
  if (!relay) co_return fail(std::move(relay.error()));
  if (auto e = refused(*relay)) co_return fail(std::move(*e));
  const std::string relay_text = quic::address_text(*relay);
  const auto body =
      path::make_bind_body(offer.relay_ticket, identity->public_key(), signer_of(identity));

  std::optional<path::BindResult> bound;
  if (offer.relay_quic_port == 0) {
    warm.reset();
    ZV_WARN(kClientLog, "relay без плеча QUIC (quic_port = 0): сырой UDP, мобильные сети его режут",
            text("relay", relay_text));
  } else {
    auto leg_addr = co_await rdv::resolve_one_address(offer.relay_host, offer.relay_quic_port);
    if (!leg_addr) co_return fail(std::move(leg_addr.error()));
    if (auto e = refused(*leg_addr)) co_return fail(std::move(*e));
    const std::string leg_text = quic::address_text(*leg_addr);
    if (warm && !(same_socket_address(warm->cfg.addr, *leg_addr) &&
                  warm->cfg.server_name == offer.relay_server_name && path::leg_is_live(*warm)))
      warm.reset();
    const path::LegConfig leg{*leg_addr, offer.relay_server_name};
    path::BindResult outcome;
    if (warm) {
      ZV_INFO(kClientLog, "relay: BIND по плечу QUIC, открытому заранее", text("relay", leg_text));
      outcome = co_await bind_over_warm_leg(std::move(warm), leg, *relay, body);
    } else {
      outcome = co_await bind_over_new_leg(leg, *relay, body);
    }
    if (outcome) {
      ZV_INFO(kClientLog, "relay: вход QUIC (плечо)", text("relay", leg_text));
      bound = std::move(outcome);
    } else if (is_leg_error(outcome.error())) {
      ZV_WARN(kClientLog, "relay: плечо QUIC не открылось, сырой вход UDP",
              text("relay", relay_text), text("leg", leg_text),
              text("error", outcome.error().message()));
    } else {
      co_return fail(rdv::RendezvousError::relay(outcome.error().message()));
    }
  }
  if (!bound) {
    bound = co_await path::bind_relay_over_udp(*relay, session_socket(*relay), body,
                                               path::RelaySlot::Host);
    if (!*bound) co_return fail(rdv::RendezvousError::relay((*bound).error().message()));
  }
  std::shared_ptr<path::PathSocket> socket = std::move(**bound);
  path::start_relay_attach(ex, *socket, offer.session_id, identity->public_key(),
                           signer_of(identity));
  warm.reset();
  const bool over_leg = socket->state()->leg != nullptr;
  if (holder && holder->cache) {
    const auto cache = *holder->cache;
    const auto server = holder->server_host;
    const auto entry = leg_endpoint_of(offer);
    co_await runtime::run_blocking([&] {
      if (entry && over_leg)
        rdv::remember_relay_leg(cache, server, *entry);
      else
        rdv::forget_relay_leg(cache, server);
      return 0;
    });
  }
  if (over_leg) (void)open_warm_relay_leg(holder, leg_endpoint_of(offer), ex);
  co_return socket;
}

std::string presented_fingerprint_text(const std::optional<identity::SpkiFingerprint>& fp) {
  if (!fp) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < fp->bytes.size(); ++i)
    out += fmt::format("{}{}", i ? ", " : "", fp->bytes[i]);
  return out + "])";
}

Task<void> accept_relay_connection(RelayAcceptInputs in) {
  struct Leave {
    std::shared_ptr<RelayAcceptRegistry> registry;
    std::uint64_t id;
    ~Leave() {
      if (registry) registry->remove(id);
    }
  } leave{in.registry, in.id};
  const auto fail = [&](std::string_view error) {
    ZV_WARN(kRendezvousLog, "rendezvous: relay-приём не удался", text("session", in.session),
            text("error", error));
  };
  auto offer = apply_relay_override(in.offer, in.relay_override);
  if (!offer) co_return fail(offer.error());
  const bool overridden = has_relay_override(in.relay_override);
  auto bound =
      co_await bind_relay_leg(in.holder, *offer, in.identity, overridden || in.server_on_loopback);
  if (!bound) co_return fail(rdv::fmt_rendezvous_error(bound.error()));
  std::shared_ptr<path::PathSocket> socket = std::move(*bound);
  // However the accept ends short of the hand-over (a failure, its task cancelled), the
  // socket's tasks are stopped and awaited before the socket goes.
  std::exception_ptr failure;
  bool handed = false;
  try {
    handed = co_await accept_on_socket(in, socket, overridden);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!handed) co_await path::stop_path_tasks(*socket);
  if (failure) std::rethrow_exception(failure);
}

namespace {

Task<bool> accept_on_socket(const RelayAcceptInputs& in,
                            const std::shared_ptr<path::PathSocket>& socket, bool overridden) {
  const auto fail = [&](std::string_view error) {
    ZV_WARN(kRendezvousLog, "rendezvous: relay-приём не удался", text("session", in.session),
            text("error", error));
    return false;
  };
  const std::shared_ptr<path::RelayState> state = socket->state();
  ZV_INFO(kRendezvousLog, "rendezvous: хост привязан к relay",
          field("session_tag", std::int64_t{state->session_tag}),
          text("relay", quic::address_text(state->relay)),
          app::log::display("override", overridden),
          app::log::display("peer_bound", state->peer_bound.load()));

  const bool x509 = in.credential == app::TlsCredential::SelfSignedX509;
  auto pkcs8 = transport::wrap_ed25519_seed(
      std::span<const std::uint8_t, 32>(in.identity->secret_key().data(), 32));
  auto tls = transport::generate_self_signed_identity(pkcs8, x509);
  identity::secure_wipe(pkcs8.data(), pkcs8.size());
  if (!tls) co_return fail(tls.error().message());
  auto made = transport::server_over_relay(socket, *tls);
  identity::secure_wipe(tls->private_key_pkcs8.data(), tls->private_key_pkcs8.size());
  if (!made) co_return fail(made.error().message());
  auto endpoint = std::make_shared<transport::Endpoint>(std::move(*made));
  struct CloseUnlessHanded {
    std::shared_ptr<transport::Endpoint> endpoint;
    bool handed = false;
    ~CloseUnlessHanded() {
      if (!handed) endpoint->close(0);
    }
  } guard{endpoint};

  // The viewer's seat at the relay.
  const auto seat_until = std::chrono::steady_clock::now() + kSeatWait;
  for (;;) {
    const auto seen = state->notify.generation();
    if (state->peer_bound.load()) {
      in.bound->store(true, std::memory_order_release);
      break;
    }
    if (state->close_reason.load() != path::kRelayOpen ||
        std::chrono::steady_clock::now() >= seat_until)
      co_return fail(fmt::format("клиент не привязался к relay за {} с", kSeatWait.count()));
    co_await state_change_or(*state, seen, seat_until);
  }

  // The viewer's connection.
  auto accepted =
      co_await runtime::wait_at_most(kViewerWait, transport::async_accept_incoming(*endpoint));
  if (!accepted) co_return fail(fmt::format("клиент не пришёл за {} с", kViewerWait.count()));
  if (!*accepted)
    co_return fail(fmt::format("рукопожатие через relay: {}", accepted->error().message()));
  transport::TransportConnectionPtr conn = std::move(**accepted);

  const identity::SpkiFingerprint expected = rdv::fingerprint_of_peer_key(in.offer.client_key);
  const auto presented = transport::spki_fingerprint_of_cert(conn->quic, x509);
  if (!presented || presented->bytes != expected.bytes) {
    conn->quic.close(0, "ticket holder mismatch");
    co_await let_close_leave(endpoint);
    co_return fail(fmt::format("ключ клиента в TLS {} не совпадает с ключом из тикета {}",
                               presented_fingerprint_text(presented),
                               identity::format_spki_fingerprint(expected)));
  }
  ZV_INFO(kRendezvousLog, "rendezvous: клиент подключился через relay", text("session", in.session),
          text("client", identity::format_spki_fingerprint(expected)));

  RelayedConnection item{in.session,         conn, socket, endpoint, in.offer.client_address,
                         in.offer.session_id};
  if (!in.relayed || !in.relayed->channel().try_send(std::move(item))) {
    ZV_WARN(kRendezvousLog, "rendezvous: хост занят — relay-соединение закрыто",
            text("session", in.session));
    conn->quic.close(0, "busy");
    co_await let_close_leave(endpoint);
    co_return false;
  }
  guard.handed = true;
  co_return true;
}

}  // namespace
}  // namespace zv::host::service::rendezvous
