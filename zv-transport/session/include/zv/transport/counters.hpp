#pragma once
// What one QUIC endpoint counts: one record per endpoint, created zeroed with it and shared
// by every connection and socket of that endpoint. Every field only grows, except
// `udp_send_last_error`. All updates are relaxed atomic operations.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "zv/transport/channel_id.hpp"
#include "zv/transport/udp/socket_counters.hpp"

namespace zv::transport {

struct ChannelCounters {
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> packets_recv{0};
  std::atomic<std::uint64_t> bytes_recv{0};
  std::atomic<std::uint64_t> replaced_pending{0};
  std::atomic<std::uint64_t> recv_dropped{0};
  std::atomic<std::uint64_t> send_blocked{0};
};

// The socket layer's counters are the first part of the endpoint's.
struct TransportCounters : SocketCounters {
  std::atomic<std::uint64_t> malformed_datagram{0};
  std::atomic<std::uint64_t> wrong_ver_datagram{0};
  std::atomic<std::uint64_t> unknown_datagram_ch{0};
  std::atomic<std::uint64_t> unnegotiated_ch{0};
  std::atomic<std::uint64_t> stale_pkt{0};
  std::atomic<std::uint64_t> abandoned_frames{0};
  std::atomic<std::uint64_t> stream_unknown_channel{0};
  std::atomic<std::uint64_t> bulk_packets_issued{0};
  std::atomic<std::uint64_t> bulk_bytes_issued{0};
  // Indexed by channel number 0 to 10; entry 0 belongs to no channel and stays zero.
  std::array<ChannelCounters, 11> per_channel{};

  ChannelCounters& channel(Channel c) { return per_channel[static_cast<std::uint8_t>(c) % 11]; }
  const ChannelCounters& channel(Channel c) const {
    return per_channel[static_cast<std::uint8_t>(c) % 11];
  }
};

inline void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}
inline std::uint64_t read(const std::atomic<std::uint64_t>& c) {
  return c.load(std::memory_order_relaxed);
}

// The debug form: every field in declared order, channels 0 to 10 last.
std::string debug_string(const TransportCounters& c);

}  // namespace zv::transport
