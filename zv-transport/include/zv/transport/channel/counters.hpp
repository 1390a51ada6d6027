#pragma once
// What the transport counts per endpoint and per channel. Every counter only grows and is
// updated with relaxed atomic additions; fields carry no ordering between each other.

#include <atomic>
#include <array>
#include <cstdint>
#include <string>

#include "zv/transport/channel_id.hpp"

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

struct TransportCounters {
  std::atomic<std::uint64_t> malformed_datagram{0};
  std::atomic<std::uint64_t> wrong_ver_datagram{0};
  std::atomic<std::uint64_t> unknown_datagram_ch{0};
  std::atomic<std::uint64_t> unnegotiated_ch{0};
  std::atomic<std::uint64_t> stale_pkt{0};
  std::atomic<std::uint64_t> abandoned_frames{0};
  std::atomic<std::uint64_t> stream_unknown_channel{0};
  std::atomic<std::uint64_t> socket_transient_errors{0};
  std::atomic<std::uint64_t> socket_transient_send_errors{0};
  std::atomic<std::uint64_t> udp_send_errors{0};
  std::atomic<std::int32_t> udp_send_last_error{0};
  std::atomic<std::uint64_t> bulk_packets_issued{0};
  std::atomic<std::uint64_t> bulk_bytes_issued{0};
  // Indexed by channel number; entry 0 belongs to no channel and stays zero.
  std::array<ChannelCounters, 11> per_channel{};

  ChannelCounters& channel(Channel c) { return per_channel[static_cast<std::uint8_t>(c) % 11]; }
  const ChannelCounters& channel(Channel c) const { return per_channel[static_cast<std::uint8_t>(c) % 11]; }
};

inline void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
inline std::uint64_t read(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

// The debug form: every field in declared order, channels 0 to 10 last.
std::string debug_string(const TransportCounters& c);

}  // namespace zv::transport
