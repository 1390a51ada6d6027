#pragma once
// Receive-side drop, a test facility: on a connection that the local side opened, the
// datagram demultiplexer discards a chosen share of the incoming Video datagrams before
// they reach the channel's queue. ZV_TEST_RX_DROP_PCT (0..=50) switches it on and
// ZV_TEST_RX_DROP_SEED makes it repeatable: a packet's fate depends only on its identity
// and the seed, and each re-sent copy of a packet gets a fresh decision.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zv/transport/channel_id.hpp"

namespace zv::transport {

inline constexpr std::string_view kRxDropPctVariable = "ZV_TEST_RX_DROP_PCT";
inline constexpr std::string_view kRxDropSeedVariable = "ZV_TEST_RX_DROP_SEED";

struct RxDropCopies {
  std::uint32_t frame_id = 0;
  std::uint8_t copies = 0;
};

struct RxDropState {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_report{};
  std::unordered_map<std::uint64_t, RxDropCopies> retransmitted;
  double percentage = 0;
  std::uint64_t threshold = 0;  // percentage / 100 × 2^53
  std::uint64_t seed = 0;
  std::uint64_t generator = 0;
  std::uint64_t total = 0;
  std::uint64_t dropped = 0;
  std::uint32_t newest_frame = 0;
};

// What the facility reads from the process; replaced in tests.
struct RxDropEnvironment {
  // The variable's value; nullopt when unset or not valid UTF-8.
  std::function<std::optional<std::string>(std::string_view)> variable;
  std::function<RxDropState::Clock::time_point()> now;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  static RxDropEnvironment from_process();
};

// Reads the switches when a demultiplexer starts on a client-side connection.
std::optional<RxDropState> load_rx_drop_from_env(
    const RxDropEnvironment& env = RxDropEnvironment::from_process());

// Key of a Video datagram of at least 24 bytes: frame id, slice, fragment, parity and 0x20
// flag bits; bits 5..0 zero.
std::uint64_t rx_drop_packet_key(std::span<const std::uint8_t> datagram);

// Whether the demultiplexer discards this (header-checked) datagram. Reports every 10 s.
bool rx_drop_should_drop(RxDropState& state, Channel channel,
                         std::span<const std::uint8_t> datagram,
                         RxDropState::Clock::time_point now);

// The report record; also written once when the demultiplexer ends.
void report_rx_drop(const RxDropState& state);

}  // namespace zv::transport
