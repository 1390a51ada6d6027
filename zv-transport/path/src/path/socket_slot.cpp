#include "zv/transport/path/socket_slot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zv/transport/outage_flag.hpp"
#include "zv/transport/path/addr.hpp"

namespace zv::transport::path {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

socklen_t addr_len(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

std::expected<std::shared_ptr<UdpSocket>, std::error_code> UdpSocket::bind(
    const sockaddr_storage& local) {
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
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::unexpected(last_error());
  return a;
}

IoResult UdpSocket::send_to(std::span<const std::uint8_t> data,
                            const sockaddr_storage& to_addr) const {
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
  do
    n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 addr_len(to));
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(last_error());
  return {};
}

std::expected<UdpSocket::Received, std::error_code> UdpSocket::recv_from(
    std::span<std::uint8_t> buf) const {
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

std::expected<std::size_t, std::error_code> send_probe_datagram(
    const SocketSlot& slot, std::span<const std::uint8_t> datagram, const sockaddr_storage& to) {
  return slot.with_current([&](const UdpSocket& s) -> std::expected<std::size_t, std::error_code> {
    if (outage_active()) return datagram.size();  // lost on the way, as every send during an outage
    std::expected<std::size_t, std::error_code> result = datagram.size();
    if (!s.gate_enter()) {
      result = std::unexpected(std::make_error_code(std::errc::operation_would_block));
    } else if (auto sent = s.send_to(datagram, to); !sent) {
      result = std::unexpected(sent.error());
    }
    s.gate_leave();
    return result;
  });
}

std::optional<sockaddr_storage> ObservedCell::get() const {
  std::shared_lock lk(mu_);
  return value_;
}

std::uint64_t ObservedCell::version() const {
  std::shared_lock lk(mu_);
  return version_;
}

std::uint64_t ObservedCell::wait_changed(std::uint64_t seen,
                                         std::chrono::steady_clock::time_point deadline) const {
  // The notifier's generation is read before the version: a change in between shows in
  // the version, a later one wakes the wait.
  const auto generation = changed_.generation();
  if (const auto v = version(); v != seen) return v;
  changed_.wait_until(generation, deadline);
  return version();
}

std::pair<bool, std::optional<sockaddr_storage>> set_observed_address(
    ObservedCell& cell, const sockaddr_storage& address) {
  std::optional<sockaddr_storage> previous;
  {
    std::unique_lock lk(cell.mu_);
    previous = cell.value_;
    if (previous && same_address(*previous, address)) return {false, previous};
    cell.value_ = address;
    ++cell.version_;
  }
  cell.changed_.notify_waiters();
  return {true, previous};
}

}  // namespace zv::transport::path
