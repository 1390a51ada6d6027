#include "zv/transport/path/session_io.hpp"

#include <arpa/inet.h>

namespace zv::transport::path {
namespace {

constexpr std::size_t kMaxProbeDirect = 64;

std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

}  // namespace

std::expected<std::pair<std::uint16_t, std::uint16_t>, std::error_code> swap_session_socket(
    SessionIo& io, Clock::time_point now) {
  const auto old_sock = io.current();
  const auto old_local = old_sock->local_address();
  if (!old_local) return std::unexpected(old_local.error());
  sockaddr_storage bind_to = *old_local;
  if (bind_to.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(bind_to).sin6_port = 0;
  else
    reinterpret_cast<sockaddr_in&>(bind_to).sin_port = 0;
  auto fresh = UdpSocket::bind(bind_to);
  if (!fresh) return std::unexpected(fresh.error());
  const auto new_local = (*fresh)->local_address();
  if (!new_local) return std::unexpected(new_local.error());
  {
    std::lock_guard lk(io.old_mu_);
    io.old_ =
        std::pair(old_sock, now + SessionIo::kDrainTime);  // an earlier old socket is released
  }
  io.draining_.store(true, std::memory_order_release);
  io.cur_.replace(*fresh);
  old_sock->retire();  // sends that still hold it are refused from now on
  // One empty datagram from the new socket to the old port; the receive side ignores it.
  sockaddr_storage to = *old_local;
  if (to.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<sockaddr_in6&>(to);
    if (IN6_IS_ADDR_UNSPECIFIED(&x.sin6_addr)) x.sin6_addr = in6addr_loopback;
  } else {
    auto& x = reinterpret_cast<sockaddr_in&>(to);
    if (x.sin_addr.s_addr == htonl(INADDR_ANY)) x.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  [[maybe_unused]] auto ignored = (*fresh)->send_to({}, to);
  if (io.on_renewed) io.on_renewed();
  return std::pair(port_of(*old_local), port_of(*new_local));
}

std::optional<SessionIo::Drained> SessionIo::drain_old_socket(std::span<std::uint8_t> buf,
                                                              PollContext& cx,
                                                              Clock::time_point now) {
  std::lock_guard lk(old_mu_);
  if (!old_) return std::nullopt;
  if (now >= old_->second) {
    old_.reset();
    draining_.store(false, std::memory_order_release);
    return std::nullopt;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto r = old_->first->recv_from(buf);
    if (r) return Drained{r->len, r->from, r->truncated};
    if (is_would_block(r.error())) {
      cx.wait_readable(old_->first->fd());
      cx.wake_at(old_->second);  // the old socket is closed on time even when silent
      return std::nullopt;
    }
  }
  cx.waker()->wake();
  return std::nullopt;
}

std::shared_ptr<SessionIo> new_session_io(std::shared_ptr<UdpSocket> socket) {
  return std::make_shared<SessionIo>(std::move(socket));
}

IoResult send_probe_direct(const SessionIo& io, std::span<const std::uint8_t> bytes,
                           const sockaddr_storage& to) {
  if (bytes.size() > kMaxProbeDirect)
    return std::unexpected(std::make_error_code(std::errc::message_size));
  auto sent = send_probe_datagram(io.slot(), bytes, to);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace zv::transport::path
