#include "zv/transport/path/relay_bind.hpp"

#include <cerrno>
#include <cstring>

#include "zv/app/log.hpp"
#include "zv/transport/notifier_async.hpp"
#include "zv/transport/outage.hpp"
#include "zv/transport/outage_flag.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_task.hpp"

namespace zv::transport::path {
namespace {

namespace asio = runtime::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kBindTarget = "zv_transport::path::relay_leg";

void bind_put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void bind_put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t bind_get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Receive errors the raw UDP bind waits through: echoes of earlier sends and the like.
bool ignored_receive_error(const std::error_code& e) {
  switch (e.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
    case EINTR:
      return true;
    default:
      return false;
  }
}

void log_refusal(const sockaddr_storage& relay, std::uint8_t reason) {
  ZV_WARN(kBindTarget, "relay отверг BIND", app::log::text("relay", socket_address_text(relay)),
          app::log::text("reason", close_reason_name(close_reason_from_byte(reason))));
}

void log_ack(const char* what, const sockaddr_storage& relay, RelaySlot slot, const BindAck& a) {
  ZV_INFO(kBindTarget, what, app::log::text("relay", socket_address_text(relay)),
          app::log::field("slot", static_cast<unsigned>(slot)),
          app::log::field("session_tag", a.session_tag),
          app::log::field("peer_bound", a.peer_bound), app::log::field("max_kbps", a.max_kbps));
}

// The session socket's entry in the simulated outage, which renews the socket when an
// outage ends.
class SessionRenewal final : public outage::OutageTarget {
 public:
  explicit SessionRenewal(std::weak_ptr<SessionIo> io) : io_(std::move(io)) {}
  std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> rebind_after_outage(
      outage::Clock::time_point now) override {
    auto io = io_.lock();
    if (!io) return std::unexpected(std::string("no socket"));
    auto r = swap_session_socket(*io, now);
    if (!r) return std::unexpected(r.error().message());
    return *r;
  }

 private:
  std::weak_ptr<SessionIo> io_;
};

// The bound socket: a new SessionIo (known to the simulated outage), its relay state with
// the BIND_ACK's values, and the ECHO task started.
runtime::Task<std::shared_ptr<PathSocket>> build_bound(const sockaddr_storage& relay,
                                                       std::shared_ptr<UdpSocket> sock,
                                                       RelaySlot slot, const BindAck& ack,
                                                       std::shared_ptr<QuicLeg> leg,
                                                       std::uint64_t oversized) {
  auto io = new_session_io(std::move(sock));
  auto st = new_relay_state(relay, slot, ack.session_tag, ack.max_kbps, ack.peer_bound, io);
  st->leg = std::move(leg);
  st->dropped.store(oversized, std::memory_order_relaxed);
  // A new session socket: the relay leg task sends a REBIND at once.
  io->on_renewed = [weak = std::weak_ptr<RelayState>(st)] {
    if (auto s = weak.lock()) {
      s->rebind_now.store(true, std::memory_order_release);
      s->rebind_wake.notify_waiters();
    }
  };
  auto renewal = std::make_shared<SessionRenewal>(io);
  io->keep = renewal;
  outage::register_outage_target(outage::OutageTargetKind::SessionSocket, renewal);
  const runtime::Executor ex = co_await asio::this_coro::executor;
  st->restart_echo = [ex, weak = std::weak_ptr<RelayState>(st)] {
    if (auto s = weak.lock()) restart_echo_task(ex, s);
  };
  restart_echo_task(ex, st);
  co_return std::make_shared<PathSocket>(std::move(io), std::move(st));
}

}  // namespace

std::array<std::uint8_t, 104> bind_signed_bytes(std::span<const std::uint8_t, kTicketSize> ticket) {
  std::array<std::uint8_t, 104> out{};
  std::memcpy(out.data(), kBindLabel.data(), kBindLabel.size());
  std::memcpy(out.data() + kBindLabel.size(), ticket.data(), kTicketSize);
  return out;
}

BindBody make_bind_body(std::span<const std::uint8_t, kTicketSize> ticket,
                        const std::array<std::uint8_t, 32>& public_key, const RelaySigner& sign) {
  BindBody b;
  std::memcpy(b.ticket.data(), ticket.data(), kTicketSize);
  b.public_key = public_key;
  b.signature = sign(bind_signed_bytes(ticket));
  return b;
}

std::array<std::uint8_t, kBindSize> bind_frame(const BindBody& body, RelaySlot slot) {
  std::array<std::uint8_t, kBindSize> f{};
  write_relay_header(RelayHeader{static_cast<std::uint8_t>(RelayType::Bind),
                                 static_cast<std::uint8_t>(slot), 0, 0},
                     std::span<std::uint8_t, kRelayHeader>(f.data(), kRelayHeader));
  std::memcpy(f.data() + 8, body.ticket.data(), kTicketSize);
  std::memcpy(f.data() + 8 + kTicketSize, body.public_key.data(), 32);
  std::memcpy(f.data() + 8 + kTicketSize + 32, body.signature.data(), 64);
  return f;
}

std::optional<BindAck> read_bind_ack(std::span<const std::uint8_t> f, RelaySlot slot) {
  if (f.size() != kBindAckSize || f[0] != kRelayMagic ||
      f[1] != static_cast<std::uint8_t>(RelayType::BindAck) ||
      f[2] != static_cast<std::uint8_t>(slot))
    return std::nullopt;
  const std::uint32_t tag = bind_get_u32(f.data() + 4);
  if (bind_get_u32(f.data() + 8) != tag) return std::nullopt;
  return BindAck{tag, f[12] != 0, bind_get_u32(f.data() + 13)};
}

std::optional<std::uint8_t> read_bind_refusal(std::span<const std::uint8_t> f) {
  const auto h = read_relay_header(f);
  if (!h || h->type != static_cast<std::uint8_t>(RelayType::Close) || h->session_tag != 0)
    return std::nullopt;
  if (f.size() == kRelayHeader) return std::uint8_t{0};
  return f[8] >= 9 ? std::uint8_t{255} : f[8];
}

std::array<std::uint8_t, 47> rebind_signed_bytes(const std::array<std::uint8_t, 16>& key,
                                                 RelaySlot slot, std::uint32_t tag,
                                                 std::uint64_t seq) {
  std::array<std::uint8_t, 47> out{};
  std::memcpy(out.data(), kRebindLabel.data(), kRebindLabel.size());
  std::memcpy(out.data() + 18, key.data(), 16);
  out[34] = static_cast<std::uint8_t>(slot);
  bind_put_u32(out.data() + 35, tag);
  bind_put_u64(out.data() + 39, seq);
  return out;
}

std::array<std::uint8_t, kRebindSize> rebind_frame(const std::array<std::uint8_t, 16>& key,
                                                   const std::array<std::uint8_t, 32>& public_key,
                                                   RelaySlot slot, std::uint32_t tag,
                                                   std::uint64_t seq, const RelaySigner& sign) {
  std::array<std::uint8_t, kRebindSize> f{};
  write_relay_header(RelayHeader{static_cast<std::uint8_t>(RelayType::Rebind),
                                 static_cast<std::uint8_t>(slot), 0, tag},
                     std::span<std::uint8_t, kRelayHeader>(f.data(), kRelayHeader));
  std::memcpy(f.data() + 8, public_key.data(), 32);
  bind_put_u64(f.data() + 40, seq);
  const auto sig = sign(rebind_signed_bytes(key, slot, tag, seq));
  std::memcpy(f.data() + 48, sig.data(), 64);
  return f;
}

runtime::Task<BindResult> bind_relay_over_leg(sockaddr_storage relay,
                                              std::shared_ptr<QuicRelayLeg> leg,
                                              PendingSessionSocket session, BindBody body,
                                              RelaySlot slot) {
  using namespace runtime::operators;
  auto sock = co_await std::move(session);
  if (!sock) co_return std::unexpected(RelayError::socket_error(sock.error()));
  const auto frame = bind_frame(body, slot);
  for (std::uint32_t attempt = 0; attempt < kBindAttempts; ++attempt) {
    leg->leg_send_datagram(frame);
    const auto until = SteadyClock::now() + kBindAttemptWait;
    for (;;) {
      const auto seen = leg->echo_wake.generation();
      if (auto d = leg->inbox.pop()) {
        if (auto ack = read_bind_ack(*d, slot)) {
          log_ack("relay: BIND_ACK по плечу QUIC", relay, slot, *ack);
          reset_leg_closes(*leg);
          co_return co_await build_bound(relay, std::move(*sock), slot, *ack, leg, 0);
        }
        if (auto reason = read_bind_refusal(*d)) {
          log_refusal(relay, *reason);
          co_return std::unexpected(RelayError::rejected(close_reason_from_byte(*reason)));
        }
        continue;  // anything else is let go; the wait goes on to the same deadline
      }
      if (SteadyClock::now() >= until) break;
      co_await (async_wait(leg->echo_wake, seen) || runtime::timer_until(until));
    }
  }
  co_return std::unexpected(RelayError::no_bind_ack(kBindAttempts));
}

runtime::Task<BindResult> start_relay_bind(LegConfig relay, PendingSessionSocket session,
                                           BindBody body, RelaySlot slot) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  auto leg = co_await runtime::run_blocking([&] { return open_relay_leg(relay, ex); });
  if (!leg) co_return std::unexpected(leg.error());
  co_return co_await bind_relay_over_leg(relay.addr, std::move(*leg), std::move(session), body,
                                         slot);
}

runtime::Task<BindResult> bind_relay_over_udp(sockaddr_storage relay, PendingSessionSocket session,
                                              BindBody body, RelaySlot slot) {
  auto pending = co_await std::move(session);
  if (!pending) co_return std::unexpected(RelayError::socket_error(pending.error()));
  std::shared_ptr<UdpSocket> sock = std::move(*pending);
  const auto frame = bind_frame(body, slot);
  std::array<std::uint8_t, kBindReceiveBuffer> buf{};
  std::uint64_t oversized = 0;
  for (std::uint32_t attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (!outage_active()) {
      if (auto sent = sock->send_to(frame, relay); !sent)
        co_return std::unexpected(RelayError::socket_error(sent.error()));
    }
    const auto until = SteadyClock::now() + kBindAttemptWait;
    while (SteadyClock::now() < until) {
      auto got = sock->recv_from(buf);
      if (!got) {
        if (is_would_block(got.error())) {
          co_await runtime::timer(1ms);
          continue;
        }
        if (got.error().value() == EMSGSIZE) {
          ++oversized;
          continue;
        }
        if (ignored_receive_error(got.error())) continue;
        co_return std::unexpected(RelayError::socket_error(got.error()));
      }
      if (got->truncated) {
        ++oversized;
        continue;
      }
      if (outage_active() || !same_address(got->from, relay)) continue;
      const std::span<const std::uint8_t> d(buf.data(), got->len);
      if (auto ack = read_bind_ack(d, slot)) {
        log_ack("relay: BIND_ACK", relay, slot, *ack);
        co_return co_await build_bound(relay, std::move(sock), slot, *ack, nullptr, oversized);
      }
      if (auto reason = read_bind_refusal(d)) {
        log_refusal(relay, *reason);
        co_return std::unexpected(RelayError::rejected(close_reason_from_byte(*reason)));
      }
    }
  }
  co_return std::unexpected(RelayError::no_bind_ack(kBindAttempts));
}

std::chrono::milliseconds leg_probe_timeout(std::chrono::nanoseconds rtt) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt);
  if (ms.count() <= 0) return 300ms;
  return std::clamp<std::chrono::milliseconds>(3 * ms, 300ms, 1000ms);
}

void start_relay_attach(const runtime::Executor& ex, PathSocket& socket,
                        const std::array<std::uint8_t, 16>& rebind_key,
                        const std::array<std::uint8_t, 32>& public_key, RelaySigner signer) {
  if (socket.has_rebind_task()) return;
  auto task = PathLayerTask::spawn(
      ex, run_leg_task(socket.state(), socket.io(), rebind_key, public_key, std::move(signer)));
  if (!socket.attach_rebind_task(task)) task->abort();
}

namespace {

std::chrono::milliseconds probe_timeout(const quic::Connection& c) {
  return leg_probe_timeout(c ? c.path_stats().smoothed_rtt : std::chrono::nanoseconds(0));
}

}  // namespace

runtime::Task<std::expected<bool, RelayError>> check_relay_leg(std::shared_ptr<QuicRelayLeg> leg) {
  using namespace runtime::operators;
  if (leg->reconnecting.exchange(true)) co_return false;
  struct Release {
    QuicRelayLeg& l;
    ~Release() { l.reconnecting.store(false); }
  } release{*leg};
  const auto conn = leg->connection();
  const auto reason = conn ? conn.close_info() : std::nullopt;
  if (conn && reason) note_leg_closed(*leg, leg->generation.load(), *reason);
  const auto rx = leg->last_rx_ms.load(std::memory_order_relaxed);
  const auto now = leg->now_ms();
  const std::uint64_t silent_ms = rx == 0 ? now : (now > rx - 1 ? now - (rx - 1) : 0);
  const auto closes = leg->closes.load(std::memory_order_acquire);
  const bool open = conn && !reason;
  const auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto reopen = [&]() -> std::expected<bool, RelayError> {
    auto r = leg_connect(*leg, abandoned.get());
    if (!r) {
      if (r.error().kind == RelayError::Kind::Unanswered)
        return std::unexpected(RelayError::link_lost(leg->cfg.addr));
      return std::unexpected(r.error());
    }
    return true;
  };
  if (!open) {
    if (closes >= 3) {
      std::lock_guard g(leg->reopen_mu);
      if (leg->reopen_not_before && SteadyClock::now() < *leg->reopen_not_before) co_return false;
    }
    co_return co_await runtime::run_blocking(reopen);
  }
  if (closes > 2) co_return false;
  // The probe.
  leg->echo_answered.store(false);
  leg->echo_counted_from.store(leg->echo_sent.load());
  struct Reset {
    QuicRelayLeg& l;
    ~Reset() { l.echo_counted_from.store(~std::uint64_t{0}); }
  } reset{*leg};
  if (silent_ms < 1000) {
    if (co_await runtime::wait_at_most(probe_timeout(conn), echo_probe(leg))) co_return false;
    ZV_INFO(kBindTarget, "relay: плечо QUIC не отвечает на пробу — новое",
            app::log::text("relay", socket_address_text(leg->cfg.addr)));
  }
  // The race of a new connection against a last probe. A handshake under way cannot be cut
  // short; when the probe wins, its connection is closed instead of replacing the current one.
  auto probe_then_abandon = [](std::shared_ptr<QuicRelayLeg> l,
                               std::shared_ptr<std::atomic<bool>> flag) -> runtime::Task<void> {
    co_await echo_probe(std::move(l));
    flag->store(true, std::memory_order_release);
  };
  auto raced = co_await (probe_then_abandon(leg, abandoned) || runtime::run_blocking(reopen));
  if (raced.index() == 0) {
    ZV_INFO(kBindTarget, "relay: плечо QUIC ожило — новое не нужно",
            app::log::text("relay", socket_address_text(leg->cfg.addr)));
    co_return false;
  }
  co_return std::get<1>(raced);
}

runtime::Task<void> run_leg_task(std::weak_ptr<RelayState> weak_state,
                                 std::weak_ptr<SessionIo> weak_io,
                                 std::array<std::uint8_t, 16> rebind_key,
                                 std::array<std::uint8_t, 32> public_key, RelaySigner signer) {
  using namespace runtime::operators;
  std::uint64_t seq = 1;
  auto next_check = SteadyClock::now() + 1s;
  bool awaiting_ack = false;
  std::uint64_t acks_seen = 0;
  for (;;) {
    // The state is held for the pass; the path socket aborts the task when it ends.
    auto st = weak_state.lock();
    if (!st || st->close_reason.load(std::memory_order_acquire) != kRelayOpen) co_return;
    // The generation is taken before the flag is looked at, so that a renewal between the
    // two still ends the wait.
    const auto seen = st->rebind_wake.generation();
    if (!st->rebind_now.load(std::memory_order_acquire))
      co_await (async_wait(st->rebind_wake, seen) || runtime::timer_until(next_check));
    if (st->close_reason.load(std::memory_order_acquire) != kRelayOpen) co_return;
    const bool now_flag = st->rebind_now.exchange(false);
    const auto pass = SteadyClock::now();
    if (const auto acks = st->rebind_ack.load(); acks != acks_seen) {
      awaiting_ack = false;
      acks_seen = acks;
    }
    const auto now_ms = st->ms_at(pass);
    const auto ping = st->relay_ping_sent_ms.load(std::memory_order_relaxed);
    const bool ping_lost = ping != kUnset && now_ms >= ping + 1000 &&
                           st->relay_rx_ms.load(std::memory_order_relaxed) <= ping;
    bool check = false;
    if (pass >= next_check) {
      if (ping_lost || awaiting_ack) {
        check = true;
      } else {
        const auto rx = st->last_received_ms.load(std::memory_order_relaxed);
        const auto sent = st->last_data_sent_ms.load(std::memory_order_relaxed);
        const bool silent = (now_ms > rx ? now_ms - rx : 0) >= 1000 && sent != kUnset &&
                            (now_ms > sent ? now_ms - sent : 0) <= 1000;
        check = now_flag || silent;
        if (!check) next_check = pass + 100ms;
      }
    } else {
      check = now_flag;
    }
    if (!check) continue;
    auto io = weak_io.lock();
    if (!io) co_return;
    auto sock = io->current();
    const auto frame = rebind_frame(rebind_key, public_key, st->slot, st->session_tag, seq, signer);
    st->rebind_pending.store(true, std::memory_order_release);
    if (auto leg = std::dynamic_pointer_cast<QuicRelayLeg>(st->leg)) {
      const auto r = co_await check_relay_leg(leg);
      if (!r)
        ZV_WARN(kBindTarget, "relay: плечо QUIC не открылось",
                app::log::text("error", r.error().message()));
      else if (*r)
        ZV_INFO(kBindTarget, "relay: новое плечо QUIC для REBIND", app::log::field("seq", seq));
    }
    if (sock) (void)co_await send_to_relay(*st, *sock, frame);
    if (seq == ~std::uint64_t{0}) co_return;
    ++seq;
    awaiting_ack = true;
    next_check = pass + 1s;
  }
}

}  // namespace zv::transport::path
