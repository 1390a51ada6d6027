#include "zv/transport/path/relay_leg.hpp"

#include <algorithm>
#include <cstring>

#include "zv/app/log.hpp"
#include "zv/proto/probe/probe.hpp"
#include "zv/transport/outage_flag.hpp"
#include "zv/transport/path/recovery.hpp"
#include "zv/transport/path/socket.hpp"

namespace zv::transport::path {
namespace {

constexpr const char* kTarget = "zv_transport::path::relay_leg";

std::optional<sockaddr_storage> to_sockaddr(const proto::SocketAddress& a) {
  sockaddr_storage s{};
  if (a.family == proto::SocketAddress::Family::V4) {
    auto& x = reinterpret_cast<sockaddr_in&>(s);
    x.sin_family = AF_INET;
    x.sin_port = htons(a.port);
    std::memcpy(&x.sin_addr, a.ip.data(), 4);
  } else {
    auto& x = reinterpret_cast<sockaddr_in6&>(s);
    x.sin6_family = AF_INET6;
    x.sin6_port = htons(a.port);
    std::memcpy(&x.sin6_addr, a.ip.data(), 16);
    x.sin6_flowinfo = a.flowinfo;
    x.sin6_scope_id = a.scope_id;
  }
  return s;
}

}  // namespace

void write_relay_header(const RelayHeader& h, std::span<std::uint8_t, kRelayHeader> out) {
  out[0] = kRelayMagic;
  out[1] = h.type;
  out[2] = h.slot;
  out[3] = h.flags;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h.session_tag >> (8 * i));
}

std::optional<RelayHeader> read_relay_header(std::span<const std::uint8_t> f) {
  if (f.size() < kRelayHeader || f[0] != kRelayMagic || f[1] >= 7) return std::nullopt;
  RelayHeader h;
  h.type = f[1];
  h.slot = f[2];
  h.flags = f[3];
  h.session_tag = std::uint32_t{f[4]} | std::uint32_t{f[5]} << 8 | std::uint32_t{f[6]} << 16 |
                  std::uint32_t{f[7]} << 24;
  return h;
}

std::vector<std::uint8_t> relay_frame(const RelayHeader& h, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(kRelayHeader + body.size());
  write_relay_header(h, std::span<std::uint8_t, kRelayHeader>(out.data(), kRelayHeader));
  if (!body.empty()) std::memcpy(out.data() + kRelayHeader, body.data(), body.size());
  return out;
}

bool LegInbox::push(std::vector<std::uint8_t> datagram) {
  std::shared_ptr<Waker> w;
  {
    std::lock_guard lk(mu_);
    if (q_.size() >= kCapacity) return false;
    q_.push_back(std::move(datagram));
    w = waker_.lock();
    waker_.reset();
  }
  if (w) w->wake();
  return true;
}

std::optional<std::vector<std::uint8_t>> LegInbox::pop(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lk(mu_);
  if (q_.empty()) {
    if (waker) waker_ = waker;
    return std::nullopt;
  }
  auto d = std::move(q_.front());
  q_.pop_front();
  return d;
}

std::size_t LegInbox::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

IoResult send_relay_data(RelayState& st, const SessionIo& io,
                         std::span<const std::uint8_t> datagram) {
  if (datagram.size() > kMaxRelayPayload) {
    st.dropped.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // One copy into a frame buffer of at most 1472 bytes.
  std::array<std::uint8_t, kRelayHeader + kMaxRelayPayload> frame;
  write_relay_header(RelayHeader{static_cast<std::uint8_t>(RelayType::Data),
                                 static_cast<std::uint8_t>(st.slot), 0, st.session_tag},
                     std::span<std::uint8_t, kRelayHeader>(frame.data(), kRelayHeader));
  std::memcpy(frame.data() + kRelayHeader, datagram.data(), datagram.size());
  const std::span<const std::uint8_t> f(frame.data(), kRelayHeader + datagram.size());
  if (st.leg) {
    st.leg->leg_send_datagram(f);
  } else {
    const auto r = io.with_current([&](const UdpSocket& s) -> IoResult {
      if (outage_active()) return {};
      if (!st.gate_enter())
        return std::unexpected(std::make_error_code(std::errc::operation_would_block));
      auto sent = s.send_to(f, st.relay);
      st.gate_leave();
      return sent;
    });
    if (!r) {
      if (is_would_block(r.error())) return r;
      ZV_DEBUG(kTarget, "relay: отказ отправки DATA", app::log::text("error", r.error().message()));
      st.dropped.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  }
  st.data_sent.fetch_add(1, std::memory_order_relaxed);
  st.last_data_sent_ms.store(st.now_ms(), std::memory_order_relaxed);
  return {};
}

std::optional<std::size_t> examine_relay_frame(RelayState& st, const SessionIo& io,
                                               std::span<const std::uint8_t> frame) {
  const auto now = st.now_ms();
  st.last_received_ms.store(now, std::memory_order_relaxed);
  st.relay_rx_ms.store(now + 1, std::memory_order_relaxed);
  const auto h = read_relay_header(frame);
  if (!h) {
    st.dropped.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  const auto payload = frame.subspan(kRelayHeader);
  if (h->type == static_cast<std::uint8_t>(RelayType::Data) && h->session_tag == st.session_tag) {
    std::uint64_t armed = kUnset;
    if (now + 1 != 0) st.line_relay_ms.compare_exchange_strong(armed, now + 1);
    st.peer_relay_ms.store(st.last_received_ms.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    const auto l = frame.size();
    if (st.direct_enabled.load(std::memory_order_acquire) && (l == 1208 || l == 72) &&
        is_probe_packet(payload)) {
      handle_probe_packet(st, io, payload, std::nullopt);
      return std::nullopt;
    }
    return payload.size();
  }
  handle_relay_message(st, *h, payload);
  return std::nullopt;
}

void deliver_relay_data(RelayState& st, RecvMeta& meta, std::size_t len) {
  meta = RecvMeta{};
  meta.source = virtual_peer();
  meta.len = len;
  meta.stride = len;
  st.data_received.fetch_add(1, std::memory_order_relaxed);
  if (st.slot == RelaySlot::Host && st.confirm_pending.exchange(false)) {
    st.failed_open.store(0, std::memory_order_release);
    ZV_DEBUG(kTarget, "path: клиент подтвердил relay (QUIC через relay)");
  }
}

void handle_relay_message(RelayState& st, const RelayHeader& h,
                          std::span<const std::uint8_t> body) {
  switch (static_cast<RelayType>(h.type)) {
    case RelayType::BindAck: {
      if (h.session_tag != st.session_tag) {
        st.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (body.size() != 9 || h.slot != static_cast<std::uint8_t>(st.slot)) return;
      const std::uint32_t tag = std::uint32_t{body[0]} | std::uint32_t{body[1]} << 8 |
                                std::uint32_t{body[2]} << 16 | std::uint32_t{body[3]} << 24;
      if (tag != st.session_tag) return;
      st.rebind_ack.fetch_add(1, std::memory_order_relaxed);
      if (st.leg) st.leg->on_session_ack();
      if (st.rebind_pending.exchange(false)) {
        // A new ECHO exchange for the path the REBIND moved the slot to.
        if (st.restart_echo) {
          st.restart_echo();
        } else {
          st.echo_wanted.store(true, std::memory_order_release);
          st.path_wake.notify_waiters();
        }
      }
      if (body[4] != 0 && !st.peer_bound.exchange(true)) {
        ZV_INFO(kTarget, "relay: пир привязан", app::log::field("session_tag", st.session_tag));
        st.notify.notify_waiters();
      }
      return;
    }
    case RelayType::Close: {
      if (h.session_tag != st.session_tag) {
        st.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      const std::uint8_t reason = body.empty() ? 0 : (body[0] >= 9 ? 255 : body[0]);
      ZV_WARN(kTarget, "relay закрыл сессию", app::log::field("session_tag", st.session_tag),
              app::log::text("reason", close_reason_name(close_reason_from_byte(reason))));
      st.close_reason.store(reason, std::memory_order_release);
      st.notify.notify_waiters();
      return;
    }
    case RelayType::EchoReply: {
      if (h.slot != 0 || h.flags != 0 || h.session_tag != 0) return;
      const auto rep = proto::decode_relay_observed(body);
      if (!rep || !rep->address) return;
      std::optional<sockaddr_storage> addr;
      {
        std::lock_guard lk(st.echo_nonce_mu);
        if (st.echo_nonce != rep->value) return;
        const auto& a = *rep->address;
        const bool zero_ip =
            std::all_of(a.ip.begin(), a.ip.end(), [](std::uint8_t b) { return b == 0; });
        if (a.port == 0 || zero_ip) return;
        addr = to_sockaddr(a);
        if (!addr) return;
        // Behind a TUN route a new mapping reaches the relay by REBIND first; the nonce
        // stays for the answer after it.
        if (note_tun_mapping(st, *addr, st.now())) return;
        st.echo_nonce.reset();
      }
      const auto [changed, previous] = set_observed_address(st.observed, *addr);
      if (changed && previous)
        ZV_INFO(kTarget, "relay: наблюдаемый адрес изменился",
                app::log::text("addr", socket_address_text(*addr)),
                app::log::text("previous", socket_address_text(*previous)));
      apply_echo_answer(st, *addr, changed, previous);
      return;
    }
    default:
      st.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
  }
}

std::vector<std::uint8_t> host_close_frame(const RelayState& st) {
  const std::uint8_t reason = static_cast<std::uint8_t>(RelayCloseReason::Normal);
  return relay_frame(RelayHeader{static_cast<std::uint8_t>(RelayType::Close),
                                 static_cast<std::uint8_t>(st.slot), 1, st.session_tag},
                     std::span<const std::uint8_t>(&reason, 1));
}

}  // namespace zv::transport::path
