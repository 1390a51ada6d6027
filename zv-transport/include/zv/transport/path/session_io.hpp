#pragma once
// The session's own UDP socket, and its renewal: `swap_session_socket` puts a new socket
// in place and keeps the previous one readable for 2 s so that datagrams still on their
// way to the old port are not lost.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <utility>

#include "zv/transport/endpoint_socket.hpp"

namespace zv::transport::path {

using Clock = std::chrono::steady_clock;

// A non-blocking UDP socket; closed with the object.
class UdpSocket {
 public:
  // Binds a new non-blocking socket of the address's family to it.
  static std::expected<std::shared_ptr<UdpSocket>, std::error_code> bind(const sockaddr_storage& local);
  // Takes over a bound socket (made non-blocking here).
  static std::expected<std::shared_ptr<UdpSocket>, std::error_code> adopt(int fd);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  std::expected<sockaddr_storage, std::error_code> local_address() const;
  IoResult send_to(std::span<const std::uint8_t> data, const sockaddr_storage& to) const;

  struct Received {
    std::size_t len = 0;
    sockaddr_storage from{};
    bool truncated = false;  // the datagram was longer than the buffer
  };
  // One datagram without waiting; would-block when none is queued.
  std::expected<Received, std::error_code> recv_from(std::span<std::uint8_t> buf) const;

 private:
  explicit UdpSocket(int fd);
  int fd_;
  int family_ = AF_INET;
};

class SessionIo {
 public:
  explicit SessionIo(std::shared_ptr<UdpSocket> first) : cur_(std::move(first)) {}

  // The current socket, taken under the read lock (only for the duration of a call).
  template <class F>
  auto with_current(F&& f) const {
    std::shared_lock lk(cur_mu_);
    return f(*cur_);
  }
  std::shared_ptr<UdpSocket> current() const {
    std::shared_lock lk(cur_mu_);
    return cur_;
  }
  bool draining() const { return draining_.load(std::memory_order_acquire); }

  // Renews the session socket: a new socket on the same local IP with a new port becomes
  // current; the old one stays readable until `now` + 2 s. Gives (old port, new port).
  // A failure before the new socket exists changes nothing.
  friend std::expected<std::pair<std::uint16_t, std::uint16_t>, std::error_code> swap_session_socket(
      SessionIo& io, Clock::time_point now);

  // One datagram from the previous socket while it drains. Not ready when there is none,
  // the drain time is over (the old socket is then closed) or 16 errors in a row were
  // absorbed (the caller's task is then woken).
  struct Drained {
    std::size_t len = 0;
    sockaddr_storage from{};
    bool truncated = false;
  };
  std::optional<Drained> drain_old_socket(std::span<std::uint8_t> buf, PollContext& cx, Clock::time_point now);

  static constexpr std::chrono::seconds kDrainTime{2};

 private:
  mutable std::shared_mutex cur_mu_;
  std::shared_ptr<UdpSocket> cur_;
  std::mutex old_mu_;
  std::optional<std::pair<std::shared_ptr<UdpSocket>, Clock::time_point>> old_;
  std::atomic<bool> draining_{false};
};

std::expected<std::pair<std::uint16_t, std::uint16_t>, std::error_code> swap_session_socket(SessionIo& io,
                                                                                           Clock::time_point now);

std::shared_ptr<SessionIo> new_session_io(std::shared_ptr<UdpSocket> socket);

}  // namespace zv::transport::path
