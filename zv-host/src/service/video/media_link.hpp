#pragma once
// The pacing thread's narrow view of the session's QUIC connection: three datagram sends
// (video, pointer position, audio) and read-only looks at the connection and its counters.
// The sends never wait: a datagram larger than the peer takes, or one that does not fit the
// connection's send buffer with its 8192-byte reserve, is refused at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zv/base/shared_bytes.hpp"
#include "zv/transport/channel/datagram_channel.hpp"
#include "zv/transport/error.hpp"
#include "zv/transport/scavenger/limiter.hpp"

namespace zv::host::service {

using SendResult = std::expected<void, transport::TransportError>;

// The media header in front of every video payload.
inline constexpr std::size_t kMediaHeaderBytes = 24;

// A snapshot of the connection as the statistics windows log it.
struct LinkStats {
  std::uint64_t quic_cwnd = 0;
  std::uint64_t quic_rtt_us = 0;
  std::uint64_t quic_congestion_events = 0;
  std::uint64_t quic_lost_packets = 0;
  std::uint64_t quic_sent_packets = 0;
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t quic_datagram_frames = 0;
  std::uint64_t black_holes_detected = 0;
};

// A video datagram sent with a departure id left the host (or was dropped unsent) `age_ns`
// before the departures were taken.
struct VideoDeparture {
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  std::uint64_t age_ns = 0;
  bool sent = true;
};

class MediaLink {
 public:
  virtual ~MediaLink() = default;
  // A video datagram; with a non-zero `departure_id`, `take_departures` reports it under that
  // id once it left. Where the connection may hold queued datagrams back (the QUIC library's
  // own congestion window), the moment one is queued is not the moment it is sent; a link that
  // `reports_departures` tells that moment. One that does not ignores the id.
  virtual SendResult send_video(SharedBytes datagram, std::uint64_t departure_id) = 0;
  virtual bool reports_departures() const { return false; }
  // Appends the departures since the last call to `out`, in the order the datagrams left.
  virtual void take_departures(std::vector<VideoDeparture>& out) { (void)out; }
  virtual SendResult send_cursor_position(SharedBytes datagram) = 0;
  virtual SendResult send_audio(SharedBytes datagram) = 0;
  // The peer's largest datagram minus the media header (0 when smaller); none while the peer
  // takes no datagrams.
  virtual std::optional<std::size_t> max_payload() const = 0;
  // Microseconds since the session's channel epoch, wrapping modulo 2^32.
  virtual std::uint32_t epoch_us() const = 0;
  // Failed UDP sends and the system error of the last one.
  virtual std::pair<std::uint64_t, std::uint32_t> udp_send_errors() const = 0;
  virtual std::optional<std::uint16_t> current_mtu() const = 0;
  virtual std::optional<LinkStats> stats() const = 0;
  // The smoothed RTT, or the latest sample while there is no smoothed estimate.
  virtual std::chrono::nanoseconds rtt() const = 0;
  // Bytes both ways of the clipboard and file channels together, and of the clipboard alone.
  virtual std::pair<std::uint64_t, std::uint64_t> bytes_totals() const = 0;
  // The RTT signal of the connection: the state its congestion-control limiter measures
  // (round trips, bytes sent, acknowledged and lost); none when the connection's controller
  // is not the limiter. A migrated connection may hand out a different one.
  virtual std::shared_ptr<transport::scavenger::LimiterState> rtt_signal() const = 0;
};

// µs from the epoch to `now_ns`, modulo 2^32; 0 when the clock reads earlier than the epoch.
constexpr std::uint32_t epoch_us_at(std::uint64_t now_ns, std::uint64_t epoch_ns) noexcept {
  return now_ns < epoch_ns ? 0 : static_cast<std::uint32_t>((now_ns - epoch_ns) / 1000);
}

// The peer's maximum datagram size less the media header, 0 when smaller.
constexpr std::size_t payload_for_datagram(std::size_t max_datagram) noexcept {
  return max_datagram > kMediaHeaderBytes ? max_datagram - kMediaHeaderBytes : 0;
}

// A session connection's round-trip time: the smoothed one, or the latest sample before the
// first smoothing; 0 without a connection.
std::chrono::nanoseconds connection_rtt(const transport::TransportConnection& connection);

// The media link over a session connection: the Video, CursorPosition and Audio channels,
// opened in that order, and the connection they run on. `epoch_ns` is the channel set's epoch
// on the process clock.
class SessionMediaLink final : public MediaLink {
 public:
  static std::expected<std::unique_ptr<SessionMediaLink>, transport::TransportError> open(
      transport::TransportConnectionPtr connection, std::uint64_t epoch_ns);
  // The same with the epoch read from `epoch_ns` at each send: a session's epoch is fixed
  // only when its SessionConfig leaves, after the link was opened.
  static std::expected<std::unique_ptr<SessionMediaLink>, transport::TransportError> open(
      transport::TransportConnectionPtr connection,
      std::shared_ptr<const std::atomic<std::uint64_t>> epoch_ns);

  SendResult send_video(SharedBytes datagram, std::uint64_t departure_id) override;
  bool reports_departures() const override;
  void take_departures(std::vector<VideoDeparture>& out) override;
  SendResult send_cursor_position(SharedBytes datagram) override;
  SendResult send_audio(SharedBytes datagram) override;
  std::optional<std::size_t> max_payload() const override;
  std::uint32_t epoch_us() const override;
  std::pair<std::uint64_t, std::uint32_t> udp_send_errors() const override;
  std::optional<std::uint16_t> current_mtu() const override;
  std::optional<LinkStats> stats() const override;
  std::chrono::nanoseconds rtt() const override;
  std::pair<std::uint64_t, std::uint64_t> bytes_totals() const override;
  std::shared_ptr<transport::scavenger::LimiterState> rtt_signal() const override;

  SessionMediaLink(transport::TransportConnectionPtr connection, transport::DatagramChannel video,
                   transport::DatagramChannel cursor, transport::DatagramChannel audio,
                   std::shared_ptr<const std::atomic<std::uint64_t>> epoch_ns);

 private:
  transport::TransportConnectionPtr connection_;
  transport::DatagramChannel video_;
  transport::DatagramChannel cursor_;
  transport::DatagramChannel audio_;
  std::shared_ptr<const std::atomic<std::uint64_t>> epoch_ns_;
  std::vector<transport::quic::DatagramDeparture> departed_;
};

}  // namespace zv::host::service
