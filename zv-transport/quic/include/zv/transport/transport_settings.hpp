#pragma once
// QUIC transport settings of every session connection and of the rendezvous connection
// (relay legs take their own values, relay_leg_config.hpp). The values are the system's;
// the endpoint maps them onto what the QUIC library offers.

#include <chrono>
#include <cstdint>
#include <memory>

namespace zv::transport {

class CongestionControllerFactory;

// Off: the MTU is fixed at the initial MTU for the life of the connection. On, the library's
// path MTU discovery raises it up to `upper_bound`; its probe timings (`interval`,
// `minimum_change`, `black_hole_cooldown`) are the library's own, which offers no knob for them.
struct MtuDiscovery {
  bool enabled = true;
  std::chrono::seconds interval{15};
  std::uint16_t upper_bound = 1452;
  std::uint16_t minimum_change = 20;
  std::chrono::seconds black_hole_cooldown{60};
};

// What the peer is asked for in its acknowledgements. The library has no ACK-frequency
// extension, so nothing is requested: only `max_ack_delay` reaches the wire, as this side's
// own max_ack_delay transport parameter.
struct AckFrequency {
  std::uint32_t ack_eliciting_threshold = 1;
  std::uint32_t reordering_threshold = 2;
  std::chrono::milliseconds max_ack_delay{5};
};

// Where each field stands against the library (ngtcp2 0.12):
//   applied: the idle time-out, the peer's stream limits, the stream and connection receive
//     windows, the datagram frame size (from the receive buffer) and `max_udp_payload` as
//     transport parameters; the initial RTT and the MTU bound (or a fixed MTU) as library
//     settings; the keep-alive through the connection's keep-alive timer;
//   ours: the datagram send and receive buffers, the streams' send buffers (in place of a send
//     window), fairness between streams (the stream scheduler's round-robin), segmentation
//     offload (the endpoint's GSO batcher) and the congestion controller around the library's
//     BBR;
//   the library's own, with the same values: the initial and minimum MTU of 1200 bytes, the
//     loss thresholds (3 packets, 9/8 of the RTT) and the persistent congestion threshold of 3;
//     it does not pad packets to the MTU;
//   no knob: the crypto buffer, the spin bit (never set), the MTU probe timings, the
//     ACK-frequency request and BBR's initial window.
struct TransportSettings {
  std::chrono::milliseconds max_idle_timeout{45'000};
  std::chrono::milliseconds keep_alive_interval{15'000};
  std::chrono::milliseconds initial_rtt{100};
  std::uint64_t max_concurrent_bidi_streams = 4;
  std::uint64_t max_concurrent_uni_streams = 4;
  std::uint64_t stream_receive_window = 8u << 20;
  std::uint64_t receive_window = 64u << 20;
  std::uint64_t send_window = 64u << 20;  // not read: each stream's send buffer bounds it
  std::uint64_t datagram_receive_buffer = 2u << 20;  // 0: no datagram support offered
  std::uint64_t datagram_send_buffer = 32u << 10;
  std::uint64_t crypto_buffer = 16u << 10;  // not read: no knob
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;  // not read: the library's own minimum
  MtuDiscovery mtu_discovery{};
  AckFrequency ack_frequency{};
  std::uint32_t packet_threshold = 3;                 // not read: the library's own
  double time_threshold = 9.0 / 8.0;                  // not read: the library's own
  std::uint32_t persistent_congestion_threshold = 3;  // not read: the library's own
  bool send_fairness = true;  // not read: the stream scheduler is always fair
  bool allow_spin = true;     // not read: no knob
  bool pad_to_mtu = false;    // not read: the library does not pad
  bool enable_segmentation_offload = true;
  // Largest UDP payload this endpoint accepts (the max_udp_payload_size parameter).
  std::uint16_t max_udp_payload = 1472;
  // Builds each connection's congestion controller; none leaves the library's own alone.
  std::shared_ptr<const CongestionControllerFactory> congestion_controller;
};

// The shared settings of the table: idle 45 s, keep-alive 15 s, 4 + 4 peer streams,
// windows 8/64/64 MiB, datagram buffers 2 MiB / 32 KiB, MTU 1200..1452, and the connection
// limiter around the library's BBR with a 240000-byte initial window.
TransportSettings make_transport_config();

}  // namespace zv::transport
