#include "zv/transport/udp/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zv/app/log.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zv::transport::udp {
namespace {

constexpr std::string_view kTarget = "zv_transport::endpoint";
constexpr std::size_t kMaxBatch = 64;

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}
std::error_code last_errno() {
  return errno_code(errno);
}

socklen_t addr_len(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string addr_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(v4->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, ntohs(v6->sin6_port));
  }
  return "?";
}

// Cleared when a device refuses a segmented send; every later send goes one datagram
// per call.
std::atomic<bool> gso_works{true};

}  // namespace

// ---------------------------------------------------------------------------

IoErrorKind io_error_kind(const std::error_code& ec) noexcept {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) {
    if (ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again)
      return IoErrorKind::WouldBlock;
    return IoErrorKind::Other;
  }
  switch (ec.value()) {
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return IoErrorKind::WouldBlock;
    case ETIMEDOUT:
    case ETIME:
    case ECANCELED:  // an operation the system aborted, as a timed-out one
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case EMSGSIZE:
      return IoErrorKind::MessageTooLarge;
    case EBADF:
    case ENOTSOCK:
    case EFAULT:
    case EINVAL:
      return IoErrorKind::SocketUnusable;
    default:
      return IoErrorKind::Other;
  }
}

bool is_transient(const std::error_code& ec) noexcept {
  switch (io_error_kind(ec)) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::WouldBlock:
    case IoErrorKind::TimedOut:
    case IoErrorKind::Interrupted:
      return true;
    default:
      return false;
  }
}

std::uint32_t os_code(const std::error_code& ec) noexcept {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return static_cast<std::uint32_t>(ec.value());
  return 0;
}

// ---------------------------------------------------------------------------
// RawUdpSocket

std::size_t platform_send_segment_limit() {
  static const std::size_t limit = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::size_t{1};
    int seg = 0;
    socklen_t len = sizeof(seg);
    const bool ok = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
    ::close(fd);
    return ok ? kMaxBatch : std::size_t{1};
  }();
  return gso_works.load(std::memory_order_relaxed) ? limit : 1;
}

RawUdpSocket::Io::~Io() {
  if (fd >= 0) ::close(fd);
}

RawUdpSocket::RawUdpSocket(std::shared_ptr<Io> io) : io_(std::move(io)) {
  const int fd = io_->fd;
  int on = 1;
  gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  if (local.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    // A dual-stack socket also reports IPv4 traffic with the IPv4 options.
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  }
  // Sent datagrams carry the don't-fragment bit.
  int pmtu = IP_PMTUDISC_PROBE;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  if (local.ss_family == AF_INET6) {
    int pmtu6 = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu6, sizeof(pmtu6));
  }
}

RawUdpSocket::~RawUdpSocket() = default;

std::expected<std::shared_ptr<RawUdpSocket>, std::error_code> RawUdpSocket::adopt(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    const auto ec = last_errno();
    ::close(fd);
    return std::unexpected(ec);
  }
  auto io = std::make_shared<Io>();
  io->fd = fd;
  return std::make_shared<RawUdpSocket>(std::move(io));
}

std::expected<std::shared_ptr<RawUdpSocket>, std::error_code> RawUdpSocket::bind(
    const sockaddr_storage& local) {
  const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_errno());
  if (local.ss_family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), addr_len(local)) != 0) {
    const auto ec = last_errno();
    ::close(fd);
    return std::unexpected(ec);
  }
  return adopt(fd);
}

std::string RawUdpSocket::describe() const {
  const auto local = local_address();
  return fmt::format("RawUdpSocket {{ io: fd {} ({}), state: gso {} gro {} }}", io_->fd,
                     local ? addr_text(*local) : std::string("?"), send_segment_limit() > 1, gro_);
}

namespace {

class WritableSocket final : public WritablePoller {
 public:
  explicit WritableSocket(std::shared_ptr<RawUdpSocket::Io> io) : io_(std::move(io)) {}
  WritePoll poll_writable(PollContext& cx) override {
    if (io_->writable.load(std::memory_order_acquire)) return WritePoll::ok();
    pollfd p{io_->fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return WritePoll::failed(last_errno());
    if (n > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      io_->writable.store(true, std::memory_order_release);
      return WritePoll::ok();
    }
    cx.wait_writable(io_->fd);
    return WritePoll::pending();
  }

 private:
  std::shared_ptr<RawUdpSocket::Io> io_;
};

std::size_t fill_send_control(const Transmission& t, bool segmented, char* ctrl, std::size_t cap,
                              msghdr& mh) {
  mh.msg_control = ctrl;
  mh.msg_controllen = cap;
  cmsghdr* cm = CMSG_FIRSTHDR(&mh);
  std::size_t used = 0;
  auto add = [&](int level, int type, const void* data, std::size_t len) {
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    cm->cmsg_len = CMSG_LEN(len);
    std::memcpy(CMSG_DATA(cm), data, len);
    used += CMSG_SPACE(len);
    cm = reinterpret_cast<cmsghdr*>(reinterpret_cast<char*>(cm) + CMSG_SPACE(len));
  };
  const bool v6 = t.destination.ss_family == AF_INET6;
  if (segmented) {
    const auto s16 = static_cast<std::uint16_t>(*t.segment_size);
    add(SOL_UDP, UDP_SEGMENT, &s16, sizeof(s16));
  }
  if (t.ecn) {
    const int tos = *t.ecn & 3;
    if (v6)
      add(IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
    else
      add(IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  }
  if (t.source_ip) {
    if (t.source_ip->ss_family == AF_INET && !v6) {
      in_pktinfo pi{};
      pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&*t.source_ip)->sin_addr;
      add(IPPROTO_IP, IP_PKTINFO, &pi, sizeof(pi));
    } else if (t.source_ip->ss_family == AF_INET6 && v6) {
      in6_pktinfo pi{};
      pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&*t.source_ip)->sin6_addr;
      add(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
    }
  }
  mh.msg_controllen = used;
  if (used == 0) mh.msg_control = nullptr;
  return used;
}

std::error_code send_one(int fd, const Transmission& t, std::span<const std::uint8_t> bytes,
                         bool segmented) {
  msghdr mh{};
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  mh.msg_name = const_cast<sockaddr_storage*>(&t.destination);
  mh.msg_namelen = addr_len(t.destination);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int)) +
                             CMSG_SPACE(sizeof(in6_pktinfo))]{};
  fill_send_control(t, segmented, ctrl, sizeof(ctrl), mh);
  ssize_t n;
  do n = ::sendmsg(fd, &mh, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return last_errno();
  return {};
}

}  // namespace

std::unique_ptr<WritablePoller> RawUdpSocket::writable_poller() {
  return std::make_unique<WritableSocket>(io_);
}

IoResult RawUdpSocket::send_now(const Transmission& t) {
  if (!io_->writable.load(std::memory_order_acquire))
    return std::unexpected(errno_code(EWOULDBLOCK));
  const bool segmented =
      t.segment_size && *t.segment_size > 0 && *t.segment_size < t.contents.size();
  auto send = [&]() -> std::error_code {
    if (segmented && send_segment_limit() > 1) {
      const std::error_code ec = send_one(io_->fd, t, t.contents, true);
      if (!ec || !(ec.value() == EIO || ec.value() == EINVAL || ec.value() == EOPNOTSUPP))
        return ec;
      // The device cannot segment after all: one datagram per call from now on.
      gso_works.store(false, std::memory_order_relaxed);
    }
    if (!segmented) return send_one(io_->fd, t, t.contents, false);
    const std::size_t seg = *t.segment_size;
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      const std::error_code ec = send_one(
          io_->fd, t, t.contents.subspan(off, std::min(seg, t.contents.size() - off)), false);
      if (ec) return ec;
    }
    return {};
  };
  const std::error_code ec = send();
  if (ec) {
    if (is_would_block(ec)) io_->writable.store(false, std::memory_order_release);
    return std::unexpected(ec);
  }
  return {};
}

RecvPoll RawUdpSocket::poll_receive(PollContext& cx,
                                    std::span<const std::span<std::uint8_t>> buffers,
                                    std::span<RecvMeta> meta) {
  const std::size_t want = std::min({buffers.size(), meta.size(), kMaxBatch});
  if (want == 0) return RecvPoll::got(0);
  constexpr std::size_t kCtrl =
      CMSG_SPACE(sizeof(int)) * 2 + CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));
  mmsghdr msgs[kMaxBatch];
  iovec iovs[kMaxBatch];
  sockaddr_storage froms[kMaxBatch];
  alignas(cmsghdr) char ctrls[kMaxBatch][kCtrl];
  for (;;) {
    std::memset(msgs, 0, sizeof(mmsghdr) * want);
    for (std::size_t i = 0; i < want; ++i) {
      iovs[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i].msg_hdr.msg_name = &froms[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrls[i];
      msgs[i].msg_hdr.msg_controllen = kCtrl;
    }
    const int n = ::recvmmsg(io_->fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        cx.wait_readable(io_->fd);
        return RecvPoll::pending();
      }
      return RecvPoll::failed(errno_code(e));
    }
    // Linux marks a datagram longer than its buffer with MSG_TRUNC instead of failing
    // the call: drop such datagrams here rather than hand up their first bytes.
    std::size_t out = 0;
    for (int i = 0; i < n; ++i) {
      const msghdr& mh = msgs[i].msg_hdr;
      if (mh.msg_flags & MSG_TRUNC) {
        io_->truncated.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      RecvMeta m{};
      std::memcpy(&m.source, &froms[i], sizeof(sockaddr_storage));
      m.len = msgs[i].msg_len;
      m.stride = m.len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&mh), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int s = 0;
          std::memcpy(&s, CMSG_DATA(cm), sizeof(s));
          if (s > 0) m.stride = static_cast<std::size_t>(s);
        } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS) {
          std::uint8_t tos = 0;
          std::memcpy(&tos, CMSG_DATA(cm), 1);
          m.ecn = tos & 3;
        } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) {
          int tc = 0;
          std::memcpy(&tc, CMSG_DATA(cm), sizeof(tc));
          m.ecn = static_cast<std::uint8_t>(tc & 3);
        } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi{};
          std::memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
          sockaddr_storage d{};
          auto* v4 = reinterpret_cast<sockaddr_in*>(&d);
          v4->sin_family = AF_INET;
          v4->sin_addr = pi.ipi_addr;
          m.destination = d;
        } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi{};
          std::memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
          sockaddr_storage d{};
          auto* v6 = reinterpret_cast<sockaddr_in6*>(&d);
          v6->sin6_family = AF_INET6;
          v6->sin6_addr = pi.ipi6_addr;
          m.destination = d;
        }
      }
      if (out != static_cast<std::size_t>(i))
        std::memmove(buffers[out].data(), buffers[i].data(), m.len);
      meta[out++] = m;
    }
    if (out > 0) return RecvPoll::got(out);
    // Every datagram of this batch was cut: read on.
  }
}

std::expected<sockaddr_storage, std::error_code> RawUdpSocket::local_address() const {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(io_->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return std::unexpected(last_errno());
  return local;
}

std::size_t RawUdpSocket::send_segment_limit() const {
  return platform_send_segment_limit();
}

// ---------------------------------------------------------------------------
// TransientFilterSocket

TransientFilterSocket::TransientFilterSocket(std::shared_ptr<EndpointSocket> inner,
                                             std::shared_ptr<SocketCounters> counters,
                                             std::function<Clock::time_point()> clock)
    : inner_(std::move(inner)), counters_(std::move(counters)), clock_(std::move(clock)) {
  clock_origin_ = clock_ ? clock_() : Clock::now();
}

std::string TransientFilterSocket::describe() const {
  const std::uint64_t last = last_log_ms_.load(std::memory_order_relaxed);
  return fmt::format(
      "TransientFilterSocket {{ inner: {}, counters: {{ socket_transient_errors: {}, "
      "socket_transient_send_errors: {}, "
      "udp_send_errors: {}, udp_send_last_error: {} }}, last_log_ms: {} }}",
      inner_->describe(), counters_->socket_transient_errors.load(),
      counters_->socket_transient_send_errors.load(), counters_->udp_send_errors.load(),
      counters_->udp_send_last_error.load(), last);
}

std::unique_ptr<WritablePoller> TransientFilterSocket::writable_poller() {
  return inner_->writable_poller();
}

std::uint64_t TransientFilterSocket::now_ms() const {
  const auto now = clock_ ? clock_() : Clock::now();
  if (now < clock_origin_) return 0;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - clock_origin_).count();
  if (ms < 0) return 0;
  const auto v = static_cast<std::uint64_t>(ms);
  return v >= kNeverLogged ? kNeverLogged - 1 : v;
}

bool TransientFilterSocket::take_log_slot(std::atomic<std::uint64_t>& slot) {
  const std::uint64_t now = now_ms();
  std::uint64_t last = slot.load(std::memory_order_relaxed);
  const bool due = last == kNeverLogged || (now > last ? now - last : 0) >= 1000;
  return due && slot.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

IoResult TransientFilterSocket::send_now(const Transmission& t) {
  auto r = inner_->send_now(t);
  if (r) return r;
  const std::error_code ec = r.error();
  if (is_would_block(ec)) return r;
  if (is_transient(ec))
    counters_->socket_transient_send_errors.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t total =
      counters_->udp_send_errors.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint32_t code = os_code(ec);
  counters_->udp_send_last_error.store(static_cast<std::int32_t>(code), std::memory_order_relaxed);
  if (take_log_slot(last_log_ms_)) {
    ZV_WARN(kTarget,
            "отказ sendmsg UDP-сокета: QUIC-пакет потерян, соединение живо (udp_send_errors)",
            app::log::text("error", ec.message()), app::log::field("code", code),
            app::log::field("total", total), app::log::field("len", t.contents.size()),
            app::log::field("segment_size",
                            t.segment_size ? fmt::format("{}", *t.segment_size) : "None"));
  }
  return {};
}

RecvPoll TransientFilterSocket::poll_receive(PollContext& cx,
                                             std::span<const std::span<std::uint8_t>> buffers,
                                             std::span<RecvMeta> meta) {
  for (int attempt = 0; attempt < kMaxSwallowedPerPoll; ++attempt) {
    RecvPoll r = inner_->poll_receive(cx, buffers, meta);
    if (!r.ready || !r.error) return r;
    const std::error_code ec = r.error;
    if (is_transient(ec)) {
      counters_->socket_transient_errors.fetch_add(1, std::memory_order_relaxed);
      ZV_DEBUG(kTarget, "transient-ошибка приёма UDP проглочена",
               app::log::text("error", ec.message()));
      continue;
    }
    // A broken descriptor cannot serve anything: that one goes up.
    if (io_error_kind(ec) == IoErrorKind::SocketUnusable) return r;
    // Any other receive error (an ICMP report such as network down or no route) belongs
    // to one datagram or one peer, not to the endpoint: count it and keep serving.
    const std::uint64_t total =
        counters_->socket_receive_errors.fetch_add(1, std::memory_order_relaxed) + 1;
    if (take_log_slot(last_recv_log_ms_)) {
      ZV_WARN(kTarget, "ошибка приёма UDP: эндпоинт продолжает работу (socket_receive_errors)",
              app::log::text("error", ec.message()), app::log::field("code", os_code(ec)),
              app::log::field("total", total));
    }
  }
  cx.waker()->wake();
  return RecvPoll::pending();
}

std::expected<sockaddr_storage, std::error_code> TransientFilterSocket::local_address() const {
  return inner_->local_address();
}
std::size_t TransientFilterSocket::send_segment_limit() const {
  return inner_->send_segment_limit();
}
std::size_t TransientFilterSocket::receive_segment_limit() const {
  return inner_->receive_segment_limit();
}
bool TransientFilterSocket::allows_fragmentation() const {
  return inner_->allows_fragmentation();
}

}  // namespace zv::transport::udp
