#include "zv/transport/path/socket.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "probe_common.hpp"
#include "zv/app/log.hpp"
#include "zv/transport/outage_flag.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/probe_receive.hpp"

namespace zv::transport::path {
namespace {

std::error_code would_block() {
  return std::make_error_code(std::errc::operation_would_block);
}

// Receive errors that are skipped: ICMP echoes of earlier sends and the like.
bool is_transient_receive_error(const std::error_code& e) {
  if (e.category() != std::generic_category() && e.category() != std::system_category())
    return false;
  switch (e.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
    case EINTR:
    case EMSGSIZE:
    case ENETRESET:
      return true;
    default:
      return false;
  }
}

void fill_meta(RecvMeta& m, std::size_t len) {
  m = RecvMeta{};
  m.source = virtual_peer();
  m.len = len;
  m.stride = len;
}

class PathPoller final : public WritablePoller {
 public:
  PathPoller(std::shared_ptr<SessionIo> io, std::shared_ptr<RelayState> st)
      : io_(std::move(io)), st_(std::move(st)), wake_(st_->writable_wake) {}

  WritePoll poll_writable(PollContext& cx) override {
    // A signal of `writable_wake` (target switch, io gate released) polls again.
    wake_->register_waker(cx.waker());
    const auto slot = st_->send_slot.load(std::memory_order_acquire);
    const bool held = (st_->io_gate.load(std::memory_order_acquire) & kGateHeld) != 0;
    if (held) {
      // Sends over the leg do not go through the session socket.
      if (slot != 0 || !st_->leg) return WritePoll::pending();
    } else if (slot != 0) {
      auto resume = st_->send_resume_ms.load(std::memory_order_acquire);
      if (resume != 0) {
        if (st_->now_ms() < resume) {
          cx.wake_at(st_->clock_start + std::chrono::milliseconds(resume));
          return WritePoll::pending();
        }
        st_->send_resume_ms.compare_exchange_strong(resume, 0);
      }
    }
    return io_->with_current([&](const UdpSocket& s) {
      pollfd p{s.fd(), POLLOUT, 0};
      const int n = ::poll(&p, 1, 0);
      if (n < 0) return WritePoll::failed(std::error_code(errno, std::generic_category()));
      if (n > 0 && (p.revents & POLLOUT)) return WritePoll::ok();
      if (n > 0 && (p.revents & POLLERR)) return WritePoll::ok();  // the send reports the error
      cx.wait_writable(s.fd());
      return WritePoll::pending();
    });
  }

 private:
  std::shared_ptr<SessionIo> io_;
  std::shared_ptr<RelayState> st_;
  std::shared_ptr<Notifier> wake_;
};

}  // namespace

bool is_probe_packet(std::span<const std::uint8_t> d) {
  return (d.size() == 1200 || d.size() == 64) && (d[0] == 8 || d[0] == 9) && d[1] == 'z' &&
         d[2] == 'v' && d[3] == 'P';
}

void handle_probe_packet(RelayState& st, const SessionIo& io, std::span<const std::uint8_t> bytes,
                         const std::optional<sockaddr_storage>& from) {
  const auto reply = accept_probe(st, bytes, from, st.now());
  if (!reply) return;
  std::array<std::uint8_t, proto::probe_short_size> pong{};
  if (!proto::encode_probe_packet(reply->fields, reply->key, pong)) return;
  const auto sent =
      reply->to ? send_probe_direct(io, pong, *reply->to) : send_relay_data(st, io, pong);
  if (!sent) return;
  st.path_counters.pongs_sent.fetch_add(1, std::memory_order_relaxed);
  if (!reply->to) st.path_counters.relay_pongs_sent.fetch_add(1, std::memory_order_relaxed);
}

IoResult send_direct(RelayState& st, const SessionIo& io, PackedAddr slot,
                     std::span<const std::uint8_t> datagram) {
  if (slot == 0) return send_relay_data(st, io, datagram);
  const auto to = unpack_address(slot);
  if (!to) {
    st.dropped.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  const auto r = io.with_current([&](const UdpSocket& s) -> IoResult {
    if (outage_active()) return {};
    if (!st.gate_enter()) return std::unexpected(would_block());
    auto sent = s.send_to(datagram, *to);
    st.gate_leave();
    return sent;
  });
  if (!r) {
    if (is_would_block(r.error())) return r;
    // Lost here; the connection's own loss recovery sends it again.
    ZV_DEBUG(probing::kLogTarget, "path: отказ прямой отправки",
             app::log::text("error", r.error().message()));
    st.dropped.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  const auto now = st.now_ms();
  st.path_counters.direct_sent.fetch_add(1, std::memory_order_relaxed);
  st.last_direct_sent_ms.store(now, std::memory_order_relaxed);
  std::uint64_t none = 0;
  st.direct_tx_since.compare_exchange_strong(none, now + 1);
  return {};
}

PathSocket::PathSocket(std::shared_ptr<SessionIo> io, std::shared_ptr<RelayState> state)
    : io_(std::move(io)), state_(std::move(state)) {}

PathSocket::~PathSocket() {
  auto& st = *state_;
  {
    std::lock_guard lk(st.echo_task_mu);
    if (st.echo_task) st.echo_task->abort();
  }
  {
    std::lock_guard lk(rebind_mu_);
    if (rebind_task_) rebind_task_->abort();
  }
  {
    std::lock_guard lk(st.paths_mu);
    if (st.paths.prober) st.paths.prober->abort();
  }
  if (st.close_reason.load(std::memory_order_acquire) == kRelayOpen) {
    const auto frame = host_close_frame(st);
    if (st.leg) {
      st.leg->leg_send_datagram(frame);
      st.leg->close_connection(0, {});
    } else {
      io_->with_current([&](const UdpSocket& s) {
        if (outage_active() || !st.gate_enter()) return;
        [[maybe_unused]] auto ignored = s.send_to(frame, st.relay);
        st.gate_leave();
      });
    }
    st.close_reason.store(static_cast<std::uint8_t>(RelayCloseReason::Normal),
                          std::memory_order_release);
    st.notify.notify_waiters();
  }
}

bool PathSocket::attach_rebind_task(std::shared_ptr<TaskHandle> task) {
  std::lock_guard lk(rebind_mu_);
  if (rebind_task_ || rebind_closed_) return false;
  rebind_task_ = std::move(task);
  return true;
}

bool PathSocket::has_rebind_task() const {
  std::lock_guard lk(rebind_mu_);
  return rebind_task_ != nullptr || rebind_closed_;
}

std::shared_ptr<TaskHandle> PathSocket::take_rebind_task() {
  std::lock_guard lk(rebind_mu_);
  rebind_closed_ = true;
  return std::move(rebind_task_);
}

std::string PathSocket::describe() const {
  return "PathSocket";
}

std::unique_ptr<WritablePoller> PathSocket::writable_poller() {
  return std::make_unique<PathPoller>(io_, state_);
}

std::expected<sockaddr_storage, std::error_code> PathSocket::local_address() const {
  return io_->with_current([](const UdpSocket& s) { return s.local_address(); });
}

IoResult PathSocket::send_now(const Transmission& t) {
  auto& st = *state_;
  if (!is_virtual_peer(t.destination)) {
    st.dropped.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  const PackedAddr slot = st.send_slot.load(std::memory_order_acquire);
  if (slot != 0) {
    auto resume = st.send_resume_ms.load(std::memory_order_acquire);
    if (resume != 0) {
      if (st.now_ms() < resume) return std::unexpected(would_block());
      st.send_resume_ms.compare_exchange_strong(resume, 0);
    }
  }
  const auto c = t.contents;
  const std::size_t seg = t.segment_size.value_or(0);
  if (seg > 0 && seg < c.size()) {
    for (std::size_t off = 0; off < c.size(); off += seg) {
      auto r = send_direct(st, *io_, slot, c.subspan(off, std::min(seg, c.size() - off)));
      if (!r) return r;
    }
    return {};
  }
  return send_direct(st, *io_, slot, c);
}

RecvPoll PathSocket::poll_receive(PollContext& cx, std::span<const std::span<std::uint8_t>> buffers,
                                  std::span<RecvMeta> metas) {
  if (buffers.empty() || metas.empty()) return RecvPoll::got(0);
  const std::span<std::uint8_t> buf = buffers[0];
  RecvMeta& meta = metas[0];
  auto& st = *state_;
  int transient = 0;
  auto one_more_transient = [&]() {
    if (++transient < kMaxTransientErrors) return false;
    cx.waker()->wake();
    return true;
  };
  for (;;) {
    // 1. The relay leg.
    if (st.leg) {
      if (auto d = st.leg->inbox.pop(cx.waker())) {
        if (d->size() > buf.size()) {
          st.dropped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (auto p = examine_relay_frame(st, *io_, *d)) {
          std::memcpy(buf.data(), d->data() + kRelayHeader, *p);
          deliver_relay_data(st, meta, *p);
          return RecvPoll::got(1);
        }
        continue;
      }
    }
    // 2. The session socket, then the socket it replaced while that drains.
    std::optional<UdpSocket::Received> got;
    std::error_code err;
    bool ready = io_->with_current([&](const UdpSocket& s) {
      auto r = s.recv_from(buf);
      if (r) {
        got = *r;
        return true;
      }
      if (is_would_block(r.error())) {
        cx.wait_readable(s.fd());
        return false;
      }
      err = r.error();
      return true;
    });
    if (!ready && io_->draining()) {
      if (auto d = io_->drain_old_socket(buf, cx, st.now())) {
        got = UdpSocket::Received{d->len, d->from, d->truncated};
        ready = true;
      }
    }
    if (!ready) return RecvPoll::pending();
    // 3. A simulated outage discards everything received.
    if (got && outage_active()) continue;
    // 4. Errors.
    if (err) {
      if (is_would_block(err)) continue;
      if (is_transient_receive_error(err)) {
        if (err.value() == EMSGSIZE) st.dropped.fetch_add(1, std::memory_order_relaxed);
        if (one_more_transient()) return RecvPoll::pending();
        continue;
      }
      return RecvPoll::failed(err);
    }
    // A datagram longer than the buffer arrives cut: message too long.
    if (got->truncated) {
      st.dropped.fetch_add(1, std::memory_order_relaxed);
      if (one_more_transient()) return RecvPoll::pending();
      continue;
    }
    // 5. Empty datagrams (the one a socket renewal sends among others).
    if (got->len == 0) continue;
    const std::span<std::uint8_t> data = buf.first(got->len);
    // 6. From the relay.
    if (same_address(got->from, st.relay)) {
      if (st.leg) {
        // With a leg only the ECHO answers come this way.
        if (data.size() >= kRelayHeader && data[0] == kRelayMagic &&
            data[1] == static_cast<std::uint8_t>(RelayType::EchoReply)) {
          handle_relay_message(st, *read_relay_header(data), data.subspan(kRelayHeader));
        } else {
          st.dropped.fetch_add(1, std::memory_order_relaxed);
        }
        continue;
      }
      if (auto p = examine_relay_frame(st, *io_, data)) {
        std::memmove(buf.data(), buf.data() + kRelayHeader, *p);
        deliver_relay_data(st, meta, *p);
        return RecvPoll::got(1);
      }
      continue;
    }
    // 7. Anything else only while direct paths are on.
    if (!st.direct_enabled.load(std::memory_order_acquire)) {
      st.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // 8. Path probes.
    if (is_probe_packet(data)) {
      handle_probe_packet(st, *io_, data, got->from);
      continue;
    }
    // 9. QUIC from an accepted direct address.
    const auto packed = pack_address(got->from);
    if (packed && st.accepts_direct(*packed)) {
      fill_meta(meta, got->len);
      const auto now = st.now_ms();
      st.path_counters.direct_received.fetch_add(1, std::memory_order_relaxed);
      st.last_received_ms.store(now, std::memory_order_relaxed);
      const auto auth = st.direct_auth_ms.load(std::memory_order_acquire);
      if (st.direct_tx_since.load(std::memory_order_acquire) != 0 &&
          *packed == st.send_slot.load(std::memory_order_acquire) && auth != 0 && now < auth + 2999)
        st.direct_tx_since.store(0, std::memory_order_release);
      return RecvPoll::got(1);
    }
    st.path_counters.unvalidated_dropped.fetch_add(1, std::memory_order_relaxed);
    st.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace zv::transport::path
