#include "service/session/accept_loop.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstring>
#include <random>

#include "audio/host_mute.hpp"
#include "portmap/path_view.hpp"
#include "portmap/task.hpp"
#include "service/control/capabilities.hpp"
#include "service/rendezvous/host.hpp"
#include "service/session/announcement.hpp"
#include "service/session/preauth.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/secret.hpp"
#include "zv/rendezvous/addr_cache.hpp"
#include "zv/rendezvous/servers.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/notifier_async.hpp"
#include "zv/transport/path/adapters.hpp"
#include "zv/transport/path/path_task.hpp"
#include "zv/transport/quic.hpp"

namespace zv::host::service {

namespace {

constexpr const char* kLog = "zv_host::service";
namespace asio = boost::asio;
namespace quic = transport::quic;
using namespace runtime::operators;
using app::log::text;
using SteadyClock = std::chrono::steady_clock;

SessionError transport_failure(transport::TransportError e) {
  return SessionError::from_transport(std::move(e));
}

sockaddr_storage to_sockaddr(const app::SocketAddress& a) {
  sockaddr_storage s{};
  if (!a.v6) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    std::memcpy(&in->sin_addr, a.addr.data(), 4);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    in6->sin6_flowinfo = htonl(a.flowinfo);
    in6->sin6_scope_id = a.scope_id;
    std::memcpy(&in6->sin6_addr, a.addr.data(), 16);
  }
  return s;
}

// The next connection whose handshake completed. A wait that is cancelled takes none: the
// endpoint keeps it for the next call.
runtime::Task<std::expected<transport::TransportConnectionPtr, transport::TransportError>>
async_accept(const transport::Endpoint& endpoint) {
  const auto& ready = endpoint.quic()->accept_ready();
  for (;;) {
    const auto seen = ready.generation();
    auto r = endpoint.quic()->try_accept();
    if (!r) {
      if (r.error().kind == quic::ErrorKind::EndpointClosed)
        co_return std::unexpected(transport::TransportError::endpoint_closed());
      co_return std::unexpected(transport::TransportError::wrap(
          transport::TransportError::Kind::Connection, quic::library_error(r.error())));
    }
    if (*r)
      co_return transport::new_transport_connection(std::move(**r), false, endpoint.counters());
    co_await transport::async_wait(ready, seen);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);  // ends it here
    }
  }
}

// Connections as the acceptor task hands them over. A receive that is cancelled leaves the
// connection queued, so a wait on it can lose a race against a timer without dropping the
// viewer (the accept itself, cancelled after it took a connection, would drop it).
using Accepted = std::expected<transport::TransportConnectionPtr, transport::TransportError>;
using AcceptQueue = runtime::Channel<Accepted>;
inline constexpr std::size_t kAcceptQueueCapacity = 4;

// Accepts one connection after the other into `out`; ends when the endpoint is closed or
// fails for good, or when `out` is closed.
runtime::Task<void> accept_into(const transport::Endpoint& endpoint,
                                std::shared_ptr<AcceptQueue> out) {
  for (;;) {
    auto r = co_await async_accept(endpoint);
    using K = transport::TransportError::Kind;
    const bool last = !r && (r.error().kind() == K::EndpointClosed || r.error().kind() == K::Bind ||
                             r.error().kind() == K::Tls);
    if (!co_await out->async_send(std::move(r)) || last) co_return;
  }
}

// A race of waits keeps only the winner's result: a value that another branch took in the
// same moment would be dropped with it. So each branch that takes something from a channel
// puts it into a slot of the loop before it ends, and the loop looks at every slot after each
// race. A full slot ends its branch at once.
template <class T>
using Kept = std::optional<runtime::RecvResult<T>>;

template <class T>
runtime::Task<void> receive_into(runtime::Channel<T>& channel, Kept<T>& slot) {
  if (slot) co_return;
  auto got = co_await channel.async_receive();
  if (got.status != runtime::RecvStatus::stopped) slot = std::move(got);
}

// A branch that is off: it waits until long after every other branch has ended.
runtime::Task<void> never(SteadyClock::time_point far) {
  co_await runtime::timer_until(far);
}

// receive_into when there is a channel and `on`, else never.
template <class T>
runtime::Task<void> receive_into_if(bool on, runtime::Channel<T>* channel, Kept<T>& slot,
                                    SteadyClock::time_point far) {
  if (on && channel != nullptr) {
    co_await receive_into(*channel, slot);
  } else {
    co_await never(far);
  }
}

template <class T>
std::optional<runtime::RecvResult<T>> take(Kept<T>& slot) {
  auto v = std::move(slot);
  slot.reset();
  return v;
}

// What the loop's waits took: connections, the pre-authentication's verdict, agent notices.
struct LoopSlots {
  Kept<Accepted> accepted;
  Kept<rendezvous::RelayedConnection> relayed;
  Kept<std::optional<PreauthVerdict>> verdict;
  Kept<control::AgentNotice> notice;
};

// A connection from the slot, or the accept failure (a closed queue is a closed endpoint).
Accepted accepted_of(runtime::RecvResult<Accepted> got) {
  if (!got) return std::unexpected(transport::TransportError::endpoint_closed());
  return std::move(*got);
}

session::Bytes random_bytes(std::size_t n) {
  std::random_device rd;
  session::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  return b;
}

// A session error that ends serving, not only the session.
bool fatal_error(const SessionError& e) {
  return session_error_grade(e) == proto::Severity::ProcessFatal;
}

struct LiveSession {
  SessionConnection connection;
  std::shared_ptr<std::atomic<bool>> active;
  std::optional<transport::SpkiFingerprint> client_key;
  // Set once a same-key newcomer has proven the PIN and this session is being displaced.
  bool replacing = false;
};

std::string key_text(const std::optional<transport::SpkiFingerprint>& fp) {
  return fp ? transport::format_spki_fingerprint(*fp) : std::string{};
}

// A connection while a session runs or waits for its end. One that came through a relay
// keeps what the relay accept handed over (its endpoint, path socket and the address the relay
// reported) until its own session completes it, or until its close has left.
struct Newcomer {
  SessionConnection connection;
  std::optional<rendezvous::RelayedConnection> relayed;

  explicit Newcomer(SessionConnection c) : connection(std::move(c)) {}
  explicit Newcomer(rendezvous::RelayedConnection r)
      : connection(r.connection), relayed(std::move(r)) {}
};

// What the relay reported of a relayed viewer's address, for its PIN attempt keys.
control::RelayPath relay_path_of(const std::optional<sockaddr_storage>& reported) {
  control::RelayPath p;
  if (reported)
    p.reported = session::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&*reported));
  return p;
}
std::optional<control::RelayPath> relay_path_of(const Newcomer& n) {
  if (!n.relayed) return std::nullopt;
  return relay_path_of(n.relayed->peer_address);
}

// A relayed connection that was closed: its relay endpoint goes once the close has left (at
// most 500 ms), and its path socket with it, after the socket's tasks have ended.
runtime::Task<void> let_relayed_go(rendezvous::RelayedConnection r) {
  // Both waits are bounded: a closing scope lets them finish.
  co_await runtime::asio::this_coro::throw_if_cancelled(false);
  if (r.endpoint) {
    const auto until = quic::Clock::now() + std::chrono::milliseconds(500);
    (void)co_await runtime::run_blocking(
        [&] { return transport::wait_endpoint_idle(*r.endpoint, until); });
  }
  if (r.path) co_await transport::path::stop_path_tasks(*r.path);
}

void close_newcomer(runtime::TaskScope& scope, Newcomer& n, std::uint32_t code,
                    std::string_view reason) {
  n.connection.close(code, reason);
  if (n.relayed) {
    (void)scope.spawn(let_relayed_go(std::move(*n.relayed)));
    n.relayed.reset();
  }
}

// A newcomer while a session runs. The live session's own client (the same key) is handed
// back for the pre-authentication; another one waits while the live session is not yet
// active and fewer than two wait; otherwise it is told "busy".
std::optional<Newcomer> refuse_or_queue_connection(const LiveSession& live, Newcomer newcomer,
                                                   std::deque<Newcomer>& waiting, bool x509,
                                                   runtime::TaskScope& scope) {
  const auto key = transport::spki_fingerprint_of_cert(newcomer.connection.transport()->quic, x509);
  if (live.client_key && key && *key == *live.client_key) return newcomer;
  if (live.active->load(std::memory_order_acquire) || waiting.size() >= kMaxWaitingConnections) {
    ZV_WARN(kLog, "хост занят: идёт сессия другого клиента — соединение закрыто",
            text("client", key_text(key)));
    close_newcomer(scope, newcomer, 0, "busy");
    return std::nullopt;
  }
  ZV_INFO(kLog, "подключение ждёт конца текущей сессии", text("client", key_text(key)));
  waiting.push_back(std::move(newcomer));
  return std::nullopt;
}

void close_waiting_connections(const LiveSession& live, std::deque<Newcomer>& waiting,
                               runtime::TaskScope& scope) {
  if (!live.active->load(std::memory_order_acquire) || live.replacing) return;
  while (!waiting.empty()) {
    ZV_WARN(kLog, "хост занят: идёт сессия другого клиента — ждавшее соединение закрыто");
    close_newcomer(scope, waiting.front(), 0, "busy");
    waiting.pop_front();
  }
}

// A newcomer with the live session's key proved the PIN: the newest verdict waits for the
// next session, and the live session is closed with 66 (once).
void replace_session(LiveSession& live, PreauthVerdict verdict,
                     std::optional<PreauthVerdict>& replacement) {
  if (replacement) replacement->connection.close(kCloseSessionReplaced, "session replaced");
  replacement.emplace(std::move(verdict));
  if (live.replacing) return;
  live.replacing = true;
  ZV_INFO(kLog, "сессия вытеснена новым подключением того же ключа (PIN верный)",
          text("client", key_text(live.client_key)));
  live.connection.close(kCloseSessionReplaced, "session replaced");
}

void close_all_waiting(std::deque<Newcomer>& waiting, runtime::TaskScope& scope) {
  while (!waiting.empty()) {
    close_newcomer(scope, waiting.front(), kCloseHostShutdown, "host shutdown");
    waiting.pop_front();
  }
}

// What the idle wait gives: a connection, the verdict of a pre-authentication that went on
// after its session ended, an accept failure, or the end of serving.
struct IdleStop {};
using IdleResult =
    std::variant<SessionConnection, PreauthVerdict, transport::TransportError, IdleStop>;

// What a relayed session keeps besides its connection: the relay leg's endpoint and path
// socket (they must outlive the connection) and the client address the relay reported.
struct RelaySlots {
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<transport::path::PathSocket> path;
  std::optional<sockaddr_storage> reported;
  // Set for a connection that came over a relay leg, whatever the relay reported.
  bool relayed = false;
  // Set when the session looks for direct paths on the relay leg's socket.
  bool direct = false;
  std::array<std::uint8_t, 16> session_id{};
};

bool loopback_peer(const std::optional<sockaddr_storage>& a) {
  if (!a) return false;
  if (a->ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&*a)->sin_addr.s_addr) >> 24) == 127;
  if (a->ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(&*a)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// Completes a connection that a relay accept handed over: the loop keeps its endpoint and
// path socket; with direct paths on and a peer beyond this machine, the port mapping is asked
// for the leg socket's port and the path layer starts probing direct paths.
SessionConnection adopt_relay_connection(rendezvous::RelayedConnection relayed,
                                         const app::ResolvedConfig& s, RelaySlots& slots,
                                         portmap::PortMapHandle& port_mapping,
                                         const runtime::Executor& ex) {
  std::optional<sockaddr_storage> local;
  if (relayed.endpoint) local = relayed.endpoint->local_address();
  ZV_INFO(kLog, "клиент пришёл через relay", text("session", relayed.session),
          text("relay", local ? quic::address_text(*local) : std::string()));
  slots.path = relayed.path;
  // Direct paths are looked for only towards a viewer whose address the relay reported and
  // that is not on this machine.
  const bool use_path = s.rendezvous.direct && relayed.peer_address &&
                        !loopback_peer(relayed.peer_address) && slots.path;
  if (local && use_path) {
    const auto port = ntohs(reinterpret_cast<const sockaddr_in*>(&*local)->sin_port);
    port_mapping.set(port == 0 ? portmap::PortMapCommand::off()
                               : portmap::PortMapCommand::map(port));
    // Direct datagrams are taken once the session's candidate exchange has the path key.
    transport::path::start_path_task(ex, slots.path->state());
    slots.direct = true;
  }
  slots.session_id = relayed.session_id;
  slots.relayed = true;
  slots.endpoint = std::move(relayed.endpoint);
  slots.reported = relayed.peer_address;
  return SessionConnection(std::move(relayed.connection));
}

struct IdleState {
  IdleNoticeContext context;
  std::shared_ptr<IdleCounters> counters = std::make_shared<IdleCounters>();
  bool notices_open = true;
};

void drain_notices(control::AgentNotices& notices, IdleState& idle) {
  for (;;) {
    idle.counters->note_backlog(notices.size());
    auto r = notices.try_recv();
    if (!r) return;
    handle_idle_agent_notice(std::move(*r), idle.context, *idle.counters);
  }
}

// The relayed connections' side of the idle wait.
struct RelayIntake {
  std::shared_ptr<rendezvous::RelayedChannel> channel;  // none once closed
  RelaySlots held;
  portmap::PortMapHandle* port_mapping = nullptr;
  // The run time's executor (not the loop's strand): the path layer's tasks get strands of
  // their own on it.
  std::optional<runtime::Executor> executor;
};

runtime::Task<IdleResult> wait_while_idle(AcceptQueue& queue, AcceptLoopInputs& in, IdleState& idle,
                                          std::optional<PreauthHandle>& preauth, LoopSlots& slots,
                                          std::optional<SteadyClock::time_point> stop_at,
                                          RelayIntake& relay) {
  const auto far = SteadyClock::now() + std::chrono::hours(24 * 365);
  for (;;) {
    // What an earlier race took first.
    if (auto v = take(slots.verdict)) {
      preauth.reset();
      if (*v && **v) co_return std::move(***v);
      continue;
    }
    if (auto a = take(slots.accepted)) {
      auto accepted = accepted_of(std::move(*a));
      if (!accepted) co_return std::move(accepted.error());
      co_return SessionConnection(std::move(*accepted));
    }
    if (auto r = take(slots.relayed)) {
      if (!*r) {
        relay.channel.reset();  // no relayed connection will come
        continue;
      }
      co_return adopt_relay_connection(std::move(**r), in.settings, relay.held, *relay.port_mapping,
                                       *relay.executor);
    }
    if (auto n = take(slots.notice)) {
      if (!*n) {
        ZV_WARN(kLog, "канал уведомлений агента закрыт");
        idle.notices_open = false;
      } else {
        idle.counters->note_backlog(in.notices->size() + 1);
        handle_idle_agent_notice(std::move(**n), idle.context, *idle.counters);
        drain_notices(*in.notices, idle);
      }
      continue;
    }
    if (in.shutdown && in.shutdown->load(std::memory_order_acquire)) co_return IdleStop{};
    if (stop_at && SteadyClock::now() >= *stop_at) co_return IdleStop{};
    const auto tick = std::min(SteadyClock::now() + kIdleTick, stop_at.value_or(far));
    const bool notices = in.notices && idle.notices_open;
    (void)co_await (
        receive_into(queue, slots.accepted) ||
        receive_into_if(relay.channel != nullptr, relay.channel.get(), slots.relayed, far) ||
        receive_into_if(notices, in.notices.get(), slots.notice, far) ||
        receive_into_if(preauth.has_value(), preauth ? preauth->done.get() : nullptr, slots.verdict,
                        far) ||
        runtime::timer_until(tick));
  }
}

bool wildcard(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.ss_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  return false;
}

void default_print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string viewer_address(const sockaddr_storage& listening,
                           std::span<const sockaddr_storage> own) {
  if (!wildcard(listening)) return quic::address_text(listening);
  if (!own.empty()) return quic::address_text(own.front());
  sockaddr_storage loopback = listening;
  if (listening.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(loopback).sin6_addr = in6addr_loopback;
  else
    reinterpret_cast<sockaddr_in&>(loopback).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return quic::address_text(loopback);
}

std::vector<std::string> reachable_addresses(const sockaddr_storage& listening,
                                             std::span<const sockaddr_storage> own) {
  const auto loopback = [](const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
      return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    return a.ss_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  };
  std::vector<std::string> out;
  if (!wildcard(listening)) {
    if (!loopback(listening)) out.push_back(quic::address_text(listening));
    return out;
  }
  for (const auto& a : own) {
    if (loopback(a) || wildcard(a)) continue;
    if (listening.ss_family == AF_INET && a.ss_family != AF_INET) continue;
    std::string text = quic::address_text(a);
    if (std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::string rendezvous_start_line(std::string_view grouped_id, std::string_view server,
                                  std::string_view fingerprint) {
  std::string digits(grouped_id);
  std::erase(digits, ' ');
  return fmt::format(
      "ID хоста: {} (rendezvous {}); клиент: zv-client --server \"{}\" --id {} "
      "--fingerprint {}",
      grouped_id, server, server, digits, fingerprint);
}

namespace {

// One step of the loop: done, or the error that ends serving.
using Step = std::expected<void, SessionError>;

// What the loop serves with from its start to its end: the GPU clock floor, the endpoint and
// its key's fingerprint, the port mapping and the sink of wrong PINs.
struct Listening {
  AcceptLoopInputs& in;
  const app::ResolvedConfig& s;
  bool x509 = false;
  std::function<void(std::string_view)> print;
  std::optional<GpuFloorHandle> floor;
  std::shared_ptr<GpuFloorShared> floor_board;
  std::optional<transport::Endpoint> endpoint;
  transport::SpkiFingerprint key;
  sockaddr_storage local{};
  std::string fingerprint;
  portmap::PortMapHandle port_mapping;
  // Wrong PINs of every session go to the hub's alerts.
  PinFailureSink pin_failures;
  std::optional<runtime::Executor> executor;
};

// The GPU clock floor before anything else: its worker while the loop serves, or the reset of a
// floor an earlier run left behind (the driver may take its time: the blocking pool).
runtime::Task<Step> start_floor(Listening& l) {
  auto& in = l.in;
  if (in.gpu_floor && in.gpu_floor->config) {
    auto started = in.gpu_floor->start(GpuFloorStartConfig{*in.gpu_floor->config},
                                       std::move(in.gpu_floor->deps));
    if (!started)
      co_return std::unexpected(SessionError::io_failure(
          fmt::format("прогрев GPU: поток не запустился: {}", started.error().message()),
          started.error()));
    l.floor.emplace(std::move(*started));
  } else if (in.gpu_floor) {
    auto& deps = in.gpu_floor->deps;
    co_await runtime::run_blocking([&deps] {
      return reset_floor_once(std::move(deps.backend), std::move(deps.marker_store));
    });
  }
  l.floor_board = l.floor ? l.floor->board() : nullptr;
  co_return Step{};
}

// The worker ends with the loop; its stop waits for it (at most its stop wait), so it runs on
// the blocking pool.
runtime::Task<void> stop_floor(Listening& l) {
  if (!l.floor) co_return;
  auto* f = &*l.floor;
  co_await runtime::run_blocking([f] { f->stop(); });
}

// The endpoint's credential from the device key; the key's PKCS#8 wrapper is wiped right after
// use, whatever the outcome.
Step open_endpoint(Listening& l) {
  auto pkcs8 = transport::wrap_ed25519_seed(
      std::span<const std::uint8_t, 32>(l.in.identity->secret_key().data(), 32));
  auto credential = transport::generate_self_signed_identity(pkcs8, l.x509);
  identity::secure_wipe(pkcs8.data(), pkcs8.size());
  if (!credential) return std::unexpected(transport_failure(credential.error()));
  auto tls = transport::build_quic_crypto_config(*credential, transport::kSessionAlpn);
  identity::secure_wipe(credential->private_key_pkcs8.data(), credential->private_key_pkcs8.size());
  if (!tls) return std::unexpected(transport_failure(tls.error()));
  auto endpoint =
      transport::Endpoint::server(to_sockaddr(l.s.host.listen), transport::ServerSettings{*tls});
  if (!endpoint) return std::unexpected(transport_failure(endpoint.error()));
  l.endpoint.emplace(std::move(*endpoint));
  l.key = credential->fingerprint;
  l.local = l.endpoint->local_address();
  l.fingerprint = transport::format_spki_fingerprint(l.key);
  return {};
}

// The port-mapping task, idle until a relayed session asks for its socket's port; it deletes
// its mapping when the loop stops it or drops the handle.
void start_loop_port_mapping(Listening& l, const runtime::Executor& executor) {
  portmap::IpAddress listen_ip;
  listen_ip.v6 = l.s.host.listen.v6;
  listen_ip.octets = l.s.host.listen.addr;
  l.port_mapping =
      portmap::start_port_mapping(executor, l.s.nat.port_mapping, listen_ip, l.in.shutdown);
}

// The machine's addresses with the listening port, best first.
std::vector<sockaddr_storage> own_addresses(const sockaddr_storage& local) {
  std::vector<sockaddr_storage> own;
  if (auto candidates = transport::path::gather_host_candidates(quic::address_port(local)))
    for (const auto& c : *candidates) own.push_back(c.addr);
  return own;
}

// The log line and the standard output's lines of a listening host, with the PIN policy.
void announce_listening(const Listening& l) {
  const auto& s = l.s;
  const std::string listen = quic::address_text(l.local);
  ZV_INFO(kLog, "хост слушает", text("listen", listen), text("fingerprint", l.fingerprint),
          text("mode", l.x509 ? "SelfSignedX509" : "RawPublicKey"),
          app::log::display("pin", l.in.auth != nullptr));
  audio::log_mute_hardware_only(s.audio.mute_host);
  l.print(fmt::format("zv-host слушает {}", listen));
  l.print(fmt::format("отпечаток ключа хоста: {}", l.fingerprint));
  l.print(fmt::format("клиент: zv-client --connect {} --fingerprint {}",
                      viewer_address(l.local, own_addresses(l.local)), l.fingerprint));
  if (l.in.auth) return;
  if (s.auth.allow_no_pin && s.rendezvous.enabled)
    ZV_WARN(kLog, "[auth] allow_no_pin игнорируется: включён rendezvous");
  if (s.auth.allow_no_pin && s.nat.port_mapping)
    ZV_WARN(kLog, "[auth] allow_no_pin игнорируется: включён проброс порта ([nat] port_mapping)");
  if (!no_pin_mode(s)) {
    ZV_WARN(kLog,
            "PIN не задан ([auth] pin_hash пуст): подключения отклоняются (AUTH_NOT_CONFIGURED). "
            "Задайте PIN: zv-host --set-pin");
    l.print(
        "ВНИМАНИЕ: PIN не настроен (auth.pin_hash пуст) — подключения отклоняются. Задайте PIN: "
        "zv-host --set-pin");
  } else {
    ZV_WARN(kLog,
            "PIN не задан, [auth] allow_no_pin = true: сессии без PIN (METHOD_NONE) — только для "
            "доверенной LAN");
    l.print(
        "ВНИМАНИЕ: PIN не настроен, allow_no_pin = true — подключиться может любой, кто знает "
        "отпечаток. Задайте PIN: zv-host --set-pin");
  }
}

// The hub learns the addresses for direct connections (from the adapters as they are at each
// report) and the PIN record; wrong PINs go to its alerts.
void connect_hub(Listening& l) {
  const auto& hub = l.in.hub;
  if (!hub) return;
  hub->set_listen_address(
      l.local, [local = l.local] { return reachable_addresses(local, own_addresses(local)); });
  if (l.in.auth) hub->install_auth_state(l.in.auth);
  l.pin_failures = [hub](bool locked, bool report, const session::IpAddress& peer) {
    hub->note_pin_failure(locked, report, peer);
  };
}

// The PIN check of each new session: the hub's, which a PIN changed over the control channel
// replaces, else the one the loop was started with.
session::SharedAuthState current_auth(const Listening& l) {
  if (l.in.hub)
    if (auto state = l.in.hub->auth_state()) return state;
  return l.in.auth;
}

// The host's registrations with its rendezvous servers run as tasks of the loop; its relay
// accepts hand their connections over through the channel this returns, whose closing (at once
// without a server) only means that none will come. None without rendezvous.
std::shared_ptr<rendezvous::RelayedChannel> start_rendezvous(Listening& l,
                                                             runtime::TaskScope& loop_scope) {
  const auto& s = l.s;
  auto& in = l.in;
  if (!s.rendezvous.enabled) return nullptr;
  // Viewers that reach the host by its id learn it here.
  const std::string device_id =
      identity::format_device_id(identity::derive_device_id(*in.identity));
  std::string servers;
  for (const auto& server : ::zv::rendezvous::default_rendezvous_servers(s.rendezvous.server))
    (servers.empty() ? servers : servers += ", ") += server;
  ZV_INFO(kLog, "rendezvous включён", text("server", s.rendezvous.server), text("servers", servers),
          text("device_id", device_id),
          text("host_fingerprint", transport::format_spki_fingerprint(in.identity->fingerprint())));
  l.print(rendezvous_start_line(device_id, s.rendezvous.server, l.fingerprint));
  rendezvous::RendezvousHostInputs r;
  r.server_text = s.rendezvous.server;
  r.relay_override = s.rendezvous.relay_override;
  r.identity = in.identity;
  r.credential = s.auth.tls_credential;
  r.shutdown = in.shutdown;
  r.shutdown_wake = in.shutdown_wake;
  if (in.hub) r.status = std::shared_ptr<RendezvousStatus>(in.hub, &in.hub->rendezvous());
  // The address cache lies beside the device key: in the service's data folder, in the user's
  // for the console host and the app-host (none for a key path without a folder).
  r.cache_path = ::zv::rendezvous::addr_cache_path(in.identity->key_path());
  return rendezvous::start_rendezvous_host(
      [&loop_scope](runtime::Task<void> t) { return loop_scope.spawn(std::move(t)); },
      std::move(r));
}

// What the loop keeps between sessions and while one runs: the connections that wait, a
// same-key newcomer's pre-authentication and its verdict, and what the waits took.
struct Loop {
  Listening& l;
  runtime::TaskScope& scope;
  RelayIntake relay;
  std::shared_ptr<AcceptQueue> incoming = std::make_shared<AcceptQueue>(kAcceptQueueCapacity);
  IdleState idle;
  SessionSummary summary;
  std::deque<Newcomer> waiting;
  std::optional<PreauthHandle> preauth;
  std::optional<PreauthVerdict> replacement;
  // What the relay handed over with the connection of the running pre-authentication and of
  // the replacement verdict, when they came through a relay.
  std::optional<rendezvous::RelayedConnection> preauth_relayed, replacement_relayed;
  LoopSlots slots;
  std::optional<SteadyClock::time_point> stop_at;
};

// The loop's tasks (the configuration watcher, the rendezvous registrations, the acceptor) and
// its state between sessions.
void start_loop(Loop& loop) {
  auto& in = loop.l.in;
  if (in.watch) {
    ConfigWatch w = *in.watch;
    w.agent_commands = in.agent_commands;
    w.live = in.live;
    w.shutdown = in.shutdown;
    (void)loop.scope.spawn(watch_config(std::move(w)));
  }
  loop.relay.channel = start_rendezvous(loop.l, loop.scope);
  loop.relay.port_mapping = &loop.l.port_mapping;
  loop.relay.executor = loop.l.executor;
  (void)loop.scope.spawn(accept_into(*loop.l.endpoint, loop.incoming));
  loop.idle.context = IdleNoticeContext{std::make_shared<IdleSlots>(),
                                        in.records ? in.records : std::make_shared<AgentRecords>(),
                                        std::make_shared<std::atomic<bool>>(false),
                                        std::make_shared<std::atomic<bool>>(false), in.link};
  if (in.link) notify_agent_link(*in.link);
  if (in.run_limit)
    loop.stop_at =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(*in.run_limit);
}

// The host stops, or its run limit has passed.
bool loop_stopping(const Loop& loop) {
  const auto& shutdown = loop.l.in.shutdown;
  if (shutdown && shutdown->load(std::memory_order_acquire)) return true;
  return loop.stop_at && SteadyClock::now() >= *loop.stop_at;
}

void let_go(Loop& loop, std::optional<rendezvous::RelayedConnection>& r) {
  if (r) (void)loop.scope.spawn(let_relayed_go(std::move(*r)));
  r.reset();
}

// Cancels the running pre-authentication; a verdict it has already handed over is closed with
// the same code.
void cancel_running_preauth(Loop& loop, std::uint32_t code) {
  if (auto v = take(loop.slots.verdict); v && *v && **v)
    (**v)->connection.close(code, cancel_reason(code));
  if (loop.preauth) {
    cancel_preauth(loop.scope, std::move(*loop.preauth), code);
    loop.preauth.reset();
  }
  let_go(loop, loop.preauth_relayed);
}

// The last of serving, however it ends: the port mapping and the GPU floor stop.
runtime::Task<void> stop_serving(Listening& l) {
  co_await portmap::stop_port_mapping(l.port_mapping);
  co_await stop_floor(l);
}

// The end of serving: every connection still open learns "host shutdown", the endpoint waits
// for them to end, and the port mapping and the GPU floor stop.
runtime::Task<std::expected<SessionSummary, SessionError>> finish(Loop& loop) {
  auto& in = loop.l.in;
  cancel_running_preauth(loop, kCloseHostShutdown);
  if (loop.replacement) {
    loop.replacement->connection.close(kCloseHostShutdown, "host shutdown");
    loop.replacement.reset();
  }
  let_go(loop, loop.replacement_relayed);
  close_all_waiting(loop.waiting, loop.scope);
  // Connections accepted but not yet looked at learn it too.
  if (auto a = take(loop.slots.accepted); a && *a && **a)
    SessionConnection(std::move(***a)).close(kCloseHostShutdown, "host shutdown");
  if (loop.relay.channel) {
    while (auto r = loop.relay.channel->try_recv())
      if (r->connection) r->connection->quic.close(kCloseHostShutdown, "host shutdown");
    loop.relay.channel.reset();
  }
  if (auto r = take(loop.slots.relayed); r && *r && (*r)->connection)
    (*r)->connection->quic.close(kCloseHostShutdown, "host shutdown");
  loop.incoming->close();
  while (auto r = loop.incoming->try_recv())
    if (*r) SessionConnection(std::move(**r)).close(kCloseHostShutdown, "host shutdown");
  if (in.input) {
    loop.summary.input_ticks = in.input->counters().ticks_queued.load();
    loop.summary.input_events = in.input->counters().events_queued.load();
  }
  // The closes above (and the last session's) reach the viewers before the endpoint goes; it
  // waits at most a second for its connections to end.
  const auto quiet = SteadyClock::now() + std::chrono::seconds(1);
  while (loop.l.endpoint->quic()->connection_count() > 0 && SteadyClock::now() < quiet)
    co_await runtime::timer(std::chrono::milliseconds(10));
  co_await stop_serving(loop.l);
  co_return loop.summary;
}

// The connection a session starts with, and the verdict of the same-key newcomer it continues
// from (none for a fresh session).
struct NextSession {
  SessionConnection connection;
  std::optional<PreauthVerdict> continued;
};

// Why no session starts now: the host stops (no error), or an error ends serving (the port
// mapping and the GPU floor have stopped).
struct NoSession {
  std::optional<SessionError> error;
};

// The next session: one that continues from a proven same-key newcomer, else the oldest waiting
// connection (unless a pre-authentication may still bring a verdict), else whatever the idle
// wait brings. None when what it brought was an accept failure that does not end serving.
runtime::Task<std::expected<std::optional<NextSession>, NoSession>> next_session(Loop& loop) {
  using Found = std::expected<std::optional<NextSession>, NoSession>;
  // A connection that came through a relay is completed as its session starts.
  const auto adopt = [&](rendezvous::RelayedConnection r) {
    return adopt_relay_connection(std::move(r), loop.l.in.settings, loop.relay.held,
                                  *loop.relay.port_mapping, *loop.relay.executor);
  };
  if (loop.replacement) {
    std::optional<PreauthVerdict> continued(std::move(*loop.replacement));
    loop.replacement.reset();
    if (loop.replacement_relayed) (void)adopt(std::move(*loop.replacement_relayed));
    loop.replacement_relayed.reset();
    auto connection = continued->connection;
    co_return NextSession{std::move(connection), std::move(continued)};
  }
  if (!loop.waiting.empty() && !loop.preauth) {
    Newcomer w = std::move(loop.waiting.front());
    loop.waiting.pop_front();
    if (w.relayed) co_return NextSession{adopt(std::move(*w.relayed)), std::nullopt};
    co_return NextSession{std::move(w.connection), std::nullopt};
  }
  auto r = co_await wait_while_idle(*loop.incoming, loop.l.in, loop.idle, loop.preauth, loop.slots,
                                    loop.stop_at, loop.relay);
  if (std::holds_alternative<IdleStop>(r)) co_return std::unexpected(NoSession{});
  if (auto* v = std::get_if<PreauthVerdict>(&r)) {
    std::optional<PreauthVerdict> continued(std::move(*v));
    if (loop.preauth_relayed) (void)adopt(std::move(*loop.preauth_relayed));
    loop.preauth_relayed.reset();
    auto connection = continued->connection;
    co_return NextSession{std::move(connection), std::move(continued)};
  }
  if (auto* e = std::get_if<transport::TransportError>(&r)) {
    if (e->kind() == transport::TransportError::Kind::EndpointClosed ||
        transport::accept_error_kind(*e) == proto::Severity::ProcessFatal) {
      co_await stop_serving(loop.l);
      co_return std::unexpected(NoSession{transport_failure(std::move(*e))});
    }
    ZV_WARN(kLog, "входящее соединение не поднялось", text("error", e->message()));
    co_return Found{};
  }
  // A pre-authentication that ended without a verdict lets its relay go.
  if (!loop.preauth) let_go(loop, loop.preauth_relayed);
  co_return NextSession{std::move(std::get<SessionConnection>(r)), std::nullopt};
}

// A session while it runs: its connection and client key, its registry id, its metrics and
// report, and the host's description it announced.
struct RunningSession {
  LiveSession live;
  std::shared_ptr<std::atomic<std::uint64_t>> current =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // A hub of its own, or the process's.
  std::shared_ptr<app::MetricsHub> metrics;
  std::shared_ptr<SessionMediaReport> report = std::make_shared<SessionMediaReport>();
  session::SessionSettings host;
};

// What the session is started with.
SessionInputs session_inputs(Loop& loop, NextSession& next, RunningSession& run) {
  auto& in = loop.l.in;
  const auto& s = loop.l.s;
  auto& idle = loop.idle;
  std::optional<std::chrono::nanoseconds> run_deadline;
  if (loop.stop_at)
    run_deadline =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*loop.stop_at - SteadyClock::now());
  SessionInputs si{next.connection,
                   s,
                   loop.l.x509,
                   current_auth(loop.l),
                   in.hub ? &in.hub->registry() : nullptr,
                   run.current,
                   run.live.active,
                   in.shutdown,
                   in.input,
                   in.agent_commands,
                   in.notices,
                   in.host,
                   run_deadline,
                   nullptr,
                   idle.context.slots,
                   idle.context.records,
                   in.media,
                   std::move(next.continued)};
  run.metrics = in.per_session_metrics ? app::metrics_new(s.metrics) : in.metrics;
  si.metrics = run.metrics;
  si.report = run.report;
  si.idle = idle.context;
  si.idle_counters = idle.counters;
  si.pin_failures = loop.l.pin_failures;
  const auto& held = loop.relay.held;
  if (held.direct) {
    si.relay_path = held.path;
    si.relay_session_id = held.session_id;
    if (loop.l.port_mapping.has_task())
      si.port_mapping = portmap::port_mapping_source(loop.l.port_mapping.status_value());
  }
  // A connection through a relay: its PIN attempts count under the address the relay reported
  // and under the relays' shared ceiling.
  if (held.relayed) si.relay = relay_path_of(held.reported);
  si.floor = loop.l.floor_board;
  si.receive_account = in.receive_account;
  if (in.hub)
    si.files_received = [hub = in.hub](const ::zv::control::FilesReceived& e) {
      hub->broadcast_event(HubEvent(e));
    };
  si.host.nonce = random_bytes(32);
  si.host.session_id = random_bytes(16);
  run.host = si.host;
  return si;
}

// What a same-key newcomer's pre-authentication is built from while `run` runs.
PreauthContext preauth_context(const Loop& loop, const RunningSession& run,
                               const SessionConnection& newcomer,
                               const std::optional<control::RelayPath>& relayed) {
  const auto& s = loop.l.s;
  const auto& in = loop.l.in;
  const auto& idle = loop.idle;
  PreauthContext c;
  std::optional<ipc::agent_event::SequenceHeader> header;
  {
    std::lock_guard lock(idle.context.slots->mutex);
    header = idle.context.slots->header;
  }
  // As a fresh session would announce itself, so that the session it continues into keeps
  // what its viewer was told.
  c.settings = session_announcement(
      run.host, header, s, in.receive_account != nullptr,
      idle.context.records && encoder_down(idle.context.records->encoder_unavailable));
  c.clipboard_direction = static_cast<std::uint32_t>(s.clipboard.direction);
  if (in.receive_account) c.files_direction = static_cast<std::uint32_t>(s.files.direction);
  // Files from the viewer through the clipboard when both directions let them in.
  if ((c.clipboard_direction & 1) && (c.files_direction & 1)) c.clipboard_max_file_entries = 10000;
  c.settings.nonce = random_bytes(32);
  c.settings.session_id = random_bytes(16);
  const auto peer = newcomer.remote_ip().value_or(session::IpAddress{});
  c.pin_failures = loop.l.pin_failures;
  const auto auth = current_auth(loop.l);
  if (auth) {
    std::optional<std::span<const std::uint8_t>> fp;
    if (run.live.client_key) fp = std::span<const std::uint8_t>(run.live.client_key->bytes);
    c.pin_auth.emplace(control::pin_auth_for(auth, control::limiter_peer_key(fp, peer, relayed)));
  }
  // The same admission as a fresh session's: without a PIN only where the no-PIN mode is
  // allowed, and only for a peer on this machine or its local network.
  c.auth_missing = !auth && !(no_pin_mode(s) && no_pin_peer_allowed(peer));
  c.client_key = run.live.client_key;
  return c;
}

// While the session runs: newcomers wait, are told "busy" or, with the live session's key,
// prove their PIN on the side; a proven one replaces the session. The host's stop closes the
// session. Returns the session's result once it has ended.
runtime::Task<SessionResult> watch_session(Loop& loop, RunningSession& run,
                                           runtime::Channel<SessionResult>& done) {
  auto& in = loop.l.in;
  auto& live = run.live;
  auto& slots = loop.slots;
  SessionResult result = SessionOutcome::ConnectionLost;
  auto next_check = SteadyClock::now() + kWaitingCheck;
  bool accept_closed = false;
  bool stop_seen = !in.shutdown_wake;
  // The host stops while the session runs: the viewer learns why, and the session ends as
  // stopped.
  const auto end_for_shutdown = [&] {
    stop_seen = true;
    ZV_INFO(kLog, "хост останавливается: сессия закрыта",
            text("peer", live.connection.remote_address()));
    live.connection.close(kCloseHostShutdown, "host shutdown");
  };
  if (!stop_seen && in.shutdown && in.shutdown->load(std::memory_order_acquire)) end_for_shutdown();
  // A newcomer with the live session's key: a newer one replaces a running pre-authentication,
  // which is cancelled with 66.
  const auto start_preauth = [&](Newcomer newcomer) {
    cancel_running_preauth(loop, kCloseSessionReplaced);
    ZV_INFO(kLog, "подключение тем же ключом: проверка PIN до вытеснения сессии",
            text("client", key_text(live.client_key)));
    auto context = preauth_context(loop, run, newcomer.connection, relay_path_of(newcomer));
    loop.preauth.emplace(
        spawn_preauth(loop.scope, std::move(newcomer.connection), std::move(context)));
    loop.preauth_relayed = std::move(newcomer.relayed);
  };
  Kept<SessionResult> ended;
  Kept<bool> stop_wake;
  for (;;) {
    if (auto e = take(ended)) {
      if (*e) result = std::move(**e);
      co_return result;
    }
    if (auto v = take(slots.verdict)) {
      loop.preauth.reset();
      if (*v && **v) {
        if (loop.replacement) let_go(loop, loop.replacement_relayed);
        replace_session(live, std::move(***v), loop.replacement);
        loop.replacement_relayed = std::move(loop.preauth_relayed);
        loop.preauth_relayed.reset();
      } else {
        let_go(loop, loop.preauth_relayed);
      }
      continue;
    }
    if (auto a = take(slots.accepted)) {
      auto accepted = accepted_of(std::move(*a));
      if (!accepted) {
        if (accepted.error().kind() == transport::TransportError::Kind::EndpointClosed)
          accept_closed = true;
        ZV_DEBUG(kLog, "входящее соединение во время сессии не поднялось",
                 text("error", accepted.error().message()));
      } else if (auto same = refuse_or_queue_connection(
                     live, Newcomer(SessionConnection(std::move(*accepted))), loop.waiting,
                     loop.l.x509, loop.scope)) {
        start_preauth(std::move(*same));
      }
      continue;
    }
    // A relay accept handed a connection over.
    if (auto r = take(slots.relayed)) {
      if (!*r) {
        loop.relay.channel.reset();  // no relayed connection will come
      } else if (auto same = refuse_or_queue_connection(live, Newcomer(std::move(**r)),
                                                        loop.waiting, loop.l.x509, loop.scope)) {
        start_preauth(std::move(*same));
      }
      continue;
    }
    if (take(stop_wake)) {
      if (!stop_seen) end_for_shutdown();
      continue;
    }
    const auto now = SteadyClock::now();
    if (!loop.waiting.empty() && now >= next_check) {
      // The waiting check: missed ticks are skipped.
      close_waiting_connections(live, loop.waiting, loop.scope);
      while (next_check <= now) next_check += kWaitingCheck;
    }
    const auto far = now + std::chrono::hours(24);
    const auto tick = loop.waiting.empty() ? far : next_check;
    const auto& preauth = loop.preauth;
    (void)co_await (receive_into(done, ended) ||
                    receive_into_if(!accept_closed, loop.incoming.get(), slots.accepted, far) ||
                    receive_into_if(loop.relay.channel != nullptr, loop.relay.channel.get(),
                                    slots.relayed, far) ||
                    receive_into_if(!stop_seen, in.shutdown_wake.get(), stop_wake, far) ||
                    receive_into_if(preauth.has_value(), preauth ? preauth->done.get() : nullptr,
                                    slots.verdict, far) ||
                    runtime::timer_until(tick));
  }
}

// The log of a session's end: a warning for one that broke off, else its outcome.
void log_session_end(const SessionResult& result, const SessionEnd& end) {
  if (end.warn) {
    ZV_WARN(kLog, "сессия оборвалась", text("error", result.error().display()),
            app::log::field("severity", static_cast<int>(session_error_grade(result.error()))));
  } else if (result) {
    static constexpr std::string_view kNames[] = {"SessionClosed", "ConnectionLost", "Stopped"};
    ZV_INFO(kLog, "сессия завершена", text("outcome", kNames[static_cast<unsigned>(*result)]));
  }
}

// The session has ended: its report and metrics are kept, its connection is closed and its
// tasks are closed with it; a relayed session's endpoint and path socket go. An error that ends
// serving is returned, after the port mapping and the GPU floor have stopped.
runtime::Task<Step> end_session(Loop& loop, RunningSession& run, SessionResult result,
                                runtime::TaskScope& session_scope) {
  auto& in = loop.l.in;
  auto& held = loop.relay.held;
  // A displaced session ended because it was replaced, whatever its own error says (unless
  // that error ends serving).
  if (run.live.replacing && !result && !fatal_error(result.error())) {
    ZV_INFO(kLog, "сессия завершена: вытеснена тем же ключом",
            text("error", result.error().display()));
    result = SessionOutcome::ConnectionLost;
  }
  const SessionEnd end = session_end(result);
  const bool fatal = !result && fatal_error(result.error());
  log_session_end(result, end);
  add_session_report(loop.summary, *run.report);
  if (in.per_session_metrics && run.metrics)
    export_session_metrics(loop.l.s, *run.metrics, loop.summary, in.metrics_name);
  run.metrics.reset();
  const std::uint64_t id = run.current->load();
  if (fatal) {
    // An error that ends serving: the loop returns at once. The session's connection, the
    // waiting ones, a pre-authentication and a replacement are let go without a close of their
    // own (the endpoint's end closes what is still open). The registry does not keep the
    // session.
    if (in.hub && id != 0) in.hub->registry().unregister_session(id, end.end_kind);
    co_await session_scope.close();
    if (held.path) co_await transport::path::stop_path_tasks(*held.path);
    held = RelaySlots{};
    co_await stop_serving(loop.l);
    co_return std::unexpected(result.error());
  }
  co_await runtime::timer(kLastMessageDelay);
  run.live.connection.close(end.code, end.reason);
  if (in.hub && id != 0) in.hub->registry().unregister_session(id, end.end_kind);
  co_await session_scope.close();
  // A relayed session's endpoint goes once its close has left; the port mapping is idle
  // between sessions.
  loop.l.port_mapping.set(portmap::PortMapCommand::off());
  if (held.endpoint) {
    const auto quiet = SteadyClock::now() + std::chrono::seconds(1);
    while (held.endpoint->quic()->connection_count() > 0 && SteadyClock::now() < quiet)
      co_await runtime::timer(std::chrono::milliseconds(10));
  }
  // The path socket's tasks end with the session, before the socket goes.
  if (held.path) co_await transport::path::stop_path_tasks(*held.path);
  held = RelaySlots{};
  co_return Step{};
}

// One session from its start to its end; its tasks live in a scope of their own, closed once
// the connection is.
runtime::Task<Step> serve_session(Loop& loop, NextSession next) {
  auto& idle = loop.idle;
  ZV_INFO(kLog, "клиент подключился", text("peer", next.connection.remote_address()));
  ZV_INFO(kLog, "уведомления агента без клиента",
          app::log::field("idle_notices", idle.counters->notices.exchange(0)),
          app::log::field("idle_cursor_shapes", idle.counters->cursor_shapes.exchange(0)),
          app::log::field("idle_notice_backlog_max", idle.counters->backlog_max.exchange(0)));
  ++loop.summary.sessions;
  RunningSession run{LiveSession{
      next.connection, std::make_shared<std::atomic<bool>>(false),
      transport::spki_fingerprint_of_cert(next.connection.transport()->quic, loop.l.x509)}};
  SessionInputs si = session_inputs(loop, next, run);
  runtime::TaskScope session_scope(loop.scope.strand());
  si.scope = &session_scope;
  auto done = std::make_shared<runtime::Channel<SessionResult>>(1);
  (void)session_scope.spawn(
      [](SessionInputs inputs,
         std::shared_ptr<runtime::Channel<SessionResult>> out) -> runtime::Task<void> {
        auto r = co_await run_session(std::move(inputs));
        (void)out->try_send(std::move(r));
      }(std::move(si), done));
  auto result = co_await watch_session(loop, run, *done);
  co_return co_await end_session(loop, run, std::move(result), session_scope);
}

}  // namespace

runtime::Task<std::expected<SessionSummary, SessionError>> run_accept_loop(AcceptLoopInputs in) {
  const app::ResolvedConfig& s = in.settings;
  Listening l{in, s, s.auth.tls_credential == app::TlsCredential::SelfSignedX509,
              in.print_line ? in.print_line : std::function<void(std::string_view)>(default_print)};
  if (auto started = co_await start_floor(l); !started)
    co_return std::unexpected(std::move(started.error()));
  if (auto opened = open_endpoint(l); !opened) {
    co_await stop_floor(l);
    co_return std::unexpected(std::move(opened.error()));
  }
  // The executor is read before the call: g++ 12 destroys a default argument's temporary twice
  // when another argument of the same call holds a co_await.
  const auto executor = co_await asio::this_coro::executor;
  l.executor = executor;
  start_loop_port_mapping(l, executor);
  announce_listening(l);
  connect_hub(l);
  if (in.ready) (void)in.ready->try_send(ListenInfo{l.local, l.key});
  if (in.live) in.live->fps.store(s.video.fps, std::memory_order_relaxed);

  co_return co_await runtime::with_task_scope(
      runtime::make_strand(executor),
      [&](runtime::TaskScope& loop_scope)
          -> runtime::Task<std::expected<SessionSummary, SessionError>> {
        Loop loop{l, loop_scope};
        start_loop(loop);
        for (;;) {
          if (loop_stopping(loop)) co_return co_await finish(loop);
          auto next = co_await next_session(loop);
          if (!next && next.error().error)
            co_return std::unexpected(std::move(*next.error().error));
          if (!next) co_return co_await finish(loop);
          if (!*next) continue;
          if (auto served = co_await serve_session(loop, std::move(**next)); !served)
            co_return std::unexpected(std::move(served.error()));
        }
      });
}

}  // namespace zv::host::service
