#pragma once
// The endpoint sockets of a listening QUIC endpoint: the plain UDP socket (with
// segmentation offload and receive coalescing) and the filter that keeps connections alive
// through UDP errors: a failed send counts as one lost packet, and receive errors that
// belong to one datagram or one peer are swallowed and counted.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "zv/transport/endpoint_socket.hpp"
#include "zv/transport/udp/socket_counters.hpp"

namespace zv::transport::udp {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Error classes

// The classes of I/O error the socket layer tells apart (errno values map onto them).
enum class IoErrorKind : std::uint8_t {
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  WouldBlock,
  TimedOut,
  Interrupted,
  NetworkUnreachable,
  HostUnreachable,
  NetworkDown,
  MessageTooLarge,
  SocketUnusable,  // the descriptor itself is bad (closed, not a socket, bad buffer)
  Other,
};

IoErrorKind io_error_kind(const std::error_code& ec) noexcept;
// Errors that leave the socket and its connections intact: refused, reset, aborted,
// would-block, timed out, interrupted.
bool is_transient(const std::error_code& ec) noexcept;
// The operating-system code of an error, 0 for errors of other categories.
std::uint32_t os_code(const std::error_code& ec) noexcept;

// ---------------------------------------------------------------------------
// Plain UDP socket

// Datagrams one Transmission may carry on this machine (UDP segmentation offload), found
// once per process; 1 when the kernel cannot segment.
std::size_t platform_send_segment_limit();

class RawUdpSocket final : public EndpointSocket {
 public:
  // Receive buffers should hold 65535 bytes: with coalescing one buffer carries several
  // datagrams, and a datagram longer than its buffer is dropped.
  // Binds a new non-blocking UDP socket (IPv6 sockets also take IPv4) and turns on
  // receive coalescing, ECN and destination-address reports where the kernel has them.
  static std::expected<std::shared_ptr<RawUdpSocket>, std::error_code> bind(
      const sockaddr_storage& local);
  // Takes over a bound UDP socket (made non-blocking here). Closes it on failure.
  static std::expected<std::shared_ptr<RawUdpSocket>, std::error_code> adopt(int fd);
  ~RawUdpSocket() override;
  RawUdpSocket(const RawUdpSocket&) = delete;
  RawUdpSocket& operator=(const RawUdpSocket&) = delete;

  std::string describe() const override;
  std::unique_ptr<WritablePoller> writable_poller() override;
  IoResult send_now(const Transmission& t) override;
  RecvPoll poll_receive(PollContext& cx, std::span<const std::span<std::uint8_t>> buffers,
                        std::span<RecvMeta> meta) override;
  std::expected<sockaddr_storage, std::error_code> local_address() const override;
  std::size_t send_segment_limit() const override;
  std::size_t receive_segment_limit() const override { return 64; }
  bool allows_fragmentation() const override { return false; }

  int fd() const { return io_->fd; }
  // Datagrams longer than their receive buffer; they are dropped, never handed up cut.
  std::uint64_t truncated_datagrams() const {
    return io_->truncated.load(std::memory_order_relaxed);
  }
  bool gro_enabled() const { return gro_; }

  struct Io {
    int fd = -1;
    std::atomic<bool> writable{true};  // cleared by a would-block send
    std::atomic<std::uint64_t> truncated{0};
    ~Io();
  };

  explicit RawUdpSocket(std::shared_ptr<Io> io);

 private:
  std::shared_ptr<Io> io_;
  bool gro_ = false;
};

// ---------------------------------------------------------------------------
// Filter that keeps connections alive through UDP errors

class TransientFilterSocket final : public EndpointSocket {
 public:
  static constexpr std::uint64_t kNeverLogged = UINT64_MAX;
  static constexpr int kMaxSwallowedPerPoll = 16;

  TransientFilterSocket(std::shared_ptr<EndpointSocket> inner,
                        std::shared_ptr<SocketCounters> counters,
                        std::function<Clock::time_point()> clock = {});

  std::string describe() const override;
  std::unique_ptr<WritablePoller> writable_poller() override;
  IoResult send_now(const Transmission& t) override;
  RecvPoll poll_receive(PollContext& cx, std::span<const std::span<std::uint8_t>> buffers,
                        std::span<RecvMeta> meta) override;
  std::expected<sockaddr_storage, std::error_code> local_address() const override;
  std::size_t send_segment_limit() const override;
  std::size_t receive_segment_limit() const override;
  bool allows_fragmentation() const override;

  const std::shared_ptr<EndpointSocket>& inner() const { return inner_; }

 private:
  std::uint64_t now_ms() const;
  bool take_log_slot(std::atomic<std::uint64_t>& slot);

  std::shared_ptr<EndpointSocket> inner_;
  std::shared_ptr<SocketCounters> counters_;
  std::atomic<std::uint64_t> last_log_ms_{kNeverLogged};
  std::atomic<std::uint64_t> last_recv_log_ms_{kNeverLogged};
  std::function<Clock::time_point()> clock_;
  Clock::time_point clock_origin_;
};

}  // namespace zv::transport::udp
