#include "zv/transport/path/relay_link.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/detached.hpp>

#include "zv/app/log.hpp"
#include "zv/proto/probe/probe.hpp"
#include "zv/transport/notifier_async.hpp"
#include "zv/transport/outage.hpp"
#include "zv/transport/udp/udp_socket.hpp"

namespace zv::transport::path {
namespace {

constexpr const char* kLinkTarget = "zv_transport::path::relay_leg";
constexpr std::size_t kSendReserve = 64 * 1024;

std::uint64_t random_echo_base() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = 0x5a17'c0de'0000'0001;
  return v | (std::uint64_t{1} << 63);
}

std::string link_close_text(const quic::CloseInfo& c) {
  return quic::Error{c.kind, c.code, c.reason}.message();
}

std::uint64_t link_load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

QuicRelayLeg::QuicRelayLeg(LegConfig c, LegClientConfig client, std::uint64_t base)
    : cfg(std::move(c)),
      clock_start(std::chrono::steady_clock::now()),
      client_config(std::move(client)),
      echo_base(base) {}

QuicRelayLeg::~QuicRelayLeg() {
  std::lock_guard lk(link_mu_);
  if (conn_) {
    conn_.clear_events();
    conn_.close(0, {});
  }
}

std::uint64_t QuicRelayLeg::now_ms() const {
  const auto d = std::chrono::steady_clock::now() - clock_start;
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

quic::Connection QuicRelayLeg::connection() const {
  std::lock_guard lk(link_mu_);
  return conn_;
}

std::optional<sockaddr_storage> QuicRelayLeg::local_addr() const {
  std::lock_guard lk(link_mu_);
  if (!endpoint_) return std::nullopt;
  return endpoint_->local_address();
}

void QuicRelayLeg::leg_send_datagram(std::span<const std::uint8_t> frame) {
  std::lock_guard lk(link_mu_);
  if (!conn_) {
    app_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (send_buf_.capacity() < kSendReserve) send_buf_.reserve(kSendReserve);
  send_buf_.assign(frame.begin(), frame.end());
  if (conn_.send_datagram(send_buf_))
    app_sent.fetch_add(1, std::memory_order_relaxed);
  else
    app_dropped.fetch_add(1, std::memory_order_relaxed);
}

void QuicRelayLeg::close_connection(std::uint64_t app_code, std::string_view reason) {
  std::lock_guard lk(link_mu_);
  if (!conn_) return;
  conn_.close(app_code, reason);
  conn_ = {};
}

std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string>
QuicRelayLeg::rebind_after_outage(std::chrono::steady_clock::time_point) {
  const auto before = local_addr();
  if (!before) return std::unexpected(std::string("no endpoint"));
  if (auto r = leg_connect(*this); !r) return std::unexpected(r.error().message());
  const auto after = local_addr();
  return std::pair(quic::address_port(*before), after ? quic::address_port(*after) : 0);
}

void QuicRelayLeg::on_session_ack() {
  reset_leg_closes(*this);
}

void QuicRelayLeg::on_datagram(std::uint64_t gen, std::vector<std::uint8_t> d) {
  if (generation.load(std::memory_order_acquire) != gen) return;
  datagrams_received.fetch_add(1, std::memory_order_relaxed);
  last_rx_ms.store(now_ms() + 1, std::memory_order_relaxed);
  // An ECHO_REPLY with slot, flags... of the leg's own probes.
  if (d.size() >= kRelayHeader && d[0] == kRelayMagic &&
      d[1] == static_cast<std::uint8_t>(RelayType::EchoReply) && d[4] == 0 && d[5] == 0 &&
      d[6] == 0 && d[7] == 0) {
    const auto body = std::span<const std::uint8_t>(d).subspan(kRelayHeader);
    if (proto::decode_relay_observed(body)) {
      const std::uint64_t index = link_load_u64(body.data()) - echo_base;
      if (index < echo_sent.load(std::memory_order_acquire)) {
        if (index >= echo_counted_from.load(std::memory_order_acquire)) {
          echo_answered.store(true, std::memory_order_release);
        }
        echo_wake.notify_waiters();
        return;
      }
    }
  }
  if (!inbox.push(std::move(d))) app_dropped.fetch_add(1, std::memory_order_relaxed);
  echo_wake.notify_waiters();
}

std::expected<void, RelayError> leg_connect(QuicRelayLeg& leg, const std::atomic<bool>* abandon) {
  const auto& relay = leg.cfg.addr;
  quic::EndpointOptions opts = leg_endpoint_options(leg.client_config);
  opts.handshake_timeout = kLegHandshakeLimit;
  const auto bind_addr =
      relay.ss_family == AF_INET6 ? quic::make_address("::", 0) : quic::make_address("0.0.0.0", 0);
  quic::Result<std::shared_ptr<quic::Endpoint>> ep;
  if (outage::outage_enabled()) {
    // Through the simulated outage, which loses the leg's traffic while it lasts.
    auto raw = udp::RawUdpSocket::bind(bind_addr);
    if (!raw) return std::unexpected(RelayError::leg_failed(raw.error().message()));
    ep = quic::Endpoint::over_socket(outage::wrap_outage_socket(std::move(*raw)), std::move(opts));
  } else {
    ep = quic::Endpoint::bind(bind_addr, std::move(opts));
  }
  if (!ep) return std::unexpected(RelayError::leg_failed(ep.error().message()));
  auto conn = (*ep)->connect(relay, std::chrono::steady_clock::now() + kLegHandshakeLimit,
                             leg.client_config.tls, leg.cfg.server_name);
  auto done = finish_leg_connect(std::move(conn), relay);
  if (!done) return std::unexpected(done.error());
  if (abandon && abandon->load(std::memory_order_acquire)) {
    done->close(0, {});
    return {};
  }
  const std::size_t max_datagram = done->max_datagram_size();
  const std::uint64_t gen = leg.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  leg.connections.fetch_add(1, std::memory_order_relaxed);
  leg.last_rx_ms.store(leg.now_ms() + 1, std::memory_order_relaxed);
  // The monitor of this connection: its datagrams, and its end.
  std::weak_ptr<QuicRelayLeg> weak = leg.weak_from_this();
  quic::Connection c = *done;
  c.set_datagram_handler(quic::DatagramEvents{
      .datagram =
          [weak, gen](quic::Bytes b) {
            if (auto l = weak.lock()) l->on_datagram(gen, std::move(b));
          },
      .ended =
          [weak, gen](const quic::CloseInfo& info) {
            ZV_INFO(kLinkTarget, "relay: плечо QUIC закрыто", app::log::field("generation", gen),
                    app::log::text("reason", link_close_text(info)));
            if (auto l = weak.lock()) note_leg_closed(*l, gen, info);
          },
  });
  quic::Connection replaced;
  std::shared_ptr<quic::Endpoint> replaced_ep;
  {
    std::lock_guard lk(leg.link_mu_);
    replaced = std::exchange(leg.conn_, c);
    replaced_ep = std::exchange(leg.endpoint_, *ep);
  }
  if (replaced) replaced.close(1, {});
  if (leg.monitor_executor)
    runtime::asio::co_spawn(runtime::make_strand(*leg.monitor_executor),
                            run_leg_monitor(weak, gen, c, *ep), runtime::asio::detached);
  const auto local = leg.local_addr();
  ZV_INFO(kLinkTarget, "relay: плечо QUIC открыто",
          app::log::text("relay", socket_address_text(relay)),
          app::log::text("sni", leg.cfg.server_name),
          app::log::text("local", local ? socket_address_text(*local) : std::string("-")),
          app::log::field("generation", gen), app::log::field("max_datagram", max_datagram));
  return {};
}

std::expected<std::shared_ptr<QuicRelayLeg>, RelayError> open_relay_leg(
    LegConfig cfg, std::optional<runtime::Executor> monitor) {
  auto client = make_leg_crypto_config();
  if (!client) return std::unexpected(client.error());
  auto leg = std::make_shared<QuicRelayLeg>(std::move(cfg), std::move(*client), random_echo_base());
  leg->monitor_executor = std::move(monitor);
  if (auto r = leg_connect(*leg); !r) return std::unexpected(r.error());
  outage::register_outage_target(outage::OutageTargetKind::RelayLegSocket, leg);
  return leg;
}

namespace {

// The previous sample of one monitor's statistics.
struct LegStats {
  std::chrono::steady_clock::time_point at;
  std::uint64_t udp_tx = 0, udp_rx = 0, app_sent = 0, app_dropped = 0, dgram_rx = 0;
  bool carried = false;  // the connection has carried a datagram so far
};

std::uint64_t grew(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}

void sample_leg_stats(LegStats& s, const quic::Connection& conn, const quic::Endpoint* ep,
                      const QuicRelayLeg* leg, bool final) {
  const auto now = std::chrono::steady_clock::now();
  const auto win_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.at).count();
  const std::uint64_t udp_tx = ep ? ep->counters()->packets_sent.load() : s.udp_tx;
  const std::uint64_t udp_rx = ep ? ep->counters()->packets_received.load() : s.udp_rx;
  const std::uint64_t app_sent = leg ? leg->app_sent.load() : s.app_sent;
  const std::uint64_t app_dropped = leg ? leg->app_dropped.load() : s.app_dropped;
  const std::uint64_t dgram_rx = leg ? leg->datagrams_received.load() : s.dgram_rx;
  const auto d_tx = grew(app_sent, s.app_sent), d_rx = grew(dgram_rx, s.dgram_rx);
  s.carried = s.carried || d_tx > 0 || d_rx > 0;
  const auto remote = socket_address_text(conn.remote_address());
  const auto path = conn.path_stats();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (s.carried) {
    if (leg)
      ZV_INFO(kLinkTarget, "relay: плечо QUIC статистика", app::log::text("side", "peer"),
              app::log::text("remote", remote), app::log::field("summary", final),
              app::log::field("win_ms", win_ms), app::log::field("udp_tx", grew(udp_tx, s.udp_tx)),
              app::log::field("udp_rx", grew(udp_rx, s.udp_rx)), app::log::field("dgram_tx", d_tx),
              app::log::field("dgram_rx", d_rx), app::log::field("app_sent", d_tx),
              app::log::field("app_dropped", grew(app_dropped, s.app_dropped)),
              app::log::field("rtt_ms", duration_cast<milliseconds>(path.smoothed_rtt).count()),
              app::log::field("min_rtt_ms", duration_cast<milliseconds>(path.min_rtt).count()),
              app::log::field("cwnd", path.cwnd), app::log::field("mtu", path.max_udp_payload));
    else
      ZV_INFO(kLinkTarget, "relay: плечо QUIC статистика", app::log::text("side", "peer"),
              app::log::text("remote", remote), app::log::field("summary", final),
              app::log::field("win_ms", win_ms), app::log::field("udp_tx", grew(udp_tx, s.udp_tx)),
              app::log::field("udp_rx", grew(udp_rx, s.udp_rx)),
              app::log::field("rtt_ms", duration_cast<milliseconds>(path.smoothed_rtt).count()),
              app::log::field("min_rtt_ms", duration_cast<milliseconds>(path.min_rtt).count()),
              app::log::field("cwnd", path.cwnd), app::log::field("mtu", path.max_udp_payload));
  } else if (final) {
    ZV_DEBUG(kLinkTarget, "relay: плечо QUIC без кадров закрыто", app::log::text("side", "peer"),
             app::log::text("remote", remote));
  }
  s = LegStats{now, udp_tx, udp_rx, app_sent, app_dropped, dgram_rx, s.carried};
}

}  // namespace

runtime::Task<void> run_leg_monitor(std::weak_ptr<QuicRelayLeg> weak, std::uint64_t gen,
                                    quic::Connection conn, std::weak_ptr<quic::Endpoint> weak_ep) {
  using namespace std::chrono_literals;
  LegStats stats{std::chrono::steady_clock::now()};
  {
    auto ep = weak_ep.lock();
    auto leg = weak.lock();
    if (ep) {
      stats.udp_tx = ep->counters()->packets_sent.load();
      stats.udp_rx = ep->counters()->packets_received.load();
    }
    if (leg) {
      stats.app_sent = leg->app_sent.load();
      stats.app_dropped = leg->app_dropped.load();
      stats.dgram_rx = leg->datagrams_received.load();
    }
  }
  std::uint64_t seen_rx = stats.udp_rx;
  auto next_sample = stats.at + 10s;
  for (;;) {
    co_await runtime::timer(250ms);
    auto leg = weak.lock();
    if (!leg || leg->generation.load(std::memory_order_acquire) != gen || conn.is_closed()) break;
    if (auto ep = weak_ep.lock()) {
      const auto rx = ep->counters()->packets_received.load();
      if (rx != seen_rx) {
        seen_rx = rx;
        leg->last_rx_ms.store(leg->now_ms() + 1, std::memory_order_relaxed);
      }
      if (std::chrono::steady_clock::now() >= next_sample) {
        sample_leg_stats(stats, conn, ep.get(), leg.get(), false);
        next_sample += 10s;
      }
    }
  }
  auto leg = weak.lock();
  auto ep = weak_ep.lock();
  sample_leg_stats(stats, conn, ep.get(), leg.get(), true);
}

bool leg_is_live(const QuicRelayLeg& leg) {
  const auto c = leg.connection();
  if (!c || c.is_closed()) return false;
  const auto rx = leg.last_rx_ms.load(std::memory_order_relaxed);
  if (rx == 0) return false;
  return leg.now_ms() < (rx - 1) + kLegLiveMs;
}

std::chrono::milliseconds reopen_pause(std::uint64_t closes) {
  using std::chrono::milliseconds;
  if (closes < 3) return milliseconds(0);
  if (closes <= 6) return milliseconds(2000ull << (closes - 3));
  return milliseconds(30'000);
}

void note_leg_closed(QuicRelayLeg& leg, std::uint64_t generation, const quic::CloseInfo& reason) {
  if (reason.kind != quic::ErrorKind::ApplicationClosed || reason.code != kUnboundCloseCode) return;
  std::uint64_t seen = leg.closes_generation.load(std::memory_order_acquire);
  do {
    if (seen >= generation) return;
  } while (!leg.closes_generation.compare_exchange_weak(seen, generation));
  const std::uint64_t closes = leg.closes.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto pause = reopen_pause(closes);
  if (pause.count() == 0) return;
  {
    std::lock_guard lk(leg.reopen_mu);
    leg.reopen_not_before = std::chrono::steady_clock::now() + pause;
  }
  ZV_WARN(kLinkTarget, "relay: плечо QUIC закрыто relay без привязки подряд — новое через паузу",
          app::log::text("relay", socket_address_text(leg.cfg.addr)),
          app::log::field("closes", closes), app::log::field("wait_ms", pause.count()));
}

void reset_leg_closes(QuicRelayLeg& leg) {
  leg.closes.store(0, std::memory_order_release);
  std::lock_guard lk(leg.reopen_mu);
  leg.reopen_not_before.reset();
}

runtime::Task<void> echo_probe(std::shared_ptr<QuicRelayLeg> leg) {
  using namespace runtime::operators;
  for (;;) {
    const std::uint64_t index = leg->echo_sent.fetch_add(1, std::memory_order_acq_rel);
    std::array<std::uint8_t, 64> echo{};
    echo[0] = kRelayMagic;
    echo[1] = static_cast<std::uint8_t>(RelayType::Echo);
    const std::uint64_t nonce = leg->echo_base + index;
    for (int i = 0; i < 8; ++i) echo[8 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    const auto rx_at_send = leg->last_rx_ms.load(std::memory_order_relaxed);
    leg->leg_send_datagram(echo);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
      const auto seen = leg->echo_wake.generation();
      if (leg->echo_answered.load(std::memory_order_acquire)) co_return;
      if (leg->last_rx_ms.load(std::memory_order_relaxed) != rx_at_send) break;
      if (std::chrono::steady_clock::now() >= until) break;
      co_await (async_wait(leg->echo_wake, seen) || runtime::timer_until(until));
    }
  }
}

}  // namespace zv::transport::path
