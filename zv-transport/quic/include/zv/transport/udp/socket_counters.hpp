#pragma once
// What the socket layer counts: transient and other failures of UDP receives and sends.
// An endpoint's counters extend this record; the socket layer sees only this part. Every
// field only grows, except `udp_send_last_error`. All updates are relaxed atomic operations.
#include <atomic>
#include <cstdint>

namespace zv::transport {

struct SocketCounters {
  // UDP receive errors of a transient kind that the socket layer swallowed.
  std::atomic<std::uint64_t> socket_transient_errors{0};
  // Failed UDP sends whose error is of a transient kind.
  std::atomic<std::uint64_t> socket_transient_send_errors{0};
  // UDP sends that failed with an error other than would-block.
  std::atomic<std::uint64_t> udp_send_errors{0};
  // errno of the most recent failed UDP send (0 while none failed or it had no code).
  std::atomic<std::int32_t> udp_send_last_error{0};
  // Receive errors of other kinds: counted and survived; the endpoint keeps serving.
  std::atomic<std::uint64_t> socket_receive_errors{0};
};

}  // namespace zv::transport
