#include "zv/transport/path/session_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::transport::path {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

socklen_t addr_len(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

}  // namespace

std::expected<std::shared_ptr<UdpSocket>, std::error_code> UdpSocket::bind(const sockaddr_storage& local) {
  const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), addr_len(local)) != 0) {
    const auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd));
}

std::expected<std::shared_ptr<UdpSocket>, std::error_code> UdpSocket::adopt(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return std::unexpected(last_error());
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::UdpSocket(int fd) : fd_(fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) family_ = a.ss_family;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<sockaddr_storage, std::error_code> UdpSocket::local_address() const {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(last_error());
  return a;
}

IoResult UdpSocket::send_to(std::span<const std::uint8_t> data, const sockaddr_storage& to_addr) const {
  sockaddr_storage to = to_addr;
  if (family_ == AF_INET6 && to.ss_family == AF_INET) {
    // A dual-stack socket reaches IPv4 peers through their mapped form.
    const auto v4 = reinterpret_cast<const sockaddr_in&>(to_addr);
    sockaddr_in6 m{};
    m.sin6_family = AF_INET6;
    m.sin6_port = v4.sin_port;
    m.sin6_addr.s6_addr[10] = 0xff;
    m.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(m.sin6_addr.s6_addr + 12, &v4.sin_addr, 4);
    to = sockaddr_storage{};
    std::memcpy(&to, &m, sizeof(m));
  }
  ssize_t n;
  do n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), addr_len(to));
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(last_error());
  return {};
}

std::expected<UdpSocket::Received, std::error_code> UdpSocket::recv_from(std::span<std::uint8_t> buf) const {
  Received r;
  iovec iov{buf.data(), buf.size()};
  msghdr mh{};
  mh.msg_name = &r.from;
  mh.msg_namelen = sizeof(r.from);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
  if (n < 0) return std::unexpected(last_error());
  r.len = static_cast<std::size_t>(n);
  r.truncated = (mh.msg_flags & MSG_TRUNC) != 0;
  return r;
}

std::expected<std::pair<std::uint16_t, std::uint16_t>, std::error_code> swap_session_socket(SessionIo& io,
                                                                                           Clock::time_point now) {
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
    io.old_ = std::pair(old_sock, now + SessionIo::kDrainTime);  // an earlier old socket is released
  }
  io.draining_.store(true, std::memory_order_release);
  {
    std::unique_lock lk(io.cur_mu_);
    io.cur_ = *fresh;
  }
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
  return std::pair(port_of(*old_local), port_of(*new_local));
}

std::optional<SessionIo::Drained> SessionIo::drain_old_socket(std::span<std::uint8_t> buf, PollContext& cx,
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

}  // namespace zv::transport::path
