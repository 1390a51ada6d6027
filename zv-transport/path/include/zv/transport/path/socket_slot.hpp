#pragma once
// The path layer's UDP socket and its holder: `SocketSlot` keeps the session's current
// socket behind a reader-writer lock (sends take the read side, so they run side by side; a
// socket swap takes the write side), and `send_probe_datagram` puts one path datagram
// beside QUIC onto it. Also the cell in which the host's own public address, as relays
// report it, is published to the tasks that watch it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <utility>

#include "zv/transport/endpoint_socket.hpp"
#include "zv/transport/path/notifier.hpp"

namespace zv::transport::path {

// A non-blocking UDP socket; closed with the object.
class UdpSocket {
 public:
  // Binds a new non-blocking socket of the address's family to it.
  static std::expected<std::shared_ptr<UdpSocket>, std::error_code> bind(
      const sockaddr_storage& local);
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

  // Sends in progress on this socket through `send_probe_datagram`. Retiring the socket
  // sets the top bit, so that every later send sees a count of 0 or less and is refused
  // with would-block.
  std::int32_t send_gate() const { return send_gate_.load(std::memory_order_acquire); }
  void retire() { send_gate_.fetch_or(kRetired, std::memory_order_acq_rel); }
  bool retired() const { return send_gate() < 0; }
  // A send enters the gate (false on a retired socket) and leaves it when done; the gate
  // is left in both cases.
  bool gate_enter() const { return send_gate_.fetch_add(1, std::memory_order_acq_rel) + 1 > 0; }
  void gate_leave() const { send_gate_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  static constexpr std::int32_t kRetired = static_cast<std::int32_t>(0x8000'0000u);

  explicit UdpSocket(int fd);
  int fd_;
  int family_ = AF_INET;
  mutable std::atomic<std::int32_t> send_gate_{0};
};

// The holder of the session's current UDP socket.
class SocketSlot {
 public:
  explicit SocketSlot(std::shared_ptr<UdpSocket> first) : cur_(std::move(first)) {}

  // Calls `f` with the current socket under the read lock (held only for the call).
  template <class F>
  auto with_current(F&& f) const {
    std::shared_lock lk(mu_);
    return f(*cur_);
  }
  std::shared_ptr<UdpSocket> current() const {
    std::shared_lock lk(mu_);
    return cur_;
  }
  // Installs `next` under the write lock and gives the previous socket.
  std::shared_ptr<UdpSocket> replace(std::shared_ptr<UdpSocket> next) {
    std::unique_lock lk(mu_);
    std::swap(cur_, next);
    return next;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<UdpSocket> cur_;
};

// One path datagram (a short probe packet) straight onto the current socket, beside QUIC:
// the number of bytes sent, would-block when the socket is retired, or the send's own
// error. During a simulated outage nothing goes out and the whole datagram counts as sent.
// One non-blocking send under the read lock; nothing is allocated.
std::expected<std::size_t, std::error_code> send_probe_datagram(
    const SocketSlot& slot, std::span<const std::uint8_t> datagram, const sockaddr_storage& to);

// The host's own public address as relays last reported it: none until the first report,
// a version that moves with every stored value, and the tasks waiting for a change.
class ObservedCell {
 public:
  std::optional<sockaddr_storage> get() const;
  std::uint64_t version() const;
  // Waits until the version differs from `seen` or the deadline passes; the version then.
  std::uint64_t wait_changed(std::uint64_t seen,
                             std::chrono::steady_clock::time_point deadline) const;
  // A poller's waker, woken once by the next change.
  void register_waker(const std::shared_ptr<Waker>& w) { changed_.register_waker(w); }

 private:
  friend std::pair<bool, std::optional<sockaddr_storage>> set_observed_address(
      ObservedCell& cell, const sockaddr_storage& address);
  mutable std::shared_mutex mu_;
  std::optional<sockaddr_storage> value_;
  std::uint64_t version_ = 0;
  Notifier changed_;
};

// Stores `address` unless it equals the stored one (same family; IPv4 address and port;
// IPv6 address, port, flow label and scope id). Returns whether the value changed and the
// value stored before the call. Waiters are woken, after the lock is released, only on a
// change.
std::pair<bool, std::optional<sockaddr_storage>> set_observed_address(
    ObservedCell& cell, const sockaddr_storage& address);

}  // namespace zv::transport::path
