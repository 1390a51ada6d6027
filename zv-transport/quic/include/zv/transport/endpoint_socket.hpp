#pragma once
// The socket layer under a QUIC endpoint: the endpoint's I/O thread sends and receives UDP
// through one `EndpointSocket`. Receive and writability are polled: an operation that
// cannot finish now registers what it waits for with the `PollContext` (file descriptors
// to watch, a wake-up time, or the context's waker that any thread may call) and reports
// not ready; the endpoint's thread waits for one of these and polls again.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace zv::transport {

using IoResult = std::expected<void, std::error_code>;

inline bool is_would_block(const std::error_code& e) {
  return e == std::errc::operation_would_block || e == std::errc::resource_unavailable_try_again;
}

// Wakes the thread that polls; callable from any thread, any number of times.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

class PollContext {
 public:
  virtual ~PollContext() = default;
  virtual std::shared_ptr<Waker> waker() const = 0;
  // Poll again once `fd` is readable / writable (or has an error).
  virtual void wait_readable(int fd) = 0;
  virtual void wait_writable(int fd) = 0;
  // Poll again no later than `at`.
  virtual void wake_at(std::chrono::steady_clock::time_point at) = 0;
};

// One send request: `contents` holds one datagram, or with `segment_size` several of that
// size (the last may be shorter).
struct Transmission {
  sockaddr_storage destination{};
  std::optional<std::uint8_t> ecn;
  std::span<const std::uint8_t> contents;
  std::optional<std::size_t> segment_size;
  std::optional<sockaddr_storage> source_ip;
};

// What one filled receive buffer holds.
struct RecvMeta {
  sockaddr_storage source{};
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<std::uint8_t> ecn;
  std::optional<sockaddr_storage> destination;
};

struct RecvPoll {
  bool ready = false;     // false: not ready, a wake-up has been arranged
  std::size_t count = 0;  // buffers filled
  std::error_code error;  // ready with this error
  static RecvPoll pending() { return {}; }
  static RecvPoll got(std::size_t n) { return {true, n, {}}; }
  static RecvPoll failed(std::error_code e) { return {true, 0, e}; }
};

struct WritePoll {
  bool ready = false;
  std::error_code error;
  static WritePoll pending() { return {}; }
  static WritePoll ok() { return {true, {}}; }
  static WritePoll failed(std::error_code e) { return {true, e}; }
};

class WritablePoller {
 public:
  virtual ~WritablePoller() = default;
  virtual WritePoll poll_writable(PollContext& cx) = 0;
};

class EndpointSocket {
 public:
  virtual ~EndpointSocket() = default;
  virtual std::string describe() const = 0;
  virtual std::unique_ptr<WritablePoller> writable_poller() = 0;
  // Success, a would-block error (the endpoint waits for writability and retries), or
  // another I/O error.
  virtual IoResult send_now(const Transmission& t) = 0;
  virtual RecvPoll poll_receive(PollContext& cx, std::span<const std::span<std::uint8_t>> buffers,
                                std::span<RecvMeta> meta) = 0;
  virtual std::expected<sockaddr_storage, std::error_code> local_address() const = 0;
  virtual std::size_t send_segment_limit() const = 0;
  virtual std::size_t receive_segment_limit() const = 0;
  virtual bool allows_fragmentation() const = 0;
};

}  // namespace zv::transport
