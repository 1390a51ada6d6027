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
#include "zv/transport/path/socket_slot.hpp"

namespace zv::transport::path {

using Clock = std::chrono::steady_clock;

class SessionIo {
 public:
  explicit SessionIo(std::shared_ptr<UdpSocket> first) : cur_(std::move(first)) {}

  // The current socket, taken under the read lock (only for the duration of a call).
  template <class F>
  auto with_current(F&& f) const {
    return cur_.with_current(std::forward<F>(f));
  }
  std::shared_ptr<UdpSocket> current() const { return cur_.current(); }
  const SocketSlot& slot() const { return cur_; }
  bool draining() const { return draining_.load(std::memory_order_acquire); }

  // Renews the session socket: a new socket on the same local IP with a new port becomes
  // current; the old one is retired for sends and stays readable until `now` + 2 s. Gives
  // (old port, new port). A failure before the new socket exists changes nothing.
  friend std::expected<std::pair<std::uint16_t, std::uint16_t>, std::error_code>
  swap_session_socket(SessionIo& io, Clock::time_point now);

  // One datagram from the previous socket while it drains. Not ready when there is none,
  // the drain time is over (the old socket is then closed) or 16 errors in a row were
  // absorbed (the caller's task is then woken).
  struct Drained {
    std::size_t len = 0;
    sockaddr_storage from{};
    bool truncated = false;
  };
  std::optional<Drained> drain_old_socket(std::span<std::uint8_t> buf, PollContext& cx,
                                          Clock::time_point now);

  static constexpr std::chrono::seconds kDrainTime{2};

  // Called after each renewal (the relay binding follows the new socket with a REBIND). Set
  // before the holder is shared.
  std::function<void()> on_renewed;
  // Whatever must live as long as the holder (its entry in the simulated outage).
  std::shared_ptr<void> keep;

 private:
  SocketSlot cur_;
  std::mutex old_mu_;
  std::optional<std::pair<std::shared_ptr<UdpSocket>, Clock::time_point>> old_;
  std::atomic<bool> draining_{false};
};

std::expected<std::pair<std::uint16_t, std::uint16_t>, std::error_code> swap_session_socket(
    SessionIo& io, Clock::time_point now);

std::shared_ptr<SessionIo> new_session_io(std::shared_ptr<UdpSocket> socket);

// A path datagram of at most 64 bytes (a probe answer) to `to` on the session's current
// socket; would-block when that socket is retired, nothing sent (and success) during a
// simulated outage.
IoResult send_probe_direct(const SessionIo& io, std::span<const std::uint8_t> bytes,
                           const sockaddr_storage& to);

}  // namespace zv::transport::path
